/*
 * Checks how the dispatcher finds a command by name, hands it state and arguments, runs it
 * directly, as a task or in a lane, and passes back its result or an error text. The fixture
 * registers a few small handlers, and tests add state or further commands as they need them. Calls
 * made with invoke() return the answer to the caller, while invoke_handler() and deliver() give it
 * to the call's respond callback. Tests that hold handlers at a gate open it before any check that
 * could return early. The last test drives the activity counter on its own.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/guarded.h"
#include "lib/command.h"

using quorlen::Json;
using quorlen::Result;
using namespace quorlen::lib;

namespace {

// The number is never read. Handlers only need a lock that they can take, and that one of them can
// leave poisoned.
struct DbLike {
    quorlen::Guarded<int> conn{0};
};

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() : app(states, events, runtime, host), dispatcher(registry, app) {
        registry.sync("get_settings", [](Invocation&) -> Result<Json> { return Json("settings"); });
        // Fetches its state before any argument, then the arguments in the order written. A test
        // that wants to see an argument error must therefore manage a DbLike first.
        registry.sync("task_move", [](Invocation& inv) -> Result<Json> {
            auto& db = inv.state<DbLike>("state");
            auto id = inv.arg<std::string>("id");
            auto status = inv.arg<std::string>("newStatus");
            auto order = inv.arg<std::int64_t>("newSortOrder");
            auto column = inv.opt<std::string>("newColumnId");
            // On a poisoned lock this returns the error from the handler, so the answer below is
            // never built.
            auto lock = QTRY(db.conn.lock());
            (void)lock;
            return Json::array({id, status, order, column ? Json(*column) : Json(nullptr)});
        });
        // Throws while the guard is still alive, so the lock is released by the unwinding and
        // stays poisoned for later users. It names the state field "db" where task_move says
        // "state", though both ask for the same type.
        registry.sync("fail_inside_lock", [](Invocation& inv) -> Result<Json> {
            auto& db = inv.state<DbLike>("db");
            auto lock = QTRY(db.conn.lock());
            throw std::runtime_error("handler crashed");
        });
        registry.async("slow_async", [](Invocation& inv) -> Result<Json> {
            return Json(inv.arg<std::int64_t>("n"));
        });
    }
    // Members are built in the order they are declared. The app is made from the four above it and
    // the dispatcher from the registry and the app, so moving one of these lines can pass on
    // something not yet built.
    ManagedStates states;
    quorlen::EventBus events;
    // Two workers, few enough for a test to occupy them all with waiting commands.
    quorlen::Runtime runtime{2};
    HostServices host;
    AppHandle app;
    CommandRegistry registry;
    Dispatcher dispatcher;
};

}  // namespace

TEST_F(DispatcherTest, ErrorTextsOfTheDispatcher) {
    // Without this the task_move cases would fail over the missing state before any argument was
    // looked at.
    states.emplace<DbLike>();
    struct Case {
        const char* name;
        Json args;
        // Names must match exactly: a missing letter, a capital or a trailing space is a different
        // command. The trailing space is why the third text has two spaces before "not found".
        const char* error;
    } cases[] = {
        {"get_setting", Json::object(), "Command get_setting not found"},
        {"Get_settings", Json::object(), "Command Get_settings not found"},
        {"get_settings ", Json::object(), "Command get_settings  not found"},
        {"task_move", Json{{"id", "t1"}, {"newStatus", "done"}},
         "invalid args `newSortOrder` for command `task_move`: command task_move missing required key newSortOrder"},
        {"task_move", Json{{"id", nullptr}, {"newStatus", "done"}, {"newSortOrder", 1}},
         "invalid args `id` for command `task_move`: invalid type: null, expected a string"},
        {"task_move", Json{{"id", "t"}, {"newStatus", 3}, {"newSortOrder", 1}},
         "invalid args `newStatus` for command `task_move`: invalid type: integer `3`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = dispatcher.invoke(c.name, c.args);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error);
    }
    // An optional argument sent as null reads as not given, and a key the handler never asks for
    // is ignored.
    auto ok = dispatcher.invoke("task_move", Json{{"id", "t"}, {"newStatus", "s"}, {"newSortOrder", 2},
                                                  {"newColumnId", nullptr}, {"extra", 1}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(quorlen::dump_json(*ok), R"(["t","s",2,null])");
}

TEST_F(DispatcherTest, StateNotManagedNamesTheField) {
    // No state is managed in this test, so the handler stops at its first line and never reaches
    // the throw. The field name in the text is the one the handler passed.
    auto r = dispatcher.invoke("fail_inside_lock", Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "state not managed for field `db` on command `fail_inside_lock`. You must call `.manage()` before using "
              "this command");
}

TEST_F(DispatcherTest, BytesPayloadIsRefusedForArguments) {
    std::promise<Result<Json>> answer;
    CommandCall call;
    call.name = "slow_async";
    // Marks the call as carrying raw bytes instead of named arguments. The command is still found
    // and started; the refusal comes when the handler asks for "n".
    call.bytes_payload = true;
    call.respond = [&](Result<Json> r) { answer.set_value(std::move(r)); };
    dispatcher.deliver(std::move(call));
    auto r = answer.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "invalid args `n` for command `slow_async`: command slow_async expected a value for key n but the IPC "
              "call used a bytes payload");
}

TEST_F(DispatcherTest, FailureInsideTheLockPoisonsLaterCommands) {
    states.emplace<DbLike>();
    // The exception does not escape from invoke(); its text becomes the error of this call.
    auto first = dispatcher.invoke("fail_inside_lock", Json::object());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "handler crashed");
    // A different command with valid arguments fails too, because both handlers lock the same
    // managed state.
    auto later = dispatcher.invoke("task_move", Json{{"id", "t"}, {"newStatus", "s"}, {"newSortOrder", 2}});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "poisoned lock: another task failed inside");
}

TEST_F(DispatcherTest, AsyncCommandsAnswerFromTheirTasks) {
    std::vector<std::future<Result<Json>>> answers;
    for (int i = 0; i < 10; ++i) {
        // Shared with the callback, so the promise lives until the answer has been set, even
        // though this variable ends with the loop pass.
        auto p = std::make_shared<std::promise<Result<Json>>>();
        answers.push_back(p->get_future());
        CommandCall call;
        call.name = "slow_async";
        call.args = Json{{"n", i}};
        call.respond = [p](Result<Json> r) { p->set_value(std::move(r)); };
        EXPECT_TRUE(dispatcher.invoke_handler(call));
    }
    // Each future belongs to one call, so the tasks may finish in any order.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(*answers[static_cast<size_t>(i)].get(), i);
}

TEST_F(DispatcherTest, AsyncCommandsThatWaitHoldUpNoOtherCommand) {
    // More waiting commands than the runtime has CPU workers.
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    // Every running handler waits on the same shared future, so a single set_value lets all of
    // them go.
    registry.async("waits", [open](Invocation&) -> Result<Json> {
        open.wait();
        return Json(true);
    });
    std::vector<std::future<Result<Json>>> waiting;
    // Each invoke() blocks until it has its answer, so every call needs a thread of its own. That
    // makes 16 waiting handlers against 2 workers.
    for (int i = 0; i < 16; ++i) waiting.push_back(std::async(std::launch::async, [this] { return dispatcher.invoke("waits"); }));

    auto quick = std::async(std::launch::async, [this] { return dispatcher.invoke("slow_async", Json{{"n", 7}}); });
    // Ten seconds is an upper limit, not a delay: the wait ends as soon as the answer is there.
    EXPECT_EQ(quick.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waited behind the waiting commands";
    // A timeout of zero only looks. All 16 must still be unanswered, which shows that the quick
    // command finished while the gate was closed.
    for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    gate->set_value();  // before any check that could end the test, so no thread is left waiting
    EXPECT_EQ(*quick.get(), 7);
    for (auto& w : waiting) EXPECT_EQ(*w.get(), true);
}

TEST_F(DispatcherTest, AfterShutdownAsyncCallsAreAnsweredNotDropped) {
    runtime.shutdown();
    // The caller gets an error at once; a call that was silently dropped would leave it waiting
    // for ever.
    auto r = dispatcher.invoke("slow_async", Json{{"n", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the program is shutting down");
    // A sync command does not need the runtime, so it still works after the shutdown.
    EXPECT_EQ(*dispatcher.invoke("get_settings"), "settings");
}

// A host reads a call's text with the byte arguments its command declares; the handler must
// not be able to tell: the same bytes, and for anything that is not a byte array the same error
// it would give had the text been read as plain JSON.
TEST_F(DispatcherTest, ByteArgumentsReadFromTextAnswerAsPlainJsonWould) {
    registry.sync(
        "write_bytes",
        [](Invocation& inv) -> Result<Json> {
            auto bytes = inv.arg<std::vector<std::uint8_t>>("chunk");
            int sum = 0;
            for (auto b : bytes) sum += b;
            // Answers with the count and the sum, so a lost or changed byte shows: [0,255,7] gives
            // [3,262].
            return Json{bytes.size(), sum};
        },
        {.byte_args = {"chunk"}});
    // Uses the same argument name but does not declare it as bytes, to show that the choice is
    // made for each command and not for the name.
    registry.sync("sum_numbers", [](Invocation& inv) -> Result<Json> {
        int sum = 0;
        for (int n : inv.arg<std::vector<int>>("chunk")) sum += n;
        return Json(sum);
    });
    // Two good arrays come first, then elements that are not bytes (256, -1, 1.5, a string, a
    // nested array), then a chunk that is no array, a missing chunk, and arguments that are not an
    // object.
    for (const char* text : {R"({"chunk":[0,255,7]})", R"({"chunk":[]})", R"({"chunk":[1,256]})", R"({"chunk":[-1]})",
                             R"({"chunk":[1.5]})", R"({"chunk":["a"]})", R"({"chunk":"abc"})", R"({"chunk":null})",
                             R"({"chunk":[[1]]})", R"({})", R"([1,2])"}) {
        auto read = registry.read_args("write_bytes", text);
        // Reading succeeds even for the bad values; the complaint is left to the handler, so that
        // both routes can give the same text.
        ASSERT_TRUE(read) << text;
        auto via_bytes = dispatcher.invoke("write_bytes", std::move(*read));
        auto via_json = dispatcher.invoke("write_bytes", *quorlen::parse_json(text));
        ASSERT_EQ(bool(via_bytes), bool(via_json)) << text;
        if (via_json) EXPECT_EQ(*via_bytes, *via_json) << text;
        else EXPECT_EQ(via_bytes.error(), via_json.error()) << text;
    }
    // The first element is fine, so the message names the second one, 256, and not the array as a
    // whole.
    EXPECT_EQ(dispatcher.invoke("write_bytes", *registry.read_args("write_bytes", R"({"chunk":[1,256]})")).error(),
              "invalid args `chunk` for command `write_bytes`: invalid value: integer `256`, expected u8");
    EXPECT_TRUE((*registry.read_args("write_bytes", R"({"chunk":[1]})"))["chunk"].is_binary());
    EXPECT_TRUE((*registry.read_args("sum_numbers", R"({"chunk":[1]})"))["chunk"].is_array()) << "not declared there";
    // Text that is not JSON at all fails already while being read, with the same message as the
    // plain parser.
    auto syntax = registry.read_args("write_bytes", R"({"chunk":[1,2})");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error(), quorlen::parse_json(R"({"chunk":[1,2})").error());

    // A host that reads the arguments before it knows the command reads every declared name as
    // bytes, then settles them for the command it finds.
    registry.async("also_bytes", [](Invocation&) -> Result<Json> { return Json(nullptr); }, {.byte_args = {"chunk", "tail"}});
    // The names of all commands taken together. "chunk" is declared by two of them but appears
    // once.
    EXPECT_EQ(std::vector<std::string>(registry.byte_arg_names().begin(), registry.byte_arg_names().end()),
              (std::vector<std::string>{"chunk", "tail"}));
    const std::string message = R"({"id":1,"args":{"chunk":[1,2,3],"tail":[4]}})";
    // Only members of "args" are read as bytes, so a member of the same name elsewhere in the
    // message is not meant.
    auto parsed = quorlen::parse_json(message, {.byte_members = registry.byte_arg_names(), .byte_members_of = "args"});
    ASSERT_TRUE(parsed) << parsed.error();
    for (const char* command : {"write_bytes", "sum_numbers", "no_such_command"}) {
        Json args = (*parsed)["args"];
        // Turns back into plain arrays whatever this command did not declare. For write_bytes the
        // chunk stays binary and the tail becomes an array; for sum_numbers and for an unknown
        // name both become arrays.
        registry.settle_byte_args(command, args);
        EXPECT_EQ(args["chunk"].is_binary(), std::string_view(command) == "write_bytes") << command;
        EXPECT_TRUE(args["tail"].is_array()) << command;
        // Binary values are written out as lists of numbers, so the text is the same whichever
        // form is held.
        EXPECT_EQ(quorlen::dump_json(args), R"({"chunk":[1,2,3],"tail":[4]})") << command;
    }
    Json settled = (*parsed)["args"];
    registry.settle_byte_args("sum_numbers", settled);
    EXPECT_EQ(*dispatcher.invoke("sum_numbers", settled), Json(6));
}

// The calls of one lane run one at a time in the order they came (the audio slices of a
// recording, one after another), off the thread that delivers them.
TEST_F(DispatcherTest, ALanesCallsRunOneAtATimeInTheOrderTheyCame) {
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    // Guards order, inside and most_inside, which the handlers would touch from several threads if
    // the lane failed to keep them apart.
    std::mutex m;
    std::vector<std::int64_t> order;
    int inside = 0, most_inside = 0;
    registry.sync("in_lane", [&, open](Invocation& inv) -> Result<Json> {
        const auto n = inv.arg<std::int64_t>("n");
        {
            std::lock_guard lock(m);
            // Counts the handlers that have entered and not yet left. Two running at once would
            // raise the highest count to 2.
            most_inside = std::max(most_inside, ++inside);
        }
        // The first call waits here without holding the mutex. If it kept the mutex, an
        // overlapping call would stop before being counted and the fault would go unseen.
        if (n == 0) open.wait();
        std::lock_guard lock(m);
        order.push_back(n);
        --inside;
        return Json(n);
    }, {.lane = "test"});
    std::vector<std::future<Result<Json>>> answers;
    // The first call waits in its lane, so delivering the others returns at once.
    auto delivering = std::async(std::launch::async, [&] {
        for (int i = 0; i < 10; ++i) {
            auto p = std::make_shared<std::promise<Result<Json>>>();
            answers.push_back(p->get_future());
            CommandCall call;
            call.name = "in_lane";
            call.args = Json{{"n", i}};
            call.respond = [p](Result<Json> r) { p->set_value(std::move(r)); };
            dispatcher.invoke_handler(call);
        }
    });
    const bool delivered = delivering.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Sent while the lane is still held up by its first call, to show that commands outside the
    // lane are not delayed.
    auto other = std::async(std::launch::async, [this] { return dispatcher.invoke("get_settings"); });
    const bool other_answered = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    gate->set_value();  // before any check that could end the test, so no thread is left waiting
    ASSERT_TRUE(delivered) << "delivering waited for the lane's work";
    EXPECT_TRUE(other_answered) << "a command of no lane waited for the lane's work";
    EXPECT_EQ(*other.get(), "settings");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(*answers[static_cast<size_t>(i)].get(), i);
    // May be read without the mutex: all ten answers are in, and each handler adds its number
    // before it answers.
    EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(most_inside, 1);
}

// Background work that gives way to the window learns of every call the dispatcher takes, and
// of its answer only once the caller has it; a name no command has is no call of the window's.
TEST_F(DispatcherTest, TheActivityIsToldOfEveryCallTakenAndAnswered) {
    auto activity = std::make_shared<CommandActivity>();
    dispatcher.set_activity(activity);
    const auto far = CommandActivity::Clock::now() + std::chrono::hours(1);
    const std::atomic<bool> stop{false};
    // Starts at a number the counter cannot reach here, so 0 can only have been written by the
    // callback.
    std::atomic<std::uint64_t> answered_when_responding{99};
    CommandCall call;
    call.name = "slow_async";
    call.args = Json{{"n", 1}};
    auto done = std::make_shared<std::promise<void>>();
    // Reads the counter from inside the answer itself, the one moment at which the call must not
    // yet count as answered.
    call.respond = [&, done](Result<Json>) {
        answered_when_responding = activity->answered_count();
        done->set_value();
    };
    ASSERT_TRUE(dispatcher.invoke_handler(call));
    done->get_future().wait();
    EXPECT_EQ(answered_when_responding.load(), 0u) << "counted as answered before the caller had the answer";
    EXPECT_EQ(*dispatcher.invoke("get_settings"), Json("settings"));
    // Must leave the counter alone, which the final count of 2 confirms: slow_async and
    // get_settings, but not this name.
    EXPECT_FALSE(dispatcher.invoke("no_such_command"));
    // Both answered, none under way: a wait for quiet ends at once.
    EXPECT_TRUE(activity->wait_quiet(std::chrono::milliseconds(0), far, far, stop, 1));
    EXPECT_EQ(activity->answered_count(), 2u);
}

// Long background reads wait while a call is under way, but only for a call taken recently: a
// stream or a long run must not hold them back for its whole length.
TEST(CommandActivityTest, ACallUnderWayHoldsBackgroundReadsWhileItIsRecent) {
    // Used without a dispatcher, so the test itself reports each call as taken and as answered.
    CommandActivity activity;
    EXPECT_FALSE(activity.call_under_way(std::chrono::hours(1))) << "no call yet";
    activity.taken();
    EXPECT_TRUE(activity.call_under_way(std::chrono::hours(1)));
    // With a limit of zero even the call just taken is too old to count, although it is still
    // unanswered.
    EXPECT_FALSE(activity.call_under_way(std::chrono::nanoseconds(0))) << "taken longer ago than that";
    // Now two calls are taken and one is answered. The answer does not say which call it belongs
    // to, so only the numbers matter: 2 less 1 leaves one under way.
    activity.taken();
    activity.answered();
    EXPECT_TRUE(activity.call_under_way(std::chrono::hours(1))) << "one of the two is still under way";
    activity.answered();
    EXPECT_FALSE(activity.call_under_way(std::chrono::hours(1))) << "both answered";
}
