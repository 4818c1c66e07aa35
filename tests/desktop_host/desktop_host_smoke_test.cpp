// The desktop window under a virtual display: the page loads from the embedded front end, a
// command round-trips through the script message handler, a built-in call outside the grant is
// refused, and a screenshot is written into the build folder.
#include <gtest/gtest.h>

#include <glib.h>

#include <csignal>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "config/app_context.h"
#include "desktop_host/desktop_host.h"
#include "platform/spawn.h"
#include "support/in_process_app.h"
#include "support/temp_home.h"

namespace quorlen::desktop_host {
namespace {

class DesktopHostSmoke : public testing::TempHomeTest {};

TEST_F(DesktopHostSmoke, WindowLoadsAndCommandsRoundTrip) {
    // Stops the test at once, since without a display there is no window to load the page into.
    ASSERT_TRUE(display_available()) << "no display: run under xvfb-run";
    config::ApplicationContext ctx = config::build_app_context(config::embedded_front_end_assets());
    quorlen::testing::InProcessApp shell;
    auto& registry = shell.registry;
    // Returns its argument and the window the call came from, so one reply shows that arguments
    // and the caller's identity both arrive.
    registry.sync("smoke_echo", [](lib::Invocation& inv) -> Result<Json> {
        return Json{{"echo", inv.arg<std::string>("text")}, {"window", inv.window()}};
    });
    // Covers the async path and the error path together: the text given to fail comes back as the
    // value of a reply whose ok is false.
    registry.async("smoke_fail", [](lib::Invocation&) -> Result<Json> { return fail("it failed"); });
    // A declared byte argument, and the same name sent to a command that does not declare it.
    auto read_as_bytes = [](lib::Invocation& inv) { return inv.args().contains("chunk") && inv.args().at("chunk").is_binary(); };
    // Because chunk is listed in byte_args, the JSON array sent by the page reaches the command as
    // binary data.
    registry.sync(
        "smoke_bytes",
        [read_as_bytes](lib::Invocation& inv) -> Result<Json> {
            return Json{{"size", inv.arg<std::vector<std::uint8_t>>("chunk").size()}, {"asBytes", read_as_bytes(inv)}};
        },
        {.byte_args = {"chunk"}});
    // Takes the same argument name without declaring it, so the array must stay a plain list of
    // numbers: the conversion belongs to the command, not to the name.
    registry.sync("smoke_numbers", [read_as_bytes](lib::Invocation& inv) -> Result<Json> {
        return Json{{"numbers", inv.arg<std::vector<int>>("chunk")}, {"asBytes", read_as_bytes(inv)}};
    });
    auto& dispatcher = shell.dispatcher;
    auto& events = shell.events;

    const auto shot = std::filesystem::path(QUORLEN_BINARY_DIR) / "desktop_host_smoke.png";
    // Removes the picture of an earlier run, so that the check for the file at the end can only
    // pass on one written now.
    std::filesystem::remove(shot);
    // The starting text of snapshot_error makes the last checks fail if the run ends before a
    // snapshot was tried.
    std::string results, page_state, snapshot_error = "not taken";
    bool setup_ran = false;

    DesktopHostOptions o;
    o.context = &ctx;
    o.dispatcher = &dispatcher;
    o.events = &events;
    o.mock_capture_devices = true;
    o.setup_hook = [&](DesktopHost&) -> Status {
        setup_ran = true;
        return {};
    };
    o.on_page_loaded = [&](DesktopHost& host) {
        // The script looks for the page's IPC object every 20 ms and wraps its reply function
        // before posting anything, so no answer is missed. Replies with ids from 900001 up are
        // kept in __smoke; lower ones go on to the page, whose own calls must still be answered.
        host.evaluate(R"JS(
            (() => {
              window.__smoke = {};
              const wait = setInterval(() => {
                const ipc = window.__QUORLEN_IPC__;
                if (!ipc) return;
                clearInterval(wait);
                const reply = ipc.reply.bind(ipc);
                ipc.reply = (id, ok, value) => {
                  if (id >= 900001) window.__smoke[id] = { ok, value };
                  else reply(id, ok, value);
                };
                const post = (id, cmd, args) => window.webkit.messageHandlers.quorlen.postMessage(JSON.stringify({ id, cmd, args }));
                post(900001, "smoke_echo", { text: "hello" });
                post(900002, "plugin:window|set_title", { title: "x" });
                post(900003, "plugin:window|is_maximized", {});
                post(900004, "smoke_fail", {});
                post(900005, "no_such_command", {});
                post(900006, "plugin:opener|open_url", { url: 5 });
                post(900007, "smoke_bytes", { chunk: [0, 1, 255] });
                post(900008, "smoke_bytes", { chunk: [1, 256] });
                post(900009, "smoke_numbers", { chunk: [1, 2] });
              }, 20);
              return true;
            })())JS",
                      [](Result<std::string>) {});
        // The function holds a shared pointer to itself, which keeps it alive between timer rounds
        // after this hook has returned. It starts with 300 rounds left and waits 100 ms between
        // them, so it gives up after about 30 seconds at the earliest.
        auto poll = std::make_shared<std::function<void(int)>>();
        *poll = [&, poll, hostp = &host](int left) {
            // Ready once the calls are answered and the meetings view has drawn its list.
            hostp->evaluate("JSON.stringify({ r: window.__smoke && Object.keys(window.__smoke).length === 9 &&"
                            " document.querySelector('[data-testid=meeting-list] li') ? window.__smoke : null,"
                            " title: document.title, bar: !!document.querySelector('[data-testid=titlebar]'),"
                            " nav: document.querySelectorAll('.nav a').length,"
                            " errors: [...document.querySelectorAll('main .error')].map((e) => e.textContent) })",
                            [&, poll, hostp, left](Result<std::string> r) {
                                // The result is JSON for a string that itself holds JSON, so it is
                                // parsed twice: first to the string, then to the object inside. A
                                // failed evaluation is carried along as an error and counts as not
                                // ready.
                                auto outer = r ? parse_json(*r) : Result<Json>(fail(r.error()));
                                auto inner = outer && outer->is_string() ? parse_json(outer->get<std::string>()) : outer;
                                // The page sends r as null until all nine replies are in and the
                                // meeting list has an item.
                                if (inner && inner->is_object() && !(*inner)["r"].is_null()) {
                                    results = dump_json((*inner)["r"]);
                                    page_state = dump_json(*inner);
                                    // The snapshot finishes later, so quit is called from its
                                    // callback; quitting right here could end the loop before the
                                    // file is written. A failed snapshot still quits with 0 and is
                                    // reported through snapshot_error.
                                    hostp->snapshot_png(shot.string(), [&, hostp](Status s) {
                                        snapshot_error = s ? "" : s.error();
                                        hostp->quit(0);
                                    });
                                    *poll = nullptr;  // the poller holds itself; let it go
                                } else if (left <= 0) {
                                    // Keeps the last raw answer of the page, which the check of
                                    // the exit code prints. Code 3 tells this timeout from a
                                    // normal end.
                                    page_state = r ? *r : r.error();
                                    hostp->quit(3);
                                    *poll = nullptr;
                                } else {
                                    // GLib takes a plain function and one pointer, so the next
                                    // round travels as a heap object. G_SOURCE_REMOVE makes the
                                    // timer fire once, which is why deleting the object in the
                                    // callback is right.
                                    g_timeout_add(100, +[](gpointer d) -> gboolean {
                                        auto* f = static_cast<std::function<void()>*>(d);
                                        (*f)();
                                        delete f;
                                        return G_SOURCE_REMOVE;
                                    }, new std::function<void()>([poll, left] { (*poll)(left - 1); }));
                                }
                            });
        };
        (*poll)(300);
    };

    // Blocks until quit is called and returns the code given there. The variables captured by
    // reference above live in this function, so they outlast the loop.
    const int code = run_desktop_host(std::move(o));
    EXPECT_EQ(code, 0) << page_state;
    EXPECT_TRUE(setup_ran);
    auto parsed = parse_json(results);
    // If the poll gave up, results was never filled; the test ends here instead of indexing into
    // nothing.
    ASSERT_TRUE(parsed) << results;
    const Json& r = *parsed;
    EXPECT_EQ(r["900001"], (Json{{"ok", true}, {"value", {{"echo", "hello"}, {"window", "main"}}}}));
    // set_title is refused by the access list, while is_maximized, of the same plugin, gets an
    // answer. So the grant works per command and not per plugin.
    EXPECT_EQ(r["900002"], (Json{{"ok", false}, {"value", "Command plugin:window|set_title not allowed by ACL"}}));
    EXPECT_EQ(r["900003"], (Json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(r["900004"], (Json{{"ok", false}, {"value", "it failed"}}));
    EXPECT_EQ(r["900005"], (Json{{"ok", false}, {"value", "Command no_such_command not found"}}));
    // The url was sent as the number 5. Only the start of the message is compared, which leaves
    // the wording of the type error open.
    EXPECT_EQ(r["900006"]["ok"], false);
    EXPECT_TRUE(r["900006"]["value"].get<std::string>().starts_with("invalid args for command plugin:opener|open_url"))
        << r["900006"];
    EXPECT_EQ(r["900007"], (Json{{"ok", true}, {"value", {{"size", 3}, {"asBytes", true}}}}));
    // 256 is one more than a byte can hold, so the call fails with an error that names the
    // argument and the value; it is not cut down to 0.
    EXPECT_EQ(r["900008"], (Json{{"ok", false},
                                 {"value", "invalid args `chunk` for command `smoke_bytes`: invalid value: integer `256`, "
                                           "expected u8"}}));
    EXPECT_EQ(r["900009"], (Json{{"ok", true}, {"value", {{"numbers", {1, 2}}, {"asBytes", false}}}}));
    auto state = parse_json(page_state);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["title"], "Quorlen");
    EXPECT_EQ((*state)["bar"], true);
    EXPECT_EQ((*state)["nav"], 11);  // every main view has its link
    // The commands behind the meetings view are not registered here: it opens empty, without an error.
    EXPECT_EQ((*state)["errors"], Json::array());
    EXPECT_EQ(snapshot_error, "");
    // The size limit catches a file that was created but holds no real picture.
    EXPECT_TRUE(std::filesystem::exists(shot) && std::filesystem::file_size(shot) > 1000);
}

TEST_F(DesktopHostSmoke, StopSignalsEndTheLoopCleanly) {
    ASSERT_TRUE(display_available()) << "no display: run under xvfb-run";
    config::ApplicationContext ctx = config::build_app_context(config::embedded_front_end_assets());
    quorlen::testing::InProcessApp shell(1);
    auto& dispatcher = shell.dispatcher;
    auto& events = shell.events;
    // Both runs share the context, dispatcher and events, so the first shutdown must leave them
    // usable for a second loop. The options are built anew because each run consumes them.
    for (int signal : {SIGTERM, SIGINT}) {
        DesktopHostOptions o;
        o.context = &ctx;
        o.dispatcher = &dispatcher;
        o.events = &events;
        // Sent before the loop runs: it is handled once the loop starts.
        o.setup_hook = [signal](DesktopHost&) -> Status {
            // The host must have its signal handling in place before it calls this hook; otherwise
            // the default action would end the test process.
            std::raise(signal);
            return {};
        };
        EXPECT_EQ(run_desktop_host(std::move(o)), 0) << signal;
    }
}

// A synchronous command holds the main thread while it waits on a child that ignores SIGTERM:
// the stop signal is still seen at once, the children are ended (the hook the program sets) and
// the loop ends within a few seconds, not when the child would have finished.
TEST_F(DesktopHostSmoke, AStopSignalEndsAChildThatHoldsTheMainThread) {
    ASSERT_TRUE(display_available()) << "no display: run under xvfb-run";
    config::ApplicationContext ctx = config::build_app_context(config::embedded_front_end_assets());
    quorlen::testing::InProcessApp shell(1);
    std::promise<void> child_started;
    shell.registry.sync("hold_on_child", [&](lib::Invocation&) -> Result<Json> {
        platform::SpawnOptions options;
        options.stdout_mode = platform::Stdio::Pipe;
        // The trap comes before the echo, and the ignored signal is inherited by sleep, so neither
        // process ends on SIGTERM. Left alone, the shell would wait 30 seconds.
        auto child = QTRY(platform::spawn({"/bin/bash", "-c", "trap '' TERM; sleep 30 & echo; wait"}, options));
        // Signalled only once it ignores SIGTERM.
        char ready = 0;
        // Blocks until the newline from echo arrives, which proves that the trap is set.
        if (::read(child.stdout_fd(), &ready, 1) != 1) return fail("the child did not start");
        child_started.set_value();
        return Json(QTRY(child.wait()));
    });
    std::unique_ptr<platform::ChildrenStopped> children_stopped;
    // Tells three outcomes apart: no answer at all, an answer with an error, and an answer with a
    // value.
    std::optional<Result<Json>> answer;
    std::thread caller;
    std::chrono::steady_clock::time_point asked;

    DesktopHostOptions o;
    o.context = &ctx;
    o.dispatcher = &shell.dispatcher;
    o.events = &shell.events;
    // The main thread is inside child.wait() when the signal comes, so the child has to be ended
    // before the command can return and the loop can stop.
    o.on_stop_signal = [&] { children_stopped = platform::stop_children(platform::kChildGrace); };
    o.setup_hook = [&](DesktopHost&) -> Status {
        // Delivered from another thread, the call is run by the main loop once it runs.
        caller = std::thread([&] {
            lib::CommandCall call;
            call.name = "hold_on_child";
            call.respond = [&](Result<Json> r) { answer = std::move(r); };
            shell.dispatcher.deliver(std::move(call));
            // Waits until the command runs and its child ignores SIGTERM; an earlier signal would
            // not test a blocked main thread.
            child_started.get_future().wait();
            asked = std::chrono::steady_clock::now();
            ::kill(::getpid(), SIGTERM);
        });
        return {};
    };
    EXPECT_EQ(run_desktop_host(std::move(o)), 0);
    const auto took = std::chrono::steady_clock::now() - asked;
    // Joined before the first ASSERT, since an early return with the thread still joinable would
    // terminate the program.
    caller.join();
    // Eight seconds leave room for the grace period but lie well under the 30 seconds that the
    // child would take by itself.
    EXPECT_LT(took, std::chrono::seconds(8))
        << "the loop ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms after the signal";
    ASSERT_TRUE(answer) << "the command was not answered";
    ASSERT_TRUE(*answer) << answer->error();
    // SIGKILL is 9, so the expected status is 137, the usual code for a process ended by that
    // signal.
    EXPECT_EQ(**answer, Json(128 + SIGKILL)) << "the child that ignores SIGTERM is killed after the grace";
}

}  // namespace
}  // namespace quorlen::desktop_host
