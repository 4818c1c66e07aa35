// One question's retrieval from its query vector to the packed context: stage A over 250 tag and
// 20 cluster vectors (the vector cache warm), stage B disabled, the weighted chunk query over
// 1,000, 100,000 and 1,000,000 passages with 3 tags each, scoring and packing. Beside it through
// bare SQLite: the chunk query's reads as they are (its statements by tag, from the chunk tags'
// covering index, change:1) and as they were (one statement grouped by chunk in SQLite, through
// the narrower index and a look-up in the table per chunk-tag row, on a copy of the home without
// the covering index, change:0). Target: under 30 ms per question at 100,000 chunks.
//
// And the whole memory answer before the model is asked: the question embedded with the sentence
// model (MiniLM-sized, sentence_model.h; the tests' tiny one in the smoke mode), then the same
// retrieval, at both sizes; beside bare ONNX Runtime in the same run: a session of the library's
// defaults runs the same question (alone, and followed by the same retrieval).
//
// And the memory answer over the bridge: the headless program on the home of 100,000 and of
// 1,000,000 passages (bench/memory_home.h, the sentence model installed, no language model, so
// the answer ends in its refusal after the passages are packed), beside a second program on a
// copy of the home without the chunk tags' covering index, asked in turns in the same run. The
// second program is this build, or with QUORLEN_BENCH_REFERENCE_BUILD (the release build folder
// of the program without the change) that one: the figures of today's answer. median_ms and
// without_ms, and x_without, the first over the second. Target: at most 15 ms at 100,000
// passages, and at most half of today's at 1,000,000.
//
// check/same_passages compares the chunk query's best 100 on the home with the query's old form
// (one grouped statement) on the copy: the same passages in the same order with the same scores,
// or the row fails.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "db/connection.h"
#include "headless_process.h"
#include "memory/profile/bounds.h"
#include "memory/retrieval.h"
#include "memory_home.h"
#include "sentence_model.h"
#include "smoke.h"
#include "year_home.h"

namespace {

using namespace quorlen;
using namespace quorlen::memory;
using namespace quorlen::bench;

// The sentence model and the question's vector by it, made before the benchmarks run.
std::shared_ptr<EmbeddingModel> g_model;
Vector g_question;

template <class T>
void check(const Result<T>& r) {
    if (!r) throw std::runtime_error(r.error());
}

const int kSmall = 1'000;
const int kLarge = sized(100'000, 4'000);
const int kHuge = sized(1'000'000, 8'000);

// QUORLEN_BENCH_REFERENCE_BUILD: a release build folder of the program without the change, which
// then answers on the copy; without it the copy is answered by this build.
std::optional<fs::path> reference_build() {
    const char* dir = std::getenv("QUORLEN_BENCH_REFERENCE_BUILD");
    if (!dir || !*dir) return std::nullopt;
    return fs::path(dir);
}

// A home of `chunks` passages as the program made and the memory filled it, with the sentence
// model; and a copy of it without the change, each with a connection of the benchmark's own.
struct Store {
    fs::path home, reference_home;
    db::Connection conn, reference;
    Vector query;
    profile::Bounds bounds;
    StageAParams params;
    EmbeddingScanCache cache, reference_cache;
    std::string error;  // why the homes could not be made

    explicit Store(int chunks) {
        try {
            make(chunks);
        } catch (const std::exception& e) {
            error = e.what();
        }
        bounds.stage_b_mode = "disabled";
        query = g_question;
    }
    ~Store() {
        fs::remove_all(home);
        fs::remove_all(reference_home);
    }

    void make(int chunks) {
        home = fresh_home("retrieval-" + std::to_string(chunks));
        reference_home = fresh_home("retrieval-without-" + std::to_string(chunks));
        pid_t pid = 0;
        const bool started = start_headless(home, pid).has_value();
        stop_process(pid);
        if (!started) throw std::runtime_error("the program did not make the home");
        if (!install_sentence_model(home)) throw std::runtime_error("the sentence model could not be installed");
        check(fill_tagged_home(app_db(home), g_question, chunks));
        // The starts that measure then find the copy of the day, as every start after a day's first does.
        if (!start_for_the_day_copy(home, 600)) throw std::runtime_error("the copy of the day was not made");
        fs::remove_all(reference_home);
        fs::copy(home, reference_home, fs::copy_options::recursive);
        auto opened = db::open_database(app_db(home));
        check(opened);
        conn = std::move(*opened);
        auto copy = db::open_database(app_db(reference_home));
        check(copy);
        reference = std::move(*copy);
        check(without_covering_index(reference));
        // A build without the change does not know the migration that made the index.
        if (reference_build()) check(reference.exec("DELETE FROM schema_history WHERE version = 73"));
    }
};

// By the row's argument (the full size; the smoke mode makes smaller homes).
Store& store(std::int64_t chunks) {
    if (chunks <= 1'000) {
        static Store small(kSmall);
        return small;
    }
    if (chunks <= 100'000) {
        static Store large(kLarge);
        return large;
    }
    static Store huge(kHuge);
    return huge;
}

// The store of the row, or nullptr and the row failed.
Store* store_or_skip(benchmark::State& state) {
    auto& s = store(state.range(0));
    if (s.error.empty()) return &s;
    state.SkipWithError(("the homes could not be made: " + s.error).c_str());
    return nullptr;
}

// The question's final tags on one of the store's files, stage B disabled.
std::vector<WeightedTag> final_tags(Store& s, const Vector& query, bool reference = false) {
    auto a = stage_a_weight_tags(query, reference ? s.reference : s.conn, s.params, reference ? s.reference_cache : s.cache);
    check(a);
    return first_candidates(a->tags, static_cast<std::uint64_t>(s.bounds.top_tags_final));
}

// Stage A to packing for one query vector; the number of sources packed.
std::size_t retrieve(Store& s, const Vector& query) {
    auto a = stage_a_weight_tags(query, s.conn, s.params, s.cache);
    check(a);
    auto tags = first_candidates(a->tags, static_cast<std::uint64_t>(s.bounds.top_tags_final));
    auto hits = query_weighted_chunks(s.conn, tags, static_cast<std::uint64_t>(s.bounds.top_chunks));
    check(hits);
    auto scored = score_chunks(s.conn, std::move(*hits), a->clusters, s.bounds);
    auto packed = pack_passages(scored, static_cast<std::uint64_t>(s.bounds.context_tokens_local));
    benchmark::DoNotOptimize(packed);
    return packed.sources.size();
}

void BM_question_to_context(benchmark::State& state) {
    auto* s = store_or_skip(state);
    if (!s) return;
    std::size_t sources = 0;
    for (auto _ : state) sources = retrieve(*s, s->query);
    state.counters["sources"] = static_cast<double>(sources);
}

// The chunk query's best 100 on the home beside the query's old form on the copy without the
// change: the same passages in the same order with the same scores.
void BM_same_passages(benchmark::State& state) {
    auto* s = store_or_skip(state);
    if (!s) return;
    std::size_t compared = 0;
    for (auto _ : state) {
        auto tags = final_tags(*s, s->query);
        auto hits = query_weighted_chunks(s->conn, tags, 100);
        auto old = old_weighted_chunks(s->reference, final_tags(*s, s->query, true), 100);
        check(hits);
        check(old);
        bool same = hits->size() == old->size() && !hits->empty();
        for (std::size_t i = 0; same && i < hits->size(); ++i)
            same = (*hits)[i].chunk_id == (*old)[i].first && (*hits)[i].score == (*old)[i].second;
        if (!same) {
            state.SkipWithError(hits->empty() ? "the question found no passages" : "the passages differ from the old query's");
            break;
        }
        compared = hits->size();
    }
    state.counters["compared"] = static_cast<double>(compared);
}

std::map<std::int64_t, double> g_answer_ms;  // chunks -> the project's answer, for the bare rows

double mean_ms(const benchmark::State& state, double total_s) {
    return total_s * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

// The question from its text: embedded by the project's model, then retrieved.
void BM_answer_from_text(benchmark::State& state) {
    auto* s = store_or_skip(state);
    if (!s) return;
    std::size_t sources = 0;
    double total = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto vectors = embed_texts(*g_model, {kMemoryQuestion});
        if (!vectors || vectors->empty()) {
            state.SkipWithError(vectors ? "no vector" : vectors.error().c_str());
            break;
        }
        sources = retrieve(*s, vectors->back());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    state.counters["sources"] = static_cast<double>(sources);
    g_answer_ms[state.range(0)] = mean_ms(state, total);
}

// Bare ONNX Runtime: a session of the library's defaults on the same model file, and the
// question's input tensors, built once.
struct BareSession {
    std::unique_ptr<Ort::Session> session;
    std::vector<std::int64_t> ids, mask, types;
    std::vector<Ort::Value> inputs;

    void run() {
        const char* input_names[] = {"input_ids", "attention_mask", "token_type_ids"};
        const char* output_name = "last_hidden_state";
        auto out = session->Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), inputs.size(), &output_name, 1);
        benchmark::DoNotOptimize(out);
    }
};
BareSession g_bare;

void report_beside_project(benchmark::State& state, double total_s) {
    auto it = g_answer_ms.find(state.range(0));
    if (it == g_answer_ms.end()) return;
    state.counters["project_ms"] = it->second;
    const double bare = mean_ms(state, total_s);
    if (bare > 0) state.counters["x_bare"] = it->second / bare;
}

// The question's run alone: what no embedding can skip.
void BM_bare_ort_question(benchmark::State& state) {
    if (!store_or_skip(state)) return;
    double total = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        g_bare.run();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    report_beside_project(state, total);
}

// The run followed by the same retrieval (from the project's vector of the same question).
void BM_bare_ort_question_then_context(benchmark::State& state) {
    auto* s = store_or_skip(state);
    if (!s) return;
    double total = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        g_bare.run();
        benchmark::DoNotOptimize(retrieve(*s, s->query));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    report_beside_project(state, total);
}

std::map<std::int64_t, double> g_bare_without_ms;  // chunks -> the old statement on the copy

// The chunk query's reads with the question's final tags, prepared and stepped with the C API
// alone: the old grouped statement to its tenth row on the copy without the change (change:0),
// or every row of the statements by tag on the home (change:1).
void BM_bare_weighted_query(benchmark::State& state) {
    auto* s = store_or_skip(state);
    if (!s) return;
    const bool change = state.range(1) != 0;
    auto& conn = change ? s->conn : s->reference;
    const auto tags = final_tags(*s, s->query, !change);
    std::vector<std::string> statements;
    if (change) {
        for (const auto& t : tags) statements.push_back(weighted_chunk_tags_sql(t.weight));
    } else {
        statements.push_back(old_weighted_chunks_sql(tags));
    }
    double total = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        int rows = 0;
        for (std::size_t i = 0; i < statements.size(); ++i) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(conn.handle(), statements[i].c_str(), -1, &stmt, nullptr);
            if (change) sqlite3_bind_text(stmt, 1, tags[i].id.c_str(), -1, SQLITE_STATIC);
            while ((change || rows < 10) && sqlite3_step(stmt) == SQLITE_ROW) ++rows;
            sqlite3_finalize(stmt);
        }
        benchmark::DoNotOptimize(rows);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    if (!change) {
        g_bare_without_ms[state.range(0)] = mean_ms(state, total);
    } else if (auto it = g_bare_without_ms.find(state.range(0)); it != g_bare_without_ms.end()) {
        state.counters["without_ms"] = it->second;
        if (it->second > 0) state.counters["x_without"] = mean_ms(state, total) / it->second;
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The memory answer over the bridge: the program on the home and a second one on its copy
// without the change, both started and asked a few questions first (a first question's own cost
// is bench_memory_model_load's), then asked in turns, which one first alternating.
void BM_answer_over_bridge(benchmark::State& state) {
    auto* s = store_or_skip(state);
    if (!s) return;
    std::array<pid_t, 2> pids{0, 0};
    std::array<std::optional<Bridge>, 2> bridges;
    bridges[0] = start_headless(s->home, pids[0]);
    bridges[1] = start_headless(s->reference_home, pids[1],
                                reference_build() ? *reference_build() / "src/bin/quorlen_desktop" : "src/bin/quorlen_desktop");
    auto stop_both = [&] {
        for (pid_t pid : pids) stop_process(pid);
    };
    if (!bridges[0] || !bridges[1]) {
        stop_both();
        state.SkipWithError("the program did not answer");
        return;
    }
    std::array<Caller, 2> callers{Caller(*bridges[0]), Caller(*bridges[1])};
    std::array<std::vector<double>, 2> times;
    std::array<std::string, 2> bodies;
    auto ask_both = [&](int turn, bool keep) {
        for (int k = 0; k < 2; ++k) {
            const int side = (turn + k) % 2;
            auto answer = ask_memory(callers[side]);
            if (!answer) return std::string("the question got no answer");
            // The question must have got past its embedding, or the figure would be that of a refusal.
            if (answer->body.find("embedding service unavailable") != std::string::npos) return "the model was not used: " + answer->body;
            if (!bodies[side].empty() && bodies[side] != answer->body) return "the answer changed: " + answer->body;
            bodies[side] = answer->body;
            if (keep) times[side].push_back(answer->ms);
        }
        return std::string();
    };
    std::string failed;
    for (int turn = 0; turn < 3 && failed.empty(); ++turn) failed = ask_both(turn, false);
    int turn = 0;
    for (auto _ : state) {
        if (failed.empty()) failed = ask_both(turn++, true);
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            break;
        }
        state.SetIterationTime(times[0].back() / 1e3);
    }
    stop_both();
    if (!failed.empty()) return;
    if (bodies[0] != bodies[1]) state.SkipWithError(("the copy answered otherwise: " + bodies[1]).c_str());
    const double changed = median(times[0]), without = median(times[1]);
    state.counters["median_ms"] = changed;
    state.counters["without_ms"] = without;
    if (without > 0) state.counters["x_without"] = changed / without;
}

BENCHMARK(BM_same_passages)->Name("check/same_passages")->ArgName("chunks")->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Iterations(1);
BENCHMARK(BM_question_to_context)->Name("memory/question_to_packed_context")->ArgName("chunks")->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
// The copy's row first, so that the home's can stand beside it.
BENCHMARK(BM_bare_weighted_query)->Name("reference/bare_sqlite_weighted_query")->ArgNames({"chunks", "change"})->ArgsProduct({{1'000, 100'000, 1'000'000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_answer_over_bridge)->Name("memory/answer_over_bridge")->ArgName("chunks")->Arg(100'000)->Arg(1'000'000)->UseManualTime()->Iterations(quorlen::bench::iterations(40))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_answer_from_text)->Name("memory/answer_from_question_text")->ArgName("chunks")->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
// After the project's rows: the library's default threads spin on after each run.
BENCHMARK(BM_bare_ort_question)->Name("reference/bare_ort_question_run")->ArgName("chunks")->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_ort_question_then_context)->Name("reference/bare_ort_question_then_context")->ArgName("chunks")->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The tests' tiny model in the smoke mode: it only has to answer in the model's shape.
    const auto tiny = std::filesystem::temp_directory_path() / ("quorlen-bench-retrieval-models-" + std::to_string(::getpid()));
    const auto folder = quorlen::bench::smoke() && quorlen::bench::run_model_script({tiny.string()}) ? tiny / "good"
                                                                                                    : quorlen::bench::minilm_model_folder();
    auto loaded = load_embedding_model(folder);
    if (!loaded) {
        fmt::print(stderr, "no benchmark model in {}: {}\n", folder.string(), loaded.error());
        return 1;
    }
    g_model = *loaded;
    auto question = embed_texts(*g_model, {kMemoryQuestion});
    if (!question || question->empty()) {
        fmt::print(stderr, "the question was not embedded: {}\n", question ? "no vector" : question.error());
        return 1;
    }
    g_question = question->back();
    {
        const auto e = g_model->tokenizer->encode(kMemoryQuestion);
        g_bare.ids = e.ids;
        g_bare.mask = e.attention_mask;
        g_bare.types = e.type_ids;
        const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(kSequenceLength)};
        auto info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        for (auto* buf : {&g_bare.ids, &g_bare.mask, &g_bare.types})
            g_bare.inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(info, buf->data(), buf->size(), shape.data(), shape.size()));
        static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench-bare");
        g_bare.session = std::make_unique<Ort::Session>(env, (folder / "model.onnx").c_str(), Ort::SessionOptions{});
    }
    std::error_code ec;
    std::filesystem::remove_all(tiny, ec);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
