// The first click of a view after a warm start: the headless program started on a home, then one
// view's opening calls, timed from the moment the program answers, on an empty home and on a
// year-long one (5,000 stored meetings, 100,000 tasks, 20,000 library notes, 100,000 memory
// chunks) side by side in one run. Clicked at once, and again 4 s after the start, when the check
// of the file after the start is under way. Each start has a copy of the day already, as every
// start after the first of a day does. Counters: click_ms, the mean of the view's calls; x_empty,
// that over the empty home's for the same view and moment. Goal: within 2x the empty home's + 20 ms.
// The memory questions are asked on these homes and on the year-long one with a sentence model.
#include <benchmark/benchmark.h>

#include <map>
#include <thread>

#include "headless_process.h"
#include "smoke.h"
#include "year_home.h"

using namespace quorlen;

namespace {

using namespace quorlen::bench;

enum View { Meetings = 0, Tasks = 1, Library = 2 };
// The year-long home once more with a sentence model installed, which the other two lack.
enum Home { Empty = 0, Year = 1, YearWithModel = 2 };

// The calls a view makes when it opens; false when one fails.
bool click(Caller& c, View view) {
    switch (view) {
        case Meetings:
            return c.call("storage_get_meetings", R"({"limit":100,"offset":0})").has_value();
        case Tasks:
            return c.call("task_list") && c.call("task_assignees_distinct") && c.call("task_meetings_with_tasks");
        case Library: {
            auto workspaces = c.call("list_workspaces");
            if (!workspaces || workspaces->empty()) return false;
            // One of the year's workspaces where there are some, as the user would open.
            std::string id = (*workspaces)[0]["id"];
            for (const auto& w : *workspaces)
                if (w["id"].get<std::string>().starts_with("workspace-")) id = w["id"];
            return c.call("list_notes", dump_json(Json{{"workspaceId", id}})).has_value();
        }
    }
    return false;
}

struct Homes {
    std::map<Home, fs::path> paths;
    ~Homes() {
        for (auto& [kind, path] : paths) fs::remove_all(path);
    }
    // Made on first use and kept for the run.
    const fs::path& get(Home kind) {
        auto it = paths.find(kind);
        if (it != paths.end()) return it->second;
        fs::path home = fresh_home(kind == Empty ? "empty" : kind == Year ? "year" : "year-model");
        pid_t pid = 0;
        bool ok = start_headless(home, pid).has_value();
        stop_process(pid);
        if (ok && kind != Empty)
            ok = fill_year_of_use(app_db(home), {.meetings = sized(5'000, 50), .tasks = sized(100'000, 500),
                                                 .notes = sized(20'000, 100), .chunks = sized(100'000, 500)});
        if (ok && kind == YearWithModel) ok = install_sentence_model(home);
        if (ok) ok = start_for_the_day_copy(home);
        return paths.emplace(kind, ok ? home : fs::path()).first->second;
    }
};

Homes g_homes;

// Starts the program in `home`; nullopt, the process stopped and the run marked failed when it
// does not answer.
std::optional<Bridge> start_or_skip(const fs::path& home, pid_t& pid, benchmark::State& state) {
    auto bridge = start_headless(home, pid);
    if (bridge) return bridge;
    stop_process(pid);
    state.SkipWithError("the program did not answer");
    return std::nullopt;
}
std::map<std::pair<int, int>, double> g_empty_ms;  // (view, delay) -> the empty home's mean

void BM_FirstClick(benchmark::State& state) {
    const auto view = static_cast<View>(state.range(0));
    const auto kind = static_cast<Home>(state.range(1));
    const int delay_ms = static_cast<int>(state.range(2));
    const fs::path& home = g_homes.get(kind);
    if (home.empty()) {
        state.SkipWithError("the home could not be made");
        return;
    }
    double total_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pid_t pid = 0;
        auto bridge = start_or_skip(home, pid, state);
        if (!bridge) break;
        Caller caller(*bridge);
        if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        const bool ok = click(caller, view);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        state.PauseTiming();
        stop_process(pid);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("a call of the view failed");
            break;
        }
    }
    const double mean_ms = total_ms / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["click_ms"] = mean_ms;
    if (kind == Empty) g_empty_ms[{view, delay_ms}] = mean_ms;
    if (auto it = g_empty_ms.find({view, delay_ms}); it != g_empty_ms.end() && it->second > 0)
        state.counters["x_empty"] = mean_ms / it->second;
}
// view (0 meetings, 1 task board, 2 notes library), home (0 empty, 1 a year of use), ms after the start.
BENCHMARK(BM_FirstClick)
    ->ArgNames({"view", "home", "after_ms"})
    ->ArgsProduct({{Meetings, Tasks, Library}, {Empty, Year}, {0, sized(4000, 10)}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(quorlen::bench::iterations(8));

// The first and the second memory question after a start, answered or refused as the home
// allows: a home without the embedding model refuses both; with it the question is embedded and
// looked up, and then refused for want of a language model. Asked at once, and with the model
// also 8 s after the start, when the program has had the time to load it by itself. Counters
// first_ms and second_ms, and x_second, the first over the second. Goal: within 2x.
void BM_MemoryAskFirstAndSecond(benchmark::State& state) {
    const auto kind = static_cast<Home>(state.range(0));
    const fs::path& home = g_homes.get(kind);
    const int delay_ms = static_cast<int>(state.range(1));
    if (home.empty()) {
        state.SkipWithError("the home could not be made");
        return;
    }
    const std::string question = R"({"query":"What did we decide about the launch?","history":[],"useMemory":true})";
    double first_ms = 0, second_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pid_t pid = 0;
        auto bridge = start_or_skip(home, pid, state);
        if (!bridge) break;
        Caller caller(*bridge);
        if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        state.ResumeTiming();
        for (double* total : {&first_ms, &second_ms}) {
            const auto started = std::chrono::steady_clock::now();
            auto r = caller.client.Post("/invoke/mem_answer_query", caller.auth, question, "application/json");
            *total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            if (!r) state.SkipWithError("the question got no answer");
            // With the model the question must have got past its embedding, or the figure would
            // be that of a refusal.
            else if (kind == YearWithModel && r->body.find("embedding service unavailable") != std::string::npos)
                state.SkipWithError(("the installed model was not used: " + r->body).c_str());
        }
        state.PauseTiming();
        stop_process(pid);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["first_ms"] = first_ms / n;
    state.counters["second_ms"] = second_ms / n;
    if (second_ms > 0) state.counters["x_second"] = first_ms / second_ms;
}
// home (0 empty, 1 a year of use, 2 the same with the sentence model), ms after the start.
BENCHMARK(BM_MemoryAskFirstAndSecond)
    ->ArgNames({"home", "after_ms"})
    ->Args({Empty, 0})
    ->Args({Year, 0})
    ->Args({YearWithModel, 0})
    ->Args({YearWithModel, sized(8000, 10)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(quorlen::bench::iterations(8));

}  // namespace

BENCHMARK_MAIN();
