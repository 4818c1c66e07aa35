#pragma once
// The watch over quorlen.db while the program runs. A start with no migration pending does not
// read the whole file before it serves; once the first requests after the start have gone by,
// a thread at the lowest priority checks the live file and, when the newest start-up copy is a day
// old, takes a new one and gives it the full check (which sees what quick_check cannot); on the
// other starts the live file gets the full check itself, paced and holding no lock. Damage
// found there, or met by any statement, stops the next start (which names the backup to
// restore), is told to the window at once ("db:damaged") and stays on record for a window that
// opens later (db_check_status).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/time.h"
#include "lib/app.h"
#include "lib/command.h"

namespace quorlen::data_ops {

inline constexpr const char* kDbDamagedEvent = "db:damaged";

// What the last check of the live file found, for the whole run of the program.
class DatabaseCheckState {
public:
    struct Damage {
        std::string problem;
        std::optional<std::filesystem::path> backup;  // the newest copy that passes its check
    };
    void set_damaged(Damage damage);
    std::optional<Damage> damaged() const;

private:
    mutable std::mutex mutex_;
    std::optional<Damage> damage_;
};

struct DatabaseWatchOptions {
    // How long the watch leaves the disk and the CPU to the start's first requests.
    std::chrono::milliseconds settle{3000};
    // A start-up copy is taken when the newest one is this old (or none is there).
    std::chrono::hours copy_every{24};
};

// True when no start-up copy in the backups folder was written within `every` before `at` (a
// copy stamped after `at`, by a clock set back since, does not count).
bool startup_copy_due(const std::filesystem::path& app_data_dir, std::chrono::hours every, SysTime at);

class DatabaseWatch {
public:
    DatabaseWatch(lib::AppHandle app, std::filesystem::path app_data_dir, DatabaseWatchOptions options = {});
    // Abandons a check or copy still running (a copy leaves nothing behind) and waits until the
    // watch has let go of the files.
    ~DatabaseWatch();
    DatabaseWatch(const DatabaseWatch&) = delete;
    DatabaseWatch& operator=(const DatabaseWatch&) = delete;

    // Blocks until the check, and the copy when one was due, have ended, whichever way.
    void wait();

    // Shared with the watch's thread, which may outlive this object until the runtime joins it.
    struct Shared {
        std::atomic<bool> cancel{false};
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
    };

private:
    std::shared_ptr<Shared> shared_;
};

// Damage that a statement meets while the program runs (SQLITE_CORRUPT or SQLITE_NOTADB from
// any statement on quorlen.db through the db wrapper) is the check's finding too: recorded for
// the next start, which then refuses, kept for db_check_status and told to the window with the
// check's payload. Told once a run; damage already on record is not told again. The hook is the
// process's one db damage hook, installed while this object lives.
class DamageListener {
public:
    DamageListener(lib::AppHandle app, std::filesystem::path app_data_dir);
    ~DamageListener();
    DamageListener(const DamageListener&) = delete;
    DamageListener& operator=(const DamageListener&) = delete;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// After a copy of quorlen.db failed with `error`: when the copy's check of the live file found
// damage (and recorded it), keeps it for db_check_status and tells the window at once, as the
// check after a start does ("db:damaged", `error` as the problem).
void report_failed_copy(const lib::AppHandle& app, const std::filesystem::path& app_data_dir, const std::string& error);

// db_check_status: {"damaged", "problem", "backup"}.
void register_db_check_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::data_ops
