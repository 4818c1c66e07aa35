// Diarization's two hot spots: mapping 2,500 transcript lines onto 2,500 speaker turns with the
// cluster summaries (target under 50 ms), beside a bare loop of the same overlap arithmetic; and
// matching 10 clusters against 1,000 stored 192-float voiceprints (target under 5 ms), beside raw
// SQLite reading the same rows.
#include <benchmark/benchmark.h>

#include <random>

#include "db/sqlite.h"
#include "diarization/diarization.h"

using namespace quorlen;
using diarization::DiarizationSegment;
using diarization::SpeakerLine;

namespace {

constexpr int kLines = 2500;
constexpr int kSegments = 2500;
constexpr int kStored = 1000;
constexpr int kClusters = 10;
constexpr int kDim = 192;

struct Meeting {
    std::vector<SpeakerLine> lines;
    std::vector<DiarizationSegment> segments;
};

// Built once, on first use, from a fixed seed, so the project's code and the bare scan work on
// identical lines and turns.
const Meeting& meeting() {
    static Meeting m = [] {
        Meeting out;
        std::mt19937 rng(7);
        // A meeting of about 2 h: lines every ~3 s, turns of 1 to 4 s among six speakers.
        std::int64_t t = 0;
        for (int i = 0; i < kLines; ++i) {
            out.lines.push_back({"line-" + std::to_string(i), "Words of line " + std::to_string(i), t});
            t += 2000 + static_cast<std::int64_t>(rng() % 2000);
        }
        // The clock goes back to zero so that the turns lie over the same stretch of time as the
        // lines.
        t = 0;
        for (int i = 0; i < kSegments; ++i) {
            // Turns last 1,000 to 3,999 ms with gaps of 0 to 499 ms, about 2.75 s a step against 3
            // s for lines. The turns therefore end near 6,870 s and the lines near 7,500 s, which
            // leaves the last lines without any overlapping turn.
            std::int64_t len = 1000 + static_cast<std::int64_t>(rng() % 3000);
            out.segments.push_back({"SPEAKER_0" + std::to_string(rng() % 6), t, t + len});
            t += len + static_cast<std::int64_t>(rng() % 500);
        }
        return out;
    }();
    return m;
}

void BM_AssignLinesAndSummaries(benchmark::State& st) {
    const auto& m = meeting();
    for (auto _ : st) {
        auto labels = diarization::assign_lines_to_labels(m.lines, m.segments);
        auto clusters = diarization::build_cluster_summaries(diarization::distinct_speaker_labels(m.segments), labels, m.lines);
        benchmark::DoNotOptimize(clusters);
    }
}
BENCHMARK(BM_AssignLinesAndSummaries)->Unit(benchmark::kMillisecond);

// Reference: the same overlap scan over plain integers, no labels or summaries.
void BM_Reference_BareOverlapScan(benchmark::State& st) {
    const auto& m = meeting();
    // Copied out before timing, so the loop reads two flat integer arrays and no label strings.
    std::vector<std::int64_t> starts, ends;
    for (const auto& s : m.segments) {
        starts.push_back(s.start_ms);
        ends.push_back(s.end_ms);
    }
    for (auto _ : st) {
        std::vector<int> best_of(m.lines.size(), -1);
        for (std::size_t i = 0; i < m.lines.size(); ++i) {
            // A line stores only its start, so the scan gives each one a fixed length of 3,000 ms,
            // the average distance between lines.
            const std::int64_t a = m.lines[i].start_ms, b = a + 3000;
            std::int64_t best = 0;
            // Every turn is tried for every line, without an early exit: 2,500 x 2,500 is 6.25
            // million pairs a pass.
            for (std::size_t j = 0; j < starts.size(); ++j) {
                // Earlier end minus later start. A line at 4,000 to 7,000 and a turn at 5,000 to
                // 8,500 give 7,000 - 5,000 = 2,000 ms; spans that do not meet give a negative
                // number.
                std::int64_t o = std::min(ends[j], b) - std::max(starts[j], a);
                // Starting from zero with a strict comparison, a line that no turn overlaps keeps
                // -1, and of equal overlaps the earliest turn wins.
                if (o > best) {
                    best = o;
                    best_of[i] = static_cast<int>(j);
                }
            }
        }
        benchmark::DoNotOptimize(best_of);
    }
}
BENCHMARK(BM_Reference_BareOverlapScan)->Unit(benchmark::kMillisecond);

// A voice embedding of kDim values drawn from `n`.
std::vector<float> random_voice(std::mt19937& rng, std::normal_distribution<float>& n) {
    std::vector<float> v(kDim);
    // Dividing by 14 brings the vector close to unit length: the expected squared length is 192 /
    // 196, about 0.98.
    for (auto& x : v) x = n(rng) / 14.0f;
    return v;
}

// One in-memory database, filled on first use and kept until the program ends, so the matcher and
// the raw read go through the same rows.
db::Connection& store() {
    static db::Connection conn = [] {
        auto c = db::Connection::open_memory().value();
        (void)c.exec(
            "CREATE TABLE speaker_embeddings (id TEXT PRIMARY KEY, label TEXT NOT NULL UNIQUE, embedding BLOB NOT NULL, "
            "embedding_dim INTEGER NOT NULL, created_at INTEGER NOT NULL DEFAULT (unixepoch()), "
            "last_seen_at INTEGER NOT NULL DEFAULT (unixepoch()))");
        std::mt19937 rng(11);
        std::normal_distribution<float> n(0, 1);
        std::vector<diarization::ConfirmedVoiceprint> prints;
        // Labels must differ, as the column is UNIQUE; the index takes care of that.
        for (int i = 0; i < kStored; ++i) prints.push_back({"Person " + std::to_string(i), random_voice(rng, n), kDim});
        (void)diarization::persist_voiceprints(c, prints);
        return c;
    }();
    return conn;
}

// The seed differs from the store's, so these voices are not copies of stored ones.
std::vector<diarization::ClusterVoiceprint> clusters() {
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0, 1);
    std::vector<diarization::ClusterVoiceprint> out;
    for (int i = 0; i < kClusters; ++i) out.push_back({"SPEAKER_0" + std::to_string(i), random_voice(rng, n), kDim});
    return out;
}

void BM_MatchVoiceprints(benchmark::State& st) {
    auto& conn = store();
    auto cs = clusters();
    for (auto _ : st) {
        auto m = diarization::match_voiceprints(conn, cs);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_MatchVoiceprints)->Unit(benchmark::kMillisecond);

// Reference: raw SQLite stepping through the same rows and touching each blob.
void BM_Reference_RawSqliteReadVoiceprints(benchmark::State& st) {
    auto& conn = store();
    for (auto _ : st) {
        sqlite3_stmt* stmt = nullptr;
        // Prepared inside the loop, so compiling the statement is part of the reference's time.
        sqlite3_prepare_v2(conn.handle(), "SELECT label, embedding, embedding_dim, last_seen_at FROM speaker_embeddings", -1,
                           &stmt, nullptr);
        std::size_t bytes = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1));
            // Only the pointer is used; no float is decoded or compared, so the reference covers
            // reading alone.
            benchmark::DoNotOptimize(sqlite3_column_blob(stmt, 1));
        }
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_Reference_RawSqliteReadVoiceprints)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
