// What the memory's worker does for each chunk besides embedding it and asking the model: claim the
// next job, check the month's spend, take the tag vocabulary and rank the chunk against it, mark the
// job done. Run in a new home and in one a year old (40,000 model calls in the usage ledger this
// month, 20,000 finished jobs), side by side: the work per chunk is the same, so should the time be
// (target: the old home within 1 / 0.8 of the new one, and under 1 ms a chunk).
//
// Beside it, the adaptive pass's content sample in a memory of 1,000 and of 100,000 chunks, and the
// same sample drawn the way it was (a sort of every chunk by time and two ORDER BY RANDOM()) as the
// reference, on the same connection.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "db/connection.h"
#include "llm/budget.h"
#include "memory/adaptive.h"
#include "memory/job_queue.h"
#include "memory/tagger.h"
#include "memory/vector_store.h"
#include "smoke.h"

namespace {

using namespace quorlen;
using namespace quorlen::memory;

constexpr int kTags = 250;

template <class T>
void check(const Result<T>& r) {
    if (!r) throw std::runtime_error(r.error());
}

Vector random_unit(std::mt19937& rng) {
    std::normal_distribution<float> normal;
    Vector v(kEmbeddingDim);
    float n = 0;
    for (auto& x : v) {
        x = normal(rng);
        n += x * x;
    }
    for (auto& x : v) x /= std::sqrt(n);
    return v;
}

struct Home {
    std::filesystem::path dir;
    db::Connection conn;
    TagVocabularyCache cache;
    std::mt19937 rng{7};

    explicit Home(const std::string& name) {
        dir = std::filesystem::temp_directory_path() / ("quorlen-bench-ingest-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto opened = db::open_database(dir / db::kDbFileName);
        check(opened);
        conn = std::move(*opened);
        check(db::migrate_database(conn));
        check(conn.exec("INSERT INTO workspaces (id, name) VALUES ('w', 'W'); "
                        "INSERT INTO notes (id, workspace_id, title) VALUES ('n', 'w', 'N'); "
                        "INSERT INTO note_cards (id, title) VALUES ('card', 'Card'); "
                        "INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('el', 'n', 'note_card', 'card'); "
                        "INSERT INTO mem_interests (id, name, display_name, source) VALUES ('i', 'i', 'I', 'user_declared');"));
    }
    ~Home() { std::filesystem::remove_all(dir); }

    void add_tags() {
        check(conn.exec("BEGIN"));
        for (int t = 0; t < kTags; ++t) {
            const std::string id = "tag-" + std::to_string(t);
            check(conn.execute("INSERT INTO mem_tags (id, interest_id, name, display_name, source) VALUES (?1, 'i', ?1, ?1, 'user_declared')", id));
            check(insert_embedding(conn, "mem_tag", id, vector_to_bytes(random_unit(rng))));
        }
        check(conn.exec("COMMIT"));
    }

    // A year of use: this month's model calls in the ledger and the jobs the worker has finished.
    void age(int ledger_rows, int finished_jobs) {
        check(conn.exec("BEGIN"));
        const auto month = llm::month_start_text(now()).substr(0, 8);
        auto ledger = conn.prepare("INSERT INTO cloud_usage_ledger (occurred_at, provider_id, model_id, task_id, input_tokens, "
                                   "output_tokens, estimated_cost_usd) VALUES (?1, 'openai', 'gpt-4o-mini', 'tagging', 900, 60, 0.0002)");
        check(ledger);
        for (int i = 0; i < ledger_rows; ++i) {
            char day[32];
            std::snprintf(day, sizeof day, "%02dT%02d:%02d:%02d+00:00", 1 + i % 17, i % 24, i % 60, (i / 60) % 60);
            check(ledger->bind(1, month + day).run());
            check(ledger->reset());
        }
        auto job = conn.prepare("INSERT INTO mem_tagging_jobs (id, element_id, status, job_type, created_at, updated_at) "
                                "VALUES (?1, 'el', 'done', 'ingest', ?2, ?2)");
        check(job);
        for (int i = 0; i < finished_jobs; ++i) {
            check(job->bind(1, "done-" + std::to_string(i)).bind(2, "2026-0" + std::to_string(1 + i % 9) + "-10T10:00:00+00:00").run());
            check(job->reset());
        }
        check(conn.exec("COMMIT"));
        check(conn.exec("ANALYZE"));
    }
};

Home& home(bool aged) {
    static Home fresh("new");
    static Home old("year");
    static bool seeded = [] {
        fresh.add_tags();
        old.add_tags();
        old.age(quorlen::bench::sized(40'000, 400), quorlen::bench::sized(20'000, 200));
        return true;
    }();
    (void)seeded;
    return aged ? old : fresh;
}

void BM_chunk_overhead(benchmark::State& state) {
    auto& h = home(state.range(0) != 0);
    const Vector chunk = random_unit(h.rng);
    static std::int64_t n = 0;  // the homes outlive each run of the benchmark
    for (auto _ : state) {
        state.PauseTiming();
        check(h.conn.execute("INSERT INTO mem_tagging_jobs (id, element_id, status, job_type) VALUES (?1, 'el', 'pending', 'ingest')",
                             "job-" + std::to_string(n++)));
        state.ResumeTiming();
        auto job = claim_next_pending_job(h.conn);
        check(job);
        if (!*job) throw std::runtime_error("no job to claim");
        check(llm::month_to_date_spend(h.conn));
        auto vocabulary = current_tag_vocabulary(&h.cache, h.conn);
        check(vocabulary);
        auto found = find_tag_candidates(chunk, (*vocabulary)->tags, (*vocabulary)->vectors, 8, nullptr);
        benchmark::DoNotOptimize(found);
        check(mark_job_done(h.conn, (**job).id));
    }
}

struct Memory {
    std::filesystem::path dir;
    db::Connection conn;

    explicit Memory(int chunks) {
        dir = std::filesystem::temp_directory_path() / ("quorlen-bench-sample-" + std::to_string(chunks) + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto opened = db::open_database(dir / db::kDbFileName);
        check(opened);
        conn = std::move(*opened);
        check(db::migrate_database(conn));
        check(conn.exec("BEGIN"));
        check(conn.exec("INSERT INTO workspaces (id, name) VALUES ('w', 'W'); INSERT INTO notes (id, workspace_id, title) VALUES ('n', 'w', 'N'); "
                        "INSERT INTO mem_interests (id, name, display_name, source) VALUES ('i', 'i', 'I', 'user_declared'); "
                        "INSERT INTO mem_tags (id, interest_id, name, display_name, source) VALUES ('t', 'i', 't', 't', 'user_declared');"));
        const int elements = std::max(1, chunks / 50);
        for (int e = 0; e < elements; ++e) {
            const std::string id = "el-" + std::to_string(e);
            check(conn.execute("INSERT INTO note_cards (id, title) VALUES (?1, ?1)", id));
            check(conn.execute("INSERT INTO elements (id, owner_note_id, element_type, source_id, created_at) VALUES (?1, 'n', 'note_card', ?1, "
                               "datetime('now', ?2))", id, "-" + std::to_string(e % 300) + " days"));
        }
        auto chunk = conn.prepare("INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, "
                                  "content_hash, source_kind, created_at) VALUES (?1, ?2, ?3, ?4, 0, 300, ?1, 'note_para', datetime('now', ?5))");
        auto tag = conn.prepare("INSERT INTO mem_chunk_tags (chunk_id, tag_id, strength, source) VALUES (?1, 't', 0.8, 'ai_auto')");
        check(chunk);
        check(tag);
        const std::string words(280, 'w');
        for (int c = 0; c < chunks; ++c) {
            const std::string id = "chunk-" + std::to_string(c);
            check(chunk->bind_all(id, "el-" + std::to_string(c % elements), c / elements, words + std::to_string(c),
                                  "-" + std::to_string((c * 7919) % 525600) + " minutes").run());
            check(chunk->reset());
            if (c % 10 != 0) {  // most chunks carry a tag; the rest are off-topic
                check(tag->bind(1, id).run());
                check(tag->reset());
            }
        }
        check(conn.exec("COMMIT"));
        check(conn.exec("ANALYZE"));
    }
    ~Memory() { std::filesystem::remove_all(dir); }
};

Memory& memory(int chunks) {
    static Memory small(1'000);
    static Memory large(quorlen::bench::sized(100'000, 3'000));
    return chunks <= 1'000 ? small : large;
}

void BM_adaptive_sample(benchmark::State& state) {
    auto& m = memory(static_cast<int>(state.range(0)));
    std::size_t taken = 0;
    for (auto _ : state) {
        auto sample = read_adaptive_sample(m.conn);
        check(sample);
        taken = sample->size();
    }
    state.counters["sampled"] = static_cast<double>(taken);
}

// The sample as it was drawn before: the newest by a sort of every chunk, then two random draws
// that read and sort every chunk.
void BM_sorted_sample_reference(benchmark::State& state) {
    auto& m = memory(static_cast<int>(state.range(0)));
    static const char* kQueries[] = {
        "SELECT c.text_content, COALESCE(c.source_kind, 'unknown') FROM mem_content_chunks c NOT INDEXED "
        "JOIN elements e ON e.id = c.element_id WHERE e.exclude_from_memory = 0 ORDER BY c.created_at DESC LIMIT 10",
        "SELECT c.text_content, COALESCE(c.source_kind, 'unknown') FROM mem_content_chunks c "
        "JOIN elements e ON e.id = c.element_id WHERE e.exclude_from_memory = 0 ORDER BY RANDOM() LIMIT 5",
        "SELECT c.text_content, COALESCE(c.source_kind, 'unknown') FROM mem_content_chunks c "
        "JOIN elements e ON e.id = c.element_id WHERE e.exclude_from_memory = 0 "
        "AND NOT EXISTS (SELECT 1 FROM mem_chunk_tags ct WHERE ct.chunk_id = c.id) ORDER BY RANDOM() LIMIT 5",
    };
    for (auto _ : state) {
        int rows = 0;
        for (const char* sql : kQueries) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(m.conn.handle(), sql, -1, &stmt, nullptr);
            while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
            sqlite3_finalize(stmt);
        }
        benchmark::DoNotOptimize(rows);
    }
}

BENCHMARK(BM_chunk_overhead)->Name("memory/worker_cost_per_chunk")->ArgName("year_old_home")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_adaptive_sample)->Name("memory/adaptive_sample")->ArgName("chunks")->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sorted_sample_reference)->Name("reference/sample_by_sorting_every_chunk")->ArgName("chunks")->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
