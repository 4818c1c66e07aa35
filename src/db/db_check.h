#pragma once
// Noticing a damaged quorlen.db: SQLite's quick_check on the live file or a copy, the full check
// (integrity_check and each full-text index's own check) where it costs the user nothing, the
// marker that carries a failed check over to the next start, and the advice that names the
// backup to restore.
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::db {

// In the application-data folder while the last check of quorlen.db found it damaged.
inline constexpr const char* kFailedCheckMarker = "quorlen.db.check-failed";

// Makes a long statement on `db` end (SQLITE_INTERRUPT) once `cancel` is set from another thread.
void interrupt_when(sqlite3* db, const std::atomic<bool>* cancel);

struct CheckOutcome {
    bool ok = true;
    std::string problem;  // the first problem reported when not ok
};

// While it answers true, a check of the live file waits (a command of the program is under way),
// a moment at a time and never long, so that the check cannot hold its read open for ever.
using CheckHold = std::function<bool()>;

// PRAGMA quick_check on an open connection. Damage that stops SQLite before the check can
// report it (a corrupt page, a file that is not a database) is a failed check too; any other
// failure (I/O, a lock) is an error, since it says nothing about the file.
Result<CheckOutcome> quick_check(sqlite3* db);
// The same on a file of its own connection (never created when missing). Setting `cancel` from
// another thread ends a long check early, as an error.
Result<CheckOutcome> quick_check_file(const std::filesystem::path& file, const std::atomic<bool>* cancel = nullptr,
                                      CheckHold hold = {});

// What quick_check cannot see too: PRAGMA integrity_check (index entries that do not match their
// rows, keys out of order) and the 'integrity-check' command of every FTS5 table (segment damage,
// an index that does not match its content). It reads the whole file, several times over, and the
// FTS5 command is written as an INSERT (a write transaction): run it on a copy, or on the live
// file only while nothing else uses it. Failures are told as quick_check tells them.
Result<CheckOutcome> full_check(sqlite3* db);
Result<CheckOutcome> full_check_file(const std::filesystem::path& file, const std::atomic<bool>* cancel = nullptr);

// The full check of the live file while the program uses it, holding no lock against it: the
// pages' check reads in one read transaction (in WAL mode writers go on meanwhile), and each
// full-text index is checked on a private copy of its tables, taken in one read transaction, in
// a scratch file of the backups folder that goes when the check ends (or at the next start). It
// pauses between steps and every so often within one, so that it leaves the disk to the
// program. Setting `cancel` ends it early, as an error.
Result<CheckOutcome> full_check_live(const std::filesystem::path& app_data_dir, const std::atomic<bool>* cancel,
                                     CheckHold hold = {});

bool failed_check_recorded(const std::filesystem::path& app_data_dir);
// Logs the damage as an error and leaves the marker (mode 0600) so that the next start stops.
void record_failed_check(const std::filesystem::path& app_data_dir, std::string_view problem);
void clear_failed_check(const std::filesystem::path& app_data_dir);

// The copy with the newest stamp among "backups/quorlen-*.db" (every label) that passes the full
// check: a copy made after the damage and before it was noticed carries it too, and may pass
// quick_check all the same.
std::optional<std::filesystem::path> newest_good_backup(const std::filesystem::path& app_data_dir);

// What start-up says when quorlen.db is damaged: the problem, the newest good backup and how to
// put it in place.
std::string damaged_database_message(const std::filesystem::path& app_data_dir, std::string_view problem);

}  // namespace quorlen::db
