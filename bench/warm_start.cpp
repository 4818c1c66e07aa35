// Warm start of the headless program to its first answered command: on an empty database and on
// one of about 130 MB, in the same run. With no migration pending, the two should be alike: the
// start-up copy and its check run after the program is up.
#include <benchmark/benchmark.h>

#include "db/sqlite.h"
#include "headless_process.h"
#include "smoke.h"

using namespace quorlen;

namespace {

using namespace quorlen::bench;

// Starts the program in `home`, waits for its first answered command and returns its pid.
pid_t start_and_call(const fs::path& home, benchmark::State* state) {
    pid_t pid = 0;
    if (!start_headless(home, pid) && state) state->SkipWithError("the first command was not answered");
    return pid;
}

// A home whose database exists and is migrated, grown to about `megabytes` MB.
fs::path warm_home(int megabytes) {
    fs::path home = fresh_home("warm-" + std::to_string(megabytes));
    stop_process(start_and_call(home, nullptr));
    if (megabytes > 0) {
        // Filled by a child process, so that this one stays as small for every start it forks.
        pid_t pid = ::fork();
        if (pid == 0) {
            bool filled = false;
            {
                auto conn = db::Connection::open(app_db(home));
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
        stop_process(pid);
        state.ResumeTiming();
    }
    std::error_code ec;
    state.counters["db_MB"] = static_cast<double>(fs::file_size(app_db(home), ec)) / 1e6;
    fs::remove_all(home);
}
// 0: the database of a first start; 130: the same grown to about 130 MB (1 MB in the smoke mode).
BENCHMARK(BM_WarmStartToFirstCommand)->Arg(0)->Arg(quorlen::bench::sized(130, 1))->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(quorlen::bench::iterations(10));

}  // namespace

BENCHMARK_MAIN();
