/*
 * Runs the process spawner against real children and judges the results from outside, through exit
 * codes, captured output and the entries under /proc. The cases cover how arguments, input and
 * environment reach a child, which descriptors it inherits, and what ends it: a dropped handle, a
 * killed parent or a program-wide stop. Processes that are not direct children of the test cannot
 * be waited for, so their end is polled for up to two seconds. The stop case releases its guard
 * before it spawns again, because spawning is refused until then.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "headless_host/server.h"
#include "platform/spawn.h"

using namespace quorlen::platform;

namespace {

// True while `pid` exists and is not a zombie.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one that closes it. In "12 (a) b) S 1" the state letter S stands two places after it.
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

}  // namespace

TEST(Spawner, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    // printf repeats its format until its arguments run out, so the four arguments come back with
    // a bar after each. A shell in between would have expanded the second and the last.
    auto out = run_capture({"printf", "%s|", "a b", "$(echo no)", "; rm -rf x", "*"});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, 0);
    EXPECT_EQ(out->out, "a b|$(echo no)|; rm -rf x|*|");

    auto fed = run_capture({"cat"}, {}, "through stdin");
    ASSERT_TRUE(fed) << fed.error();
    EXPECT_EQ(fed->out, "through stdin");

    SpawnOptions env;
    env.env = {{"QUORLEN_SPAWN_PROBE", "x=y"}};
    auto shown = run_capture({"sh", "-c", "printf %s \"$QUORLEN_SPAWN_PROBE\"; echo err >&2; exit 3"}, env);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->out, "x=y");
    EXPECT_EQ(shown->err, "err\n");
    EXPECT_EQ(shown->status, 3);

    auto missing = spawn({"no-such-program-quorlen"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "program not found: no-such-program-quorlen");
}

// The bridge and the sync service listen through this server, whose sockets are not made
// close-on-exec: a child that kept a copy would hold the port after the program ended.
TEST(Spawner, AChildInheritsNoDescriptorButItsStandardStreams) {
    struct NoRoutes final : quorlen::headless_host::http::Routes {
        Next on_head(const quorlen::headless_host::http::ConnectionPtr&, quorlen::headless_host::http::Request&) override {
            return Next::Answered;
        }
        void on_body(const quorlen::headless_host::http::ConnectionPtr&, quorlen::headless_host::http::Request&) override {}
    } routes;
    auto loop = std::make_shared<quorlen::headless_host::http::Loop>();
    quorlen::headless_host::http::Server server(loop, routes, {});
    auto port = server.listen(0);
    ASSERT_TRUE(port) << port.error();
    std::string listener;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.starts_with("socket:")) listener = target;
    }
    // An empty name would be found at position 0 of whatever ls prints, so the last check would
    // mean nothing.
    ASSERT_FALSE(listener.empty()) << "the listening socket is open here";

    // ls reads the folder through a descriptor of its own, which names that folder.
    auto listed = run_capture({"ls", "-l", "/proc/self/fd/"});
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->status, 0) << listed->err;
    std::vector<std::string> inherited;
    std::istringstream lines(listed->out);
    for (std::string line; std::getline(lines, line);) {
        // In a line ending "5 -> socket:[123]" the name is what stands between the last space
        // before the arrow and the arrow itself. The line with the total has no arrow and is
        // skipped.
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const auto name = line.rfind(' ', arrow - 1);
        const int fd = std::atoi(line.c_str() + name + 1);
        if (fd > 2 && !line.substr(arrow + 4).starts_with("/proc/")) inherited.push_back(line.substr(name + 1));
    }
    EXPECT_TRUE(inherited.empty()) << "the child holds " << inherited.size() << " more, the first "
                                   << (inherited.empty() ? "" : inherited.front());
    EXPECT_EQ(listed->out.find(listener), std::string::npos) << "the child holds the listening socket";
}

TEST(Spawner, ChildrenEndWhenTheProgramIsKilled) {
    // The holder dies by SIGKILL, which it cannot catch, so none of its own cleanup can be what
    // ends the sleeper.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::dup2(out[1], 1);
        ::execl(SPAWN_HOLDER, SPAWN_HOLDER, nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    char buffer[32] = {0};
    ssize_t n = ::read(out[0], buffer, sizeof buffer - 1);
    ::close(out[0]);
    ASSERT_GT(n, 0);
    pid_t sleeper = static_cast<pid_t>(std::atoi(buffer));
    // A zero here would make the kill at the end signal the test's own process group.
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(running(sleeper));

    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !running(sleeper);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the child " << sleeper << " outlived the killed program";
    if (!gone) ::kill(sleeper, SIGKILL);
}

TEST(Spawner, ADroppedChildIsKilledAndAChildOfAnEndedThreadLivesOn) {
    pid_t pid = -1;
    {
        auto child = spawn({"sleep", "300"});
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    // Checked once without polling: the destructor must have ended the child by the time it
    // returns.
    EXPECT_FALSE(running(pid));

    // Children do not depend on the thread that asked for them.
    Child kept;
    std::thread([&] { kept = std::move(*spawn({"sleep", "300"})); }).join();
    // On Linux a parent-death signal is tied to the thread that created the child, so the pause
    // leaves time for such a signal to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto still = kept.try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->has_value());
    kept.kill();
    auto ended = kept.wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 128 + SIGKILL);
}

namespace {

// The first line a child writes on its piped standard output.
std::string first_line(Child& child) {
    std::string line;
    char c;
    while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    return line;
}

}  // namespace

// At shutdown the children that callers still wait on are ended: the one that ends when asked,
// and the one that ignores the request after the grace, together with what it started. No new
// child starts while the guard lives.
TEST(Spawner, StoppingChildrenEndsThoseWaitedOnAndRefusesNewOnes) {
    SpawnOptions piped;
    piped.stdout_mode = Stdio::Pipe;
    auto polite = spawn({"sh", "-c", "echo ready; exec sleep 300"}, piped);
    // The shell ignores TERM, and the sleep it starts inherits that, so neither ends before the
    // grace is over. The trap is set before the echo, so once the process id has been read the
    // request is certain to be ignored.
    auto stubborn = spawn({"sh", "-c", "trap '' TERM; sleep 300 & echo $!; wait"}, piped);
    ASSERT_TRUE(polite && stubborn);
    ASSERT_EQ(first_line(*polite), "ready");
    const pid_t grandchild = static_cast<pid_t>(std::atoi(first_line(*stubborn).c_str()));
    ASSERT_GT(grandchild, 0);

    int polite_status = -1, stubborn_status = -1;
    std::thread polite_waiter([&] { polite_status = polite->wait().value_or(-1); });
    std::thread stubborn_waiter([&] { stubborn_status = stubborn->wait().value_or(-1); });
    auto guard = stop_children(std::chrono::milliseconds(300));
    polite_waiter.join();
    stubborn_waiter.join();
    // A child ended by a signal reports 128 plus its number: 143 for SIGTERM, 137 for SIGKILL. The
    // two values tell which step of the stop ended which child.
    EXPECT_EQ(polite_status, 128 + SIGTERM);
    EXPECT_EQ(stubborn_status, 128 + SIGKILL);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !running(grandchild);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "what the stubborn child started outlived it";

    auto refused = spawn({"true"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the program is shutting down");
    guard.reset();
    auto again = run_capture({"true"});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, 0);
}
