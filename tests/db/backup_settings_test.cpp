// Backups of quorlen.db, the connection chain, and the key/value helpers.
#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "core/time.h"
#include "db/app_settings.h"
#include "db/backup.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "support/migrated_db.h"

using namespace quorlen;
namespace fs = std::filesystem;

namespace {

// Works in an app folder below the temporary home. The folder is not created here, because some
// tests need to see whether the code under test creates it.
class Backups : public quorlen::testing::TempHomeTest {
protected:
    fs::path app_dir_ = temp_home_.root() / "app";

    // Sorted because folder iteration has no set order. The iterator throws if backups is missing,
    // so call this after something has created the folder.
    std::vector<std::string> backup_names() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(app_dir_ / "backups")) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // One byte is enough for the retention test, where these files are never opened and matter by
    // their names.
    static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
};

}  // namespace

TEST_F(Backups, NoLiveFileMeansNoneAndNothingCreated) {
    fs::create_directories(app_dir_);
    auto r = db::backup_database(app_dir_, "manual");
    ASSERT_TRUE(r.has_value()) << r.error();
    // The result has two layers: the outer one tells of an error, the inner one is empty when
    // there was no live database to copy.
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(fs::exists(app_dir_ / "backups"));
}

TEST_F(Backups, FirstAndLaterStartsOfTheChain) {
    // First start: folder created, nothing to back up, all migrations, enforcement on.
    {
        auto opened = db::open_and_migrate(app_dir_);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        auto& conn = opened->conn;
        // Enforcement is on after open_and_migrate, whereas open_database alone leaves it off, as
        // OpenSettingsAreApplied checks.
        EXPECT_EQ(conn.query_int("PRAGMA foreign_keys").value(), 1);
        EXPECT_EQ(conn.query_text("PRAGMA journal_mode").value(), "wal");
        // A new limit of -1 makes sqlite3_limit report the current value without changing it.
        EXPECT_EQ(sqlite3_limit(conn.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1), 32766);
        // The row marks this database, so the copy taken later can be recognised as its content.
        // The connection closes at the end of the block, before the second start.
        ASSERT_TRUE(conn.exec("INSERT INTO meetings (id, title) VALUES ('m1', 'Kept')").has_value());
        EXPECT_FALSE(opened->check_due) << "a new database has nothing to copy";
        EXPECT_FALSE(fs::exists(app_dir_ / "backups"));
    }
    // Later start with nothing pending: no copy holds the start up; it is left to the caller.
    auto opened = db::open_and_migrate(app_dir_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // Nothing was pending, so the start made no copy and tells the caller that one is due; the
    // test then takes it as the caller would.
    EXPECT_TRUE(opened->check_due);
    EXPECT_FALSE(fs::exists(app_dir_ / "backups"));

    auto taken = db::backup_database(app_dir_, db::kStartupCopyLabel);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    auto names = backup_names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("quorlen-") && names[0].ends_with("Z-pre-migration.db")) << names[0];
    // The sample gives the length to expect. A stamp of fixed width, down to the millisecond, lets
    // names with the same label sort by time.
    EXPECT_EQ(names[0].size(), std::string("quorlen-20261215T190805.123Z-pre-migration.db").size());
    auto copy = db::Connection::open_readonly(app_dir_ / "backups" / names[0]).value();
    EXPECT_EQ(copy.query_text("SELECT title FROM meetings WHERE id = 'm1'").value(), "Kept");
    EXPECT_EQ(copy.query_int("SELECT COUNT(*) FROM schema_history").value(),
              static_cast<std::int64_t>(db::embedded_migrations().size()));
}

TEST_F(Backups, APendingMigrationGetsItsCopyBeforeMigrating) {
    fs::create_directories(app_dir_);
    {
        // open_database does not migrate, which makes it possible to build an older database here.
        auto conn = db::open_database(db::db_path(app_dir_)).value();
        const auto& all = db::embedded_migrations();
        // Applies all migrations but the last two, so exactly these are pending at the next start.
        db::MigrationRunner older({all.begin(), all.end() - 2});
        ASSERT_TRUE(older.run(conn).has_value());
        EXPECT_TRUE(db::migrations_pending(conn).value());
    }
    auto opened = db::open_and_migrate(app_dir_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_FALSE(opened->check_due) << "the copy was taken already";
    EXPECT_FALSE(db::migrations_pending(opened->conn).value());
    auto names = backup_names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].ends_with("-pre-migration.db")) << names[0];
    auto copy = db::Connection::open_readonly(app_dir_ / "backups" / names[0]).value();
    // The history holds one row per applied migration. Two fewer than the full set proves that the
    // copy was made before the migrations ran.
    EXPECT_EQ(copy.query_int("SELECT COUNT(*) FROM schema_history").value(),
              static_cast<std::int64_t>(db::embedded_migrations().size() - 2))
        << "copied before migrating";
}

TEST_F(Backups, OpenSettingsAreApplied) {
    fs::create_directories(app_dir_);
    auto conn = db::open_database(db::db_path(app_dir_)).value();
    // A negative cache_size counts KiB, so -65536 is 64 MiB; mmap_size is in bytes, 268435456
    // being 256 MiB. synchronous 1 is NORMAL and temp_store 2 is MEMORY. Most of these belong to
    // the connection and not to the file, so they have to be applied at each open.
    const std::pair<const char*, std::int64_t> expected[] = {
        {"foreign_keys", 0},     {"synchronous", 1},         {"busy_timeout", 5000},        {"temp_store", 2},
        {"cache_size", -65536}, {"mmap_size", 268435456}, {"wal_autocheckpoint", 1000},
    };
    for (auto [pragma, value] : expected)
        EXPECT_EQ(conn.query_int(std::string("PRAGMA ") + pragma).value(), value) << pragma;
    // Unlike open_and_migrate, this call does not create the folder, and the error names the full
    // path.
    auto bad = db::open_database(app_dir_ / "missing" / "quorlen.db");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("Failed to open DB at " + (app_dir_ / "missing" / "quorlen.db").string()))
        << bad.error();
}

// The resident pages of this process's memory maps of `file`, in kB.
std::int64_t mapped_resident_kb(const fs::path& file) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    std::int64_t kb = 0;
    while (std::getline(smaps, line)) {
        // A mapping starts with a header line such as "7f00-7f10 r--s 0000 08:01 12 /path", where
        // a space comes before the first colon. Field lines have the colon first. The first
        // character alone is not enough, since a field like Anonymous also begins with a hex
        // digit.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(' ') < line.find(':'))
            inside = line.ends_with(" " + file.string());
        else if (inside && line.starts_with("Rss:"))
            kb += std::stoll(line.substr(4));
    }
    // The sum covers all mappings of the file, as it may be mapped in several pieces, and is 0
    // when it is not mapped.
    return kb;
}

TEST_F(Backups, ReleasingTheConnectionsMemoryDropsTheFilePagesItReadAndKeepsTheMap) {
    fs::create_directories(app_dir_);
    const fs::path file = db::db_path(app_dir_);
    auto conn = db::open_database(file).value();
    // 2000 rows of 2000 random bytes make 4000000 bytes. The checkpoint moves them from the
    // write-ahead log into the main file, because the memory map covers the main file and not the
    // log.
    ASSERT_TRUE(conn.exec("CREATE TABLE t (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < 2000) INSERT INTO t SELECT randomblob(2000) FROM n; PRAGMA wal_checkpoint(TRUNCATE);"));
    auto read_all = [&] { return conn.query_int("SELECT sum(length(b)) FROM t").value().value_or(0); };
    ASSERT_EQ(read_all(), 4000000);
    // The content is about 3900 kB, so 2000 is a bound with room to spare.
    ASSERT_GT(mapped_resident_kb(file), 2000) << "the reads went through the memory map";

    db::release_connection_memory(conn);
    // A few pages may stay resident, hence a small bound instead of zero.
    EXPECT_LT(mapped_resident_kb(file), 100) << "the pages read stay resident";
    // The setting must survive: releasing drops pages and does not turn mapping off for later
    // reads.
    EXPECT_EQ(conn.query_int("PRAGMA mmap_size").value(), 268435456);
    EXPECT_EQ(read_all(), 4000000);
    EXPECT_GT(mapped_resident_kb(file), 2000) << "later reads are mapped again";
}

TEST_F(Backups, RetentionKeepsTheFiveNewestOfTheLabelOnly) {
    ASSERT_TRUE(db::open_and_migrate(app_dir_).has_value());
    const fs::path dir = app_dir_ / "backups";
    fs::create_directories(dir);
    // Five stamps from 20000101 to 20000105, all older than the copy made below, so that copy is
    // the sixth with this label.
    for (int i = 1; i <= 5; ++i) touch(dir / ("quorlen-2000010" + std::to_string(i) + "T000000.000Z-manual.db"));
    // Names that retention must pass over although they look old: another label, another prefix,
    // an extra extension and an unrelated file.
    const char* untouched[] = {"quorlen-19990101T000000.000Z-pre-migration.db", "other-19990101-manual.db",
                               "quorlen-19990101T000000.000Z-manual.db.bak", "notes.txt"};
    for (const char* name : untouched) touch(dir / name);

    auto r = db::backup_database(app_dir_, "manual");
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE(fs::exists(**r));
    auto names = backup_names();
    // Six copies are one too many, so the oldest goes and 20000102 becomes the oldest kept.
    EXPECT_FALSE(std::count(names.begin(), names.end(), "quorlen-20000101T000000.000Z-manual.db"));
    EXPECT_TRUE(std::count(names.begin(), names.end(), "quorlen-20000102T000000.000Z-manual.db"));
    EXPECT_TRUE(std::count(names.begin(), names.end(), (*r)->filename().string()));
    for (const char* name : untouched) EXPECT_TRUE(std::count(names.begin(), names.end(), name)) << name;
    // Five copies of the label and the four untouched files make nine.
    EXPECT_EQ(names.size(), 5u + std::size(untouched));
}

TEST_F(Backups, AFailedCopyLeavesNothingThatCounts) {
    fs::create_directories(app_dir_ / "backups");
    // The label is already at its limit of five, so a failed attempt that pruned first would show
    // as a missing file.
    for (int i = 1; i <= 5; ++i) touch(app_dir_ / "backups" / ("quorlen-2000010" + std::to_string(i) + "T000000.000Z-manual.db"));
    // A live file that is not a database cannot be copied.
    std::ofstream(db::db_path(app_dir_)) << std::string(8192, 'z');
    auto r = db::backup_database(app_dir_, "manual");
    ASSERT_FALSE(r.has_value());
    // Still five: neither was an old copy pruned nor did a partial file stay.
    EXPECT_EQ(backup_names().size(), 5u);
    // The label becomes part of the file name, so one containing a path is refused.
    EXPECT_FALSE(db::backup_database(app_dir_, "../escape").has_value());
}

// ---- key/value helpers ------------------------------------------------------------------------

class AppSettings : public quorlen::testing::MigratedDbTest {};

TEST_F(AppSettings, StoredValuesReadAsPlainText) {
    auto conn = db_.lock();
    // The value is an SQL literal placed in the statement, not a bound text, so a case can choose
    // the storage type and exact bytes. Strings and scalars read as plain text, with 1e2 becoming
    // 100.0 and outer blanks dropped. A bare word, null, an array, an object, a BLOB or broken
    // text gives the default.
    struct Case {
        const char* stored;  // SQL literal for the value column
        const char* expected;
    } cases[] = {
        {"'true'", "true"},     {"'\"true\"'", "true"}, {"'0.15'", "0.15"},   {"'90'", "90"},
        {"'1.0'", "1.0"},       {"'1e2'", "100.0"},     {"' -7 '", "-7"},     {"'\"\"'", ""},
        {"'hello'", "DEF"},     {"'null'", "DEF"},      {"'[]'", "DEF"},      {"'{}'", "DEF"},
        {"'\"a\" x'", "DEF"},   {"'\"caf\\u00e9\"'", "café"}, {"x'22616222'", "DEF"},
        // Text that is not valid UTF-8 (an overlong slash), and a leading byte-order mark.
        {"CAST(x'22c0af22' AS TEXT)", "DEF"}, {"CAST(x'efbbbf223122' AS TEXT)", "DEF"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(conn->exec(std::string("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('k', ") + c.stored + ")"));
        EXPECT_EQ(db::get_app_setting(*conn, "k", "DEF"), c.expected) << c.stored;
    }
    EXPECT_EQ(db::get_app_setting(*conn, "absent", "DEF"), "DEF");
}

TEST_F(AppSettings, WrittenTextsComeBackUnchanged) {
    auto conn = db_.lock();
    // The text true must come back as the string that was written, and an empty text as empty, not
    // as the default.
    for (std::string v : {std::string("plain"), std::string("with \"quotes\" and \\ back"), std::string("line\nbreak\ttab\r"),
                          std::string("ctl\x01\x1f"), std::string("non-ASCII: ÿ ✓ 漢"), std::string("true"), std::string("")}) {
        ASSERT_TRUE(db::set_app_setting(*conn, "voice.defaultPreset", v).has_value());
        EXPECT_EQ(db::get_app_setting(*conn, "voice.defaultPreset", "DEF"), v);
    }
    ASSERT_TRUE(db::set_app_setting(*conn, "k", "true\x01\n").has_value());
    // What is stored is the JSON form: quotes around the text, with the control character and the
    // newline escaped.
    EXPECT_EQ(conn->query_text("SELECT value FROM app_settings WHERE key = 'k'").value(), "\"true\\u0001\\n\"");
    auto stamp = conn->query_text("SELECT updated_at FROM app_settings WHERE key = 'k'").value().value();
    // Index 10 follows the ten characters of the date, as in 2026-12-15T, and the offset is
    // written out as +00:00 instead of Z.
    EXPECT_TRUE(stamp.ends_with("+00:00") && stamp[10] == 'T') << stamp;
    EXPECT_TRUE(parse_rfc3339(stamp).has_value());
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM app_settings WHERE key = 'k'").value(), 1);
    // The database's own error text, unchanged.
    ASSERT_TRUE(conn->exec("DROP TABLE app_settings").has_value());
    auto err = db::set_app_setting(*conn, "k", "v");
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error(), "no such table: app_settings");
    // Reading has no error to return: a failing query gives the default, just as a missing key
    // does.
    EXPECT_EQ(db::get_app_setting(*conn, "k", "DEF"), "DEF");
}
