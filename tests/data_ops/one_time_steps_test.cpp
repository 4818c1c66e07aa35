/*
 * Runs the one-time start-up steps against a small database and a scratch app folder, then checks
 * rows, files and log lines. A step is guarded by a marker in app_settings, so the tests call it
 * again and look for proof that nothing was redone, or that a step which could not finish stays
 * open for the next start. Settings are compared as raw JSON text: a string keeps its quotes, and
 * a marker counts as set when it holds the JSON string "1", not the bare number. Log lines are
 * shared by the process, so they are cleared wherever an older line could satisfy a later check.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "core/log.h"
#include "data_ops/one_time_steps.h"
#include "platform/paths.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace quorlen;
using namespace quorlen::data_ops;

namespace {

// The two tables the steps write, as the schema defines them.
class OneTimeSteps : public quorlen::testing::TempHomeTest {
protected:
    // Starts from empty tables and without any marker, so a test puts in place exactly the state
    // its step should find.
    OneTimeSteps() {
        conn = std::move(*db::Connection::open(temp_home_.root() / "quorlen.db"));
        EXPECT_TRUE(conn.exec(
            "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);"
            "CREATE TABLE note_recovery_journals (id TEXT PRIMARY KEY, note_id TEXT NOT NULL, entry TEXT NOT NULL,"
            " created_at TEXT NOT NULL DEFAULT (datetime('now')));"));
        app_data = temp_home_.root() / "app";
        fs::create_directories(app_data);
        log::clear_recent_lines();
    }
    // Gives the stored text unparsed, so a JSON string shows its quotes: a theme of dark reads as
    // "dark" with them.
    std::optional<std::string> value(const std::string& key) { return *conn.query_text("SELECT value FROM app_settings WHERE key = ?1", key); }
    // Stores the text as given, which lets a test plant bare values that are not JSON. A failed
    // ASSERT here leaves this helper, not the calling test.
    void put(const std::string& key, const std::string& v) {
        ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO app_settings VALUES (?1, ?2, 'x')", key, v));
    }
    // Looks for a part of a line among the lines kept since the last clear, so a stale line can
    // match unless the log was cleared first.
    bool logged(const std::string& text) {
        for (auto& l : log::recent_lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    db::Connection conn;
    fs::path app_data;
};

}  // namespace

TEST_F(OneTimeSteps, SettingsImportRunsOnceWhilePending) {
    put("migration_v0004_pending", "true");
    // The file carries its own value for the pending marker. It counts among the 4 imported keys,
    // yet the marker must end as false, or the import would run again at the next start.
    quorlen::testing::write_test_file(app_data / "settings.json",
          R"({"theme":"dark","obsidianPort":27124,"windowBounds":{"y":2,"x":1},"migration_v0004_pending":5})");
    ASSERT_TRUE(settings_import(conn, app_data));
    EXPECT_EQ(value("theme"), "\"dark\"");
    EXPECT_EQ(value("obsidianPort"), "27124");
    // Nested objects are stored compactly with sorted keys: y before x in the file becomes x
    // before y.
    EXPECT_EQ(value("windowBounds"), R"({"x":1,"y":2})");
    EXPECT_EQ(value("migration_v0004_pending"), "false");
    EXPECT_TRUE(logged("[DB] settings_import: imported 4 key(s) from settings.json"));

    // Done: a changed file is not read again.
    quorlen::testing::write_test_file(app_data / "settings.json", R"({"theme":"light"})");
    ASSERT_TRUE(settings_import(conn, app_data));
    EXPECT_EQ(value("theme"), "\"dark\"");

    // A file that is absent, malformed or not an object still completes the step: it is logged and
    // the marker goes to false, so a broken file is not tried at each start. A byte-order mark and
    // a trailing comma both count as parse errors.
    struct Case {
        const char* file;  // nullptr: no file
        const char* log;
    } cases[] = {
        {nullptr, "settings.json not found, nothing to import"},
        {"[1,2]", "settings.json root is not an object, skipping"},
        {"\xEF\xBB\xBF{}", "failed to parse settings.json: "},
        {"{\"a\":1,}", "failed to parse settings.json: "},
        {"{}", "imported 0 key(s)"},
    };
    for (const auto& c : cases) {
        put("migration_v0004_pending", "true");
        fs::remove(app_data / "settings.json");
        if (c.file) quorlen::testing::write_test_file(app_data / "settings.json", c.file);
        // Without this, a line from an earlier case could satisfy the check; two cases expect the
        // same text.
        log::clear_recent_lines();
        ASSERT_TRUE(settings_import(conn, app_data));
        EXPECT_TRUE(logged(c.log)) << c.log;
        EXPECT_EQ(value("migration_v0004_pending"), "false");
    }

    // Unreadable: the step fails and stays pending.
    put("migration_v0004_pending", "true");
    fs::remove(app_data / "settings.json");
    // The byte FF is not valid UTF-8, so this fails as a read error and not as a parse error, and
    // read errors keep the step pending.
    quorlen::testing::write_test_file(app_data / "settings.json", "{\"a\":\"\xff\"}");
    auto bad = settings_import(conn, app_data);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Failed to read " + (app_data / "settings.json").string() + ": stream did not contain valid UTF-8");
    EXPECT_EQ(value("migration_v0004_pending"), "true");
    // The pending marker is the JSON boolean true; the string "true" does not count. The
    // unreadable file is still there, so success shows that it was not opened.
    put("migration_v0004_pending", "\"true\"");
    EXPECT_TRUE(settings_import(conn, app_data));  // not pending: nothing read
}

TEST_F(OneTimeSteps, JsonRepairWrapsBareValuesOnce) {
    // This key is logged as wrapped, the blank value further down as swept: two passes with the
    // same effect on a bare value.
    put("active_theme_id", "quorlen-dark");
    // Already valid JSON, so it must stay byte for byte, outer blanks included.
    put("a.object", " {\"k\": [1, 2]} ");
    put("a.number", "3.5");
    put("a.blanks", "   ");
    put("a.quote", "say \"hi\"\\\n\x01");
    put("a.unicode", "caf\xC3\xA9");
    // Looks like a number but exceeds the range of a double, so it is treated as bare text and
    // wrapped.
    put("a.huge", "1e400");
    put("a.false", "false");
    // A bare 1 does not count as a set marker, so the repair still runs and leaves the quoted form
    // behind.
    put("settings_json_repair_v1", "1");
    ASSERT_TRUE(settings_json_repair(conn));
    EXPECT_EQ(value("active_theme_id"), "\"quorlen-dark\"");
    EXPECT_EQ(value("a.object"), " {\"k\": [1, 2]} ");
    EXPECT_EQ(value("a.number"), "3.5");
    EXPECT_EQ(value("a.false"), "false");
    EXPECT_EQ(value("a.blanks"), "\"   \"");
    EXPECT_EQ(value("a.quote"), "\"say \\\"hi\\\"\\\\\\n\\u0001\"");
    EXPECT_EQ(value("a.unicode"), "\"caf\xC3\xA9\"");
    EXPECT_EQ(value("a.huge"), "\"1e400\"");
    EXPECT_EQ(value("settings_json_repair_v1"), "\"1\"");
    EXPECT_TRUE(logged("settings_json_repair: wrapped bare value for `active_theme_id`"));
    EXPECT_TRUE(logged("settings_json_repair: swept bare value for `a.blanks`"));

    // Another bare value shows that the second run really skips: it stays unwrapped.
    put("active_theme_id", "bare-again");
    log::clear_recent_lines();
    ASSERT_TRUE(settings_json_repair(conn));
    EXPECT_EQ(value("active_theme_id"), "bare-again");
    EXPECT_TRUE(logged("settings_json_repair: sentinel set; skipping"));
}

TEST_F(OneTimeSteps, LegacyFoldersAreCopiedDrainedAndRemovedOnce) {
    quorlen::testing::write_test_file(app_data / "assets/b.pdf", "PDF");
    quorlen::testing::write_test_file(app_data / "assets/img/a.png", "PNG");
    fs::create_directories(app_data / "elsewhere");
    quorlen::testing::write_test_file(app_data / "elsewhere/keep.txt", "KEEP");
    // A link to a folder inside assets is neither followed nor copied, and its removal must leave
    // the target alone.
    fs::create_directory_symlink(app_data / "elsewhere", app_data / "assets/link");
    quorlen::testing::write_test_file(app_data / "recovery/alpha.jsonl", "{\"op\":1}\n\n  {\"op\":3}\r\n");
    // A journal in the untitled subfolder gets the note id untitled:sketch, folder and name joined
    // by a colon.
    quorlen::testing::write_test_file(app_data / "recovery/untitled/sketch.jsonl", "[1]\n");
    // The extension is matched with its case, so this file is not drained and blocks the removal
    // of the recovery folder.
    quorlen::testing::write_test_file(app_data / "recovery/alpha.JSONL", "{}\n");

    ASSERT_TRUE(run_one_time_steps(conn, app_data));
    EXPECT_EQ(*read_file(app_data / "documents/b.pdf"), "PDF");
    EXPECT_EQ(*read_file(app_data / "documents/img/a.png"), "PNG");
    EXPECT_FALSE(fs::exists(app_data / "documents/link"));
    EXPECT_TRUE(logged("file copy done (2 copied, 0 skipped)"));
    EXPECT_TRUE(logged("recovery_journal_drain: complete (3 drained, 0 skipped)"));
    auto rows = conn.prepare("SELECT id, note_id, entry FROM note_recovery_journals ORDER BY id");
    std::vector<std::string> seen;
    while (*rows->step()) seen.push_back(rows->get_text(0) + "|" + rows->get_text(1) + "|" + rows->get_text(2));
    std::vector<std::string> expected = {"rj-drained-alpha-0|alpha|{\"op\":1}", "rj-drained-alpha-2|alpha|{\"op\":3}",
                                         "rj-drained-untitled:sketch-0|untitled:sketch|[1]"};
    EXPECT_EQ(seen, expected);

    // The asset folder went (the link with it, not its target); recovery keeps the file that
    // is not a journal and so was never carried over; the marker waits for the next start.
    EXPECT_FALSE(fs::exists(app_data / "assets"));
    EXPECT_TRUE(fs::exists(app_data / "elsewhere/keep.txt"));
    EXPECT_TRUE(fs::exists(app_data / "recovery/alpha.JSONL"));
    EXPECT_FALSE(fs::exists(app_data / "recovery/alpha.jsonl"));
    EXPECT_FALSE(fs::exists(app_data / "recovery/untitled"));
    EXPECT_FALSE(sentinel_is_set(conn, "legacy_dirs_cleaned"));
    EXPECT_TRUE(logged("legacy_dirs_cleanup: partial failure; sentinel NOT set, will retry next launch"));

    // With the leftover gone the cleanup can finish, while copy and drain skip because their own
    // markers were set in the first run.
    fs::remove(app_data / "recovery/alpha.JSONL");
    log::clear_recent_lines();
    ASSERT_TRUE(run_one_time_steps(conn, app_data));
    EXPECT_FALSE(fs::exists(app_data / "recovery"));
    EXPECT_TRUE(sentinel_is_set(conn, "legacy_dirs_cleaned"));
    EXPECT_TRUE(logged("surface_b_data_copy: sentinel already set; skipping"));
    EXPECT_TRUE(logged("recovery_journal_drain: sentinel already set; skipping"));

    log::clear_recent_lines();
    ASSERT_TRUE(run_one_time_steps(conn, app_data));
    EXPECT_TRUE(logged("legacy_dirs_cleanup: sentinel already set; skipping"));
}

TEST_F(OneTimeSteps, CleanupKeepsAssetsWhoseCopyFailedOrDiffers) {
    // Both prerequisites are set by hand, so the cleanup runs without the copy step, which might
    // have filled the gaps made here.
    put("surface_b_data_copied", "\"1\"");
    put("recovery_journal_drained", "\"1\"");
    quorlen::testing::write_test_file(app_data / "assets/a.png", "ORIGINAL");
    quorlen::testing::write_test_file(app_data / "assets/b.png", "B");
    quorlen::testing::write_test_file(app_data / "assets/c.png", "C");
    quorlen::testing::write_test_file(app_data / "documents/a.png", "SOMETHING ELSE");  // existed before: never overwritten
    quorlen::testing::write_test_file(app_data / "documents/b.png", "B");
    ASSERT_TRUE(legacy_dirs_cleanup(conn, app_data));
    // An asset is removed when documents holds the same content under its name. That is true of
    // b.png; a.png differs and c.png has no copy, so both stay and the marker remains unset.
    EXPECT_EQ(*read_file(app_data / "assets/a.png"), "ORIGINAL");
    EXPECT_EQ(*read_file(app_data / "assets/c.png"), "C");
    EXPECT_FALSE(fs::exists(app_data / "assets/b.png"));
    EXPECT_FALSE(sentinel_is_set(conn, "legacy_dirs_cleaned"));

    // Files but an empty documents folder: nothing is removed at all.
    fs::remove_all(app_data / "documents");
    // The two files left in assets have no counterpart now. The refusal covers the whole cleanup,
    // so this journal must survive although its own prerequisite is set.
    quorlen::testing::write_test_file(app_data / "recovery/x.jsonl", "{}\n");
    log::clear_recent_lines();
    ASSERT_TRUE(legacy_dirs_cleanup(conn, app_data));
    EXPECT_TRUE(logged("legacy_dirs_cleanup: assets/ has 2 files but documents/ is empty; refusing cleanup."));
    EXPECT_TRUE(fs::exists(app_data / "recovery/x.jsonl"));

    // The bare number is not a set marker, which the log shows as recovery=false.
    put("recovery_journal_drained", "1");
    log::clear_recent_lines();
    ASSERT_TRUE(legacy_dirs_cleanup(conn, app_data));
    EXPECT_TRUE(logged("prerequisite sentinels not set (surface_b=true, recovery=false); skipping"));
}

TEST_F(OneTimeSteps, MemoFileCleanupWaitsForItsPrerequisiteAndTables) {
    fs::path user = platform::user_data_dir();
    quorlen::testing::write_test_file(user / "memo.db", "OLD");
    quorlen::testing::write_test_file(user / "memo.db-wal", "WAL");
    // Waiting is not an error: the step returns success, leaves the files alone and is asked again
    // next time.
    ASSERT_TRUE(memo_file_cleanup(conn));
    EXPECT_TRUE(logged("memo_file_cleanup: prerequisite `memo_consolidated` not set; skipping"));
    put("memo_consolidated", "\"1\"");
    ASSERT_TRUE(memo_file_cleanup(conn));
    EXPECT_TRUE(logged("V0044 mirror tables missing in quorlen.db; refusing to delete memo.db"));
    EXPECT_TRUE(fs::exists(user / "memo.db"));

    // Empty tables are enough here; their presence is what allows the deletion.
    ASSERT_TRUE(conn.exec("CREATE TABLE nl_workspaces (id TEXT); CREATE TABLE legacy_meetings (id TEXT);"));
    ASSERT_TRUE(memo_file_cleanup(conn));
    EXPECT_FALSE(fs::exists(user / "memo.db"));
    EXPECT_FALSE(fs::exists(user / "memo.db-wal"));
    EXPECT_TRUE(sentinel_is_set(conn, "memo_db_deleted"));
    log::clear_recent_lines();
    ASSERT_TRUE(memo_file_cleanup(conn));
    EXPECT_TRUE(logged("memo_file_cleanup: sentinel already set; skipping"));
}

TEST_F(OneTimeSteps, AFailingStepStopsTheRunWithItsContext) {
    put("migration_v0004_pending", "true");
    // A folder under the file's name exists but cannot be read as a file, which makes the first
    // step fail.
    fs::create_directories(app_data / "settings.json");
    auto r = run_one_time_steps(conn, app_data);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Settings import (V0004) failed: Failed to read ")) << r.error();
    // The copy step comes after the import and would have set this marker, so its absence shows
    // that the run stopped.
    EXPECT_FALSE(sentinel_is_set(conn, "surface_b_data_copied"));
}
