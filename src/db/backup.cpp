#include "db/backup.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/time.h"
#include "db/connection.h"
#include "db/db_check.h"
#include "platform/paths.h"

namespace quorlen::db {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBackupLogTarget = "quorlen::db::backup";

std::string backup_stamp(SysTime t) {
    auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
    auto millis = ms.time_since_epoch().count() % 1000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lldZ", static_cast<long long>(millis < 0 ? millis + 1000 : millis));
    return format_utc(t, "%Y%m%dT%H%M%S") + frac;
}

// Closes a raw connection when the scope ends.
struct RawDb {
    sqlite3* db = nullptr;
    ~RawDb() {
        if (db) sqlite3_close_v2(db);
    }
    std::string error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

enum class Copied {
    Complete,
    Damaged,         // what quick_check (or the copy) found: the copy or the live file
    DamagedContent,  // what only the full check found: the live file's content
    Cancelled
};

struct CopyOutcome {
    Copied state = Copied::Complete;
    std::string problem;  // what quick_check (or the copy) reported when Damaged
};


Result<CopyOutcome> copy_database(const fs::path& live, const fs::path& dest, const fs::path& final_path,
                                  const BackupOptions& options) {
    RawDb source;
    if (sqlite3_open_v2(live.c_str(), &source.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return fail("Failed to open live DB at " + live.string() + ": " + source.error());
    sqlite3_busy_timeout(source.db, 5000);
    // One read transaction over the whole copy: the copy is one snapshot and is not restarted
    // when the program writes between steps (in WAL mode a reader does not hold writers up).
    if (int rc = sqlite3_exec(source.db, "BEGIN; SELECT COUNT(*) FROM sqlite_schema;", nullptr, nullptr, nullptr);
        rc != SQLITE_OK) {
        if (is_damage(rc)) return CopyOutcome{Copied::Damaged, source.error()};
        return fail("Failed to read live DB at " + live.string() + ": " + source.error());
    }
    if (auto made = create_private_file(dest); !made)
        return fail("Failed to open destination at " + final_path.string() + ": " + made.error());
    RawDb target;
    if (sqlite3_open_v2(dest.c_str(), &target.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return fail("Failed to open destination at " + final_path.string() + ": " + target.error());
    sqlite3_backup* backup = sqlite3_backup_init(target.db, "main", source.db, "main");
    if (!backup) return fail("Failed to initialise SQLite backup: " + target.error());
    const int pages_per_step = options.paced ? 100 : -1;
    while (true) {
        if (options.cancel && options.cancel->load()) {
            sqlite3_backup_finish(backup);
            return CopyOutcome{Copied::Cancelled, {}};
        }
        int rc = sqlite3_backup_step(backup, pages_per_step);
        if (rc == SQLITE_DONE) break;
        if (rc == SQLITE_OK && !options.paced) continue;
        if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        sqlite3_backup_finish(backup);
        if (is_damage(rc)) return CopyOutcome{Copied::Damaged, sqlite3_errstr(rc)};
        return fail(std::string("SQLite backup run_to_completion failed: ") + sqlite3_errstr(rc));
    }
    if (int rc = sqlite3_backup_finish(backup); rc != SQLITE_OK) {
        if (is_damage(rc)) return CopyOutcome{Copied::Damaged, sqlite3_errstr(rc)};
        return fail(std::string("SQLite backup run_to_completion failed: ") + sqlite3_errstr(rc));
    }
    // The copy holds the same pages as the live file, so its check is a check of the live file
    // at that moment, made without holding the live file up.
    // The check of a large copy takes a while too; quitting must not wait for it.
    if (options.cancel) interrupt_when(target.db, options.cancel);
    auto checked = quick_check(target.db);
    if (options.cancel && options.cancel->load()) return CopyOutcome{Copied::Cancelled, {}};
    if (!checked) return fail("Failed to check the copy: " + checked.error());
    if (!checked->ok) return CopyOutcome{Copied::Damaged, checked->problem};
    if (options.full_check) {
        auto full = full_check(target.db);
        if (options.cancel && options.cancel->load()) return CopyOutcome{Copied::Cancelled, {}};
        if (!full) return fail("Failed to check the copy: " + full.error());
        if (!full->ok) return CopyOutcome{Copied::DamagedContent, full->problem};
    }
    return CopyOutcome{};
}

void remove_partial(const fs::path& partial) {
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(partial.string() + suffix, ec);
}

// A copy that failed its check may have been damaged on its way to the disk; only the live
// file itself says whether the database is.
std::string damaged_copy_error(const fs::path& app_data_dir, const fs::path& live, const std::string& problem) {
    auto live_check = quick_check_file(live);
    if (!live_check) return "The copy failed its integrity check (" + problem + ") and quorlen.db could not be checked: " + live_check.error();
    if (!live_check->ok) {
        record_failed_check(app_data_dir, live_check->problem);
        return "quorlen.db failed its integrity check: " + live_check->problem;
    }
    clear_failed_check(app_data_dir);
    return "The copy failed its integrity check (" + problem + ") although quorlen.db passed; no backup was kept";
}

}  // namespace

std::string backup_file_name(std::string_view stamp, std::string_view label) {
    return "quorlen-" + std::string(stamp) + "-" + std::string(label) + ".db";
}

Status prune_backups(const fs::path& backups_dir, std::string_view label, const fs::path& keep) {
    const std::string suffix = "-" + std::string(label) + ".db";
    std::error_code ec;
    fs::directory_iterator it(backups_dir, ec);
    if (ec) return fail("Cannot read backup dir: " + ec.message());
    std::vector<fs::path> matches;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name.starts_with("quorlen-") && name.ends_with(suffix)) matches.push_back(it->path());
    }
    if (matches.size() <= static_cast<size_t>(kBackupsKeptPerLabel)) return {};
    std::sort(matches.begin(), matches.end());
    // The copy just made is the newest one known to be good, even when a clock set back gave it
    // a smaller stamp than older copies.
    if (!keep.empty()) {
        auto kept = std::find(matches.begin(), matches.end(), keep);
        if (kept != matches.end()) std::rotate(kept, kept + 1, matches.end());
    }
    const size_t excess = matches.size() - kBackupsKeptPerLabel;
    for (size_t i = 0; i < excess; ++i) {
        std::error_code rm;
        fs::remove(matches[i], rm);
        if (rm) log::warn(kBackupLogTarget, "failed to delete stale backup {}: {}", matches[i].string(), rm.message());
    }
    return {};
}

Result<std::optional<fs::path>> backup_database(const fs::path& app_data_dir, std::string_view label,
                                                const BackupOptions& options) {
    // The label becomes part of a file name inside the backups folder and nothing else.
    if (label.empty() || label.find('/') != std::string_view::npos || label.find('\0') != std::string_view::npos ||
        label == "." || label == "..")
        return fail("invalid backup label: " + std::string(label));

    const fs::path live = db_path(app_data_dir);
    std::error_code ec;
    auto live_status = fs::status(live, ec);
    if (ec || !fs::exists(live_status)) return std::optional<fs::path>{};

    const fs::path dir = app_data_dir / kBackupsDirName;
    if (auto made = ensure_private_dir(dir); !made) return fail("Failed to create backup dir: " + made.error());

    const std::string name = backup_file_name(backup_stamp(now()), label);
    const fs::path dest = dir / name;
    // Written under a name that no pruning matches, renamed into place when complete.
    const fs::path partial = dir / ("." + name + ".partial");
    remove_partial(partial);

    auto copied = copy_database(live, partial, dest, options);
    if (!copied || copied->state != Copied::Complete) remove_partial(partial);
    if (!copied) return fail(copied.error());
    if (copied->state == Copied::Cancelled) return fail("backup cancelled");
    if (copied->state == Copied::Damaged) return fail(damaged_copy_error(app_data_dir, live, copied->problem));
    if (copied->state == Copied::DamagedContent) {
        record_failed_check(app_data_dir, copied->problem);
        return fail("quorlen.db failed its integrity check: " + copied->problem);
    }

    fs::rename(partial, dest, ec);
    if (ec) {
        remove_partial(partial);
        return fail("Failed to move backup into place at " + dest.string() + ": " + ec.message());
    }
    clear_failed_check(app_data_dir);

    if (auto pruned = prune_backups(dir, label, dest); !pruned)
        log::warn(kBackupLogTarget, "backup retention prune failed for label '{}': {}", label, pruned.error());
    log::info(kBackupLogTarget, "backup written: {}", dest.string());
    return std::optional<fs::path>(dest);
}

Result<std::optional<fs::path>> backup_database(std::string_view label) {
    auto dir = platform::app_data_dir();
    if (!dir) return fail("Failed to resolve app_data_dir for backup: " + dir.error());
    return backup_database(*dir, label);
}

void remove_unfinished_backups(const fs::path& app_data_dir) {
    std::error_code ec;
    fs::directory_iterator it(app_data_dir / kBackupsDirName, ec);
    std::vector<fs::path> leftovers;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(".")) continue;
        for (const char* suffix : {".partial", ".partial-journal", ".partial-wal", ".partial-shm"})
            if (name.ends_with(suffix)) leftovers.push_back(it->path());
    }
    for (const auto& path : leftovers) {
        std::error_code rm;
        if (fs::remove(path, rm)) log::info(kBackupLogTarget, "removed the remains of an interrupted backup: {}", path.string());
    }
}

}  // namespace quorlen::db
