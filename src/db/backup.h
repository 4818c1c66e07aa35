#pragma once
// Consistent copies of quorlen.db, taken with SQLite's online backup while the program may be
// using the file: "backups/quorlen-{UTC stamp}-{label}.db", at most five per label. A copy
// counts only once it passed quick_check.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace quorlen::db {

inline constexpr const char* kBackupsDirName = "backups";
inline constexpr int kBackupsKeptPerLabel = 5;

struct BackupOptions {
    // Pauses between small steps leave the disk to a program that is using the database; a copy
    // taken before anything else opens it runs straight through.
    bool paced = true;
    // Set from another thread to abandon the copy; nothing of it is left behind.
    const std::atomic<bool>* cancel = nullptr;
    // The copy must also pass the full check (db_check.h) to count. It reads the copy several
    // times over, so it suits a copy taken in the background. What it finds is the live file's
    // damage: the copy holds the live file's pages, and their form passed quick_check.
    bool full_check = false;
};

// Copies {app_data_dir}/quorlen.db into {app_data_dir}/backups (folder 0700, copy 0600), checks
// the copy with quick_check and prunes the label to the five newest copies, never dropping the
// new one. nullopt ("none") when the live file does not exist: then nothing is created.
// The copy is written under a temporary name and renamed into place only once complete and
// checked; a failed copy is removed, so it never counts toward the five. A copy that fails its
// check is followed by a check of the live file: a damaged live file is recorded (db_check.h),
// and one that passes clears an earlier record.
Result<std::optional<std::filesystem::path>> backup_database(const std::filesystem::path& app_data_dir,
                                                             std::string_view label, const BackupOptions& options = {});

// The same for the application-data folder of this user.
Result<std::optional<std::filesystem::path>> backup_database(std::string_view label);

// "quorlen-" + stamp + "-" + label + ".db", the stamp in the form 20261215T190805.123Z.
std::string backup_file_name(std::string_view stamp, std::string_view label);

// Deletes all but the five greatest names among "quorlen-*-{label}.db" in the folder, except
// `keep` (a copy just made and checked), which always stays as one of the five. Files that
// cannot be deleted are logged and passed over; an unreadable folder is an error.
Status prune_backups(const std::filesystem::path& backups_dir, std::string_view label,
                     const std::filesystem::path& keep = {});

// Removes what an interrupted backup left in the backups folder (".*.partial" and the
// "-journal", "-wal" and "-shm" files beside them).
void remove_unfinished_backups(const std::filesystem::path& app_data_dir);

}  // namespace quorlen::db
