// The change-log triggers of the synced tables and the full-text indexes, on a migrated database.
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/migrated_db.h"

using namespace quorlen;

namespace {

// Each helper takes the connection lock for its own statement and gives it up on return. A test
// that keeps a lock of its own, as the constraint test does at its end, takes it after its last
// helper call.
class SyncAndSearch : public quorlen::testing::MigratedDbTest {
protected:
    // Returns void because ASSERT_TRUE needs that. A failed statement leaves only this helper, so
    // the test goes on and later checks may fail as a result.
    void exec(const std::string& sql) {
        auto conn = db_.lock();
        auto r = conn->exec(sql);
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    std::string text(const std::string& sql) {
        auto conn = db_.lock();
        auto v = conn->query_text(sql);
        EXPECT_TRUE(v.has_value()) << v.error();
        return v && *v ? **v : "<none>";
    }
    // The fallback -1 can't be mistaken for a real COUNT(*), which is never negative.
    std::int64_t count(const std::string& sql) {
        auto conn = db_.lock();
        return conn->query_int(sql).value().value_or(-1);
    }
    // op/entity_type/updated_at/origin of the log rows of one entity, oldest first.
    std::string log_of(const std::string& id) {
        // The inner query sorts by seq before group_concat joins the rows, so the string shows the
        // order of logging. One logged insert of a meeting reads "upsert:meeting:self", and an
        // entity without log rows gives an empty string through ifnull. The id is pasted into the
        // SQL, so it must hold no single quote.
        return text("SELECT ifnull(group_concat(op || ':' || entity_type || ':' || origin_device, ','), '') FROM "
                    "(SELECT * FROM sync_oplog WHERE entity_id = '" + id + "' ORDER BY seq)");
    }
    // Live rows whose text matches, as a search does: hits joined to the content table.
    std::string search_notes(const std::string& query) {
        // The join on rowid turns index hits into note ids, and the deleted_at test then drops
        // soft-deleted notes. No hit gives an empty string, not NULL.
        return text("SELECT ifnull(group_concat(n.id, ','), '') FROM notes_fts f JOIN notes n ON n.rowid = f.rowid "
                    "WHERE notes_fts MATCH '" + query + "' AND n.deleted_at IS NULL");
    }
    // An index entry whose rowid no longer belongs to a card finds no partner in the join and
    // drops out, which the replacing insert further down relies on.
    std::string search_cards(const std::string& query) {
        return text("SELECT ifnull(group_concat(c.id, ','), '') FROM note_cards_fts f JOIN note_cards c ON c.rowid = f.rowid "
                    "WHERE note_cards_fts MATCH '" + query + "' AND c.deleted_at IS NULL");
    }
};

}  // namespace

// The op follows the deleted_at of the updated row, not the column that changed. The third
// statement only renames the meeting, yet it logs another delete because the row is still
// soft-deleted.
TEST_F(SyncAndSearch, MeetingInsertSoftDeleteAndLaterUpdateAreLogged) {
    exec("INSERT INTO meetings (id, title, updated_at) VALUES ('m1', 'Kickoff', '2026-01-01T10:00:00+00:00')");
    exec("UPDATE meetings SET deleted_at = '2026-01-02' WHERE id = 'm1'");
    exec("UPDATE meetings SET title = 'Renamed' WHERE id = 'm1'");
    EXPECT_EQ(log_of("m1"), "upsert:meeting:self,delete:meeting:self,delete:meeting:self");
    // The log row carries the meeting's own updated_at, as inserted, and not the time at which it
    // was logged.
    EXPECT_EQ(text("SELECT updated_at FROM sync_oplog WHERE entity_id = 'm1' ORDER BY seq LIMIT 1"), "2026-01-01T10:00:00+00:00");
    auto payload = parse_json(text("SELECT payload_json FROM sync_oplog WHERE entity_id = 'm1' ORDER BY seq DESC LIMIT 1")).value();
    std::vector<std::string> keys;
    for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
    // The comparison covers the order of the keys as well as their names, so adding, dropping or
    // moving a payload column breaks it.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "started_at", "ended_at", "duration_ms", "audio_path", "status",
                                              "created_at", "updated_at", "deleted_at"}));
    EXPECT_EQ(payload["title"], "Renamed");
    // A NULL column stays in the payload as a JSON null; the key is not left out.
    EXPECT_TRUE(payload["duration_ms"].is_null());
}

TEST_F(SyncAndSearch, TranscriptLinesTasksAndCardsAreLoggedWithTheirOwnRules) {
    exec("INSERT INTO meetings (id) VALUES ('m')");
    exec("INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms, confidence, created_at) "
         "VALUES ('t1', 'm', 'hello', 0, 900, 0.5, '2026-03-01 08:00:00')");
    exec("UPDATE transcript_lines SET speaker_id = 'nobody' WHERE id = 't1'");  // no foreign key on speaker_id
    EXPECT_EQ(log_of("t1"), "upsert:transcript_line:self,upsert:transcript_line:self");
    // The insert sets created_at and no updated_at, and the log row of the later update still
    // carries that created_at value.
    EXPECT_EQ(text("SELECT updated_at FROM sync_oplog WHERE entity_id = 't1' ORDER BY seq DESC LIMIT 1"), "2026-03-01 08:00:00");

    exec(R"(INSERT INTO actions (id, title, tags_json) VALUES ('a1', 'Task', '["x","y"]'))");
    auto payload = parse_json(text("SELECT payload_json FROM sync_oplog WHERE entity_id = 'a1'")).value();
    EXPECT_EQ(payload["tags_json"], R"(["x","y"])");  // a string, not a nested array
    // Together with the key list for meetings, this pins the payload shape: a column added to the
    // logged action changes the count.
    EXPECT_EQ(payload.size(), 18u);
    EXPECT_EQ(payload.begin().key(), "id");
    // An update that changes nothing and the update branch of an upsert still log.
    exec("UPDATE actions SET title = title WHERE id = 'a1'");
    // The id a1 exists already, so this takes the DO UPDATE branch. With the insert and the update
    // that changes nothing, it makes the third log row.
    exec("INSERT INTO actions (id, title) VALUES ('a1', 'Again') ON CONFLICT (id) DO UPDATE SET title = excluded.title");
    EXPECT_EQ(log_of("a1"), "upsert:action:self,upsert:action:self,upsert:action:self");

    // A replacing insert logs the new row as an upsert.
    exec("INSERT INTO note_cards (id, title) VALUES ('c1', 'One')");
    // REPLACE removes the old c1 row and inserts a new one, but the log shows just a second upsert
    // and no delete between them.
    exec("INSERT OR REPLACE INTO note_cards (id, title) VALUES ('c1', 'Two')");
    EXPECT_EQ(log_of("c1"), "upsert:note_card:self,upsert:note_card:self");
    EXPECT_EQ(text("SELECT json_extract(payload_json, '$.title') FROM sync_oplog WHERE entity_id = 'c1' ORDER BY seq DESC LIMIT 1"), "Two");
}

TEST_F(SyncAndSearch, SuppressOrAMissingControlRowStopsTheLog) {
    // Log rows take their origin from the control row at the time of the change, so the new name
    // shows up in the next insert.
    exec("UPDATE sync_ctx SET origin_device = 'desktop-x-1a2b'");
    exec("INSERT INTO meetings (id) VALUES ('m-origin')");
    EXPECT_EQ(log_of("m-origin"), "upsert:meeting:desktop-x-1a2b");

    exec("UPDATE sync_ctx SET suppress = 1");
    exec("INSERT INTO meetings (id) VALUES ('m-quiet')");
    // Takes away the control row itself, so the card insert below tests a different condition from
    // the suppress flag tested above.
    exec("DELETE FROM sync_ctx");
    exec("INSERT INTO note_cards (id) VALUES ('c-quiet')");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog WHERE entity_id IN ('m-quiet', 'c-quiet')"), 0);
    // Hard deletions are never logged.
    exec("INSERT INTO sync_ctx (id) VALUES (1)");
    // The control row is back by now, so the deletion can't be missing from the log merely for
    // lack of it.
    exec("DELETE FROM meetings WHERE id = 'm-origin'");
    // The one row left is the insert logged at the start; the deletion neither adds a row nor
    // removes that one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog WHERE entity_id = 'm-origin'"), 1);
}

TEST_F(SyncAndSearch, NoteTitlesAreSearchableUntilHardDeleted) {
    EXPECT_EQ(search_notes("Unclassified"), "unclassified");  // indexed when the index was made
    exec("INSERT INTO notes (id, workspace_id, title) VALUES ('n1', 'unclassified', 'Quarterly roadmap')");
    EXPECT_EQ(search_notes("roadmap"), "n1");
    exec("UPDATE notes SET title = 'Yearly plan' WHERE id = 'n1'");
    // The update has to take the old words out of the index as well as add the new ones, or the
    // note would still be found by its former title.
    EXPECT_EQ(search_notes("roadmap"), "");
    EXPECT_EQ(search_notes("plan"), "n1");
    // Saving the pan re-indexes the title without losing it.
    exec("UPDATE notes SET canvas_pan_x = 4 WHERE id = 'n1'");
    EXPECT_EQ(search_notes("yearly"), "n1");
    exec("UPDATE notes SET deleted_at = '2026-01-01' WHERE id = 'n1'");
    // Queries the index without the join, to show that a soft deletion leaves the entry there and
    // that the search filter alone hides it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'plan'"), 1);  // still in the index
    EXPECT_EQ(search_notes("plan"), "");                                                  // dropped by the filter
    exec("DELETE FROM notes WHERE id = 'n1'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'plan'"), 0);
}

TEST_F(SyncAndSearch, CardsAndLibraryNodesAreSearchable) {
    // The second card has no body, so a NULL body_text must not keep its title from being indexed.
    exec("INSERT INTO note_cards (id, title, body_text) VALUES ('c1', 'Groceries', 'apples and pears'), ('c2', 'Empty', NULL)");
    EXPECT_EQ(search_cards("pears"), "c1");
    EXPECT_EQ(search_cards("empty"), "c2");  // found by its title only
    exec("UPDATE note_cards SET body_text = 'plums' WHERE id = 'c1'");
    EXPECT_EQ(search_cards("pears"), "");
    EXPECT_EQ(search_cards("plums"), "c1");
    // A replacing insert: the new text is found, the old one leads to no live card.
    exec("INSERT OR REPLACE INTO note_cards (id, title, body_text) VALUES ('c1', 'Hardware', 'screws')");
    EXPECT_EQ(search_cards("screws"), "c1");
    // These searches go through the join, so they hold whether the old text has left the index or
    // its rowid simply has no card any more.
    EXPECT_EQ(search_cards("plums"), "");
    EXPECT_EQ(search_cards("groceries"), "");

    exec("INSERT INTO nl_workspaces (id, name, created_at) VALUES ('w', 'W', 0)");
    exec("INSERT INTO nl_nodes (id, workspace_id, name, created_at) VALUES ('nd', 'w', 'Research folder', 0)");
    // Counts hits in the index alone, so the zero after the deletion shows that the entry itself
    // is gone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM nl_nodes_fts WHERE nl_nodes_fts MATCH 'research'"), 1);
    exec("DELETE FROM nl_nodes WHERE id = 'nd'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM nl_nodes_fts WHERE nl_nodes_fts MATCH 'research'"), 0);
}

TEST_F(SyncAndSearch, NewDatabaseHoldsOnlyTheSeededRows) {
    EXPECT_EQ(text("SELECT group_concat(key || '=' || value, ' ') FROM (SELECT * FROM app_settings ORDER BY key)"),
              "active_theme_id=quorlen-dark migration_v0004_pending=true surface_b_sql_data_copied=\"1\"");
    EXPECT_EQ(text("SELECT group_concat(id, ',') FROM (SELECT id FROM task_boards ORDER BY sort_order)"), "board_all,board_by_meeting");
    // The columns are joined in the order selected: flags 0, 1, 1, 0, then midnight, inter and
    // dark, then 1. A NULL in one of them would make the whole string NULL.
    EXPECT_EQ(text("SELECT onboarding_completed || transcription_local_pairing || download_on_wifi_only || key_verified || "
                   "theme_preset || typography_preset || mode || show_welcome_card FROM settings WHERE id = 'default'"),
              "0110midnightinterdark1");
    EXPECT_EQ(text("SELECT id || origin_device || suppress FROM sync_ctx"), "1self0");
    // The tail "0.01.0" is the pan 0.0 followed by the zoom 1.0.
    EXPECT_EQ(text("SELECT workspace_id || title || note_type || canvas_pan_x || canvas_zoom FROM notes"),
              "unclassifiedUnclassifiedcanvas0.01.0");
    // The rows seeded by the migrations must not show up as changes to sync.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_routing") + count("SELECT COUNT(*) FROM budget_settings"), 0);
}

TEST_F(SyncAndSearch, ConstraintsRefuseWhatTheSchemaForbids) {
    // Both elements exist, so the connections refused below fail on their own rule and not on a
    // missing source or target.
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e1', 'unclassified', 'note_card', 'x'), "
         "('e2', 'unclassified', 'note_card', 'y')");
    // Each statement breaks one rule: a value outside the allowed set, a target that doesn't fit
    // its kind, a second row in a single-row table, a tag with several owners, or an owner note
    // that doesn't exist.
    const char* refused[] = {
        "INSERT INTO actions (id, title, priority) VALUES ('t', 't', 'urgent')",
        "INSERT INTO actions (id, title, status) VALUES ('t', 't', 'open')",
        "INSERT INTO connections (id, source_element_id, target_kind, target_element_id) VALUES ('c', 'e1', 'note', 'e2')",
        "INSERT INTO connections (id, source_element_id, target_kind) VALUES ('c', 'e1', 'element')",
        "INSERT INTO mem_user_profile (id) VALUES (2)",
        "INSERT INTO task_routing (task_id, provider_id, model_id) VALUES ('translation', '', '')",
        "INSERT INTO budget_settings (id) VALUES ('other')",
        "INSERT INTO custom_fonts (id, display_name, family_name, file_path, file_size_bytes, format, created_at) "
        "VALUES ('f', 'F', 'F', 'p', 1, 'svg', 'now')",
        "INSERT INTO nl_tags (id, node_id, meeting_id, manual_note_id, created_at) VALUES ('t', 'n', 'm', 'mn', 0)",
        "INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e3', 'no-such-note', 'meeting', 'm')",
    };
    for (const char* sql : refused) {
        auto conn = db_.lock();
        EXPECT_FALSE(conn->exec(sql).has_value()) << sql;
    }
    // Element-to-element links are unique per relationship type; a note target is checked too.
    exec("INSERT INTO connections (id, source_element_id, target_element_id) VALUES ('c1', 'e1', 'e2')");
    // Same pair as c1, accepted because the relationship type differs from the default one that c1
    // got. c4 below repeats both pair and type and is refused.
    exec("INSERT INTO connections (id, source_element_id, target_element_id, relationship_type) VALUES ('c2', 'e1', 'e2', 'reference')");
    exec("INSERT INTO connections (id, source_element_id, target_kind, target_note_id) VALUES ('c3', 'e1', 'note', 'unclassified')");
    auto conn = db_.lock();
    EXPECT_FALSE(conn->exec("INSERT INTO connections (id, source_element_id, target_element_id) VALUES ('c4', 'e1', 'e2')").has_value());
    EXPECT_FALSE(conn->exec("INSERT INTO connections (id, source_element_id, target_kind, target_note_id) "
                            "VALUES ('c5', 'e1', 'note', 'unclassified')").has_value());
    // A journal may name a note that has no row in notes, unlike an element, whose owner must
    // exist.
    EXPECT_TRUE(conn->exec("INSERT INTO note_recovery_journals (id, note_id, entry) VALUES ('j', 'untitled:abc', '{}')").has_value());
}
