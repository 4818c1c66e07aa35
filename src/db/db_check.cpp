#include "db/db_check.h"

#include <algorithm>
#include <memory>
#include <regex>
#include <thread>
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
    // One row may hold several lines, so rows are split before counting. Blank lines and SQLite's
    // "***" headings are dropped: a row "*** in database main ***\nA\nB" gives "A (and 1 more
    // problems)".
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        size_t start = 0;
        // The bound is inclusive so that the step past the last line ends the loop: without a
        // newline, end becomes row.size() and start becomes row.size() + 1.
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
    // rc carries the outcome of whichever call came last, prepare or step, so both kinds of
    // failure meet in the same two lines at the end. A failed prepare leaves raw null, and
    // unique_ptr does not call its deleter on null.
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, (std::string("PRAGMA ") + pragma).c_str(), -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    std::vector<std::string> problems;
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
            std::string row = text ? text : "";
            // A NULL column becomes an empty string, which is not "ok" and so counts as a problem.
            if (row != "ok") problems.push_back(std::move(row));
        }
        if (rc == SQLITE_DONE)
            return problems.empty() ? CheckOutcome{} : CheckOutcome{false, first_problem(problems, pragma)};
    }
    // An interrupt from the progress handler arrives here as a failure code too; it describes the
    // run and not the file.
    if (is_damage(rc)) return CheckOutcome{false, sqlite3_errmsg(db)};
    return fail(std::string(pragma) + ": " + sqlite3_errmsg(db));
}

// An identifier of the file's own schema, quoted for SQL whatever it holds.
std::string quoted(const std::string& name) {
    // Embedded double quotes are doubled, as SQL requires: a"b becomes "a""b".
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Each FTS5 table's own check, of the tables in `schema` ("main", or an attached copy's).
Result<CheckOutcome> check_fts5_tables(sqlite3* db, const std::string& schema = "main") {
    // The names are collected first and the query is finalized at the end of the inner block, so
    // no read statement is still open when the INSERT commands below run.
    std::vector<std::string> tables;
    {
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v2(db,
                                    ("SELECT name FROM " + schema +
                                     ".sqlite_schema WHERE type = 'table' AND "
                                     "lower(sql) LIKE 'create virtual table%using fts5%' ORDER BY name")
                                        .c_str(),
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
        // FTS5 takes commands as an INSERT into the hidden column named after the table, hence the
        // name twice. For notes_fts in chk this gives INSERT INTO chk."notes_fts"("notes_fts")
        // VALUES ('integrity-check'). No row is stored.
        const std::string sql =
            "INSERT INTO " + schema + "." + quoted(table) + "(" + quoted(table) + ") VALUES ('integrity-check')";
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) continue;
        // The first damaged index ends the check; later tables are not looked at.
        if (is_damage(rc)) return CheckOutcome{false, "full-text index " + table + ": " + sqlite3_errmsg(db)};
        return fail("full-text index check of " + table + ": " + sqlite3_errmsg(db));
    }
    return CheckOutcome{};
}

// A connection of its own on an existing file, for a check.
Result<std::unique_ptr<sqlite3, int (*)(sqlite3*)>> open_for_check(const fs::path& file, CheckOutcome& damaged,
                                                                   const std::atomic<bool>* cancel) {
    // Three results are possible: a connection, an error, or a null pointer inside a successful
    // Result, which means that the file is damaged and `damaged` says how. Callers must test for
    // null before using the connection.
    sqlite3* raw = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error and no empty database appears in its
    // place. Write access is needed because the FTS5 check is an INSERT.
    int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite usually hands back a handle even when opening fails, and that handle must be closed
    // too. It is null only when SQLite could not allocate it, which is why the messages below fall
    // back to sqlite3_errstr.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    if (rc != SQLITE_OK) {
        if (is_damage(rc)) {
            damaged = CheckOutcome{false, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
            return std::unique_ptr<sqlite3, int (*)(sqlite3*)>(nullptr, sqlite3_close_v2);
        }
        return fail("Failed to open " + file.string() + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    // A lock held by another connection is waited for up to 5000 ms before it becomes an error.
    sqlite3_busy_timeout(db.get(), 5000);
    if (cancel) interrupt_when(db.get(), cancel);
    return db;
}

// Every so many VM steps a paced check sleeps a moment, and ends when it is cancelled.
constexpr int kPaceEverySteps = 20000;
// Used where there is only a hold to ask about; it equals the interval in interrupt_when, so
// cancelling is noticed equally often.
constexpr int kHoldEverySteps = 10000;
constexpr auto kPacePause = std::chrono::milliseconds(1);
// The pause between the phases of the live check, as opposed to kPacePause within a statement.
constexpr auto kStepPause = std::chrono::milliseconds(20);
// The longest a check waits at once for a command under way.
constexpr auto kHoldAtMost = std::chrono::milliseconds(50);

// SQLite keeps a bare pointer to this while the handler is installed, so it must stay at one
// address until the connection is closed. An empty hold means that there is nothing to wait for.
struct Pacing {
    const std::atomic<bool>* cancel = nullptr;
    CheckHold hold;
    bool paced = false;  // a moment's sleep at every turn, hold or not

    bool cancelled() const { return cancel && cancel->load(); }
};

// The check's progress handler: non-zero ends the statement (cancelled).
int pace(void* data) {
    const auto* pacing = static_cast<const Pacing*>(data);
    if (pacing->cancelled()) return 1;
    if (pacing->paced) std::this_thread::sleep_for(kPacePause);
    if (!pacing->hold) return 0;
    // The file's pages and the CPU go to the command first: reading the whole file beside it
    // took a sixth off a memory answer's speed.
    const auto until = std::chrono::steady_clock::now() + kHoldAtMost;
    // Polls about once a millisecond until the hold lets go or 50 ms have passed. After that the
    // check goes on for another interval even if the hold is still true, so it keeps moving
    // forward under constant load.
    while (pacing->hold() && std::chrono::steady_clock::now() < until) {
        if (pacing->cancelled()) return 1;
        std::this_thread::sleep_for(kPacePause);
    }
    return pacing->cancelled() ? 1 : 0;
}

// The value of an FTS5 option (`content='notes'`) in a table's arguments; nullopt when absent.
std::optional<std::string> fts5_option(const std::string& args, const std::string& key) {
    // The key must follow "(" or "," and be followed by "=", so asking for content does not match
    // content_rowid. The groups are a single-quoted value, a double-quoted value and a bare word;
    // doubled quotes are undone, so 'it''s' gives it's.
    const std::regex option("[(,]\\s*" + key + "\\s*=\\s*(?:'((?:[^']|'')*)'|\"((?:[^\"]|\"\")*)\"|([A-Za-z0-9_]+))",
                            std::regex::icase);
    std::smatch m;
    if (!std::regex_search(args, m, option)) return std::nullopt;
    if (m[1].matched) return std::regex_replace(m[1].str(), std::regex("''"), "'");
    if (m[2].matched) return std::regex_replace(m[2].str(), std::regex("\"\""), "\"");
    return m[3].str();
}

// Collects the first column of each row, with NULL as an empty string. An empty `bound` binds
// nothing, so a statement that uses ?1 needs a non-empty value. Errors carry only SQLite's
// message; callers add the context.
Result<std::vector<std::string>> text_rows(sqlite3* db, const std::string& sql, const std::string& bound = {}) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    std::vector<std::string> rows;
    if (rc == SQLITE_OK) {
        if (!bound.empty()) sqlite3_bind_text(stmt.get(), 1, bound.c_str(), -1, SQLITE_TRANSIENT);
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
            rows.emplace_back(text ? text : "");
        }
    }
    if (rc != SQLITE_DONE) return fail(std::string(sqlite3_errmsg(db)));
    return rows;
}

int exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

struct FtsTable {
    std::string name;
    std::string create;  // its CREATE statement for the scratch file
    // Unset when the index has no external content table, which includes content=''.
    std::optional<std::string> content;  // an external content table
    // "rowid" unless the table names another key column; copy_fts_tables compares with that word
    // to decide whether the copy needs a declared key.
    std::string content_rowid;
    std::vector<std::string> columns;
};

// The full-text tables of `main` in the form the scratch file recreates them; a table whose
// statement is not of the form SQLite writes is left out.
Result<std::vector<FtsTable>> fts5_tables(sqlite3* db) {
    auto names = QTRY(text_rows(db,
                                "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND "
                                "lower(sql) LIKE 'create virtual table%using fts5%' ORDER BY name"));
    std::vector<FtsTable> out;
    for (const auto& name : names) {
        auto sql = QTRY(text_rows(db, "SELECT sql FROM main.sqlite_schema WHERE name = ?1", name));
        if (sql.empty()) continue;
        std::string lower = sql.front();
        // Lowering byte by byte keeps the length, so an offset found in `lower` is valid in the
        // original text. The cast matters because std::tolower is undefined for negative char
        // values.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto using_at = lower.find(" using fts5");
        if (using_at == std::string::npos) continue;
        // Only the target is rewritten; the arguments keep their original spelling. CREATE VIRTUAL
        // TABLE notes_fts USING fts5(body) becomes CREATE VIRTUAL TABLE chk."notes_fts" USING
        // fts5(body).
        FtsTable t{name, "CREATE VIRTUAL TABLE chk." + quoted(name) + sql.front().substr(using_at), {}, "rowid", {}};
        const std::string args = sql.front().substr(using_at);
        // content='' marks a contentless table: the option is present but there is no table to
        // copy.
        if (auto content = fts5_option(args, "content"); content && !content->empty()) t.content = *content;
        if (auto rowid = fts5_option(args, "content_rowid")) t.content_rowid = *rowid;
        // table_info leaves out a virtual table's hidden columns, so this yields the declared
        // ones, which are also those an external content table must supply.
        t.columns = QTRY(text_rows(db, "SELECT name FROM pragma_table_info(?1, 'main')", name));
        out.push_back(std::move(t));
    }
    return out;
}

std::string column_list(const std::vector<std::string>& columns) {
    std::string out;
    for (const auto& c : columns) out += (out.empty() ? "" : ", ") + quoted(c);
    return out;
}

// Copies the full-text tables (shadow tables and external content) into the scratch database
// attached as "chk", all in one read transaction of `main`. `rc` is SQLite's code of a failure.
Status copy_fts_tables(sqlite3* db, const std::vector<FtsTable>& tables, int& rc) {
    // Creating the tables comes before BEGIN and leaves rc untouched: a failure here concerns the
    // scratch file, so the caller reports an error and not damage.
    for (const auto& t : tables) {
        if (exec(db, t.create) != SQLITE_OK) return fail("full-text index copy of " + t.name + ": " + sqlite3_errmsg(db));
        if (t.content) {
            // A named key becomes INTEGER PRIMARY KEY, which SQLite makes an alias of the rowid.
            // With content_rowid id and a column body, the copy is (\"id\" INTEGER PRIMARY KEY,
            // \"body\").
            const std::string key = t.content_rowid == "rowid" ? "" : quoted(t.content_rowid) + " INTEGER PRIMARY KEY, ";
            if (exec(db, "CREATE TABLE chk." + quoted(*t.content) + "(" + key + column_list(t.columns) + ")") != SQLITE_OK)
                return fail("full-text index copy of " + t.name + ": " + sqlite3_errmsg(db));
        }
    }
    // One transaction gives the copies a single snapshot of main. Without it a write between two
    // copies could leave an index and its content out of step and look like damage.
    if ((rc = exec(db, "BEGIN")) != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db)));
    // A lambda, so that each early return inside it passes through the one ROLLBACK below.
    auto copy_all = [&]() -> Status {
        for (const auto& t : tables) {
            // Finds the shadow tables that the CREATE above made, such as notes_fts_data for
            // notes_fts. The prefix is compared with substr because "_" is a wildcard in LIKE.
            auto shadows = QTRY(text_rows(db,
                                          "SELECT name FROM chk.sqlite_schema WHERE type = 'table' AND "
                                          "substr(name, 1, length(?1) + 1) = ?1 || '_'",
                                          t.name));
            for (const auto& shadow : shadows) {
                const std::string table = quoted(shadow);
                // A new FTS5 table already has rows in its shadow tables, such as its version in
                // the config table. They must go first, or the copied rows would collide with them
                // on the primary key.
                if ((rc = exec(db, "DELETE FROM chk." + table + "; INSERT INTO chk." + table + " SELECT * FROM main." +
                                       table)) != SQLITE_OK)
                    return fail("full-text index copy of " + t.name + ": " + sqlite3_errmsg(db));
            }
            if (t.content) {
                const std::string cols = column_list(t.columns);
                // Rowids are copied explicitly because the index refers to content by rowid;
                // freshly numbered rows would no longer match it.
                const std::string rowid = t.content_rowid == "rowid" ? "rowid" : quoted(t.content_rowid);
                if ((rc = exec(db, "INSERT INTO chk." + quoted(*t.content) + "(" + rowid + ", " + cols + ") SELECT " +
                                       rowid + ", " + cols + " FROM main." + quoted(*t.content))) != SQLITE_OK)
                    return fail("full-text index copy of " + t.name + ": " + sqlite3_errmsg(db));
            }
        }
        return {};
    };
    auto copied = copy_all();
    if (!copied) {
        // The message and rc were taken before this, so the rollback does not disturb what the
        // caller is told.
        exec(db, "ROLLBACK");
        return copied;
    }
    if ((rc = exec(db, "COMMIT")) != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db)));
    return {};
}

}  // namespace

// Replaces whatever progress handler `db` had, since a connection has just one. The flag is read
// about every 10000 virtual machine steps and must live as long as the handler; the const_cast
// only satisfies the C signature, as the callback just loads it.
void interrupt_when(sqlite3* db, const std::atomic<bool>* cancel) {
    sqlite3_progress_handler(
        db, 10000, [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
        const_cast<std::atomic<bool>*>(cancel));
}

Result<CheckOutcome> quick_check(sqlite3* db) { return check_pragma(db, "quick_check"); }

Result<CheckOutcome> full_check(sqlite3* db) {
    auto pages = QTRY(check_pragma(db, "integrity_check"));
    // Damage in the pages already settles the answer, so the indexes stored in them are not
    // examined.
    if (!pages.ok) return pages;
    return check_fts5_tables(db);
}

Result<CheckOutcome> quick_check_file(const fs::path& file, const std::atomic<bool>* cancel, CheckHold hold) {
    Pacing pacing{cancel, std::move(hold), false};  // outlives the connection that calls it
    CheckOutcome damaged;
    auto db = QTRY(open_for_check(file, damaged, cancel));
    if (!db) return damaged;
    // Takes the place of the handler that open_for_check installed; cancelling still works because
    // pace reads the same flag. With paced false it sleeps only while the hold is true.
    if (pacing.hold) sqlite3_progress_handler(db.get(), kHoldEverySteps, pace, &pacing);
    return quick_check(db.get());
}

Result<CheckOutcome> full_check_file(const fs::path& file, const std::atomic<bool>* cancel) {
    CheckOutcome damaged;
    auto db = QTRY(open_for_check(file, damaged, cancel));
    if (!db) return damaged;
    return full_check(db.get());
}

// Runs in phases on one connection: the page check on the live file, the list of FTS5 tables,
// their copy into the scratch file, and the index check on that copy. Each phase can end the
// function with damage or an error, and the handler stays installed throughout, so the copying is
// paced and cancellable as well.
Result<CheckOutcome> full_check_live(const fs::path& app_data_dir, const std::atomic<bool>* cancel, CheckHold hold) {
    Pacing pacing{cancel, std::move(hold), true};  // outlives the connection that calls it
    CheckOutcome damaged;
    auto db = QTRY(open_for_check(db_path(app_data_dir), damaged, cancel));
    if (!db) return damaged;
    sqlite3_progress_handler(db.get(), kPaceEverySteps, pace, &pacing);
    auto pages = QTRY(check_pragma(db.get(), "integrity_check"));
    if (!pages.ok) return pages;
    auto tables = fts5_tables(db.get());
    if (!tables) {
        // fts5_tables stops at its first failure, so the connection's last error code still
        // belongs to it.
        if (is_damage(sqlite3_errcode(db.get()))) return CheckOutcome{false, tables.error()};
        return fail("full-text index check: " + tables.error());
    }
    if (tables->empty()) return CheckOutcome{};
    std::this_thread::sleep_for(kStepPause);

    // A scratch file of its own, named as an unfinished backup so that a start after a kill
    // removes it.
    const fs::path scratch = app_data_dir / kBackupsDirName / ".quorlen-full-text-check.partial";
    {
        // Leftovers of an interrupted run go first. A stale journal beside a new scratch file
        // could otherwise be taken for its own and rolled back into it.
        std::error_code ec;
        fs::remove(scratch, ec);
        fs::remove(scratch.string() + "-journal", ec);
    }
    // The file has to exist before ATTACH, which opens it under the connection's flags, and those
    // do not include creation. SQLite accepts an empty file as an empty database.
    if (auto made = create_private_file(scratch); !made) return fail("full-text index check: " + made.error());
    RemovedOnExit gone(scratch), journal_gone(scratch.string() + "-journal");
    // Used twice, before the copy and again before the check. The path is bound as a parameter, so
    // quotes in it need no escaping.
    auto attach = [&]() -> Status {
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(db.get(), "ATTACH ?1 AS chk", -1, &raw, nullptr);
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
        if (!stmt) return fail(std::string("full-text index check: ") + sqlite3_errmsg(db.get()));
        sqlite3_bind_text(stmt.get(), 1, scratch.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt.get()) != SQLITE_DONE)
            return fail(std::string("full-text index check: ") + sqlite3_errmsg(db.get()));
        return {};
    };
    QCHECK(attach());
    // The scratch file is discarded after any failure, so it needs neither a rollback journal nor
    // flushing to disk. The result is ignored because these settings affect only speed.
    exec(db.get(), "PRAGMA chk.journal_mode = OFF; PRAGMA chk.synchronous = OFF");
    int copy_rc = SQLITE_OK;
    if (auto copied = copy_fts_tables(db.get(), *tables, copy_rc); !copied) {
        // copy_rc is a damage code only if a transaction statement or a copy hit one; the
        // remaining failures leave it at SQLITE_OK and are reported as errors.
        if (is_damage(copy_rc)) return CheckOutcome{false, copied.error()};
        return fail(copied.error());
    }
    // Attached anew, the copies are read as a fresh connection reads them.
    exec(db.get(), "DETACH chk");
    QCHECK(attach());
    std::this_thread::sleep_for(kStepPause);
    // FTS5 looks for a content table in the index's own schema, so copies are compared with copies
    // and the INSERT takes its write lock on chk alone.
    auto checked = check_fts5_tables(db.get(), "chk");
    exec(db.get(), "DETACH chk");
    return checked;
}

bool failed_check_recorded(const fs::path& app_data_dir) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link under the marker's name still
    // counts as a recorded failure.
    return fs::exists(fs::symlink_status(app_data_dir / kFailedCheckMarker, ec));
}

void record_failed_check(const fs::path& app_data_dir, std::string_view problem) {
    log::error(kCheckLogTarget, "quorlen.db failed its integrity check: {}", problem);
    // The text is for a person who opens the file; failed_check_recorded looks only at whether it
    // exists.
    const std::string text = "a check of quorlen.db failed at " + now_rfc3339() + ": " + std::string(problem) + "\n";
    if (auto written = write_file_atomic(app_data_dir / kFailedCheckMarker, text,
                                         fs::perms::owner_read | fs::perms::owner_write);
        !written)
        log::error(kCheckLogTarget, "could not record the failed check in {}: {}", kFailedCheckMarker, written.error());
}

void clear_failed_check(const fs::path& app_data_dir) {
    std::error_code ec;
    // remove returns true only when it deleted something, so a passed check with no earlier
    // failure logs nothing.
    if (fs::remove(app_data_dir / kFailedCheckMarker, ec))
        log::info(kCheckLogTarget, "quorlen.db passed its integrity check again; the earlier failure is cleared");
}

// Lists the candidates, sorts them newest first and runs the full check on one after another until
// one passes. Older copies are not opened after that, but several bad ones in a row cost a full
// read each.
std::optional<fs::path> newest_good_backup(const fs::path& app_data_dir) {
    std::vector<fs::path> copies;
    std::error_code ec;
    fs::directory_iterator it(app_data_dir / kBackupsDirName, ec);
    // A missing backups folder sets ec at once and the loop body never runs, which leads to
    // nullopt.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (!name.starts_with("quorlen-") || !name.ends_with(".db")) continue;
        // The link itself is examined and not its target, so symbolic links are passed over along
        // with folders.
        if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
        copies.push_back(it->path());
    }
    // The stamp follows the fixed "quorlen-" prefix and has a fixed width, so names sort by time.
    std::sort(copies.begin(), copies.end(), std::greater<>());
    for (const auto& copy : copies) {
        auto checked = full_check_file(copy);
        // Damage and a check that could not be completed are treated alike: the copy is logged and
        // the next older one is tried.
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
    // The -wal and -shm files belong to the damaged database; left beside the restored copy,
    // SQLite could apply old log pages to it.
    return message + " The newest good backup is " + good->string() + ". To restore it: quit Quorlen, copy " +
           good->string() + " over " + live.string() + " (and delete quorlen.db-wal and quorlen.db-shm beside it " +
           "if they exist), then start Quorlen again.";
}

}  // namespace quorlen::db
