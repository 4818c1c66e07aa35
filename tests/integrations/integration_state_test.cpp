/*
 * Runs the integration commands by name against a test database and checks both the JSON replies
 * and the rows they leave behind. The fixture builds a temporary resource folder with its own
 * catalogue and points the process-wide resource root at it, so the root and the catalogue cache
 * must be reset around each test. A recording host stands in for the system opener, and a derived
 * fixture adds task data for the removal tests. The retention pass is called directly with a
 * chosen time, and its outcome is read from the table and from the recent log lines.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.h"
#include "core/log.h"
#include "integrations/manifest.h"
#include "integrations/repo.h"
#include "integrations/retention.h"
#include "llm/cloud_registry.h"
#include "support/command_db_test.h"

namespace quorlen::integrations {
namespace {

namespace fs = std::filesystem;

// Records the URLs handed to the system opener instead of opening them.
class RecordingHost : public lib::HostServices {
public:
    // The empty Status means success, so a link that passes the command's checks also makes the
    // command succeed.
    Status open_url(const std::string& url) override {
        opened.push_back(url);
        return {};
    }
    std::vector<std::string> opened;
};

// The resource root and the catalogue cache are global to the process. This fixture sets them on
// construction and puts them back on destruction, so tests do not see each other's catalogue.
class IntegrationCommands : public testing::CommandDbTest {
protected:
    // The catalogue copy is in place before the root points at it, and the cache is dropped after
    // the root changes. Otherwise a catalogue loaded by an earlier test could still be served.
    IntegrationCommands() : root_(testing::make_temp_dir("quorlen-catalog")) {
        fs::create_directories(root_ / "resources");
        fs::copy_file(testing::fixtures_dir() / "integrations" / "good.json", root_ / "resources" / "integrations.json");
        llm::set_resource_root(root_);
        reset_catalog_cache_for_tests();
        app.set_host(opener);
        register_commands(registry);
    }
    // The root is unset and the cache dropped before the folder is deleted, so nothing later is
    // pointed at a path that no longer exists.
    ~IntegrationCommands() override {
        llm::set_resource_root(std::nullopt);
        reset_catalog_cache_for_tests();
        fs::remove_all(root_);
    }
    // Matches any part of a line, which lets tests leave out paths that vary. Lines from earlier
    // steps stay in the log until it is cleared, so a test calls clear_recent_lines before the
    // step it checks.
    bool logged(const std::string& text) {
        for (const auto& line : log::recent_lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    fs::path root_;
    RecordingHost opener;
};

TEST_F(IntegrationCommands, SeedingGivesEveryEntryADisabledRowOnce) {
    seed_integrations(app);
    auto rows = ok("integration_list_installed");
    // Stops the test here on a wrong size, since the next lines index into the array.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], "Zeta") << "byte order: upper case first";
    const Json& board = rows[1];
    EXPECT_EQ(board["id"], "task-board");
    EXPECT_EQ(board["enabled"], false);
    EXPECT_EQ(board["version"], "1.0.0");
    EXPECT_EQ(board["configJson"], nullptr);
    EXPECT_EQ(board["enabledAt"], nullptr);
    EXPECT_EQ(board["disabledAt"], nullptr);
    // Equal stamps show that seeding inserted the row and did not update it afterwards.
    EXPECT_EQ(board["createdAt"], board["updatedAt"]);

    // Gives the row values that seeding would not write itself, so an overwrite by the second run
    // would show in any of the three columns.
    exec("UPDATE integrations SET version = 'kept', enabled = 1, config_json = 'c' WHERE id = 'task-board'");
    seed_integrations(app);
    auto again = ok("integration_get_status", {{"id", "task-board"}});
    EXPECT_EQ(again["version"], "kept") << "seeding never touches an existing row";
    EXPECT_EQ(again["enabled"], true);
    EXPECT_EQ(again["configJson"], "c");

    auto catalog = ok("integration_list_catalog");
    ASSERT_EQ(catalog.size(), 2u);
    // The catalogue answer starts with task-board while the installed list starts with Zeta, so
    // the catalogue is not sorted the way the installed list is.
    EXPECT_EQ(catalog[0]["id"], "task-board");
}

TEST_F(IntegrationCommands, SeedingLogsAndSkipsWhenTheCatalogueFails) {
    // The fixture has already emptied the cache, so the next load has to read the file that is now
    // gone.
    fs::remove(root_ / "resources" / "integrations.json");
    log::clear_recent_lines();
    seed_integrations(app);
    // Only the start of the message is compared because the rest depends on the temporary folder.
    EXPECT_TRUE(logged("integrations: catalog load failed: read catalog at "));
    EXPECT_EQ(count("SELECT COUNT(*) FROM integrations"), 0);
    // The command reports the same failure to its caller, without the prefix that the log line
    // carries.
    EXPECT_TRUE(err("integration_list_catalog").starts_with("read catalog at "));
}

// Enabling an identifier without a row creates that row, while disabling one is an error. The null
// version shows that the catalogue supplied nothing for it.
TEST_F(IntegrationCommands, EnableDisableAndConfigure) {
    auto on = ok("integration_set_enabled", {{"id", "not-in-catalogue"}, {"on", true}});
    EXPECT_EQ(on["enabled"], true);
    EXPECT_EQ(on["version"], nullptr);
    EXPECT_EQ(on["enabledAt"], on["createdAt"]);
    auto off = ok("integration_set_enabled", {{"id", "not-in-catalogue"}, {"on", false}});
    EXPECT_EQ(off["enabled"], false);
    // Disabling stamps disabledAt and leaves enabledAt set, so a disabled row still tells when it
    // was last enabled.
    EXPECT_NE(off["enabledAt"], nullptr);
    EXPECT_NE(off["disabledAt"], nullptr);
    auto on_again = ok("integration_set_enabled", {{"id", "not-in-catalogue"}, {"on", true}});
    EXPECT_EQ(on_again["disabledAt"], off["disabledAt"]) << "enabling keeps the last disabling time";

    EXPECT_EQ(ok("integration_get_config", {{"id", "not-in-catalogue"}}), nullptr);
    // The configuration is stored as plain text and is not parsed, so even malformed JSON comes
    // back unchanged.
    EXPECT_EQ(ok("integration_set_config", {{"id", "not-in-catalogue"}, {"json", "{not json"}}), nullptr);
    EXPECT_EQ(ok("integration_get_config", {{"id", "not-in-catalogue"}}), "{not json");

    // Unknown identifiers: nothing is created and nothing is changed.
    EXPECT_EQ(ok("integration_get_status", {{"id", "ghost"}}), nullptr);
    // Null answers both a missing row and a row without a configuration; this command alone does
    // not tell the two apart.
    EXPECT_EQ(ok("integration_get_config", {{"id", "ghost"}}), nullptr);
    EXPECT_EQ(ok("integration_set_config", {{"id", "ghost"}, {"json", "{}"}}), nullptr);
    EXPECT_EQ(err("integration_set_enabled", {{"id", "ghost"}, {"on", false}}), "Integration not found: ghost");
    // Confirms that the quiet null from integration_set_config did not hide a newly created row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM integrations WHERE id = 'ghost'"), 0);
    EXPECT_NE(err("integration_set_enabled", {{"id", "x"}, {"on", "yes"}}).find("invalid type"), std::string::npos);
}

TEST_F(IntegrationCommands, OpenerTakesOnlyEncryptedWebAndMailLinks) {
    for (const char* url : {"https://", "https://quorlen.app/x?y=1", "mailto:", "mailto:a@b.c"})
        EXPECT_EQ(ok("integration_open_external_url", {{"url", url}}), nullptr) << url;
    for (const char* url : {"http://quorlen.app", "HTTPS://quorlen.app", "javascript:alert(1)", "file:///etc/passwd",
                            " https://x", "Mailto:a@b.c"})
        EXPECT_EQ(err("integration_open_external_url", {{"url", url}}), std::string("URL scheme not allowed: ") + url);
    // A NUL would cut the link short; line breaks, tabs and DEL have no place in one.
    for (std::string url : {std::string("https://quorlen.app/\0evil", 25), std::string("https://quorlen.app/\nx"),
                            std::string("https://quorlen.app/\r"), std::string("mailto:a@b\tc"), std::string("https://q\x7f")})
        EXPECT_EQ(err("integration_open_external_url", {{"url", url}}),
                  "Refusing to open the link: it contains a control character")
            << url;
    // Four is the number of links in the first loop; the eleven refused ones add nothing.
    EXPECT_EQ(opener.opened.size(), 4u) << "refused links never reach the opener";
}

// Starts each removal test with an enabled integration and one action for each case the removal
// must tell apart: made by the user, made by 'llm', without a creator, and already deleted.
class TaskBoardRemoval : public IntegrationCommands {
protected:
    // The text 'earlier' is not a real time on purpose: if the removal stamped an already deleted
    // action again, the value would change and the test would notice.
    TaskBoardRemoval() {
        exec("INSERT INTO integrations (id, enabled) VALUES ('task-board', 1), ('other', 1);"
             "INSERT INTO actions (id, title, created_by) VALUES ('mine', 'a', 'user'), ('llm', 'b', 'llm'),"
             "  ('nobody', 'c', NULL);"
             "INSERT INTO actions (id, title, created_by, deleted_at) VALUES ('gone', 'd', 'user', 'earlier');"
             "INSERT INTO task_reactions (id, action_id, reaction, actor) VALUES ('r1', 'llm', 'ack', 'me');"
             "INSERT INTO task_activity (id, action_id, activity_type) VALUES ('a1', 'llm', 'created');"
             "INSERT INTO task_boards (id, name) VALUES ('mine-board', 'Mine');");
    }
};

TEST_F(TaskBoardRemoval, ClearsUserDataAndDisables) {
    EXPECT_EQ(ok("integration_remove_data", {{"id", "task-board"}}), nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_reactions") + count("SELECT COUNT(*) FROM task_activity"), 0);
    // The inner query sorts the identifiers before they are joined, so the text is stable. Only
    // the two built-in boards remain; 'mine-board' is gone.
    EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM task_boards ORDER BY id)"), "board_all,board_by_meeting");
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions WHERE id = 'mine' AND deleted_at IS NOT NULL"), 1);
    // Only actions created by 'user' are set aside. A NULL creator does not count as the user.
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions WHERE id IN ('llm', 'nobody') AND deleted_at IS NULL"), 2);
    EXPECT_EQ(text("SELECT deleted_at FROM actions WHERE id = 'gone'"), "earlier");
    EXPECT_EQ(count("SELECT enabled FROM integrations WHERE id = 'task-board'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM integrations WHERE id = 'task-board' AND disabled_at IS NOT NULL"), 1);
    EXPECT_EQ(ok("integration_remove_data", {{"id", "task-board"}}), nullptr) << "a second run succeeds";

    // Other identifiers, the case-changed one included, are only disabled.
    exec("INSERT INTO task_reactions (id, action_id, reaction, actor) VALUES ('r2', 'llm', 'ack', 'me');"
         "INSERT INTO integrations (id, enabled) VALUES ('Task-Board', 1)");
    // The identifier is compared with case, so this call must leave the new reaction 'r2' alone
    // even though the name differs only in capitals.
    EXPECT_EQ(ok("integration_remove_data", {{"id", "Task-Board"}}), nullptr);
    EXPECT_EQ(ok("integration_remove_data", {{"id", "other"}}), nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_reactions"), 1);
    // All three rows, 'task-board', 'Task-Board' and 'other', have been disabled by now.
    EXPECT_EQ(count("SELECT COUNT(*) FROM integrations WHERE enabled = 1"), 0);
}

// Removal and disabling form one transaction. The first half makes a late statement of the removal
// fail, the second half makes the disabling fail, and both times the data must be as before.
TEST_F(TaskBoardRemoval, FailedRemovalLeavesDataWholeAndIntegrationEnabled) {
    // The last statement of the removal is refused after the first three have run.
    exec("CREATE TRIGGER refuse_soft_delete BEFORE UPDATE OF deleted_at ON actions "
         "BEGIN SELECT RAISE(ABORT, 'soft delete refused'); END;");
    // The trigger's own message reaches the caller unchanged.
    EXPECT_EQ(err("integration_remove_data", {{"id", "task-board"}}), "soft delete refused");
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_reactions"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_activity"), 1);
    // Two built-in boards and 'mine-board', so the deletion of the user's board was rolled back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_boards"), 3);
    EXPECT_EQ(count("SELECT enabled FROM integrations WHERE id = 'task-board'"), 1);
    // Without this the second half would fail on the trigger again and never reach the disabling.
    exec("DROP TRIGGER refuse_soft_delete");

    // A failed disabling undoes the removal too: an identifier without a row.
    exec("DELETE FROM integrations WHERE id = 'task-board'");
    EXPECT_EQ(err("integration_remove_data", {{"id", "task-board"}}), "Integration not found: task-board");
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_reactions"), 1);
    // The three are 'mine', 'llm' and 'nobody'; 'gone' was already deleted when the fixture
    // inserted it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions WHERE deleted_at IS NULL"), 3);
}

TEST_F(IntegrationCommands, NotifyRequestsAndTheirRetention) {
    EXPECT_EQ(ok("integration_notify_list"), Json::array());
    ok("integration_notify_me", {{"integrationId", "mail-digest"}});
    ok("integration_notify_me", {{"integrationId", "mail-digest"}});
    // An empty identifier is accepted and kept as a request of its own, which is why the list
    // below has two entries.
    ok("integration_notify_me", {{"integrationId", ""}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM integration_notify WHERE integration_id = 'mail-digest'"), 1)
        << "a second request in the same second adds nothing";
    EXPECT_EQ(ok("integration_notify_list").size(), 2u);

    // A fixed time passed to the pass makes every age exact and independent of the clock.
    const std::int64_t now = 2'000'000'000;
    const std::int64_t day = 86400;
    // Duplicates go first and the oldest row of each identifier is kept, then rows past 730 days
    // go. For 'old' the 1-day row is dropped as a duplicate and the 731-day row by age, so nothing
    // is left of it. 'twice' keeps its 10-day row and 'recent', at 729 days, stays. That makes 2
    // dedupe and 1 aged-out.
    exec("DELETE FROM integration_notify;"
         "INSERT INTO integration_notify (integration_id, created_at) VALUES "
         "('old', " + std::to_string(now - 731 * day) + "), ('old', " + std::to_string(now - day) + "),"
         "('twice', " + std::to_string(now - 10 * day) + "), ('twice', " + std::to_string(now - day) + "),"
         "('recent', " + std::to_string(now - 729 * day) + ")");
    log::clear_recent_lines();
    notify_retention_pass(app, now);
    EXPECT_TRUE(logged("[NotifyRetention] pruned 2 dedupe + 1 aged-out rows from integration_notify"));
    EXPECT_EQ(text("SELECT group_concat(integration_id) FROM (SELECT integration_id FROM integration_notify "
                   "ORDER BY integration_id)"),
              "recent,twice")
        << "the oldest request of each stays until it is 730 days old";

    log::clear_recent_lines();
    notify_retention_pass(app, now);
    EXPECT_FALSE(logged("[NotifyRetention]")) << "a pass that deletes nothing logs nothing";

    // With the table gone the SQL itself fails; the pass logs the error and returns normally.
    exec("DROP TABLE integration_notify");
    notify_retention_pass(app, now);
    EXPECT_TRUE(logged("[NotifyRetention] prune failed: no such table: integration_notify"));
}

// Uses no fixture, because the pass must first run in an app that has no database registered at
// all.
TEST(NotifyRetention, PassWithoutDatabaseOrWithPoisonedLock) {
    testing::InProcessApp bare;
    log::clear_recent_lines();
    notify_retention_pass(bare.app, 0);
    // The fixture's log search is not available in a plain TEST, so the lines are scanned here.
    bool skipped = false;
    for (const auto& line : log::recent_lines())
        skipped |= line.find("[NotifyRetention] DbState unavailable; skipping scan") != std::string::npos;
    EXPECT_TRUE(skipped);

    testing::MigratedDb db;
    // From here on the pass finds a database, so the second run gets past the "unavailable" exit
    // and reaches the lock.
    bare.states.manage(db.shared_state());
    // The guard is a temporary that is gone at the end of the statement, so the pass meets a
    // poisoned lock and not one that is still held.
    db.state().conn.lock().value().poison();
    log::clear_recent_lines();
    notify_retention_pass(bare.app, 0);
    bool poisoned = false;
    for (const auto& line : log::recent_lines())
        poisoned |= line.find("[NotifyRetention] DB lock poisoned: poisoned lock: another task failed inside") !=
                    std::string::npos;
    EXPECT_TRUE(poisoned);
}

}  // namespace
}  // namespace quorlen::integrations
