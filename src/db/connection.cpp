#include "db/connection.h"

#include <system_error>

#include "db/backup.h"
#include "db/migrations.h"

namespace quorlen::db {

namespace {

constexpr const char* kConnectionSettings =
    "PRAGMA foreign_keys = OFF;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -65536;"
    "PRAGMA mmap_size = 268435456;"
    "PRAGMA wal_autocheckpoint = 1000;";
}  // namespace

std::filesystem::path db_path(const std::filesystem::path& app_data_dir) { return app_data_dir / kDbFileName; }

Result<Connection> open_database(const std::filesystem::path& path) {
    auto conn = Connection::open_with_flags(
        path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!conn) return fail("Failed to open DB at " + path.string() + ": " + conn.error());
    sqlite3_extended_result_codes(conn->handle(), 1);
    sqlite3_busy_timeout(conn->handle(), 5000);
    if (auto r = conn->exec(kConnectionSettings); !r) return fail("Failed to apply connection PRAGMAs: " + r.error());
    return conn;
}

Status migrate_database(Connection& conn) {
    if (auto result = run_migrations(conn); !result) return fail("Database migration failed: " + result.error());
    return {};
}

Result<Connection> open_and_migrate(const std::filesystem::path& app_data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(app_data_dir, ec);
    if (ec) return fail("Failed to create data dir: " + app_data_dir.string() + ": " + ec.message());
    auto backup = backup_database(app_data_dir, "pre-migration");
    if (!backup)
        return fail("Pre-migration backup failed; refusing to start without a safety net: " + backup.error());
    auto conn = QTRY(open_database(db_path(app_data_dir)));
    QCHECK(migrate_database(conn));
    return conn;
}

}  // namespace quorlen::db
