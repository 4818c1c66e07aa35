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

namespace {

namespace fs = std::filesystem;
using quorlen::Json;

struct Fixture {
    fs::path dir;
    std::shared_ptr<quorlen::db::DbState> db;
    std::shared_ptr<quorlen::sync::SyncServiceState> service;
    std::uint16_t port = 0;
    std::string device = "bench-phone";
    std::string token;
    long counter = 0;

    Fixture() {
        dir = fs::temp_directory_path() / ("quorlen-bench-sync-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        quorlen::keyring_store::install_credential_store(std::make_shared<quorlen::keyring_store::MemoryCredentialStore>());
        auto conn = quorlen::db::open_database(dir / "quorlen.db");
        if (!conn) throw std::runtime_error(conn.error());
        if (auto r = quorlen::db::migrate_database(*conn); !r) throw std::runtime_error(r.error());
        db = std::make_shared<quorlen::db::DbState>(std::move(*conn));
        service = std::make_shared<quorlen::sync::SyncServiceState>();
        service->bind_address = "127.0.0.1";
        service->responder_factory = nullptr;
        quorlen::sync::start_sync_service(nullptr, *service, db, "bench-desktop", "Bench", 0);
        port = service->shared->bound_port;
        auto code = quorlen::sync::store_pairing_code(*service->shared);
        httplib::Client client("127.0.0.1", port);
        Json body = {{"deviceId", device}, {"displayName", "Phone"}, {"code", code}};
        auto res = client.Post("/pair", body.dump(), "application/json");
        if (!res || res->status != 200) throw std::runtime_error("pairing failed");
        token = Json::parse(res->body)["token"].get<std::string>();
    }
    ~Fixture() {
        quorlen::sync::stop_sync_server(*service);
        service.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    httplib::Headers sign(const std::string& method, const std::string& target, const std::string& body) {
        auto stamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto to_sign = quorlen::sync::string_to_sign(method, target, stamp, quorlen::sync::sha256_hex(body));
        return {{"x-device-id", device},
                {"x-timestamp", std::to_string(stamp)},
                {"x-signature", quorlen::sync::base64_encode(quorlen::sync::hmac_sha256(token, to_sign))}};
    }
    // Unknown query keys are ignored by the server; this one keeps every request's signature unique.
    std::string unique(const std::string& target) { return target + "&n=" + std::to_string(++counter); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void seed_log(Fixture& f, int rows) {
    auto conn = f.db->conn.lock();
    auto r = quorlen::db::with_transaction(**conn, [&](quorlen::db::Connection& c) -> quorlen::Status {
        QTRY(c.exec("DELETE FROM sync_oplog"));
        auto stmt = QTRY(c.prepare("INSERT INTO note_cards (id, title, body_text) VALUES (?1, ?2, ?3)"));
        for (int i = 0; i < rows; ++i) {
            stmt.reset();
            stmt.bind_all(quorlen::uuid_v4(), "Card " + std::to_string(i), "Notes from the weekly review");
            QTRY(stmt.run());
        }
        return {};
    });
    if (!r) throw std::runtime_error(r.error());
}

void BM_Pull10000OpsInPagesOf200(benchmark::State& state) {
    auto& f = fixture();
    seed_log(f, 10000);
    httplib::Client client("127.0.0.1", f.port);
    client.set_keep_alive(true);
    for (auto _ : state) {
        std::int64_t since = 0;
        std::size_t ops = 0;
        for (bool more = true; more;) {
            auto target = f.unique("/changes?since=" + std::to_string(since) + "&limit=200");
            auto res = client.Get(target, f.sign("GET", target, ""));
            if (!res || res->status != 200) {
                state.SkipWithError("pull failed");
                return;
            }
            auto page = Json::parse(res->body);
            ops += page["ops"].size();
            since = page["maxSeq"].get<std::int64_t>();
            more = page["hasMore"].get<bool>();
        }
        if (ops != 10000) state.SkipWithError("pull returned the wrong number of ops");
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Pull10000OpsInPagesOf200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Reference_Read10000LogRowsInPagesOf200(benchmark::State& state) {
    auto& f = fixture();
    seed_log(f, 10000);
    for (auto _ : state) {
        auto conn = f.db->conn.lock();
        std::int64_t since = 0;
        std::size_t rows = 0;
        for (;;) {
            auto stmt = (*conn)->prepare(
                "SELECT seq, entity_type, entity_id, op, updated_at, origin_device, payload_json FROM sync_oplog "
                "WHERE seq > ?1 AND origin_device <> ?2 ORDER BY seq ASC LIMIT 200");
            stmt->bind_all(since, f.device);
            std::size_t page = 0;
            while (*stmt->step()) {
                since = stmt->get_int(0);
                benchmark::DoNotOptimize(stmt->get_text(6));
                ++page;
            }
            rows += page;
            if (page < 200) break;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Reference_Read10000LogRowsInPagesOf200)->Unit(benchmark::kMillisecond)->UseRealTime();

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
        state.PauseTiming();
        std::string body = Json({{"ops", make_ops(1000)}}).dump();
        state.ResumeTiming();
        auto res = client.Post("/changes", f.sign("POST", "/changes", body), body, "application/json");
        if (!res || res->status != 200 || Json::parse(res->body)["applied"] != 1000) {
            state.SkipWithError("push failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Push1000OpsInOneBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Reference_Upsert1000RowsInOneTransaction(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        Json ops = make_ops(1000);
        state.ResumeTiming();
        auto conn = f.db->conn.lock();
        auto r = quorlen::db::with_transaction(**conn, [&](quorlen::db::Connection& c) -> quorlen::Status {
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
                QTRY(stmt.run());
            }
            return {};
        });
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Reference_Upsert1000RowsInOneTransaction)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
