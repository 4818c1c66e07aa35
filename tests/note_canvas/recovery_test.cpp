// The recovery journal's append / list / consume cycle.
#include <gtest/gtest.h>

#include "note_canvas/canvas_fixture.h"

using namespace quorlen;
using quorlen::testing::CanvasStoreTest;

namespace {
// Entries go in through the append command and are replayed by the consume command; the tests then
// read the tables. A journal row keeps the caller's key in `note_id`, so 'k' there names a
// journal, while 'n' is the note that owns the elements.
class Recovery : public CanvasStoreTest {
protected:
    Recovery() {
        sql("INSERT INTO notes (id, workspace_id, title) VALUES ('n', 'unclassified', 'N')");
    }
    void append(const std::string& key, const Json& entry) {
        ok("nc_append_recovery_entry", {{"key", key}, {"opJson", dump_json(entry)}});
    }
    // The element's own payload is nested as JSON text inside the entry's payload object. `x`
    // varies so that two upserts of one id can be told apart after the replay.
    static Json upsert(const std::string& id, const std::string& type, const Json& payload, double x = 10) {
        return {{"op", "upsert_element"},
                {"payload", {{"id", id}, {"noteId", "n"}, {"type", type}, {"x", x}, {"zIndex", 2},
                             {"payload", dump_json(payload)}}}};
    }
};
}  // namespace

TEST_F(Recovery, AppendListConsume) {
    append("k", {{"timestamp", 5}, {"op", "set_note_id"}, {"payload", "n"}});
    append("k", upsert("t1", "text", {{"content", {{"type", "doc"}}}}));
    append("k", upsert("t1", "text", {{"content", "hello"}}, 42));
    append("k", {{"op", "set_title"}, {"payload", "Title"}});
    // The timestamp is text here but a number in the first entry; the summary must read both and
    // report 9 over 5. The empty snapshot follows the upserts, yet t1 must survive it.
    append("k", {{"op", "snapshot_elements"}, {"payload", Json::array()}, {"timestamp", "9"}});
    // A title that is no string, in an entry without a timestamp: the replay yields a null title
    // and the summary shows 0.
    append("k2", {{"op", "set_title"}, {"payload", 1}});

    auto summary = ok("nc_list_recovery_journals");
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[0], (Json{{"key", "k"}, {"entryCount", 5}, {"latestTimestamp", 9}}));
    EXPECT_EQ(summary[1]["latestTimestamp"], 0);

    // Not JSON: refused at the door, so the summaries keep working.
    auto bad = err("nc_append_recovery_entry", {{"key", "k"}, {"opJson", "{oops"}});
    EXPECT_EQ(bad.rfind("invalid_entry: ", 0), 0u) << bad;
    EXPECT_EQ(ok("nc_list_recovery_journals").size(), 2u);

    auto recovered = ok("nc_consume_recovery_journal", {{"key", "k"}, {"accept", true}});
    EXPECT_EQ(recovered["noteId"], "n");
    EXPECT_EQ(recovered["title"], "Title");
    // Both upserts name t1, so they fold into one element, and the later x of 42 replaces the
    // default 10.
    ASSERT_EQ(recovered["elements"].size(), 1u);
    EXPECT_EQ(recovered["elements"][0]["x"], 42.0);
    EXPECT_EQ(recovered["elements"][0]["payload"], R"({"content":"hello","textAlign":"left"})");
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM note_cards"), 1);
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM note_recovery_journals WHERE note_id = 'k'"), 0);

    auto k2 = ok("nc_consume_recovery_journal", {{"key", "k2"}, {"accept", true}});
    EXPECT_EQ(k2, (Json{{"noteId", nullptr}, {"title", nullptr}, {"elements", Json::array()}}));
    EXPECT_TRUE(ok("nc_consume_recovery_journal", {{"key", "none"}, {"accept", false}}).is_null());
}

TEST_F(Recovery, ReplayOfARecordCardNeverMakesASecondCard) {
    auto card = ok("create_note_card", {{"input", {{"bodyJson", "{}"}}}, {"noteId", "n"}, {"x", 0}, {"y", 0},
                                        {"width", 1}, {"height", 1}, {"zIndex", 0}});
    auto element_id = *text_of("SELECT id FROM elements WHERE source_id = '" + card["id"].get<std::string>() + "'");
    append("k", upsert(element_id, "text", {{"content", {{"type", "doc"}, {"content", Json::array()}}}}));
    // An element of another kind lends its source id to no card.
    sql("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('doc', 'n', 'document', 'src')");
    // Replayed as text, this element must not take its card id from `source_id`, because 'src'
    // refers to a document.
    append("k", upsert("doc", "text", Json::object()));
    append("k", {{"op", "set_note_id"}, {"payload", "n"}});
    ok("nc_consume_recovery_journal", {{"key", "k"}, {"accept", true}});
    EXPECT_FALSE(int_of("SELECT 1 FROM note_cards WHERE id = 'src'"));
    // The filter leaves out a card named after the 'doc' element, so the count covers the one made
    // by `create_note_card`.
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM note_cards WHERE id <> 'doc'"), 1);
    EXPECT_EQ(*text_of("SELECT body_json FROM note_cards WHERE id <> 'doc'"), R"({"content":[],"type":"doc"})");
}

TEST_F(Recovery, FailedReplayKeepsTheJournal) {
    // Inserted directly because the append command refuses text that is not JSON. The replay must
    // pass over the blank entry: the error below comes from the missing note, not from parsing.
    sql("INSERT INTO note_recovery_journals (id, note_id, entry) VALUES ('old', 'k', '  ');");
    append("k", upsert("ok", "event_link", {{"eventId", "ev"}}));
    append("k", {{"op", "upsert_element"}, {"payload", {{"id", "x"}, {"noteId", "missing"}}}});
    auto e = err("nc_consume_recovery_journal", {{"key", "k"}, {"accept", true}});
    EXPECT_EQ(e, "FOREIGN KEY constraint failed");
    // The replay is not all or nothing: an element applied before the failing entry stays. The
    // journal stays whole too, with one blank and two appended rows.
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM elements WHERE id = 'ok'"), 1);
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM note_recovery_journals"), 3);
    // An older store may hold text that is no JSON: the summary still lists the key.
    sql("INSERT INTO note_recovery_journals (id, note_id, entry) VALUES ('bad', 'k', 'nope');");
    EXPECT_EQ(ok("nc_list_recovery_journals")[0]["entryCount"], 4);
}

TEST_F(Recovery, EntriesPerKeyAreBounded) {
    // Fills the key with 1000 rows, ids rj-k-1000001 to rj-k-1001000, all of one old time. The
    // append makes 1001, so one must go: the first, not the new one.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO note_recovery_journals (id, note_id, entry, created_at) "
        "SELECT 'rj-k-' || (1000000 + i), 'k', '{}', '2020-01-01 00:00:00' FROM n;");
    append("k", {{"op", "set_title"}, {"payload", "last"}});
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM note_recovery_journals WHERE note_id = 'k'"), 1000);
    EXPECT_FALSE(int_of("SELECT 1 FROM note_recovery_journals WHERE id = 'rj-k-1000001'"));
    EXPECT_EQ(ok("nc_consume_recovery_journal", {{"key", "k"}, {"accept", true}})["title"], "last");
}
