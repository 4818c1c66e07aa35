// Cold start of the headless program to its first answered command, and the bridge's cost per call.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "headless_host/headless_host.h"
#include "platform/paths.h"
#include "startup/shell.h"

namespace fs = std::filesystem;
using namespace quorlen;

namespace {

// The running benchmark's own path locates the program, so the working folder does not matter:
// /b/bench/startup gives /b/src/bin/quorlen_desktop.
fs::path program() {
    fs::path self = fs::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path() / "src" / "bin" / "quorlen_desktop";
}

// The process id keeps runs apart, and std::rand, unseeded and so the same sequence in each
// process, tells the homes of one run apart. Creating `share` creates the home above it too.
fs::path fresh_home() {
    fs::path home = fs::temp_directory_path() / ("quorlen-bench-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(std::rand()));
    fs::create_directories(home / "share");
    return home;
}

struct BridgeInfo {
    int port = 0;
    std::string token;
};

std::optional<BridgeInfo> read_bridge(const fs::path& file) {
    auto text = read_file(file);
    if (!text) return std::nullopt;
    auto j = parse_json(*text);
    if (!j || !j->contains("url")) return std::nullopt;
    std::string url = (*j)["url"];
    return BridgeInfo{std::stoi(url.substr(url.rfind(':') + 1)), (*j)["token"]};
}

// Each iteration needs a new home: a bridge.json left by the run before would end the wait at
// once, with the port of a process that is gone.
void BM_ColdStartToFirstCommand(benchmark::State& state) {
    fs::path bin = program();
    for (auto _ : state) {
        fs::path home = fresh_home();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
            ::setenv("QUORLEN_LOG", "off", 1);
            ::execl(bin.c_str(), bin.c_str(), "--headless", nullptr);
            ::_exit(127);
        }
        fs::path bridge = home / "share" / "Quorlen" / "bridge.json";
        // The poll interval bounds what waiting adds to the measurement: about 0.2 ms on top of
        // the moment the file becomes readable.
        std::optional<BridgeInfo> info;
        while (!(info = read_bridge(bridge))) std::this_thread::sleep_for(std::chrono::microseconds(200));
        httplib::Client client("127.0.0.1", info->port);
        auto r = client.Post("/invoke/get_platform", {{"Authorization", "Bearer " + info->token}}, "", "application/json");
        if (!r || r->status != 200) state.SkipWithError("the first command was not answered");
        // Shutdown and clean-up stay out of the measured time. The child is reaped before its home
        // is deleted, so it can no longer write there.
        state.PauseTiming();
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        fs::remove_all(home);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ColdStartToFirstCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BridgeCallCost(benchmark::State& state) {
    fs::path home = fresh_home();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    startup::Shell shell;
    startup::prepare(shell);
    headless_host::HeadlessHost host({0});
    // The thread uses `host` and `shell` by reference, so it has to be joined before either goes
    // out of scope.
    std::thread loop([&] { host.run(shell, [] { return Status{}; }); });
    std::optional<BridgeInfo> info;
    while (!(info = read_bridge(home / "share" / "Quorlen" / "bridge.json")))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    httplib::Client client("127.0.0.1", info->port);
    // One connection serves the whole loop, which leaves TCP set-up out of the cost per call.
    client.set_keep_alive(true);
    httplib::Headers auth{{"Authorization", "Bearer " + info->token}};
    const char* command = state.range(0) == 0 ? "/invoke/get_platform" : "/invoke/get_settings";
    for (auto _ : state) {
        auto r = client.Post(command, auth, "", "application/json");
        if (!r || r->status != 200) state.SkipWithError("call failed");
        benchmark::DoNotOptimize(r->body);
    }
    // The exit request comes first because the join waits for run() to return; the home goes last,
    // when the loop no longer uses it.
    host.request_exit();
    loop.join();
    fs::remove_all(home);
}
// 0: a command carried out by the dispatcher itself; 1: one that serialises the settings record.
BENCHMARK(BM_BridgeCallCost)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
