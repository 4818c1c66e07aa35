// What a user waits for when the headless program starts, each beside a reference from the same run:
//   - a cold start (fresh home, every migration) to the first answered command, beside the sqlite3
//     program applying the final schema in one transaction;
//   - the resident memory of the idle headless program, beside a minimal server on cpp-httplib.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <fstream>

#include "headless_process.h"
#include "platform/spawn.h"
#include "smoke.h"

namespace {

using namespace quorlen::bench;

void BM_HeadlessColdStart(benchmark::State& state) {
    for (auto _ : state) {
        fs::path home = fresh_home("cold");
        pid_t pid = 0;
        if (!start_headless(home, pid)) state.SkipWithError("the first command was not answered");
        state.PauseTiming();
        stop_process(pid);
        fs::remove_all(home);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HeadlessColdStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(quorlen::bench::min_time(2.0));

// The final schema as a script: what the migrations leave behind, without the tables SQLite makes
// itself (full-text shadow tables, sqlite_*).
std::string final_schema_script() {
    fs::path home = fresh_home("cold");
    pid_t pid = 0;
    start_headless(home, pid);
    stop_process(pid);
    std::string script = "BEGIN;\n";
    sqlite3* db = nullptr;
    sqlite3_open_v2(app_db(home).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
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
    fs::path dir = fresh_home("schema");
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
BENCHMARK(BM_Reference_Sqlite3AppliesFinalSchema)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(quorlen::bench::min_time(2.0));

struct Resident {
    double total_mb = 0, anon_mb = 0, file_mb = 0;
    int threads = 0;
};

// VmRSS and its parts (the program's own memory, and pages of mapped files: the executable and
// its libraries), with the thread count, from /proc/PID/status.
Resident resident(pid_t pid) {
    Resident r;
    r.total_mb = static_cast<double>(quorlen::platform::resident_bytes(pid)) / 1048576.0;
    auto status = quorlen::read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return r;
    auto field = [&](const char* name) {
        auto at = status->find(std::string("\n") + name);
        return at == std::string::npos ? 0.0 : std::strtod(status->c_str() + at + std::strlen(name) + 1, nullptr);
    };
    r.anon_mb = field("RssAnon:") / 1024.0;
    r.file_mb = field("RssFile:") / 1024.0;
    r.threads = static_cast<int>(field("Threads:"));
    return r;
}

void report(benchmark::State& state, const Resident& r) {
    state.counters["resident_MB"] = r.total_mb;
    state.counters["anon_MB"] = r.anon_mb;
    state.counters["file_MB"] = r.file_mb;
    state.counters["threads"] = r.threads;
}

void BM_HeadlessIdleMemory(benchmark::State& state) {
    Resident r;
    for (auto _ : state) {
        fs::path home = fresh_home("cold");
        pid_t pid = 0;
        if (!start_headless(home, pid)) state.SkipWithError("the first command was not answered");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        r = resident(pid);
        stop_process(pid);
        fs::remove_all(home);
    }
    report(state, r);
}
BENCHMARK(BM_HeadlessIdleMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Reference_MinimalHttplibServerIdleMemory(benchmark::State& state) {
    Resident r;
    for (auto _ : state) {
        fs::path home = fresh_home("cold");
        pid_t pid = start_process("bench/minimal_http_server", home, {});
        std::this_thread::sleep_for(std::chrono::seconds(1));
        r = resident(pid);
        stop_process(pid);
        fs::remove_all(home);
    }
    report(state, r);
}
BENCHMARK(BM_Reference_MinimalHttplibServerIdleMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
