// A phone's transcript pushed into a home that has stored a great deal, beside the same push into
// an empty home and beside raw SQLite writing the same lines: 2,000 lines of a new meeting (50 in
// the smoke mode) among 200,000 stored lines of 1,000 meetings (2,000 in the smoke mode). The push
// into the full home should stay within 1.5x of the empty one. Wall-clock time: the work happens
// on the server's threads.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "core/json.h"
#include "core/time.h"
#include "smoke.h"
#include "sync_server.h"

namespace {

using quorlen::Json;

const int kPushedLines = quorlen::bench::sized(2000, 50);
// Spread over 1,000 meetings this gives 200 lines each, or 2 each in the smoke mode, where the
// number of meetings stays the same.
const int kStoredLines = quorlen::bench::sized(200000, 2000);
constexpr int kStoredMeetings = 1000;

// Filling happens in the constructor, directly in SQL and not through the sync route, so 200,000
// lines need no pushes. A home that is not full keeps just what migration and pairing left in it.
struct Home : quorlen::bench::PairedSyncServer {
    explicit Home(bool full) : PairedSyncServer("bench-phone") {
        if (!full) return;
        auto conn = db->conn.lock();
        // Counts from 0 to kStoredLines - 1 inside SQLite, so one statement writes all the lines.
        // The bound is one less because the step adds after the test: with 3 lines, i < 2 yields
        // 0, 1 and 2.
        const std::string rows = "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                                 std::to_string(kStoredLines - 1) + ") ";
        const std::string meeting = "'stored-' || (i % " + std::to_string(kStoredMeetings) + ")";
        // The order matters: meetings come first, legacy_meetings is copied from them, and the
        // lines then name meetings that exist. Both line tables get the same ids, texts and times.
        for (const std::string& sql : {
                 "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                     std::to_string(kStoredMeetings - 1) + ") INSERT INTO meetings (id, title) SELECT 'stored-' || i, 'M' FROM k",
                 std::string("INSERT INTO legacy_meetings (id, title, created_at, status, participants) "
                             "SELECT id, title, 0, 'done', '[]' FROM meetings"),
                 rows + "INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms) SELECT 'stored-l' || i, " +
                     meeting + ", 'words', i * 1000, i * 1000 + 900 FROM k",
                 rows + "INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp, end_timestamp, is_final) "
                        "SELECT 'stored-l' || i, " + meeting + ", 'words', i * 1000, i * 1000 + 900, 1 FROM k"}) {
            // Stops at the first failing statement. The exception leaves the constructor, so no
            // benchmark runs on a partly filled home.
            if (auto r = (*conn)->exec(sql); !r) throw std::runtime_error(r.error());
        }
    }
    // Numbers the meetings written by pushes and by the raw reference alike, so ids are not reused
    // when they share the full home.
    int meetings = 0;
};

// Each home is built when first asked for and then kept, so a run filtered to the empty home does
// not pay for filling the other.
Home& home(bool full) {
    static std::unique_ptr<Home> empty, stored;
    auto& h = full ? stored : empty;
    if (!h) h = std::make_unique<Home>(full);
    return *h;
}

// One meeting op followed by its lines, 2,001 ops for 2,000 lines. The meeting leads so that it
// precedes the lines that refer to it. Line ids derive from the meeting's id, which is why a new
// meeting name makes the whole batch new.
std::string push_body(const std::string& meeting) {
    const std::string at = quorlen::now_rfc3339();
    Json ops = Json::array();
    ops.push_back({{"seq", 1}, {"entity_type", "meeting"}, {"entity_id", meeting}, {"op", "upsert"}, {"updated_at", at},
                   {"origin_device", "bench-phone"},
                   {"payload", {{"id", meeting}, {"title", "Walk"}, {"status", "done"}, {"updated_at", at}}}});
    for (int i = 0; i < kPushedLines; ++i) {
        const std::string id = meeting + "-l" + std::to_string(i);
        ops.push_back({{"seq", 1}, {"entity_type", "transcript_line"}, {"entity_id", id}, {"op", "upsert"},
                       {"updated_at", at}, {"origin_device", "bench-phone"},
                       {"payload", {{"id", id}, {"meeting_id", meeting}, {"text", "line " + std::to_string(i)},
                                    {"start_ms", i * 1000}, {"end_ms", i * 1000 + 900}, {"created_at", at}}}});
    }
    return Json({{"ops", ops}}).dump();
}

// The home is fetched, and if need be filled, before timing starts. It keeps what is pushed, so
// the empty home is empty only for the first iteration and grows by 2,000 lines with each. The
// client does not ask for keep-alive, so both variants include a connection per push.
void push_into(benchmark::State& state, bool full) {
    auto& h = home(full);
    httplib::Client client("127.0.0.1", h.port);
    for (auto _ : state) {
        state.PauseTiming();
        const std::string body = push_body("pushed-" + std::to_string(++h.meetings));
        state.ResumeTiming();
        auto res = client.Post("/changes", h.sign("POST", "/changes", body), body, "application/json");
        // The extra one is the meeting op: 2,001 applied, or 51 in the smoke mode.
        if (!res || res->status != 200 || Json::parse(res->body)["applied"] != kPushedLines + 1) {
            state.SkipWithError("push failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPushedLines);
}

void BM_PushTranscriptIntoEmptyHome(benchmark::State& state) { push_into(state, false); }
BENCHMARK(BM_PushTranscriptIntoEmptyHome)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PushTranscriptBeside200000StoredLines(benchmark::State& state) { push_into(state, true); }
BENCHMARK(BM_PushTranscriptBeside200000StoredLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same lines written straight into both line tables in one transaction.
void BM_Reference_InsertTheLinesWithRawSqlite(benchmark::State& state) {
    // Uses the full home, so these inserts meet tables of the same size as the push beside the
    // stored lines.
    auto& h = home(true);
    for (auto _ : state) {
        const std::string meeting = "raw-" + std::to_string(++h.meetings);
        auto conn = h.db->conn.lock();
        auto r = quorlen::db::with_transaction(**conn, [&](quorlen::db::Connection& c) -> quorlen::Status {
            QTRY(c.execute("INSERT INTO meetings (id, title) VALUES (?1, 'Walk')", meeting));
            // Both statements take the same five values in the same order, and the second has its
            // is_final fixed in the SQL, so one bind call below serves either table.
            auto synced = QTRY(c.prepare("INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms) "
                                         "VALUES (?1, ?2, ?3, ?4, ?5)"));
            auto store = QTRY(c.prepare("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp, "
                                        "end_timestamp, is_final) VALUES (?1, ?2, ?3, ?4, ?5, 1)"));
            for (int i = 0; i < kPushedLines; ++i) {
                const std::string id = meeting + "-l" + std::to_string(i);
                for (auto* stmt : {&synced, &store}) {
                    QCHECK(stmt->reset());
                    // Widened before multiplying, so the times are computed in 64 bits.
                    stmt->bind_all(id, meeting, "line " + std::to_string(i), std::int64_t{i} * 1000,
                                   std::int64_t{i} * 1000 + 900);
                    QTRY(stmt->run());
                }
            }
            return {};
        });
        if (!r) state.SkipWithError(r.error().c_str());
    }
    // Counts lines, not rows: 2,000 per iteration although 4,000 line rows are written, which
    // keeps the rate comparable with the pushes.
    state.SetItemsProcessed(state.iterations() * kPushedLines);
}
BENCHMARK(BM_Reference_InsertTheLinesWithRawSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
