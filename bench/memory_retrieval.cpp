// One question's retrieval from its query vector to the packed context: stage A over 250 tag and
// 20 cluster vectors (the vector cache warm), stage B disabled, the weighted chunk query over
// 1,000 and 100,000 chunks with 3 tags each side by side, scoring and packing; beside the same
// grouped chunk query run through bare SQLite on the same connection. Target: under 30 ms per
// question at 100,000 chunks.
//
// And the whole memory answer before the model is asked: the question embedded with the sentence
// model (MiniLM-sized, sentence_model.h; the tests' tiny one in the smoke mode), then the same
// retrieval, at both sizes; beside bare ONNX Runtime in the same run: a session of the library's
// defaults runs the same question (alone, and followed by the same retrieval). Target: under 15 ms
// at 100,000 chunks.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>

#include "db/connection.h"
#include "memory/profile/bounds.h"
#include "memory/retrieval.h"
#include "memory/vector_store.h"
#include "sentence_model.h"
#include "smoke.h"

namespace {

using namespace quorlen;
using namespace quorlen::memory;

constexpr int kTags = 250;
constexpr int kClusters = 20;
const std::string kQuestion = "What did we decide about the launch plan and the data centre budget?";

// The sentence model and the question's vector by it, made before the benchmarks run.
std::shared_ptr<EmbeddingModel> g_model;
Vector g_question;

template <class T>
void check(const Result<T>& r) {
    if (!r) throw std::runtime_error(r.error());
}

struct Store {
    std::filesystem::path dir;
    db::Connection conn;
    Vector query;
    profile::Bounds bounds;
    StageAParams params;
    EmbeddingScanCache cache;

    const int chunks;
    const int elements;

    explicit Store(int chunk_count) : chunks(chunk_count), elements(std::min(2'000, chunk_count)) {
        dir = std::filesystem::temp_directory_path() /
              ("quorlen-bench-retrieval-" + std::to_string(chunks) + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto opened = db::open_database(dir / db::kDbFileName);
        check(opened);
        conn = std::move(*opened);
        check(db::migrate_database(conn));
        seed();
        bounds.stage_b_mode = "disabled";
    }
    ~Store() { std::filesystem::remove_all(dir); }

    void seed() {
        std::mt19937 rng(11);
        std::normal_distribution<float> normal;
        auto unit = [](Vector v) {
            float n = 0;
            for (float x : v) n += x * x;
            for (auto& x : v) x /= std::sqrt(n);
            return v;
        };
        auto random_unit = [&] {
            Vector v(kEmbeddingDim);
            for (auto& x : v) x = normal(rng);
            return unit(std::move(v));
        };
        check(conn.exec("BEGIN"));
        check(conn.exec("INSERT INTO workspaces (id, name) VALUES ('w', 'W'); "
                        "INSERT INTO notes (id, workspace_id, title) VALUES ('n', 'w', 'N'); "
                        "INSERT INTO mem_interests (id, name, display_name, source) VALUES ('i', 'i', 'I', 'user_declared');"));
        // The question (its vector by the model) leans towards three tags, so stage A finds them.
        query = g_question;
        std::vector<Vector> tags;
        for (int t = 0; t < kTags; ++t) {
            const std::string id = "tag-" + std::to_string(t);
            check(conn.execute("INSERT INTO mem_tags (id, interest_id, name, display_name, source) VALUES (?1, 'i', ?1, ?1, 'user_declared')", id));
            Vector v = random_unit();
            if (t % 7 == 0 && t < 21) {
                for (std::size_t d = 0; d < kEmbeddingDim; ++d) v[d] = 0.8f * query[d] + 0.6f * v[d];
                v = unit(std::move(v));
            }
            tags.push_back(std::move(v));
            check(insert_embedding(conn, "mem_tag", id, vector_to_bytes(tags.back())));
        }
        for (int c = 0; c < kClusters; ++c) {
            const std::string id = "cluster-" + std::to_string(c);
            check(conn.execute("INSERT INTO mem_clusters (id, name, display_name, description, source) VALUES (?1, ?1, ?1, '', 'user_declared')", id));
            Vector centre(kEmbeddingDim, 0.0f);
            for (int t = c; t < kTags; t += kClusters) {
                check(conn.execute("INSERT INTO mem_tag_clusters (tag_id, cluster_id, weight, source) VALUES (?1, ?2, 0.8, 'ai_auto')",
                                   "tag-" + std::to_string(t), id));
                for (std::size_t d = 0; d < kEmbeddingDim; ++d) centre[d] += tags[static_cast<std::size_t>(t)][d];
            }
            check(insert_embedding(conn, "mem_cluster", id, vector_to_bytes(unit(std::move(centre)))));
        }
        for (int e = 0; e < elements; ++e) {
            const std::string id = "el-" + std::to_string(e);
            check(conn.execute("INSERT INTO note_cards (id, title) VALUES (?1, ?1)", id));
            // Written over the last two months, so recency spreads the scores.
            check(conn.execute("INSERT INTO elements (id, owner_note_id, element_type, source_id, created_at) "
                               "VALUES (?1, 'n', 'note_card', ?1, datetime('now', ?2))",
                               id, "-" + std::to_string(e % 60) + " days"));
        }
        auto chunk = conn.prepare("INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, "
                                  "content_hash, source_kind) VALUES (?1, ?2, ?3, ?4, 0, 60, ?1, 'note_para')");
        auto tag = conn.prepare("INSERT INTO mem_chunk_tags (chunk_id, tag_id, strength, source) VALUES (?1, ?2, ?3, 'ai_auto')");
        check(chunk);
        check(tag);
        std::uniform_int_distribution<int> pick(0, kTags - 1);
        std::uniform_real_distribution<double> strength(0.3, 1.0);
        for (int c = 0; c < chunks; ++c) {
            const std::string id = "chunk-" + std::to_string(c);
            chunk->bind_all(id, "el-" + std::to_string(c % elements), c / elements,
                            "A passage of about a dozen words on the subject " + std::to_string(c) + " and its plans.");
            check(chunk->run());
            check(chunk->reset());
            int first = pick(rng);
            for (int k = 0; k < 3; ++k) {
                tag->bind_all(id, "tag-" + std::to_string((first + k * 83) % kTags), strength(rng));
                check(tag->run());
                check(tag->reset());
            }
        }
        check(conn.exec("COMMIT"));
        check(conn.exec("ANALYZE"));
    }
};

Store& store(int chunks) {
    static Store small(1'000);
    static Store large(quorlen::bench::sized(100'000, 4'000));
    return chunks <= 1'000 ? small : large;
}

// Stage A to packing for one query vector; the number of sources packed.
std::size_t retrieve(Store& s, const Vector& query) {
    auto a = stage_a_weight_tags(query, s.conn, s.params, s.cache);
    check(a);
    auto final_tags = first_candidates(a->tags, static_cast<std::uint64_t>(s.bounds.top_tags_final));
    auto hits = query_weighted_chunks(s.conn, final_tags, static_cast<std::uint64_t>(s.bounds.top_chunks));
    check(hits);
    auto scored = score_chunks(s.conn, std::move(*hits), a->clusters, s.bounds);
    auto packed = pack_passages(scored, static_cast<std::uint64_t>(s.bounds.context_tokens_local));
    benchmark::DoNotOptimize(packed);
    return packed.sources.size();
}

void BM_question_to_context(benchmark::State& state) {
    auto& s = store(static_cast<int>(state.range(0)));
    std::size_t sources = 0;
    for (auto _ : state) sources = retrieve(s, s.query);
    state.counters["sources"] = static_cast<double>(sources);
}

std::map<std::int64_t, double> g_answer_ms;  // chunks -> the project's answer, for the bare rows

double mean_ms(const benchmark::State& state, double total_s) {
    return total_s * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

// The question from its text: embedded by the project's model, then retrieved.
void BM_answer_from_text(benchmark::State& state) {
    auto& s = store(static_cast<int>(state.range(0)));
    std::size_t sources = 0;
    double total = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto vectors = embed_texts(*g_model, {kQuestion});
        if (!vectors || vectors->empty()) {
            state.SkipWithError(vectors ? "no vector" : vectors.error().c_str());
            break;
        }
        sources = retrieve(s, vectors->back());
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
    (void)store(static_cast<int>(state.range(0)));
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
    auto& s = store(static_cast<int>(state.range(0)));
    double total = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        g_bare.run();
        benchmark::DoNotOptimize(retrieve(s, s.query));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    report_beside_project(state, total);
}

// The same grouped query with the same six tags, prepared and stepped with the C API alone.
void BM_bare_weighted_query(benchmark::State& state) {
    auto& s = store(static_cast<int>(state.range(0)));
    auto a = stage_a_weight_tags(s.query, s.conn, s.params, s.cache);
    check(a);
    std::string items;
    for (const auto& t : first_candidates(a->tags, 6)) {
        if (!items.empty()) items += ", ";
        items += "('" + t.id + "', " + std::to_string(t.weight) + ")";
    }
    const std::string sql = "WITH weighted_tags(tag_id, weight) AS (VALUES " + items +
                            ") SELECT ct.chunk_id, SUM(wt.weight * ct.strength) AS score FROM mem_chunk_tags ct "
                            "JOIN weighted_tags wt ON wt.tag_id = ct.tag_id WHERE ct.strength > 0 "
                            "GROUP BY ct.chunk_id ORDER BY score DESC LIMIT 10";
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(s.conn.handle(), sql.c_str(), -1, &stmt, nullptr);
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(rows);
    }
}

BENCHMARK(BM_question_to_context)->Name("memory/question_to_packed_context")->ArgName("chunks")->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_weighted_query)->Name("reference/bare_sqlite_weighted_query")->ArgName("chunks")->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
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
    auto question = embed_texts(*g_model, {kQuestion});
    if (!question || question->empty()) {
        fmt::print(stderr, "the question was not embedded: {}\n", question ? "no vector" : question.error());
        return 1;
    }
    g_question = question->back();
    {
        const auto e = g_model->tokenizer->encode(kQuestion);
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
