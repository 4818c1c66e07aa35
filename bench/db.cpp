// Database foundation: opening and migrating a new file, opening an up-to-date one, and writing
// 10,000 note cards in one transaction (each insert also feeds the full-text index and the
// change log through their triggers).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "core/uuid.h"
#include "db/connection.h"
#include "db/sqlite.h"
#include "smoke.h"

namespace {

namespace fs = std::filesystem;

// The random suffix gives each benchmark a folder of its own, so one never opens a database
// another has filled. The caller deletes the folder.
fs::path scratch_dir() {
    auto dir = fs::temp_directory_path() / ("quorlen-bench-db-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    return dir;
}

// The -wal and -shm files must go with the database, or a new file of the same name would find the
// old one's log beside it. Errors land in ec and are ignored, so a file that does not exist yet is
// no failure.
void remove_db(const fs::path& path) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
}

// Either failure becomes an exception, so a returned connection is always open and migrated. The
// migration step runs on an up-to-date file too, and its cost counts there.
quorlen::db::Connection open_migrated(const fs::path& path) {
    auto conn = quorlen::db::open_database(path);
    if (!conn) throw std::runtime_error(conn.error());
    if (auto r = quorlen::db::migrate_database(*conn); !r) throw std::runtime_error(r.error());
    return std::move(*conn);
}

void BM_OpenAndMigrateFresh(benchmark::State& state) {
    auto dir = scratch_dir();
    auto path = dir / "quorlen.db";
    for (auto _ : state) {
        state.PauseTiming();
        remove_db(path);
        state.ResumeTiming();
        auto conn = open_migrated(path);
        benchmark::DoNotOptimize(conn.handle());
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_OpenAndMigrateFresh)->Unit(benchmark::kMillisecond);

void BM_OpenUpToDate(benchmark::State& state) {
    auto dir = scratch_dir();
    auto path = dir / "quorlen.db";
    { auto conn = open_migrated(path); }
    // The file was migrated above, so these passes find no migration left to apply.
    for (auto _ : state) {
        auto conn = open_migrated(path);
        benchmark::DoNotOptimize(conn.handle());
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_OpenUpToDate)->Unit(benchmark::kMillisecond);

void BM_Insert10000NoteCardsInOneTransaction(benchmark::State& state) {
    const int cards = quorlen::bench::sized(10000, 100);
    auto dir = scratch_dir();
    auto path = dir / "quorlen.db";
    auto conn = open_migrated(path);
    const std::string body =
        R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Notes from the weekly review"}]}]})";
    // Rows stay from pass to pass: at 10,000 cards the third pass starts with 20,000 in the table.
    // Fresh UUIDs keep the ids from colliding.
    for (auto _ : state) {
        auto r = quorlen::db::with_transaction(conn, [&](quorlen::db::Connection& c) -> quorlen::Status {
            auto stmt = QTRY(c.prepare("INSERT INTO note_cards (id, title, body_json, body_text) VALUES (?1, ?2, ?3, ?4)"));
            for (int i = 0; i < cards; ++i) {
                // SQLite refuses new bindings on a statement that has been stepped and not reset.
                stmt.reset();
                stmt.bind_all(quorlen::uuid_v4(), "Card " + std::to_string(i), body, "Notes from the weekly review");
                QTRY(stmt.run());
            }
            return {};
        });
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetItemsProcessed(state.iterations() * cards);
    fs::remove_all(dir);
}
BENCHMARK(BM_Insert10000NoteCardsInOneTransaction)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
