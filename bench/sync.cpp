// Device sync over loopback HTTP with signed requests: pulling 10,000 change-log rows in pages of
// 200, and pushing 1,000 ops in one batch. Each is printed beside a reference from the same run:
// the same page reads straight from SQLite, and the same 1,000 upserts through the database
// wrapper in one transaction (the push must stay within 3x of that). Wall-clock time throughout:
// the work happens on the server's threads, not the calling one.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/connection.h"
#include "db/db_state.h"
#include "keyring_store/credential_store.h"
#include "sync/crypto.h"
#include "sync/handlers.h"
#include "sync/pairing.h"
#include "sync/service.h"
#include "sync_server.h"
#include "smoke.h"

namespace {

using quorlen::Json;

struct Fixture : quorlen::bench::PairedSyncServer {
    Fixture() : PairedSyncServer("bench-phone") {}
    // Never reset, so the numbers stay distinct across all benchmarks of the run. The key is
    // appended with an ampersand, so a target must already have a query:
    // /changes?since=0&limit=200 becomes /changes?since=0&limit=200&n=1.
    long counter = 0;
    // Unknown query keys are ignored by the server; this one keeps every request's signature unique.
    std::string unique(const std::string& target) { return target + "&n=" + std::to_string(++counter); }
};

// Built on first use and shared by the four benchmarks, which call it ahead of their loops so that
// migration and pairing are not timed. Rows written by one benchmark are still in the database for
// the next.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Empties the change log and refills it indirectly: only note_cards is written here, and the pull
// counts on the database logging one row for each inserted card. Cards of earlier calls stay,
// which is harmless to the inserts because every card gets a new UUID.
void seed_log(Fixture& f, int rows) {
    // Held until the function returns, so the log is complete and the connection free again before
    // the first pull is sent.
    auto conn = f.db->conn.lock();
    auto r = quorlen::db::with_transaction(**conn, [&](quorlen::db::Connection& c) -> quorlen::Status {
        QTRY(c.exec("DELETE FROM sync_oplog"));
        auto stmt = QTRY(c.prepare("INSERT INTO note_cards (id, title, body_text) VALUES (?1, ?2, ?3)"));
        for (int i = 0; i < rows; ++i) {
            // A SQLite statement that has run must be reset before it takes new values; preparing
            // it once saves parsing the SQL for every card.
            stmt.reset();
            stmt.bind_all(quorlen::uuid_v4(), "Card " + std::to_string(i), "Notes from the weekly review");
            QTRY(stmt.run());
        }
        return {};
    });
    // A half-seeded log would make the later counts meaningless, so a failure ends the program
    // instead of skipping one benchmark.
    if (!r) throw std::runtime_error(r.error());
}

// The change log the pulls read: 10,000 rows (200 in the smoke mode).
const int kLogRows = quorlen::bench::sized(10000, 200);

// One iteration reads the whole log from the start, as a device that has never synced would:
// 10,000 rows in pages of 200 take at least 50 signed requests over one kept-open connection.
void BM_Pull10000OpsInPagesOf200(benchmark::State& state) {
    auto& f = fixture();
    seed_log(f, kLogRows);
    httplib::Client client("127.0.0.1", f.port);
    client.set_keep_alive(true);
    for (auto _ : state) {
        std::int64_t since = 0;
        std::size_t ops = 0;
        for (bool more = true; more;) {
            // The signature covers the target with its query, so the same string must be signed
            // and sent. Making it unique matters because the timestamp counts whole seconds, and a
            // repeated target within one second would be signed identically.
            auto target = f.unique("/changes?since=" + std::to_string(since) + "&limit=200");
            auto res = client.Get(target, f.sign("GET", target, ""));
            if (!res || res->status != 200) {
                state.SkipWithError("pull failed");
                return;
            }
            auto page = Json::parse(res->body);
            ops += page["ops"].size();
            // The server's highest sequence number is the cursor of the next request, so pages
            // neither overlap nor depend on row offsets.
            since = page["maxSeq"].get<std::int64_t>();
            more = page["hasMore"].get<bool>();
        }
        // A pull that loses or repeats rows would otherwise pass as a faster or slower one.
        if (ops != static_cast<std::size_t>(kLogRows)) state.SkipWithError("pull returned the wrong number of ops");
    }
    state.SetItemsProcessed(state.iterations() * kLogRows);
}
BENCHMARK(BM_Pull10000OpsInPagesOf200)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pages through the same log with the same cursor scheme but without HTTP, signatures or JSON, so
// the difference from the pull is what the sync layer costs.
void BM_Reference_Read10000LogRowsInPagesOf200(benchmark::State& state) {
    auto& f = fixture();
    seed_log(f, kLogRows);
    for (auto _ : state) {
        auto conn = f.db->conn.lock();
        std::int64_t since = 0;
        std::size_t rows = 0;
        for (;;) {
            // Prepared again for each page, since each page of the pull is a separate request too.
            auto stmt = (*conn)->prepare(
                "SELECT seq, entity_type, entity_id, op, updated_at, origin_device, payload_json FROM sync_oplog "
                "WHERE seq > ?1 AND origin_device <> ?2 ORDER BY seq ASC LIMIT 200");
            stmt->bind_all(since, f.device);
            std::size_t page = 0;
            while (*stmt->step()) {
                // Rows come in ascending seq, so after the loop this holds the highest of the
                // page. An empty page leaves it unchanged.
                since = stmt->get_int(0);
                // Fetching the payload makes its text part of the measured read; stepping alone
                // would not ask for it.
                benchmark::DoNotOptimize(stmt->get_text(6));
                ++page;
            }
            rows += page;
            // A short page marks the end. When the row count is a multiple of 200 it takes one
            // more, empty read: 10,000 matching rows mean 50 full pages and a 51st with none.
            if (page < 200) break;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kLogRows);
}
BENCHMARK(BM_Reference_Read10000LogRowsInPagesOf200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ops one push carries: 1,000 (50 in the smoke mode).
const int kPushOps = quorlen::bench::sized(1000, 50);

// Every op gets a new UUID, repeated in its payload, so a batch inserts new cards and never
// updates those of an earlier batch. The origin is the id the fixture paired with. Both the push
// and its reference use these ops, which keeps their rows alike.
Json make_ops(int count) {
    Json ops = Json::array();
    auto now = quorlen::now_rfc3339();
    for (int i = 0; i < count; ++i) {
        auto id = quorlen::uuid_v4();
        ops.push_back({{"seq", i + 1},
                       {"entity_type", "note_card"},
                       {"entity_id", id},
                       {"op", "upsert"},
                       {"updated_at", now},
                       {"origin_device", "bench-phone"},
                       {"payload",
                        {{"id", id},
                         {"title", "Card " + std::to_string(i)},
                         {"body_json", R"({"type":"doc"})"},
                         {"body_text", "Notes from the weekly review"},
                         {"conversation_id", nullptr},
                         {"created_at", now},
                         {"updated_at", now},
                         {"deleted_at", nullptr}}}});
    }
    return ops;
}

void BM_Push1000OpsInOneBatch(benchmark::State& state) {
    auto& f = fixture();
    httplib::Client client("127.0.0.1", f.port);
    client.set_keep_alive(true);
    for (auto _ : state) {
        // Building and serialising the batch is the phone's work and is not timed. Signing, which
        // hashes the whole body, happens after the clock resumes and does count.
        state.PauseTiming();
        std::string body = Json({{"ops", make_ops(kPushOps)}}).dump();
        state.ResumeTiming();
        auto res = client.Post("/changes", f.sign("POST", "/changes", body), body, "application/json");
        // A 200 alone is not enough: the server must report every op as applied, or skipped ops
        // would look like speed.
        if (!res || res->status != 200 || Json::parse(res->body)["applied"] != kPushOps) {
            state.SkipWithError("push failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPushOps);
}
BENCHMARK(BM_Push1000OpsInOneBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Reference_Upsert1000RowsInOneTransaction(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // The ops are built off the clock as in the push; taking the connection lock and reading
        // the fields out of the JSON are timed.
        state.PauseTiming();
        Json ops = make_ops(kPushOps);
        state.ResumeTiming();
        auto conn = f.db->conn.lock();
        auto r = quorlen::db::with_transaction(**conn, [&](quorlen::db::Connection& c) -> quorlen::Status {
            // The conflict clause keeps the statement an upsert, though the fresh ids mean each
            // row takes the insert path. Preparing it once spreads its cost over the batch.
            auto stmt = QTRY(c.prepare(
                "INSERT INTO note_cards (id, title, body_json, body_text, conversation_id, created_at, updated_at, "
                "deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET "
                "title=excluded.title, body_json=excluded.body_json, body_text=excluded.body_text, "
                "conversation_id=excluded.conversation_id, created_at=excluded.created_at, "
                "updated_at=excluded.updated_at, deleted_at=excluded.deleted_at"));
            for (const auto& op : ops) {
                const auto& p = op["payload"];
                stmt.reset();
                stmt.bind_all(p["id"].get<std::string>(), p["title"].get<std::string>(), p["body_json"].get<std::string>(),
                              p["body_text"].get<std::string>(), nullptr, p["created_at"].get<std::string>(),
                              p["updated_at"].get<std::string>(), nullptr);
                // The first failing row leaves the lambda with its error, which then marks the
                // benchmark as failed below.
                QTRY(stmt.run());
            }
            return {};
        });
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetItemsProcessed(state.iterations() * kPushOps);
}
BENCHMARK(BM_Reference_Upsert1000RowsInOneTransaction)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
