#include "db/db_check.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/time.h"
#include "db/backup.h"
#include "db/connection.h"

namespace quorlen::db {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCheckLogTarget = "quorlen::db::check";

// A check can report hundreds of lines for one damaged page; a message needs the first.
std::string first_problem(const std::vector<std::string>& rows, const char* check) {
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        size_t start = 0;
        while (start <= row.size()) {
            size_t end = row.find('\n', start);
            if (end == std::string::npos) end = row.size();
            std::string line = row.substr(start, end - start);
            if (!line.empty() && !line.starts_with("***")) lines.push_back(std::move(line));
            start = end + 1;
        }
    }
    if (lines.empty()) return std::string(check) + " failed";
    if (lines.size() == 1) return lines.front();
    return lines.front() + " (and " + std::to_string(lines.size() - 1) + " more problems)";
}

// Runs one of SQLite's check pragmas: "ok", or the problems it lists.
Result<CheckOutcome> check_pragma(sqlite3* db, const char* pragma) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, (std::string("PRAGMA ") + pragma).c_str(), -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    std::vector<std::string> problems;
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
            std::string row = text ? text : "";
            if (row != "ok") problems.push_back(std::move(row));
        }
        if (rc == SQLITE_DONE)
            return problems.empty() ? CheckOutcome{} : CheckOutcome{false, first_problem(problems, pragma)};
    }
    if (is_damage(rc)) return CheckOutcome{false, sqlite3_errmsg(db)};
    return fail(std::string(pragma) + ": " + sqlite3_errmsg(db));
}

// An identifier of the file's own schema, quoted for SQL whatever it holds.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

Result<CheckOutcome> check_fts5_tables(sqlite3* db) {
    std::vector<std::string> tables;
    {
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v2(db,
                                    "SELECT name FROM sqlite_schema WHERE type = 'table' AND "
                                    "lower(sql) LIKE 'create virtual table%using fts5%' ORDER BY name",
                                    -1, &raw, nullptr);
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
                tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
        }
        if (is_damage(rc)) return CheckOutcome{false, sqlite3_errmsg(db)};
        if (rc != SQLITE_DONE) return fail(std::string("full-text index check: ") + sqlite3_errmsg(db));
    }
    for (const auto& table : tables) {
        const std::string sql = "INSERT INTO " + quoted(table) + "(" + quoted(table) + ") VALUES ('integrity-check')";
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) continue;
        if (is_damage(rc)) return CheckOutcome{false, "full-text index " + table + ": " + sqlite3_errmsg(db)};
        return fail("full-text index check of " + table + ": " + sqlite3_errmsg(db));
    }
    return CheckOutcome{};
}

// A connection of its own on an existing file, for a check.
Result<std::unique_ptr<sqlite3, int (*)(sqlite3*)>> open_for_check(const fs::path& file, CheckOutcome& damaged,
                                                                   const std::atomic<bool>* cancel) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    if (rc != SQLITE_OK) {
        if (is_damage(rc)) {
            damaged = CheckOutcome{false, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
            return std::unique_ptr<sqlite3, int (*)(sqlite3*)>(nullptr, sqlite3_close_v2);
        }
        return fail("Failed to open " + file.string() + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), 5000);
    if (cancel) interrupt_when(db.get(), cancel);
    return db;
}

}  // namespace

void interrupt_when(sqlite3* db, const std::atomic<bool>* cancel) {
    sqlite3_progress_handler(
        db, 10000, [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
        const_cast<std::atomic<bool>*>(cancel));
}

Result<CheckOutcome> quick_check(sqlite3* db) { return check_pragma(db, "quick_check"); }

Result<CheckOutcome> full_check(sqlite3* db) {
    auto pages = QTRY(check_pragma(db, "integrity_check"));
    if (!pages.ok) return pages;
    return check_fts5_tables(db);
}

Result<CheckOutcome> quick_check_file(const fs::path& file, const std::atomic<bool>* cancel) {
    CheckOutcome damaged;
    auto db = QTRY(open_for_check(file, damaged, cancel));
    if (!db) return damaged;
    return quick_check(db.get());
}

Result<CheckOutcome> full_check_file(const fs::path& file, const std::atomic<bool>* cancel) {
    CheckOutcome damaged;
    auto db = QTRY(open_for_check(file, damaged, cancel));
    if (!db) return damaged;
    return full_check(db.get());
}

bool failed_check_recorded(const fs::path& app_data_dir) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(app_data_dir / kFailedCheckMarker, ec));
}

void record_failed_check(const fs::path& app_data_dir, std::string_view problem) {
    log::error(kCheckLogTarget, "quorlen.db failed its integrity check: {}", problem);
    const std::string text = "a check of quorlen.db failed at " + now_rfc3339() + ": " + std::string(problem) + "\n";
    if (auto written = write_file_atomic(app_data_dir / kFailedCheckMarker, text,
                                         fs::perms::owner_read | fs::perms::owner_write);
        !written)
        log::error(kCheckLogTarget, "could not record the failed check in {}: {}", kFailedCheckMarker, written.error());
}

void clear_failed_check(const fs::path& app_data_dir) {
    std::error_code ec;
    if (fs::remove(app_data_dir / kFailedCheckMarker, ec))
        log::info(kCheckLogTarget, "quorlen.db passed its integrity check again; the earlier failure is cleared");
}

std::optional<fs::path> newest_good_backup(const fs::path& app_data_dir) {
    std::vector<fs::path> copies;
    std::error_code ec;
    fs::directory_iterator it(app_data_dir / kBackupsDirName, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (!name.starts_with("quorlen-") || !name.ends_with(".db")) continue;
        if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
        copies.push_back(it->path());
    }
    // The stamp follows the fixed "quorlen-" prefix and has a fixed width, so names sort by time.
    std::sort(copies.begin(), copies.end(), std::greater<>());
    for (const auto& copy : copies) {
        auto checked = full_check_file(copy);
        if (checked && checked->ok) return copy;
        log::warn(kCheckLogTarget, "backup {} is not usable: {}", copy.string(),
                  checked ? checked->problem : checked.error());
    }
    return std::nullopt;
}

std::string damaged_database_message(const fs::path& app_data_dir, std::string_view problem) {
    const fs::path live = db_path(app_data_dir);
    std::string message = "quorlen.db is damaged (" + std::string(problem) + ").";
    auto good = newest_good_backup(app_data_dir);
    if (!good)
        return message + " No good backup was found in " + (app_data_dir / kBackupsDirName).string() +
               ". Quit Quorlen and keep a copy of " + live.string() + " before trying to repair it.";
    return message + " The newest good backup is " + good->string() + ". To restore it: quit Quorlen, copy " +
           good->string() + " over " + live.string() + " (and delete quorlen.db-wal and quorlen.db-shm beside it " +
           "if they exist), then start Quorlen again.";
}

}  // namespace quorlen::db
