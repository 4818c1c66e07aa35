/*
 * Drives the meeting commands through the in-process dispatcher and then reads the tables
 * directly, so that both the JSON answers and the rows behind them are checked. Creation is
 * followed from the note through the element and its two positions to the change log, then broken
 * on purpose to see what is rolled back. Listing, updating and soft deletion share one set of
 * meetings. Calls within a test build on each other, so expected positions and counts depend on
 * their order.
 */
#include "records_harness.h"

using namespace quorlen;
using quorlen::testing::RecordsTest;

TEST_F(RecordsTest, CreateMeetingPlacesItOnTheNote) {
    Json m = ok("create_meeting", {{"input", Json::object()}, {"noteId", "n1"}, {"x", 1}, {"y", 2.5}, {"width", 300},
                                   {"height", 200}, {"zIndex", 3}});
    const std::string id = m["id"];
    EXPECT_EQ(id.size(), 36u);
    // Index 14 follows two groups and two hyphens (8 + 1 + 4 + 1) and holds the UUID version
    // digit, so identifiers must be version 7.
    EXPECT_EQ(id[14], '7');
    EXPECT_EQ(m["title"], "Untitled Meeting");
    EXPECT_EQ(m["status"], "idle");
    EXPECT_TRUE(is_rfc3339_utc(m["createdAt"]));
    EXPECT_EQ(m["createdAt"], m["updatedAt"]);
    for (const char* k : {"startedAt", "endedAt", "durationMs", "audioPath", "deletedAt"}) EXPECT_TRUE(m[k].is_null()) << k;
    EXPECT_EQ(ok("get_meeting", {{"id", id}}), m);

    // The missing note was made, the element placed on its canvas and at the end of its first column.
    EXPECT_EQ(text("SELECT workspace_id || '|' || title FROM notes WHERE id = 'n1'"), "unclassified|Canvas Board");
    // SQLite writes a REAL with its decimal point, so the integer 1 sent for x reads back as
    // "1.0".
    EXPECT_EQ(text("SELECT e.element_type || '|' || c.x || '|' || c.y || '|' || c.z_index || '|' || p.column_index || '|' "
                   "|| p.order_in_column FROM elements e JOIN canvas_positions c ON c.element_id = e.id "
                   "JOIN page_positions p ON p.element_id = e.id WHERE e.source_id = '" + id + "'"),
              "meeting|1.0|2.5|3|0|0");
    // An empty title is kept as given; only a missing one becomes "Untitled Meeting".
    std::string second = new_meeting({{"title", ""}, {"startedAt", "2026-01-01T00:00:00.000Z"}});
    EXPECT_EQ(count("SELECT p.order_in_column FROM page_positions p JOIN elements e ON e.id = p.element_id "
                    "WHERE e.source_id = '" + second + "'"),
              1);
    EXPECT_EQ(text("SELECT title || '|' || started_at FROM meetings WHERE id = '" + second + "'"),
              "|2026-01-01T00:00:00.000Z");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog WHERE entity_type = 'meeting' AND op = 'upsert'"), 2);

    // A soft-deleted note is brought back.
    exec("UPDATE notes SET deleted_at = datetime('now') WHERE id = 'n1'");
    new_meeting();
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE id = 'n1' AND deleted_at IS NULL"), 1);
}

TEST_F(RecordsTest, CreateMeetingFailuresLeaveNothingOfTheTransaction) {
    expect_error("create_meeting",
                 {{"input", Json::object()}, {"noteId", ""}, {"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}, {"zIndex", 0}},
                 "ensure_canvas_board: ensure_canvas_board: board_id is empty");
    // The trigger refuses the page position, so whatever the same transaction wrote before it has
    // to disappear too.
    exec("CREATE TRIGGER no_page BEFORE INSERT ON page_positions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    expect_error("create_meeting",
                 {{"input", Json::object()}, {"noteId", "n2"}, {"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}, {"zIndex", 0}},
                 "insert_page_position: insert_page_position: refused");
    for (const char* table : {"meetings", "elements", "canvas_positions", "page_positions", "sync_oplog"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    // The note outlives the rollback, so it is not part of the meeting's transaction.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE id = 'n2'"), 1);
    expect_error("create_meeting", {{"input", {{"title", 5}}}, {"noteId", "n2"}, {"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}, {"zIndex", 0}},
                 "invalid args `input` for command `create_meeting`: invalid type: integer `5`, expected a string");
}

TEST_F(RecordsTest, ListUpdateAndSoftDelete) {
    // Creation order differs from start order on purpose: the list must give the latest start
    // first and meetings without a start last.
    std::string early = new_meeting({{"startedAt", "2026-01-01"}});
    std::string late = new_meeting({{"startedAt", "2026-02-01"}});
    std::string undated = new_meeting();
    std::string gone = new_meeting({{"startedAt", "2026-03-01"}});
    auto list_ids = [&](const std::string& note) {
        std::vector<std::string> out;
        for (const auto& m : ok("list_meetings", {{"noteId", note}})) out.push_back(m["id"]);
        return out;
    };
    ok("delete_meeting", {{"id", gone}});
    EXPECT_EQ(list_ids("n1"), (std::vector<std::string>{late, early, undated}));
    // Listing an unknown note must not make it, unlike create_meeting.
    EXPECT_TRUE(list_ids("no-such-note").empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE id = 'no-such-note'"), 0);

    // The soft delete writes the same RFC 3339 form as every other write, and one change-log entry.
    Json deleted = ok("get_meeting", {{"id", gone}});
    EXPECT_TRUE(is_rfc3339_utc(deleted["deletedAt"]));
    EXPECT_EQ(deleted["deletedAt"], deleted["updatedAt"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog WHERE entity_id = '" + gone + "' AND op = 'delete'"), 1);
    // Deleting again, or deleting an unknown id, succeeds but adds no change-log entry, so the
    // count stays at 1.
    ok("delete_meeting", {{"id", gone}});
    ok("delete_meeting", {{"id", "nobody"}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog WHERE op = 'delete'"), 1);
    // Updating a deleted meeting is no error: it answers the record unchanged, with neither the
    // title nor updatedAt touched.
    EXPECT_EQ(ok("update_meeting", {{"input", {{"id", gone}, {"title", "x"}}}}), deleted);

    Json before = ok("get_meeting", {{"id", early}});
    Json after = ok("update_meeting", {{"input", {{"id", early}, {"durationMs", -5}, {"status", "done"}, {"audioPath", "a.wav"}}}});
    EXPECT_EQ(after["durationMs"], -5);
    EXPECT_EQ(after["status"], "done");
    EXPECT_EQ(after["title"], before["title"]);
    EXPECT_EQ(after["startedAt"], "2026-01-01");
    // Null counts as a field left out, so it does not clear the stored path.
    after = ok("update_meeting", {{"input", {{"id", early}, {"audioPath", nullptr}}}});
    EXPECT_EQ(after["audioPath"], "a.wav");

    expect_error("update_meeting", {{"input", {{"id", early}, {"status", "paused"}}}}, "update_meeting");
    EXPECT_EQ(ok("get_meeting", {{"id", early}})["status"], "done");
    // An unknown id fails with the error of the read, not with update_meeting as a refused status
    // does.
    expect_error("update_meeting", {{"input", {{"id", "nobody"}}}}, "get_meeting_by_id");
    expect_error("get_meeting", {{"id", "nobody"}}, "get_meeting_by_id");
    expect_error("update_meeting", {{"input", {{"id", early}, {"durationMs", 1.5}}}},
                 "invalid args `input` for command `update_meeting`: invalid type: floating point `1.5`, expected i64");
}
