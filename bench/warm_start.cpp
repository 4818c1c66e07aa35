// Warm start of the headless program to its first answered command: on an empty database and on
// one of about 130 MB, in the same run. With no migration pending, the two should be alike: the
// start-up copy and its check run after the program is up.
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
#include "db/sqlite.h"

namespace fs = std::filesystem;
using namespace quorlen;

namespace {

fs::path program() {
    fs::path self = fs::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path() / "src" / "bin" / "quorlen_desktop";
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

// Starts the program in `home`, waits for its first answered command and returns its pid.
pid_t start_and_call(const fs::path& home, benchmark::State* state) {
    fs::path bridge = home / "share" / "Quorlen" / "bridge.json";
    fs::remove(bridge);
    fs::path bin = program();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
        ::setenv("QUORLEN_LOG", "off", 1);
        ::execl(bin.c_str(), bin.c_str(), "--headless", nullptr);
        ::_exit(127);
    }
    std::optional<BridgeInfo> info;
    while (!(info = read_bridge(bridge))) std::this_thread::sleep_for(std::chrono::microseconds(200));
    httplib::Client client("127.0.0.1", info->port);
    auto r = client.Post("/invoke/get_platform", {{"Authorization", "Bearer " + info->token}}, "", "application/json");
    if ((!r || r->status != 200) && state) state->SkipWithError("the first command was not answered");
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A home whose database exists and is migrated, grown to about `megabytes` MB.
fs::path warm_home(int megabytes) {
    fs::path home = fs::temp_directory_path() / ("quorlen-bench-warm-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(megabytes));
    fs::remove_all(home);
    fs::create_directories(home / "share");
    stop(start_and_call(home, nullptr));
    if (megabytes > 0) {
        // Filled by a child process, so that this one stays as small for every start it forks.
        pid_t pid = ::fork();
        if (pid == 0) {
            bool filled = false;
            {
                auto conn = db::Connection::open(home / "share" / "com.quorlen.app" / "quorlen.db");
                filled = conn && conn->exec("CREATE TABLE bench_filler (body BLOB)") &&
                         conn->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                                       "INSERT INTO bench_filler SELECT randomblob(4000) FROM n",
                                       megabytes * 256);
            }
            ::_exit(filled ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return home;
}

void BM_WarmStartToFirstCommand(benchmark::State& state) {
    const int megabytes = static_cast<int>(state.range(0));
    fs::path home = warm_home(megabytes);
    for (auto _ : state) {
        pid_t pid = start_and_call(home, &state);
        state.PauseTiming();
        stop(pid);
        state.ResumeTiming();
    }
    std::error_code ec;
    state.counters["db_MB"] = static_cast<double>(fs::file_size(home / "share" / "com.quorlen.app" / "quorlen.db", ec)) / 1e6;
    fs::remove_all(home);
}
// 0: the database of a first start; 130: the same grown to about 130 MB.
BENCHMARK(BM_WarmStartToFirstCommand)->Arg(0)->Arg(130)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
