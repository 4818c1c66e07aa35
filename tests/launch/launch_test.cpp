// The entry point as a user starts it: a headless start runs without the desktop stack, and a
// display that is named but cannot be opened still ends in a working headless bridge.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "platform/spawn.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace quorlen;

namespace {

class Launch : public quorlen::testing::TempHomeTest {
protected:
    // Starts quorlen_desktop with `display` as DISPLAY (nullptr: none) and the given arguments.
    void start(const char* display, std::vector<std::string> args) {
        const fs::path output = temp_home_.root() / "program-output.txt";
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::unsetenv("WAYLAND_DISPLAY");
            if (display) ::setenv("DISPLAY", display, 1); else ::unsetenv("DISPLAY");
            std::vector<char*> argv{const_cast<char*>(QUORLEN_DESKTOP_BIN)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(QUORLEN_DESKTOP_BIN, argv.data());
            ::_exit(127);
        }
    }

    // The bridge file once the program has written it; one whose token is `stale` is waited past.
    std::optional<Json> wait_for_bridge(const std::string& stale = {}) {
        const fs::path file = temp_home_.data_home() / "Quorlen" / "bridge.json";
        for (int i = 0; i < 1500; ++i) {
            if (auto text = read_file(file)) {
                if (auto j = parse_json(*text); j && j->contains("token") && (*j)["token"] != stale) return *j;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // Calls a command through the bridge; nullptr when no answer came.
    httplib::Result invoke(const Json& bridge, const std::string& command, const Json& args = Json::object()) {
        const std::string url = bridge["url"];
        httplib::Client client("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
        return client.Post("/invoke/" + command, {{"Authorization", "Bearer " + bridge["token"].get<std::string>()}},
                           dump_json(args), "application/json");
    }

    // Waits for bridge.json and answers get_platform through it.
    void expect_bridge_answers(const std::string& stale = {}) {
        auto bridge = wait_for_bridge(stale);
        ASSERT_TRUE(bridge) << "no bridge.json within 30 s";
        auto r = invoke(*bridge, "get_platform");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "\"linux\"");
    }

    // Waits at most `limit` for the program to end; false when it still runs.
    bool wait_for_exit(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A diarization worker that prints nothing and ignores SIGTERM, and a recording for it; put
    // in place before the program starts.
    void prepare_silent_worker() {
        const fs::path app_data = temp_home_.data_home() / "com.quorlen.app";
        const fs::path pid_file = temp_home_.root() / "worker.pid";
        quorlen::testing::write_test_file(app_data / "native" / "diarization" / "diarize.js",
                                          "const fs = require('fs');\n"
                                          "process.on('SIGTERM', () => {});\n"
                                          "fs.writeFileSync(process.argv[1] + '.pid', String(process.pid));\n"
                                          "fs.renameSync(process.argv[1] + '.pid', '" + pid_file.string() + "');\n"
                                          "setTimeout(() => {}, 60000);\n");
        quorlen::testing::write_test_file(app_data / "models" / "embedding.onnx", "x");
        quorlen::testing::write_test_file(app_data / "models" / "segmentation.onnx", "x");
        const fs::path recordings = temp_home_.data_home() / "Quorlen" / "recordings";
        fs::create_directories(recordings);
        auto made = platform::run_capture({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                           "sine=frequency=440:duration=1", "-c:a", "libopus", "-f", "webm",
                                           (recordings / "m1.webm").string()});
        ASSERT_TRUE(made && made->status == 0) << (made ? made->err : made.error());
    }

    // Starts that worker through the program's own command; its /proc folder (a failure is
    // recorded when it does not start).
    fs::path start_silent_worker(const Json& bridge) {
        const fs::path pid_file = temp_home_.root() / "worker.pid";
        auto r = invoke(bridge, "diarization_run", Json{{"meetingId", "m1"}});
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->status, 200) << r->body;
        std::optional<std::string> worker;
        for (int i = 0; i < 1500 && !worker; ++i) {
            if (auto text = read_file(pid_file)) worker = *text;
            if (!worker) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!worker) ADD_FAILURE() << "the worker did not start";
        const fs::path proc = worker ? fs::path("/proc/" + *worker) : fs::path();
        if (worker) {
            EXPECT_TRUE(fs::exists(proc));
        }
        return proc;
    }

    // An ended child may linger as a zombie until it is reaped; it never runs on.
    static void expect_ended(const fs::path& proc, const char* what) {
        auto state = read_file(proc / "stat");
        if (!state) return;
        auto after = state->rfind(')');
        ASSERT_NE(after, std::string::npos);
        EXPECT_EQ(state->substr(after + 2, 1), "Z") << what;
    }

    std::string mapped_files() {
        std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
        return std::string(std::istreambuf_iterator<char>(maps), {});
    }

    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    pid_t pid_ = -1;
};

const char* const kDesktopLibraries[] = {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                         "libayatana-appindicator"};

}  // namespace

TEST_F(Launch, HeadlessStartLoadsNoDesktopLibrary) {
    start(nullptr, {"--headless"});
    expect_bridge_answers();
    const std::string maps = mapped_files();
    ASSERT_NE(maps.find("quorlen_desktop"), std::string::npos) << "the maps of the program were not read";
    for (const char* lib : kDesktopLibraries) EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is loaded";
    // Opened where first used: a model load, the credential store, a file-manager call.
    for (const char* lib : {"libonnxruntime", "libsecret-1", "libgio-2.0", "libglib-2.0"})
        EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is loaded before it is used";
}

TEST_F(Launch, ADisplayThatCannotBeOpenedEndsInTheHeadlessBridge) {
    // No X server listens on this display: the window hands back to the headless host.
    start(":93", {});
    expect_bridge_answers();
    const std::string maps = mapped_files();
    for (const char* lib : kDesktopLibraries) EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is loaded";
}

TEST_F(Launch, UnknownArgumentsPrintTheUsage) {
    start(nullptr, {"--frobnicate"});
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(read_file(temp_home_.root() / "program-output.txt")->find("usage: quorlen_desktop"), std::string::npos);
}

TEST_F(Launch, ClearingAllDataStartsTheProgramAgain) {
    const fs::path recording = temp_home_.data_home() / "Quorlen" / "recordings" / "m1.webm";
    quorlen::testing::write_test_file(recording, "audio");
    start(nullptr, {"--headless"});
    auto first = wait_for_bridge();
    ASSERT_TRUE(first) << "no bridge.json within 30 s";
    // The program replaces itself: the call's connection ends without an answer. An answer can
    // only be the failure to start again.
    auto r = invoke(*first, "data_clear_all");
    if (r) FAIL() << "the program did not start again: " << r->status << " " << r->body;
    expect_bridge_answers((*first)["token"]);
    EXPECT_FALSE(fs::exists(recording));
}
// Quitting stops a worker that prints nothing and ignores the polite request to end: the
// program does not wait for it to finish its run.
TEST_F(Launch, QuittingStopsASilentDiarizationWorker) {
    ASSERT_NO_FATAL_FAILURE(prepare_silent_worker());
    start(nullptr, {"--headless"});
    auto bridge = wait_for_bridge();
    ASSERT_TRUE(bridge) << "no bridge.json within 30 s";
    const fs::path worker_proc = start_silent_worker(*bridge);
    if (HasFailure()) return;

    const auto asked = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    const bool ended = wait_for_exit(std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(ended) << "the program still runs 30 s after SIGTERM";
    EXPECT_LT(took, std::chrono::seconds(8)) << "quitting waited "
                                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                             << " ms for the worker";
    expect_ended(worker_proc, "the worker outlived the program");
}

// Clearing all data starts the program again in the same process: a child left running there
// would go on unseen by the new start.
TEST_F(Launch, ClearingAllDataEndsTheChildrenFirst) {
    ASSERT_NO_FATAL_FAILURE(prepare_silent_worker());
    start(nullptr, {"--headless"});
    auto first = wait_for_bridge();
    ASSERT_TRUE(first) << "no bridge.json within 30 s";
    const fs::path worker_proc = start_silent_worker(*first);
    if (HasFailure()) return;
    auto r = invoke(*first, "data_clear_all");
    if (r) FAIL() << "the program did not start again: " << r->status << " " << r->body;
    expect_bridge_answers((*first)["token"]);
    expect_ended(worker_proc, "the worker outlived the restart");
}
