// Warm start of the headless program to its first answered command that reads the database (the
// Meetings view's first page), in the same run on: an empty home, one grown to about 400 MB, and
// one with 60,000 stored meetings. With no migration pending the three should be alike: nothing
// at the start may read in proportion to the file (the check and the copy of the file run after
// the start). Counter x_empty: the mean start over the empty home's from this run.
#include <benchmark/benchmark.h>

#include "db/sqlite.h"
#include "headless_process.h"
#include "smoke.h"
#include "year_home.h"

using namespace quorlen;

namespace {

using namespace quorlen::bench;

enum Home { Empty = 0, Large = 1, Meetings = 2 };

// Starts the program in `home`, waits for the answer to a first command and then to the first
// page of meetings; returns its pid.
pid_t start_and_call(const fs::path& home, benchmark::State* state) {
    pid_t pid = 0;
    auto bridge = start_headless(home, pid);
    bool answered = false;
    if (bridge) {
        httplib::Client client("127.0.0.1", bridge->port);
        auto r = client.Post("/invoke/storage_get_meetings", {{"Authorization", "Bearer " + bridge->token}},
                             R"({"limit":100,"offset":0})", "application/json");
        answered = r && r->status == 200;
    }
    if (!answered && state) state->SkipWithError("the first commands were not answered");
    return pid;
}

// A home whose database exists and is migrated, then grown as `kind` says.
fs::path warm_home(Home kind) {
    fs::path home = fresh_home("warm-" + std::to_string(kind));
    stop_process(start_and_call(home, nullptr));
    bool filled = true;
    if (kind == Large) {
        const int megabytes = sized(400, 1);
        pid_t pid = ::fork();
        if (pid == 0) {
            bool ok = false;
            {
                auto conn = db::Connection::open(app_db(home));
                ok = conn && conn->exec("CREATE TABLE bench_filler (body BLOB)") &&
                     conn->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                                   "INSERT INTO bench_filler SELECT randomblob(4000) FROM n",
                                   megabytes * 256);
            }
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        filled = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } else if (kind == Meetings) {
        filled = fill_year_of_use(app_db(home), {.meetings = sized(60'000, 200)});
    }
    // One start after filling, so that what a start does once for new rows is not measured.
    if (filled) stop_process(start_and_call(home, nullptr));
    return filled ? home : fs::path();
}

double g_empty_ms = 0;

void BM_WarmStartToFirstMeetingList(benchmark::State& state) {
    const auto kind = static_cast<Home>(state.range(0));
    fs::path home = warm_home(kind);
    if (home.empty()) {
        state.SkipWithError("the home could not be filled");
        return;
    }
    double total_ms = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        pid_t pid = start_and_call(home, &state);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        state.PauseTiming();
        stop_process(pid);
        state.ResumeTiming();
    }
    const double mean_ms = total_ms / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    if (kind == Empty) g_empty_ms = mean_ms;
    if (g_empty_ms > 0) state.counters["x_empty"] = mean_ms / g_empty_ms;
    std::error_code ec;
    state.counters["db_MB"] = static_cast<double>(fs::file_size(app_db(home), ec)) / 1e6;
    fs::remove_all(home);
}
// 0: the database of a first start; 1: the same grown to about 400 MB; 2: 60,000 stored meetings.
BENCHMARK(BM_WarmStartToFirstMeetingList)
    ->ArgName("home")
    ->Arg(Empty)
    ->Arg(Large)
    ->Arg(Meetings)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(quorlen::bench::iterations(10));

}  // namespace

BENCHMARK_MAIN();
