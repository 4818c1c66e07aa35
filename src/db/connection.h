#pragma once
// Opening quorlen.db: the one connection of the process, its settings, and the chain that
// backs the file up, opens it and brings its schema up to date.
#include <filesystem>

#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::db {

inline constexpr const char* kDbFileName = "quorlen.db";
// The label of the copy taken before migrations run, and at a start a day after the last one.
inline constexpr const char* kStartupCopyLabel = "pre-migration";

// The database file inside the application-data folder.
std::filesystem::path db_path(const std::filesystem::path& app_data_dir);

// Opens (creating when absent) with read-write, create, URI and no-mutex flags, extended result
// codes and a 5000 ms busy timeout, then applies the connection settings in this order:
// foreign_keys OFF, journal_mode WAL, synchronous NORMAL, busy_timeout 5000, temp_store MEMORY,
// cache_size -65536, mmap_size 268435456, wal_autocheckpoint 1000.
// Errors: "Failed to open DB at {path}: ..." or "Failed to apply connection PRAGMAs: ...".
Result<Connection> open_database(const std::filesystem::path& path);

// Gives back what the connection holds only because much was read through it (start-up's
// migrations and seeds): its unused cache pages, and the file pages read through the memory map,
// which stay in the process's resident memory for as long as the map lasts. The map is made
// again at the same size, so later reads map only the pages they touch. Settings are unchanged.
void release_connection_memory(Connection& conn);

// Runs the embedded migrations on a connection from open_database (foreign keys off, no
// transaction open), then executes "PRAGMA foreign_keys = ON;" whether the run succeeded or not;
// a failure of that statement is logged as a warning only. Error: "Database migration failed: ...".
Status migrate_database(Connection& conn);

// True when the database's history lacks one of the embedded migrations (or has no history).
Result<bool> migrations_pending(Connection& conn);

struct OpenedDatabase {
    Connection conn;
    // The existing file was opened without a check (no migration was pending): the check, and
    // the start-up copy when one is due, are left to the running program.
    bool check_due = false;
};

// The chain up to a migrated connection with foreign keys on: creates the application-data
// folder (0700; what earlier versions left there loses group and other permissions, and the
// remains of interrupted backups are removed), opens, applies the settings and migrates. When
// migrations are pending, or the last check found the file damaged, quick_check runs first,
// and pending migrations get the "pre-migration" backup before they run. A damaged file is an
// error that names the backup to restore. A new file is created 0600. The one-time start-up
// steps are the caller's. Errors carry the failed step's context.
Result<OpenedDatabase> open_and_migrate(const std::filesystem::path& app_data_dir);

}  // namespace quorlen::db
