// What a user waits for when the headless program starts, each beside a reference from the same run:
//   - a cold start (fresh home, every migration) to the first answered command, beside the sqlite3
//     program applying the final schema in one transaction;
//   - the resident memory of the idle headless program, beside a minimal server on cpp-httplib.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/fs.h"
#include "core/json.h"

namespace fs = std::filesystem;
using namespace quorlen;

namespace {

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

fs::path fresh_home() {
    static int n = 0;
    fs::path home = fs::temp_directory_path() /
                    ("quorlen-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(home);
    fs::create_directories(home / "share");
    return home;
}

struct Bridge {
    int port = 0;
    std::string token;
};

std::optional<Bridge> read_bridge(const fs::path& file) {
    auto text = read_file(file);
    if (!text) return std::nullopt;
    auto j = parse_json(*text);
    if (!j || !j->contains("url")) return std::nullopt;
    std::string url = (*j)["url"];
    return Bridge{std::stoi(url.substr(url.rfind(':') + 1)), (*j)["token"]};
}

pid_t start(const fs::path& bin, const fs::path& home, std::vector<std::string> args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
        ::setenv("QUORLEN_LOG", "off", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        std::vector<char*> argv{const_cast<char*>(bin.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(bin.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Starts the headless program in a fresh home and waits for its first answered command.
std::optional<Bridge> start_headless(const fs::path& home, pid_t& pid) {
    pid = start(build_dir() / "src" / "bin" / "quorlen_desktop", home, {"--headless"});
    std::optional<Bridge> info;
    for (int i = 0; i < 100000 && !(info = read_bridge(home / "share" / "Quorlen" / "bridge.json")); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!info) return std::nullopt;
    httplib::Client client("127.0.0.1", info->port);
    auto r = client.Post("/invoke/get_platform", {{"Authorization", "Bearer " + info->token}}, "", "application/json");
    if (!r || r->status != 200) return std::nullopt;
    return info;
}

void BM_HeadlessColdStart(benchmark::State& state) {
    for (auto _ : state) {
        fs::path home = fresh_home();
        pid_t pid = 0;
        if (!start_headless(home, pid)) state.SkipWithError("the first command was not answered");
        state.PauseTiming();
        stop(pid);
        fs::remove_all(home);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HeadlessColdStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The final schema as a script: what the migrations leave behind, without the tables SQLite makes
// itself (full-text shadow tables, sqlite_*).
std::string final_schema_script() {
    fs::path home = fresh_home();
    pid_t pid = 0;
    start_headless(home, pid);
    stop(pid);
    std::string script = "BEGIN;\n";
    sqlite3* db = nullptr;
    sqlite3_open_v2((home / "share" / "com.quorlen.app" / "quorlen.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
                       "AND name NOT IN (SELECT name FROM pragma_table_list WHERE type = 'shadow') ORDER BY rowid",
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW)
        script += std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + ";\n";
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    fs::remove_all(home);
    return script + "COMMIT;\n";
}

void BM_Reference_Sqlite3AppliesFinalSchema(benchmark::State& state) {
    const std::string script = final_schema_script();
    if (script.size() < 1000) state.SkipWithError("no schema found (is the database folder where expected?)");
    fs::path dir = fresh_home();
    fs::path sql = dir / "schema.sql";
    std::ofstream(sql) << script;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(dir / "fresh.db");
        state.ResumeTiming();
        const std::string cmd = "sqlite3 '" + (dir / "fresh.db").string() + "' < '" + sql.string() + "'";
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_Reference_Sqlite3AppliesFinalSchema)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

double resident_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void BM_HeadlessIdleMemory(benchmark::State& state) {
    double mb = 0;
    for (auto _ : state) {
        fs::path home = fresh_home();
        pid_t pid = 0;
        if (!start_headless(home, pid)) state.SkipWithError("the first command was not answered");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        mb = resident_mb(pid);
        stop(pid);
        fs::remove_all(home);
    }
    state.counters["resident_MB"] = mb;
}
BENCHMARK(BM_HeadlessIdleMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Reference_MinimalHttplibServerIdleMemory(benchmark::State& state) {
    double mb = 0;
    for (auto _ : state) {
        fs::path home = fresh_home();
        pid_t pid = start(build_dir() / "bench" / "minimal_http_server", home, {});
        std::this_thread::sleep_for(std::chrono::seconds(1));
        mb = resident_mb(pid);
        stop(pid);
        fs::remove_all(home);
    }
    state.counters["resident_MB"] = mb;
}
BENCHMARK(BM_Reference_MinimalHttplibServerIdleMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
