// The real headless program installing llama.cpp from a loopback release server: a large archive
// goes to disk as it arrives (the program's peak resident memory, read from /proc, does not grow
// with it), and a quit during a slow release query or a slow download ends the program within
// seconds.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "bridge_fixture.h"
#include "core/fs.h"
#include "core/json.h"
#include "db/app_settings.h"
#include "db/connection.h"
#include "platform/paths.h"
#include "support/event_log.h"
#include "support/http_peer.h"

namespace fs = std::filesystem;
using namespace quorlen;
using namespace quorlen::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kReleaseQuery = "/api/repos/ggml-org/llama.cpp/releases/latest";

// A line "VmHWM:    123456 kB" of /proc/{pid}/status, in bytes.
std::int64_t proc_status_bytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
    return -1;
}

class ToolInstallProgram : public TempHomeTest {
protected:
    ToolInstallProgram() {
        // Every address of the installer points at the loopback server; ffmpeg is on this machine
        // (skipped), whisper.cpp's source is nowhere (a quick failure).
        auto opened = db::open_and_migrate(*platform::app_data_dir());
        EXPECT_TRUE(opened) << opened.error();
        if (!opened) return;
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"nativeSetup.githubApiUrl", server.base_url() + "/api"},
                                         {"nativeSetup.githubUrl", server.base_url() + "/site"},
                                         {"nativeSetup.whisperCloneUrl", "file:///nonexistent/whisper.cpp.git"}})
            EXPECT_TRUE(db::set_app_setting(opened->conn, key, value));
    }
    ~ToolInstallProgram() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (installing_.joinable()) installing_.join();
    }

    // The latest release lists the asset at this path of the server (its digest does not match:
    // the download is all that is looked at).
    void release_at(const std::string& path) {
        Json asset{{"name", "llama-b1-bin-ubuntu-x64.zip"},
                   {"browser_download_url", server.base_url() + path},
                   {"digest", "sha256:" + std::string(64, '0')}};
        server.on("GET", kReleaseQuery, ScriptedResponse::json(200, dump_json(Json{{"assets", Json::array({asset})}})));
    }

    void start() {
        pid_ = start_headless_program(QUORLEN_DESKTOP_BIN, output_);
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(wait_for(platform::user_data_dir() / "bridge.json", 60s)) << read_file(output_).value_or("");
        bridge_ = read_bridge(platform::user_data_dir() / "bridge.json");
    }

    // native_setup_install; its answer once the run has ended.
    httplib::Result install() {
        httplib::Client client(bridge_.host, bridge_.port);
        client.set_read_timeout(600, 0);
        return client.Post("/invoke/native_setup_install", auth(bridge_.token), "{}", "application/json");
    }
    void install_in_background() {
        installing_ = std::thread([this] { (void)install(); });
    }

    // Waits for the program to end; its exit status, or nullopt when `limit` passed first.
    std::optional<int> exit_within(std::chrono::seconds limit) {
        std::optional<int> status;
        wait_until(
            [&] {
                int s = 0;
                if (::waitpid(pid_, &s, WNOHANG) != pid_) return false;
                status = s;
                pid_ = -1;
                return true;
            },
            limit, 20ms);
        return status;
    }

    HttpPeer server;
    fs::path output_ = temp_home_.root() / "program-output.txt";
    pid_t pid_ = -1;
    Bridge bridge_;
    std::thread installing_;
};

}  // namespace

TEST_F(ToolInstallProgram, ALargeArchiveGoesToDiskNotIntoMemory) {
    constexpr std::size_t kPiece = 1 << 20, kPieces = 128;
    ScriptedResponse big;
    big.content_type = "application/zip";
    for (std::size_t i = 0; i < kPieces; ++i) big.pieces.emplace_back(kPiece, static_cast<char>('a' + i % 26));
    server.on("GET", "/site/big.zip", big);
    release_at("/site/big.zip");
    // AddressSanitizer keeps freed memory aside (up to 256 MiB) to catch late uses; the network
    // layer's buffers come and go with every piece, so that store would fill with them. A small
    // one leaves what the program itself holds to be measured.
    const char* old_options = std::getenv("ASAN_OPTIONS");
    const std::string kept_options = old_options ? old_options : "";
    ::setenv("ASAN_OPTIONS", (kept_options.empty() ? "" : kept_options + ":").append("quarantine_size_mb=8").c_str(), 1);
    start();
    if (old_options) ::setenv("ASAN_OPTIONS", kept_options.c_str(), 1);
    else ::unsetenv("ASAN_OPTIONS");
    const auto before = proc_status_bytes(pid_, "VmHWM");
    auto answer = install();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    const auto after = proc_status_bytes(pid_, "VmHWM");
    const auto said = read_file(output_).value_or("");
    ASSERT_NE(said.find("(" + std::to_string(kPiece * kPieces) + " bytes)"), std::string::npos)
        << "the whole archive was downloaded: " << said;
    std::cout << "[ figure ] peak resident memory before and after a " << kPiece * kPieces / (1 << 20)
              << " MiB archive download: " << before / (1 << 20) << " MiB, " << after / (1 << 20) << " MiB\n";
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, static_cast<std::int64_t>(48 << 20)) << "the archive was held in memory";
}

TEST_F(ToolInstallProgram, AQuitDuringASlowReleaseQueryOrDownloadEndsTheProgram) {
    struct Case {
        const char* what;
        std::function<void(HttpPeer&)> serve;
        std::string slow_path;
    };
    ScriptedResponse trickle;
    trickle.content_type = "application/zip";
    trickle.pieces.assign(3000, std::string(1, 'x'));  // a byte every 200 ms: ten minutes
    trickle.piece_delay = 200ms;
    ScriptedResponse held = ScriptedResponse::json(200, R"({"assets":[]})");
    held.head_delay = 600s;
    const Case cases[] = {
        {"a release query the server holds", [&](HttpPeer& s) { s.on("GET", kReleaseQuery, held); }, kReleaseQuery},
        {"an archive that trickles in",
         [&](HttpPeer& s) {
             release_at("/site/slow.zip");
             s.on("GET", "/site/slow.zip", trickle);
         },
         "/site/slow.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.serve(server);
        server.clear_requests();
        start();
        install_in_background();
        ASSERT_TRUE(wait_until(
            [&] {
                for (const auto& r : server.requests())
                    if (r.path == c.slow_path) return server.busy() > 0;
                return false;
            },
            60s, 20ms))
            << "the slow answer was asked for";
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(pid_, SIGTERM);
        auto status = exit_within(60s);
        ASSERT_TRUE(status) << "still running a minute after SIGTERM";
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        std::cout << "[ figure ] seconds to exit after SIGTERM during " << c.what << ": " << seconds << "\n";
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        installing_.join();
    }
}
