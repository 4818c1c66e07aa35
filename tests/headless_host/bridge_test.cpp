/*
 * Runs the headless host end to end through an ordinary HTTP client, first inside the test process
 * and then as the real program in a child process. Both ways meet in bridge.json: the host writes
 * its address, port and token there, the test waits for the file, reads it and uses the token for
 * its calls. The file also marks the host's life, so its absence is checked after each shutdown.
 * In process, the host stops by request_exit or a raised signal; the child is stopped with SIGTERM
 * and must be waited for before its exit code and output are examined.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bridge_fixture.h"
#include "core/fs.h"
#include "core/json.h"
#include "headless_host/headless_host.h"
#include "platform/paths.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace quorlen;

using quorlen::testing::auth;
using quorlen::testing::read_bridge;
using quorlen::testing::wait_for;

// The comparison is exact: a shorter, longer or different token fails, and so do a lower-case
// scheme, another scheme and a second space before the token.
TEST(BearerToken, OnlyTheExactTokenPasses) {
    EXPECT_TRUE(headless_host::bearer_matches("Bearer abc", "abc"));
    for (const char* h : {"", "Bearer ", "Bearer abd", "Bearer abcd", "bearer abc", "Basic abc", "Bearer  abc"})
        EXPECT_FALSE(headless_host::bearer_matches(h, "abc")) << h;
    // An empty expected token matches nothing, not even a header whose token part is empty as
    // well. A host without a token would otherwise let such a header in.
    EXPECT_FALSE(headless_host::bearer_matches("Bearer ", ""));
}

class HeadlessInProcess : public quorlen::testing::TempHomeTest {};

TEST_F(HeadlessInProcess, EventsReachEveryStreamReader) {
    startup::Shell shell;
    headless_host::HeadlessHost host({0});
    // run blocks until the host is told to exit, so it gets a thread of its own. The callback is
    // the start-up work; here it does nothing and reports success.
    std::thread loop([&] { host.run(shell, [] { return Status{}; }); });
    fs::path bridge_file = platform::user_data_dir() / "bridge.json";
    ASSERT_TRUE(wait_for(bridge_file, std::chrono::seconds(10)));
    auto b = read_bridge(bridge_file);

    httplib::Client client(b.host, b.port);
    std::string received;
    std::thread reader([&] {
        // Returning false from the receiver ends the request. The stream would otherwise stay open
        // and the reader thread could not be joined.
        client.Get("/events", auth(b.token), [&](const char* data, size_t n) {
            received.append(data, n);
            return received.find("event: meeting:saved") == std::string::npos;
        });
    });
    // Emit until the reader has attached and seen one.
    for (int i = 0; i < 200 && received.find("event: meeting:saved") == std::string::npos; ++i) {
        // The text holds a real newline. JSON writes it as a backslash and an n, so the event
        // still fits on one data line; a raw newline would split it in two.
        shell.events().emit("meeting:saved", Json{{"id", "m1"}, {"text", "line\nbreak"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reader.join();
    EXPECT_NE(received.find("event: meeting:saved\ndata: {\"id\":\"m1\",\"text\":\"line\\nbreak\"}\n\n"),
              std::string::npos)
        << received;

    host.request_exit();
    loop.join();
    EXPECT_FALSE(fs::exists(bridge_file));
}

// The signal arrives inside the start-up callback, before the loop is running. It has to be
// remembered until then: if it were lost, run would not return and the test would hang here.
TEST_F(HeadlessInProcess, AStopSignalDuringStartUpEndsTheLoopOnceItRuns) {
    startup::Shell shell;
    headless_host::HeadlessHost host({0});
    int code = host.run(shell, [] {
        ::raise(SIGTERM);
        // Start-up itself succeeds, so the exit code of 0 below belongs to an orderly stop and not
        // to a failed start.
        return Status{};
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(platform::user_data_dir() / "bridge.json"));
}

TEST_F(HeadlessInProcess, TheRealProgramServesCommandsOverTheBridge) {
    fs::path data_home = temp_home_.data_home();
    const fs::path output = temp_home_.root() / "program-output.txt";
    pid_t pid = quorlen::testing::start_headless_program(QUORLEN_DESKTOP_BIN, output);
    // This has to stop the test when the fork fails: kill with a pid of -1 at the end would signal
    // every process this user may signal.
    ASSERT_GE(pid, 0);
    fs::path bridge_file = data_home / "Quorlen" / "bridge.json";
    ASSERT_TRUE(wait_for(bridge_file, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    struct stat st {};
    ASSERT_EQ(::stat(bridge_file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. Mode 0600 lets only the owner
    // read the token stored in the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto b = read_bridge(bridge_file);
    EXPECT_EQ(b.host, "127.0.0.1");
    EXPECT_EQ(b.token.size(), 64u);

    httplib::Client client(b.host, b.port);
    // An empty body is accepted for a command without arguments, just as "{}" is for the next one.
    auto platform = client.Post("/invoke/get_platform", auth(b.token), "", "application/json");
    ASSERT_TRUE(platform);
    EXPECT_EQ(platform->status, 200);
    EXPECT_EQ(platform->body, "\"linux\"");

    auto breakdown = client.Post("/invoke/data_storage_breakdown", auth(b.token), "{}", "application/json");
    ASSERT_TRUE(breakdown);
    EXPECT_EQ(breakdown->status, 200);
    EXPECT_TRUE(parse_json(breakdown->body)->contains("totalBytes"));

    auto settings = client.Post("/invoke/get_settings", auth(b.token), "", "application/json");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->status, 200);
    EXPECT_EQ((*parse_json(settings->body))["theme"], "light");

    // The command runs and rejects the URL itself, which gives 400 with a JSON string. The call
    // after it leaves the argument out and gets the same status with a different text.
    auto refused = client.Post("/invoke/open_external", auth(b.token), R"({"url":"file:///etc/passwd"})",
                               "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_TRUE(parse_json(refused->body)->is_string());

    auto missing_arg = client.Post("/invoke/open_external", auth(b.token), "{}", "application/json");
    ASSERT_TRUE(missing_arg);
    EXPECT_EQ(missing_arg->status, 400);
    EXPECT_EQ(missing_arg->body,
              "\"invalid args `url` for command `open_external`: command open_external missing required key url\"");

    // The token is valid here, so 404 speaks of the command name alone. Without a token the answer
    // is 401, as the loop below checks for a known command.
    auto unknown = client.Post("/invoke/no_such_command", auth(b.token), "", "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(unknown->body, "\"Command no_such_command not found\"");

    // Three ways to fail: no header, a wrong token of the right length, and the right token
    // without its "Bearer " prefix. Commands and the event stream must both refuse each of them.
    for (auto headers : {httplib::Headers{}, auth(std::string(64, '0')), httplib::Headers{{"Authorization", b.token}}}) {
        auto denied = client.Post("/invoke/get_platform", headers, "", "application/json");
        ASSERT_TRUE(denied);
        EXPECT_EQ(denied->status, 401);
        auto events = client.Get("/events", headers);
        ASSERT_TRUE(events);
        EXPECT_EQ(events->status, 401);
    }

    // The event stream opens with the token.
    std::string head;
    std::string content_type;
    // The first callback sees the head and returns true to go on to the body. The second keeps the
    // first piece and returns false to cancel, because the stream has no end to wait for. A
    // cancelled Get counts as failed in httplib, so its result is not checked.
    client.Get(
        "/events", auth(b.token),
        [&](const httplib::Response& r) {
            content_type = r.get_header_value("Content-Type");
            return true;
        },
        [&](const char* d, size_t n) {
            head.append(d, n);
            return false;
        });
    EXPECT_EQ(content_type, "text/event-stream");
    // In an event stream a line that starts with a colon is a comment. It shows that the stream is
    // open without delivering an event to the page.
    EXPECT_EQ(head, ": connected\n\n");

    auto scheme = client.Get("/scheme/quorlen-audio/localhost/nothing", auth(b.token));
    ASSERT_TRUE(scheme);
    EXPECT_EQ(scheme->status, 404);
    EXPECT_EQ(scheme->body, "Recording not found");

    // The front end needs no token to load; it asks the user for it.
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<div id=\"root\">"), std::string::npos);
    const std::string policy = page->get_header_value("Content-Security-Policy");
    // Only the start of the policy is compared. The hash that follows "sha256-" depends on the
    // content it covers, so it is left open.
    EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-")) << policy;
    EXPECT_EQ(client.Get("/no-such-file.js")->status, 404);

    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WIFEXITED is true only when the program ended by itself. Had SIGTERM killed it outright,
    // this would be false and the exit status below would mean nothing.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Checked only after waitpid, when the program has finished and has had its chance to remove
    // the file.
    EXPECT_FALSE(fs::exists(bridge_file));

    // The program says where it listens and where the token is, never the token itself.
    const std::string said = *read_file(output);
    EXPECT_NE(said.find(b.host + ":" + std::to_string(b.port)), std::string::npos) << said;
    EXPECT_NE(said.find("bridge.json"), std::string::npos);
    EXPECT_EQ(said.find(b.token), std::string::npos);
}
