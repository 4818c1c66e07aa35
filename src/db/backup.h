#pragma once
// Consistent copies of quorlen.db, taken with SQLite's online backup while the program may be
// using the file: "backups/quorlen-{UTC stamp}-{label}.db", at most five per label.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace quorlen::db {

inline constexpr const char* kBackupsDirName = "backups";
inline constexpr int kBackupsKeptPerLabel = 5;

// Copies {app_data_dir}/quorlen.db into {app_data_dir}/backups and prunes the label to the five
// newest copies. nullopt ("none") when the live file does not exist: then nothing is created.
// The copy is written under a temporary name and renamed into place only when complete; a
// failed copy is removed, so it never counts toward the five.
Result<std::optional<std::filesystem::path>> backup_database(const std::filesystem::path& app_data_dir,
                                                             std::string_view label);

// The same for the application-data folder of this user.
Result<std::optional<std::filesystem::path>> backup_database(std::string_view label);

// "quorlen-" + stamp + "-" + label + ".db", the stamp in the form 20261215T190805.123Z.
std::string backup_file_name(std::string_view stamp, std::string_view label);

// Deletes all but the five greatest names among "quorlen-*-{label}.db" in the folder. Files that
// cannot be deleted are logged and passed over; an unreadable folder is an error.
Status prune_backups(const std::filesystem::path& backups_dir, std::string_view label);

}  // namespace quorlen::db
