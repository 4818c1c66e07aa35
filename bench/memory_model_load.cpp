// The sentence model's first use in a process: every iteration is a new process (this program
// with --child MODE FOLDER) that times itself and prints two figures, the first use and one part:
//   memory/first_question/early_load:0   nothing loaded before: the first question opens ONNX
//                                        Runtime, loads the model and embeds (load_ms: the load)
//   memory/first_question/early_load:1   the background loader (the one a start or the tagging
//                                        worker asks for) has loaded it first; the question only
//                                        embeds (later_ms: the question asked once more)
//   reference/bare_ort_first_run         bare ONNX Runtime: the library opened, a session of its
//                                        defaults made (load_ms) and the same question run
// The model is MiniLM-sized (sentence_model.h; the tests' tiny one in the smoke mode). Counters of
// the project's rows: bare_ms, the bare first run of the same run, and x_bare, the row over it.
// Goal: the load no dearer than bare ONNX Runtime's, and a question after the early load as
// cheap as any later one.
//
// And the program itself: memory/first_question_after_start starts the headless program on a home
// with the sentence model installed, with 100,000 tagged passages (home:0, bench/memory_home.h)
// or none (home:1), and asks the memory's question twice over the bridge 5 s after the start
// (after_ms), as the Memory page would; first_ms, second_ms and x_second, the first over the
// second. Goal: within 2x.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/runtime.h"
#include "headless_process.h"
#include "memory_home.h"
#include "year_home.h"
#include "memory/embedding.h"
#include "memory/setup.h"
#include "platform/spawn.h"
#include "sentence_model.h"
#include "smoke.h"

namespace {

using namespace quorlen;
using namespace quorlen::memory;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kQuestion = "What did we decide about the launch plan and the data centre budget?";

double ms_since(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

int embed_question(EmbeddingState& state) {
    auto model = state.init();
    if (!model) {
        fmt::print(stderr, "{}\n", model.error());
        return 1;
    }
    auto v = embed_texts(**model, {kQuestion});
    if (!v) fmt::print(stderr, "{}\n", v.error());
    return v ? 0 : 1;
}

int child_loads(const std::filesystem::path& folder) {
    EmbeddingState state(folder);
    const auto started = Clock::now();
    (void)state.init();  // the load; its failure shows in the question below
    const double load = ms_since(started);
    if (embed_question(state) != 0) return 1;
    fmt::print("{} {}\n", ms_since(started), load);
    return 0;
}

int child_after_early_load(const std::filesystem::path& folder) {
    Runtime runtime;
    auto state = std::make_shared<EmbeddingState>(folder);
    set_background_model_loader(runtime, state);
    if (!state->load_in_background("in the benchmark")) {
        fmt::print(stderr, "the background loader did not take the load\n");
        return 1;
    }
    auto done = state->init();  // waits for the background load
    if (!done) {
        fmt::print(stderr, "{}\n", done.error());
        return 1;
    }
    const auto started = Clock::now();
    if (embed_question(*state) != 0) return 1;
    const double first = ms_since(started);
    const auto again = Clock::now();
    if (embed_question(*state) != 0) return 1;
    fmt::print("{} {}\n", first, ms_since(again));
    runtime.shutdown();
    return 0;
}

int child_bare(const std::filesystem::path& folder) {
    // The question's tensors first: the tokenizer is the project's, not the library's.
    std::ifstream in(folder / "tokenizer.json");
    std::stringstream text;
    text << in.rdbuf();
    auto tokenizer = Tokenizer::from_json(text.str());
    if (!tokenizer) {
        fmt::print(stderr, "{}\n", tokenizer.error());
        return 1;
    }
    auto e = (*tokenizer)->encode(kQuestion);
    const auto started = Clock::now();
    if (auto opened = open_onnx_runtime(); !opened) {
        fmt::print(stderr, "{}\n", opened.error());
        return 1;
    }
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench-bare");
    Ort::Session session(env, (folder / "model.onnx").c_str(), Ort::SessionOptions{});
    const double load = ms_since(started);
    const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(kSequenceLength)};
    auto info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> inputs;
    for (auto* buf : {&e.ids, &e.attention_mask, &e.type_ids})
        inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(info, buf->data(), buf->size(), shape.data(), shape.size()));
    const char* input_names[] = {"input_ids", "attention_mask", "token_type_ids"};
    const char* output_name = "last_hidden_state";
    auto out = session.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), inputs.size(), &output_name, 1);
    benchmark::DoNotOptimize(out);
    fmt::print("{} {}\n", ms_since(started), load);
    return 0;
}

std::filesystem::path g_folder;
double g_bare_ms = 0;

// Runs one child per iteration: its first figure is the iteration's time, its second the `part` counter.
void run_children(benchmark::State& state, const char* mode, const char* part, bool bare) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    double total_ms = 0, part_ms = 0;
    for (auto _ : state) {
        auto ran = platform::run_capture({self, "--child", mode, g_folder.string()});
        double first = 0, second = 0;
        std::istringstream figures(ran ? ran->out : std::string());
        if (!ran || ran->status != 0 || !(figures >> first >> second)) {
            state.SkipWithError(("the child failed: " + (ran ? ran->err : ran.error())).c_str());
            break;
        }
        state.SetIterationTime(first / 1e3);
        total_ms += first;
        part_ms += second;
    }
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters[part] = part_ms / n;
    if (bare) {
        g_bare_ms = total_ms / n;
    } else if (g_bare_ms > 0) {
        state.counters["bare_ms"] = g_bare_ms;
        state.counters["x_bare"] = total_ms / n / g_bare_ms;
    }
}

void BM_bare_first_run(benchmark::State& state) { run_children(state, "bare", "load_ms", true); }
void BM_first_question(benchmark::State& state) {
    const bool early = state.range(0) != 0;
    run_children(state, early ? "early" : "loads", early ? "later_ms" : "load_ms", false);
}

// Homes made once for the run: the sentence model installed, with passages (0) or none (1).
struct AfterStartHomes {
    std::map<int, fs::path> paths;
    ~AfterStartHomes() {
        for (auto& [kind, path] : paths) fs::remove_all(path);
    }
    const fs::path& get(int kind) {
        if (auto it = paths.find(kind); it != paths.end()) return it->second;
        fs::path home = bench::fresh_home(kind == 0 ? "first-question-passages" : "first-question-no-passages");
        pid_t pid = 0;
        bool ok = bench::start_headless(home, pid).has_value();
        bench::stop_process(pid);
        ok = ok && bench::install_sentence_model(home);
        if (ok && kind == 0) {
            auto model = load_embedding_model(default_model_folder(home));
            auto question = model ? embed_texts(**model, {bench::kMemoryQuestion}) : Result<std::vector<Vector>>(fail(model.error()));
            ok = question && !question->empty() &&
                 bench::fill_tagged_home(bench::app_db(home), question->back(), bench::sized(100'000, 2'000));
        }
        ok = ok && bench::start_for_the_day_copy(home);
        return paths.emplace(kind, ok ? home : fs::path()).first->second;
    }
    static fs::path default_model_folder(const fs::path& home) {
        return home / "Hesmara" / "native" / "onnx" / kEmbeddingModelName;
    }
};
AfterStartHomes g_after_start_homes;

void BM_first_question_after_start(benchmark::State& state) {
    const fs::path& home = g_after_start_homes.get(static_cast<int>(state.range(0)));
    const auto after = std::chrono::milliseconds(state.range(1));
    if (home.empty()) {
        state.SkipWithError("the home could not be made");
        return;
    }
    double first_ms = 0, second_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pid_t pid = 0;
        auto bridge = bench::start_headless(home, pid);
        if (!bridge) {
            bench::stop_process(pid);
            state.SkipWithError("the program did not answer");
            break;
        }
        bench::Caller caller(*bridge);
        // The moment of the question is what is measured: a user who opens the Memory page then.
        std::this_thread::sleep_for(after);
        state.ResumeTiming();
        for (double* total : {&first_ms, &second_ms}) {
            auto answer = bench::ask_memory(caller);
            if (!answer || answer->body.find("embedding service unavailable") != std::string::npos) {
                state.SkipWithError(answer ? ("the model was not used: " + answer->body).c_str() : "the question got no answer");
                break;
            }
            *total += answer->ms;
        }
        state.PauseTiming();
        bench::stop_process(pid);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["first_ms"] = first_ms / n;
    state.counters["second_ms"] = second_ms / n;
    if (second_ms > 0) state.counters["x_second"] = first_ms / second_ms;
}

// The bare row first, so that the project's rows can stand beside it.
BENCHMARK(BM_bare_first_run)->Name("reference/bare_ort_first_run")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(quorlen::bench::iterations(6));
BENCHMARK(BM_first_question)->Name("memory/first_question")->ArgName("early_load")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(quorlen::bench::iterations(6));
BENCHMARK(BM_first_question_after_start)
    ->Name("memory/first_question_after_start")
    ->ArgNames({"home", "after_ms"})
    ->ArgsProduct({{0, 1}, {quorlen::bench::sized(5000, 10)}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(quorlen::bench::iterations(6));

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--child") {
        const std::string_view mode = argv[2];
        const std::filesystem::path folder = argv[3];
        if (mode == "loads") return child_loads(folder);
        if (mode == "early") return child_after_early_load(folder);
        if (mode == "bare") return child_bare(folder);
        return 2;
    }
    const auto tiny = std::filesystem::temp_directory_path() / ("quorlen-bench-load-models-" + std::to_string(::getpid()));
    g_folder = quorlen::bench::smoke() && quorlen::bench::run_model_script({tiny.string()}) ? tiny / "good"
                                                                                           : quorlen::bench::minilm_model_folder();
    if (!embedding_model_present(g_folder)) {
        fmt::print(stderr, "no benchmark model in {}\n", g_folder.string());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(tiny, ec);
    return 0;
}
