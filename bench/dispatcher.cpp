// In-process cost of one command call through the dispatcher: name look-up, argument reads,
// running the handler and answering. The async case includes the hop to the worker pool and
// waiting for the answer.
#include <benchmark/benchmark.h>

#include <future>

#include "command_shell.h"
#include "core/guarded.h"
#include "lib/command.h"

using quorlen::Json;
using quorlen::Result;
using namespace quorlen::lib;

namespace {

// The value sits behind a lock because the async command runs its handler on the worker pool.
struct Counter {
    quorlen::Guarded<std::int64_t> value{0};
};

// Both names share one handler, so the sync and async figures differ by the route a call takes and
// not by its work.
struct Fixture : quorlen::bench::CommandShell {
    Fixture() {
        states.emplace<Counter>();
        auto handler = [](Invocation& inv) -> Result<Json> {
            auto& counter = inv.state<Counter>("state");
            auto id = inv.arg<std::string>("id");
            auto step = inv.arg<std::int64_t>("step");
            auto note = inv.opt<std::string>("note");
            // A lock that fails ends the handler with that error. Otherwise it is held until the
            // handler returns.
            auto lock = QTRY(counter.value.lock());
            *lock += step;
            // The answer depends on the arguments read: the 36-character id and no note give 36.
            return Json(id.size() + (note ? note->size() : 0));
        };
        registry.sync("bench_sync_command", handler);
        registry.async("bench_async_command", handler);
    }
};

const Json kArgs = {{"id", "0190a8c4-7e1b-7c3a-9f00-3b2d1e4f5a6b"}, {"step", 1}, {"note", nullptr}};

void BM_SyncCommand(benchmark::State& st) {
    Fixture f;
    Result<Json> answer;
    for (auto _ : st) {
        // The call is built anew each time, so copying the name and the JSON arguments is part of
        // the figure.
        CommandCall call;
        call.name = "bench_sync_command";
        call.args = kArgs;
        call.respond = [&answer](Result<Json> r) { answer = std::move(r); };
        if (!f.dispatcher.invoke_handler(call)) st.SkipWithError("not registered");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_SyncCommand);

void BM_AsyncCommand(benchmark::State& st) {
    Fixture f;
    for (auto _ : st) {
        // A promise can be fulfilled only once, so each call needs its own.
        std::promise<Result<Json>> done;
        CommandCall call;
        call.name = "bench_async_command";
        call.args = kArgs;
        call.respond = [&done](Result<Json> r) { done.set_value(std::move(r)); };
        if (!f.dispatcher.invoke_handler(call)) st.SkipWithError("not registered");
        auto answer = done.get_future().get();
        benchmark::DoNotOptimize(answer);
    }
}
// The calling thread sleeps while a worker runs the handler, and its CPU time would miss that
// wait.
BENCHMARK(BM_AsyncCommand)->UseRealTime();

void BM_UnknownCommand(benchmark::State& st) {
    Fixture f;
    // One call serves all iterations, leaving only the failed look-up to time. It has no respond
    // callback, so it relies on an unknown name being turned down without an answer.
    CommandCall call;
    call.name = "storage_get_meetingz";
    for (auto _ : st) benchmark::DoNotOptimize(f.dispatcher.invoke_handler(call));
}
BENCHMARK(BM_UnknownCommand);

}  // namespace

BENCHMARK_MAIN();
