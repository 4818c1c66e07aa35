#pragma once
// Work on stored data that SQL migrations cannot do, run once per installation at the end of
// the database's start-up: each step records its completion in app_settings and does nothing
// at later starts.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::data_ops {

// The value a completed step stores under its key: the JSON text "1" (three characters).
inline constexpr std::string_view kSentinelDone = "\"1\"";

// True only when the key's row holds exactly kSentinelDone; every error answers false.
bool sentinel_is_set(db::Connection& conn, std::string_view key);
// Error: "write sentinel {key}: {cause}".
Status set_sentinel(db::Connection& conn, std::string_view key);
// Error: "query sqlite_master for {name}: {cause}".
Result<bool> table_exists(db::Connection& conn, std::string_view name);

Status settings_import(db::Connection& conn, const std::filesystem::path& app_data_dir);
Status surface_b_data_copy(db::Connection& conn, const std::filesystem::path& app_data_dir);
Status recovery_journal_drain(db::Connection& conn, const std::filesystem::path& app_data_dir);
Status legacy_dirs_cleanup(db::Connection& conn, const std::filesystem::path& app_data_dir);
Status memo_file_cleanup(db::Connection& conn);
Status settings_json_repair(db::Connection& conn);
// Creates the index the note searches walk newest first (when missing); a failure is logged, not returned.
Status notes_instant_index(db::Connection& conn);
// Creates the indexes the lists views open with walk (when missing); failures are logged, not returned.
Status view_list_indexes(db::Connection& conn);

// The six steps in their fixed order, then the search and list indexes; the first failure ends the run
// with the step's context ("Settings import (V0004) failed: ..." and so on).
Status run_one_time_steps(db::Connection& conn, const std::filesystem::path& app_data_dir);

// Files at any depth below `folder`, looking through links.
std::uint64_t count_files_recursive(const std::filesystem::path& folder);

// True when `text` is exactly one JSON value with only JSON white space around it.
bool is_valid_json(std::string_view text);
// `text` as one JSON string with the minimal escaping.
std::string wrap_as_json_string(std::string_view text);
// A path as log lines show it: between double quotes, backslashes and quotes escaped.
std::string quoted(const std::filesystem::path& path);

}  // namespace quorlen::data_ops
