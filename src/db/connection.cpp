#include "db/connection.h"

#include <set>
#include <system_error>

#include "core/fs.h"
#include "core/log.h"
#include "db/backup.h"
#include "db/db_check.h"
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

void release_connection_memory(Connection& conn) {
    sqlite3_db_release_memory(conn.handle());
    auto size = conn.query_int("PRAGMA mmap_size");
    if (!size || !*size || **size <= 0) return;
    // Unmapped at once (no page is held at rest); mapped again on the next read.
    if (!conn.exec("PRAGMA mmap_size = 0;")) return;
    if (auto restored = conn.exec("PRAGMA mmap_size = " + std::to_string(**size) + ";"); !restored)
        log::warn("quorlen::db", "the database's memory map could not be set again: {}", restored.error());
}

Status migrate_database(Connection& conn) {
    if (auto result = run_migrations(conn); !result) return fail("Database migration failed: " + result.error());
    return {};
}

Result<bool> migrations_pending(Connection& conn) {
    auto has_history = QTRY(conn.query_int("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?1",
                                           kMigrationHistoryTable));
    if (has_history.value_or(0) == 0) return true;
    auto stmt = QTRY(conn.prepare("SELECT version FROM schema_history"));
    std::set<std::int64_t> applied;
    while (QTRY(stmt.step())) applied.insert(stmt.get_int(0));
    for (const auto& m : embedded_migrations())
        if (!applied.count(m.version)) return true;
    return false;
}

namespace {

// Whether the existing file needs its migrations (and so a check and a copy first). A file
// that cannot even be read that far is treated as pending: the check then says why. A full disk
// is no damage, and is said as it is: reading a database in WAL mode needs room for its
// shared-memory file, and the check would only report SQLite's "disk I/O error".
Result<bool> inspect_pending(const std::filesystem::path& live) {
    auto conn = Connection::open_with_flags(live, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!conn) return true;
    sqlite3_busy_timeout(conn->handle(), 5000);
    auto pending = migrations_pending(*conn);
    if (!pending && pending.error() == kDiskFullText) return fail(pending.error());
    return !pending || *pending;
}

}  // namespace

Result<OpenedDatabase> open_and_migrate(const std::filesystem::path& app_data_dir) {
    if (auto made = ensure_private_dir(app_data_dir); !made)
        return fail("Failed to create data dir: " + app_data_dir.string() + ": " + made.error());
    make_private_entries(app_data_dir);
    make_private_entries(app_data_dir / kBackupsDirName);
    remove_unfinished_backups(app_data_dir);

    const std::filesystem::path live = db_path(app_data_dir);
    std::error_code ec;
    const bool existed = std::filesystem::exists(std::filesystem::status(live, ec));
    bool pending = true;
    if (existed) {
        auto inspected = inspect_pending(live);
        if (!inspected) return fail("Failed to open DB at " + live.string() + ": " + inspected.error());
        pending = *inspected;
        // quick_check costs time in proportion to the file, so a start without migrations leaves
        // it to the running program; only a file that failed a check before is checked here, and
        // with the full check, since the damage may be of a kind only that one sees (nothing else
        // has the file open yet).
        const bool failed_before = failed_check_recorded(app_data_dir);
        if (pending || failed_before) {
            auto checked = failed_before ? full_check_file(live) : quick_check_file(live);
            if (!checked) return fail("Failed to check " + live.string() + ": " + checked.error());
            if (!checked->ok) {
                record_failed_check(app_data_dir, checked->problem);
                return fail(damaged_database_message(app_data_dir, checked->problem));
            }
            if (failed_before) clear_failed_check(app_data_dir);
        }
        if (pending) {
            // Nothing else uses the file yet, so the copy runs without pauses.
            auto backup = backup_database(app_data_dir, kStartupCopyLabel, BackupOptions{.paced = false});
            if (!backup)
                return fail("Pre-migration backup failed; refusing to start without a safety net: " + backup.error());
        }
    } else if (auto copied = migrations_runner().create_from_image(live); !copied) {
        log::warn("quorlen::db", "a new database could not be made from its image ({}); making it from the migrations",
                  copied.error());
        if (auto made = create_private_file(live); !made)
            return fail("Failed to open DB at " + live.string() + ": " + made.error());
    }
    auto conn = QTRY(open_database(live));
    QCHECK(migrate_database(conn));
    return OpenedDatabase{std::move(conn), existed && !pending};
}

}  // namespace quorlen::db
