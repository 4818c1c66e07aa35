#include "db/backup.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/time.h"
#include "db/connection.h"
#include "platform/paths.h"

namespace quorlen::db {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "quorlen::db::backup";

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

Status copy_database(const fs::path& live, const fs::path& dest, const fs::path& final_path) {
    RawDb source;
    if (sqlite3_open_v2(live.c_str(), &source.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        return fail("Failed to open live DB at " + live.string() + ": " + source.error());
    sqlite3_busy_timeout(source.db, 5000);
    RawDb target;
    if (sqlite3_open_v2(dest.c_str(), &target.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        return fail("Failed to open destination at " + final_path.string() + ": " + target.error());
    sqlite3_backup* backup = sqlite3_backup_init(target.db, "main", source.db, "main");
    if (!backup) return fail("Failed to initialise SQLite backup: " + target.error());
    while (true) {
        int rc = sqlite3_backup_step(backup, 100);
        if (rc == SQLITE_DONE) break;
        if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        sqlite3_backup_finish(backup);
        return fail(std::string("SQLite backup run_to_completion failed: ") + sqlite3_errstr(rc));
    }
    if (int rc = sqlite3_backup_finish(backup); rc != SQLITE_OK)
        return fail(std::string("SQLite backup run_to_completion failed: ") + sqlite3_errstr(rc));
    return {};
}

void remove_partial(const fs::path& partial) {
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(partial.string() + suffix, ec);
}

}  // namespace

std::string backup_file_name(std::string_view stamp, std::string_view label) {
    return "quorlen-" + std::string(stamp) + "-" + std::string(label) + ".db";
}

Status prune_backups(const fs::path& backups_dir, std::string_view label) {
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
    const size_t excess = matches.size() - kBackupsKeptPerLabel;
    for (size_t i = 0; i < excess; ++i) {
        std::error_code rm;
        fs::remove(matches[i], rm);
        if (rm) log::warn(kLogTarget, "failed to delete stale backup {}: {}", matches[i].string(), rm.message());
    }
    return {};
}

Result<std::optional<fs::path>> backup_database(const fs::path& app_data_dir, std::string_view label) {
    // The label becomes part of a file name inside the backups folder and nothing else.
    if (label.empty() || label.find('/') != std::string_view::npos || label.find('\0') != std::string_view::npos ||
        label == "." || label == "..")
        return fail("invalid backup label: " + std::string(label));

    const fs::path live = db_path(app_data_dir);
    std::error_code ec;
    auto live_status = fs::status(live, ec);
    if (ec || !fs::exists(live_status)) return std::optional<fs::path>{};

    const fs::path dir = app_data_dir / kBackupsDirName;
    fs::create_directories(dir, ec);
    if (ec) return fail("Failed to create backup dir: " + ec.message());

    const std::string name = backup_file_name(backup_stamp(now()), label);
    const fs::path dest = dir / name;
    // Written under a name that no pruning matches, renamed into place when complete.
    const fs::path partial = dir / ("." + name + ".partial");
    remove_partial(partial);

    if (auto copied = copy_database(live, partial, dest); !copied) {
        remove_partial(partial);
        return fail(copied.error());
    }
    fs::rename(partial, dest, ec);
    if (ec) {
        remove_partial(partial);
        return fail("Failed to move backup into place at " + dest.string() + ": " + ec.message());
    }

    if (auto pruned = prune_backups(dir, label); !pruned)
        log::warn(kLogTarget, "backup retention prune failed for label '{}': {}", label, pruned.error());
    log::info(kLogTarget, "backup written: {}", dest.string());
    return std::optional<fs::path>(dest);
}

Result<std::optional<fs::path>> backup_database(std::string_view label) {
    auto dir = platform::app_data_dir();
    if (!dir) return fail("Failed to resolve app_data_dir for backup: " + dir.error());
    return backup_database(*dir, label);
}

}  // namespace quorlen::db
