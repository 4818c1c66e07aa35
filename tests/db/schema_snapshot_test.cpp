// A new database is made from the build-time snapshot of the migrations; it must be the database
// the migrations make one by one, and later migrations must apply to it as to any other.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/time.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "support/temp_home.h"

using namespace quorlen;

namespace {

std::int64_t count(db::Connection& conn, const std::string& sql) {
    auto v = conn.query_int(sql);
    EXPECT_TRUE(v.has_value()) << sql << ": " << v.error();
    return v && *v ? **v : -1;
}

class SchemaSnapshot : public quorlen::testing::TempHomeTest {
protected:
    db::Connection open(const std::string& name) { return db::open_database(temp_home_.root() / name).value(); }

    static std::vector<db::Migration> embedded_and(int version, const std::string& name, const std::string& sql) {
        static std::vector<std::string> texts;  // the Migration keeps a view of its text
        texts.push_back(sql);
        std::vector<db::Migration> list = db::embedded_migrations();
        db::Migration extra;
        extra.version = version;
        extra.name = name;
        extra.sql = texts.back();
        extra.checksum = db::migration_checksum(extra.name, extra.version, extra.sql);
        list.push_back(extra);
        return list;
    }
};

// Everything a database holds that the program or a later migration could tell apart: the
// schema objects, every row of every table (full-text shadow tables, AUTOINCREMENT counters and
// the history included), the file-level pragmas and the integrity check. Clock values written
// by the migrations become "<now>" (the two databases may be made a second apart); the test
// checks those separately.
std::vector<std::string> column(db::Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql << ": " << stmt.error();
    std::vector<std::string> out;
    while (stmt && stmt->step().value()) out.push_back(stmt->get_text(0));
    return out;
}

std::vector<std::string> describe(db::Connection& conn) {
    std::vector<std::string> out;
    auto add_rows = [&](const std::string& label, const std::string& sql) {
        auto stmt = conn.prepare(sql);
        EXPECT_TRUE(stmt.has_value()) << sql << ": " << stmt.error();
        std::vector<std::string> rows;
        while (stmt && stmt->step().value()) {
            std::string row = label + ":";
            for (int i = 0; i < stmt->column_count(); ++i) row += " | " + stmt->get_text(i);
            rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end());
        out.insert(out.end(), rows.begin(), rows.end());
    };
    add_rows("schema", "SELECT type, name, tbl_name, sql FROM sqlite_schema");
    for (const char* pragma : {"user_version", "application_id", "page_size", "auto_vacuum", "encoding",
                               "journal_mode", "foreign_keys", "integrity_check", "foreign_key_check"})
        add_rows(pragma, std::string("PRAGMA ") + pragma);
    auto tables = conn.prepare(
                          "SELECT name, wr FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', 'shadow') "
                          "AND name NOT IN ('sqlite_schema', 'schema_history') ORDER BY name")
                      .value();
    std::vector<std::pair<std::string, bool>> names;
    while (tables.step().value()) names.emplace_back(tables.get_text(0), tables.get_int(1) == 0);
    for (const auto& [t, has_rowid] : names) {
        std::string select = has_rowid ? "SELECT quote(rowid)" : "SELECT ''";
        for (const auto& c : column(conn, "SELECT name FROM pragma_table_xinfo('" + t + "') WHERE hidden = 0"))
            select += ", quote(\"" + c + "\")";
        add_rows(t, select + " FROM \"" + t + "\"");
    }
    add_rows("history", "SELECT version, name, checksum FROM schema_history");

    static const std::regex clock(R"(\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d(\.\d+)?Z?)");
    for (auto& line : out) line = std::regex_replace(line, clock, "<now>");
    return out;
}


// `made` (from the snapshot or its image) against `stepwise`: the same database, dated now, whose
// full-text indexes and triggers work on the same connection.
void expect_same_as_stepwise(db::Connection& stepwise, db::Connection& made) {
    const auto a = describe(stepwise);
    const auto b = describe(made);
    EXPECT_GT(a.size(), 300u) << "the description covers the whole schema";
    EXPECT_EQ(a, b);

    // The seeded rows carry the time the database was made, not the build's.
    for (auto* conn : {&stepwise, &made}) {
        for (const auto& when : column(*conn, "SELECT created_at FROM workspaces UNION ALL SELECT updated_at FROM "
                                              "app_settings UNION ALL SELECT created_at FROM task_boards")) {
            auto t = parse_rfc3339(when.substr(0, 10) + "T" + when.substr(11) + "Z");
            ASSERT_TRUE(t.has_value()) << when;
            EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *t), std::chrono::hours(1)) << when;
        }
        for (const auto& when : column(*conn, "SELECT applied_on FROM schema_history"))
            EXPECT_TRUE(parse_rfc3339(when).has_value()) << when;
    }

    // The full-text indexes work on the same connection, and the triggers keep them current.
    for (auto* conn : {&stepwise, &made}) {
        ASSERT_TRUE(conn->exec("PRAGMA foreign_keys = ON"));
        EXPECT_EQ(column(*conn, "SELECT id FROM notes WHERE rowid IN (SELECT rowid FROM notes_fts WHERE notes_fts MATCH 'unclassified')"),
                  std::vector<std::string>{"unclassified"});
        ASSERT_TRUE(conn->exec("INSERT INTO notes (id, workspace_id, title) VALUES ('n2', 'unclassified', 'Quarterly plan')"));
        EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'quarterly'"), 1);
    }
    EXPECT_EQ(describe(stepwise), describe(made)) << "the same write leaves both the same";
}

}  // namespace

TEST_F(SchemaSnapshot, ANewDatabaseFromTheSnapshotEqualsOneMigratedStepByStep) {
    auto stepwise = open("stepwise.db");
    ASSERT_TRUE(db::MigrationRunner(db::embedded_migrations()).run(stepwise));
    auto snapshot = open("snapshot.db");
    auto applied = db::migrations_runner().run(snapshot);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ(applied->size(), db::embedded_migrations().size()) << "every migration counts as applied now";
    expect_same_as_stepwise(stepwise, snapshot);
}

// A new install copies the image: the same database again, with nothing left beside it.
TEST_F(SchemaSnapshot, ANewDatabaseCopiedFromTheImageEqualsOneMigratedStepByStep) {
    auto stepwise = open("stepwise.db");
    ASSERT_TRUE(db::MigrationRunner(db::embedded_migrations()).run(stepwise));
    const auto app_data = temp_home_.root() / "app";
    auto opened = db::open_and_migrate(app_data);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_FALSE(opened->check_due) << "a new database needs no copy";
    EXPECT_FALSE(std::filesystem::exists(app_data / "quorlen.db.new"));
    // Opening switches enforcement on for the program; the stepwise connection has it off.
    ASSERT_TRUE(opened->conn.exec("PRAGMA foreign_keys = OFF"));
    expect_same_as_stepwise(stepwise, opened->conn);
}

TEST_F(SchemaSnapshot, TheImageNeverReplacesAFileOrLeavesAHalfMadeOne) {
    const auto dir = temp_home_.root() / "image";
    std::filesystem::create_directories(dir);
    const auto live = dir / "quorlen.db";

    // What an interrupted start left under the temporary name is cleared, then the copy is made.
    // Until the runner completes it, the copy says it is unfinished; a start that stopped in
    // between completes it the next time.
    write_file_atomic(dir / "quorlen.db.new", "half a file");
    ASSERT_TRUE(db::migrations_runner().create_from_image(live));
    EXPECT_FALSE(std::filesystem::exists(dir / "quorlen.db.new"));
    {
        auto conn = db::open_database(live).value();
        EXPECT_EQ(count(conn, "PRAGMA user_version"), db::embedded_schema_snapshot().image_mark);
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger'"), 0);
        EXPECT_TRUE(db::migrations_pending(conn).value());
    }
    {
        auto conn = db::open_database(live).value();
        ASSERT_TRUE(db::migrate_database(conn));
        EXPECT_FALSE(db::migrations_pending(conn).value());
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM schema_history"), static_cast<std::int64_t>(db::embedded_migrations().size()));
        EXPECT_GT(count(conn, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger'"), 0);
        EXPECT_EQ(count(conn, "PRAGMA user_version"), 0);
        EXPECT_EQ(column(conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
        EXPECT_EQ(column(conn, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }

    // An existing file is never overwritten, and the failed attempt leaves nothing behind.
    std::filesystem::remove(live);
    write_file_atomic(live, "someone else's file");
    EXPECT_FALSE(db::migrations_runner().create_from_image(live));
    EXPECT_EQ(read_file(live).value(), "someone else's file");
    EXPECT_FALSE(std::filesystem::exists(dir / "quorlen.db.new"));

    // A migration list the image was not made from gets no copy: it migrates the usual way.
    auto list = embedded_and(db::embedded_migrations().back().version + 2, "extra", "CREATE TABLE extra (x TEXT);");
    EXPECT_FALSE(db::MigrationRunner(list, &db::embedded_schema_snapshot()).create_from_image(dir / "other.db"));
    EXPECT_FALSE(std::filesystem::exists(dir / "other.db"));
}

TEST_F(SchemaSnapshot, LaterMigrationsApplyToADatabaseMadeFromIt) {
    auto conn = open("quorlen.db");
    ASSERT_TRUE(db::migrate_database(conn));
    EXPECT_TRUE(db::migrations_pending(conn).has_value() && !*db::migrations_pending(conn));

    ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = OFF"));
    const int next = db::embedded_migrations().back().version + 1;
    auto list = embedded_and(next, "later", "ALTER TABLE notes ADD COLUMN later TEXT; UPDATE notes SET later = title;");
    auto applied = db::MigrationRunner(list, &db::embedded_schema_snapshot()).run(conn);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    ASSERT_EQ(applied->size(), 1u);
    EXPECT_EQ(applied->front().name, "later");
    EXPECT_EQ(applied->front().version, next);
    EXPECT_EQ(column(conn, "SELECT later FROM notes"), std::vector<std::string>{"Unclassified"});
}

TEST_F(SchemaSnapshot, IsUsedOnlyForAnEmptyDatabaseWithExactlyItsMigrations) {
    // A list the snapshot was not made from migrates one by one: the extra step sees the rows
    // the earlier ones seeded, as it would on its own.
    auto fresh = open("fresh.db");
    auto list = embedded_and(db::embedded_migrations().back().version + 1, "count_boards", "CREATE TABLE board_count AS SELECT COUNT(*) AS n FROM task_boards;");
    auto applied = db::MigrationRunner(list, &db::embedded_schema_snapshot()).run(fresh);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ(applied->size(), list.size());
    EXPECT_EQ(count(fresh, "SELECT n FROM board_count"), 2);

    // A file that already holds tables (an older program's store) is never overwritten by it:
    // its own migrations decide what happens to those tables.
    auto older = open("older.db");
    ASSERT_TRUE(older.exec("CREATE TABLE keep_me (x TEXT); INSERT INTO keep_me VALUES ('still here');"));
    applied = db::migrations_runner().run(older);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ(column(older, "SELECT x FROM keep_me"), std::vector<std::string>{"still here"});
    EXPECT_EQ(count(older, "SELECT COUNT(*) FROM schema_history"), static_cast<std::int64_t>(db::embedded_migrations().size()));
}

TEST_F(SchemaSnapshot, FollowsTheEmbeddedMigrationFiles) {
    const auto& snapshot = db::embedded_schema_snapshot();
    std::vector<std::string> names;
    for (const auto& m : db::embedded_migrations()) names.push_back(m.file_name());
    EXPECT_EQ(snapshot.migrations, names);
    EXPECT_FALSE(snapshot.sql.empty());
}
