// Element, canvas-position and note-card commands.
#include <gtest/gtest.h>

#include <map>

#include "content/content_fixture.h"
#include "db/commands/content/commands.h"
#include "db/commands/content/ingest_hook.h"

using namespace quorlen;
using quorlen::testing::ContentTest;

namespace {
// Drives the element, position and note card commands through the dispatcher and checks both their
// replies and the rows they leave. The constructor registers the commands and replaces the
// background ingest with a recorder, so tests can count ingest calls and see which element each
// one named. Elements are placed on a note's canvas, in its page columns or both, and the listing
// tests build on that difference. Helpers create an element together with its first position,
// because one command writes the two.
class ElementCommands : public ContentTest {
protected:
    ElementCommands() {
        add_commands(content::register_commands);
        content::set_background_ingest([this](lib::AppHandle&, const std::string& id) { ingested.push_back(id); });
    }
    // The hook is set outside the fixture and captures this, so it must be cleared before the
    // object goes away.
    ~ElementCommands() override { content::set_background_ingest(nullptr); }

    // elementId stays empty because the create command fills in the new element's id. A move needs
    // a real id, so callers set it first.
    static Json position(const std::string& note, double x = 1, std::int64_t z = 0) {
        return {{"elementId", ""}, {"noteId", note}, {"x", x}, {"y", 2}, {"width", 3}, {"height", 4}, {"zIndex", z}};
    }
    // owner and on may differ: an element belongs to one note and can be shown on another.
    Json element(const std::string& owner, const std::string& on, const std::string& type = "task_board",
                 std::int64_t z = 0) {
        return ok("create_element_with_position",
                  {{"element", {{"ownerNoteId", owner}, {"elementType", type}, {"sourceId", "s"}}},
                   {"position", position(on, 1, z)}});
    }
    std::vector<std::string> ingested;
};
}  // namespace

TEST_F(ElementCommands, CreateListMoveLinkUnlink) {
    auto el = element("owner", "shown");
    EXPECT_EQ(el["ownerNoteId"], "owner");
    // Neither note existed before. Creating the element made a board note for the owner as well as
    // for the note it is shown on.
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM notes WHERE id IN ('owner', 'shown') AND title = 'Canvas Board'"), 2);
    auto positions = ok("list_canvas_positions", {{"noteId", "shown"}});
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0]["elementId"], el["id"]);

    // The first case breaks the database's CHECK on the element type, the second has an empty
    // owner. Both must fail before anything is kept.
    struct Case {
        Json element, position;
        const char* prefix;
    } failures[] = {
        {{{"ownerNoteId", "owner"}, {"elementType", "text"}, {"sourceId", "s"}}, position("owner"),
         "insert_element: insert_element: CHECK constraint failed"},
        {{{"ownerNoteId", ""}, {"elementType", "meeting"}, {"sourceId", "s"}}, position("owner"),
         "ensure_canvas_board(owner): ensure_canvas_board: board_id is empty"},
    };
    for (const auto& c : failures) {
        auto e = err("create_element_with_position", {{"element", c.element}, {"position", c.position}});
        // rfind with position 0 tests for a prefix, so any text after it in the database's message
        // does not matter.
        EXPECT_EQ(e.rfind(c.prefix, 0), 0u) << e;
    }
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM elements"), 1);

    // Moving to another note adds a position there; moving twice keeps the first id.
    auto move = position("third", 50, 9);
    move["elementId"] = el["id"];
    ok("move_element", {{"position", move}});
    auto first = ok("list_canvas_positions", {{"noteId", "third"}})[0];
    move["x"] = 70;
    ok("move_element", {{"position", move}});
    auto second = ok("list_canvas_positions", {{"noteId", "third"}})[0];
    EXPECT_EQ(first["id"], second["id"]);
    EXPECT_EQ(second["x"], 70.0);
    // One row on "shown" and one on "third": the second move updated the latter instead of adding
    // a third row.
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM canvas_positions"), 2);
    move["elementId"] = "nope";
    // An unknown element makes the move fail, and the error is just the name of the step.
    EXPECT_EQ(err("move_element", {{"position", move}}), "upsert_canvas_position");

    ok("link_element_to_note",
       {{"elementId", el["id"]}, {"noteId", "linked"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"zIndex", 0}});
    EXPECT_EQ(ok("list_elements_on_note", {{"noteId", "linked"}}).size(), 1u);
    ok("unlink_element_from_note", {{"elementId", el["id"]}, {"noteId", "linked"}});
    EXPECT_EQ(ok("list_elements_on_note", {{"noteId", "linked"}}).size(), 0u);

    ok("delete_element", {{"id", el["id"]}});
    EXPECT_EQ(ok("list_elements_on_note", {{"noteId", "shown"}}).size(), 0u);
    // Deleting an element hides it from the element list but leaves its position row, so the two
    // lists differ on purpose here.
    EXPECT_EQ(ok("list_canvas_positions", {{"noteId", "shown"}}).size(), 1u);
    // An unknown id is no error for this command; it answers null.
    EXPECT_TRUE(ok("element_update_source", {{"id", "nope"}, {"newSourceId", "x"}}).is_null());
}

TEST_F(ElementCommands, ListsOrderByStackThenCreation) {
    // The higher element is created first, so creation order alone would give the wrong list.
    auto top = element("n", "n", "task_board", 5);
    auto low = element("n", "n", "task_board", 1);
    auto list = ok("list_elements_on_note", {{"noteId", "n"}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], low["id"]);
    EXPECT_EQ(list[1]["id"], top["id"]);
}

TEST_F(ElementCommands, BulkSaveWritesOneTimeAndKeepsTheStack) {
    auto a = element("n", "n", "task_board", 4);
    auto b = element("n", "n", "task_board", 6);
    // Entries come in two forms, an object or an array of id, x, y, width and height. The third
    // names no known element and must be skipped without failing the rest.
    ok("bulk_save_positions",
       {{"noteId", "n"},
        {"positions", Json::array({{{"elementId", a["id"]}, {"x", 10}, {"y", 0}, {"width", 1}, {"height", 1}},
                                   Json::array({b["id"], 20, 0, 1, 1}),
                                   {{"elementId", "absent"}, {"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}}})}});
    auto list = ok("list_canvas_positions", {{"noteId", "n"}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["x"], 10.0);
    // The entries carry no zIndex, so the stored 4 must survive the save.
    EXPECT_EQ(list[0]["zIndex"], 4);
    EXPECT_EQ(list[1]["x"], 20.0);
    // One time is used for the whole batch, not one per row.
    EXPECT_EQ(list[0]["updatedAt"], list[1]["updatedAt"]);
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM canvas_positions"), 2);
}

TEST_F(ElementCommands, NoteCardsPlaceAndIngest) {
    auto card = ok("create_note_card", {{"input", Json::object()}, {"noteId", "board"}, {"x", 0}, {"y", 0},
                                        {"width", 320}, {"height", 200}, {"zIndex", 1}});
    EXPECT_EQ(card["title"], "");
    EXPECT_TRUE(card["bodyJson"].is_null());
    EXPECT_EQ(card["createdAt"], card["updatedAt"]);
    ASSERT_EQ(ingested.size(), 1u);
    // The hook receives the element's id, not the card's; the element's source_id leads back to
    // the card.
    EXPECT_EQ(*text_of("SELECT source_id FROM elements WHERE id = '" + ingested[0] + "'"), card["id"]);

    auto patched = ok("update_note_card", {{"input", {{"id", card["id"]}, {"title", "T"}, {"bodyText", nullptr}}}});
    EXPECT_EQ(patched["title"], "T");
    EXPECT_EQ(ingested.size(), 2u);
    ok("delete_note_card", {{"id", card["id"]}});
    // Deleting twice is accepted. The row stays with deletedAt set, so it can still be fetched by
    // id.
    ok("delete_note_card", {{"id", card["id"]}});
    auto deleted = ok("get_note_card", {{"id", card["id"]}});
    EXPECT_FALSE(deleted["deletedAt"].is_null());
    // Updating a deleted card succeeds but changes nothing: the title is still T, not X.
    EXPECT_EQ(ok("update_note_card", {{"input", {{"id", card["id"]}, {"title", "X"}}}})["title"], "T");

    struct Case {
        const char* command;
        Json args;
        const char* error;
    } cases[] = {
        {"get_note_card", {{"id", "nope"}}, "get_note_card_by_id"},
        {"update_note_card", {{"input", {{"id", "nope"}}}}, "get_note_card_by_id"},
        {"create_note_card_with_page_position",
         {{"input", Json::object()}, {"noteId", "p"}, {"columnIndex", 3}, {"orderInColumn", 0}},
         "column_index out of range: 3"},
        {"create_note_card_with_page_position",
         {{"input", Json::object()}, {"noteId", "p"}, {"columnIndex", -1}, {"orderInColumn", 0}},
         "column_index out of range: -1"},
        {"create_note_card", {{"input", Json::object()}, {"noteId", ""}, {"x", 0}, {"y", 0}, {"width", 1},
                              {"height", 1}, {"zIndex", 0}},
         "ensure_canvas_board: board_id is empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(c.command, c.args), c.error) << c.command;
    // The rejected placements must not leave a board note behind for p.
    EXPECT_FALSE(int_of("SELECT 1 FROM notes WHERE id = 'p'"));

    auto placed = ok("create_note_card_with_page_position",
                     {{"input", {{"title", "In column"}}}, {"noteId", "p"}, {"columnIndex", 2}, {"orderInColumn", 0}});
    EXPECT_EQ(placed.begin().key(), "element");
    EXPECT_EQ(placed["pagePosition"]["columnIndex"], 2);
    auto page = ok("list_page_elements", {{"noteId", "p"}});
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["noteCard"]["title"], "In column");
    // The count was 2 after the patch, so the steps since then add exactly two. A change in which
    // commands call the hook shows up here.
    EXPECT_EQ(ingested.size(), 4u);
}

TEST_F(ElementCommands, ListsANotesCardsOnceEachWithBoxPagePlaceAndBody) {
    // create_note_card returns the card and not its element, so the element is found by matching
    // sourceId. The pair holds the element id, then the card id.
    auto card_on_canvas = [&](const char* title, double x, std::int64_t z) {
        auto card = ok("create_note_card", {{"input", {{"title", title}, {"bodyJson", R"({"type":"doc"})"}}},
                                            {"noteId", "n"}, {"x", x}, {"y", 5}, {"width", 200}, {"height", 100},
                                            {"zIndex", z}});
        for (const auto& e : ok("list_elements_on_note", {{"noteId", "n"}}))
            if (e["sourceId"] == card["id"]) return std::pair{e["id"].get<std::string>(), card["id"].get<std::string>()};
        ADD_FAILURE() << "no element for " << title;
        return std::pair<std::string, std::string>{};
    };
    auto board = element("n", "n");
    auto [b, b_card] = card_on_canvas("B", 20, 1);
    auto [a, a_card] = card_on_canvas("A", 10, 2);
    auto [gone, gone_card] = card_on_canvas("Gone", 30, 3);
    ok("delete_note_card", {{"id", gone_card}});
    // A now stands on both the canvas and the page, yet must come back as one row with both places
    // filled in.
    ok("create_page_position", {{"elementId", a}, {"noteId", "n"}, {"columnIndex", 1}, {"orderInColumn", 0}});
    auto c = ok("create_note_card_with_page_position",
                {{"input", {{"title", "C"}, {"bodyText", "plain"}}}, {"noteId", "n"}, {"columnIndex", 0}, {"orderInColumn", 0}});
    // Another note's element on this note's page only is not this note's card.
    auto stranger = element("other", "other");
    ok("create_page_position", {{"elementId", stranger["id"]}, {"noteId", "n"}, {"columnIndex", 0}, {"orderInColumn", 1}});

    auto rows = ok("list_cards_on_note", {{"noteId", "n"}});
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r["elementId"]);
    // The canvas's elements lowest first, then those only on the page.
    EXPECT_EQ(ids, (std::vector<std::string>{board["id"], b, a, gone, c["element"]["id"]}));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0]["elementType"], "task_board");
    EXPECT_TRUE(rows[0]["noteCard"].is_null());
    EXPECT_EQ(rows[2]["box"], (Json{{"x", 10.0}, {"y", 5.0}, {"width", 200.0}, {"height", 100.0}, {"zIndex", 2}}));
    EXPECT_EQ(rows[2]["page"]["columnIndex"], 1);
    // Without an area the card has exactly these three fields; bodyJsonOmitted is not present at
    // all.
    EXPECT_EQ(rows[2]["noteCard"], (Json{{"title", "A"}, {"bodyJson", R"({"type":"doc"})"}, {"bodyText", nullptr}}));
    EXPECT_EQ(rows[2]["sourceId"], a_card);
    EXPECT_TRUE(rows[1]["page"].is_null());
    EXPECT_TRUE(rows[3]["noteCard"].is_null()) << "a deleted card has no body to show";
    EXPECT_TRUE(rows[4]["box"].is_null());
    EXPECT_EQ(rows[4]["page"]["id"], c["pagePosition"]["id"]);
    EXPECT_EQ(rows[4]["noteCard"]["bodyText"], "plain");
    EXPECT_TRUE(ok("list_cards_on_note", {{"noteId", "empty"}}).empty());

    // Asked with an area, the cards outside it come without their documents, which are asked
    // for by card afterwards. A card without a document has nothing to leave out.
    auto within = [&](double x, double width) {
        std::map<std::string, Json> by_id;
        for (const auto& r : ok("list_cards_on_note", {{"noteId", "n"},
                                                       {"documentsWithin", {{"x", x}, {"y", 0}, {"width", width}, {"height", 10}}}}))
            by_id[r["elementId"]] = r["noteCard"];
        return by_id;
    };
    auto touching_a = within(0, 15);  // A spans 10-210, B 20-220: A's edge is inside, B starts past it
    EXPECT_EQ(touching_a[a], rows[2]["noteCard"]);
    EXPECT_EQ(touching_a[b], (Json{{"title", "B"}, {"bodyJson", nullptr}, {"bodyText", nullptr}, {"bodyJsonOmitted", true}}));
    EXPECT_EQ(touching_a[c["element"]["id"]], rows[4]["noteCard"]) << "a card with plain text alone";
    // A ends at 10 + 200 = 210, exactly where the area begins; touching edges do not count as
    // overlap.
    EXPECT_TRUE(within(210, 5)[a].contains("bodyJsonOmitted")) << "a box that ends where the area starts is outside it";
    // The area runs from -100 to 900 and takes in the whole of B, 20 to 220.
    EXPECT_TRUE(within(-100, 1000)[b]["bodyJson"].is_string());

    auto docs = ok("list_note_card_documents", {{"ids", {b_card, a_card, gone_card, "nope", b_card}}});
    std::map<std::string, Json> doc_of;
    for (const auto& d : docs) doc_of[d["id"]] = d["bodyJson"];
    EXPECT_EQ(doc_of, (std::map<std::string, Json>{{a_card, R"({"type":"doc"})"}, {b_card, R"({"type":"doc"})"}}))
        << "deleted and unknown cards are left out, a repeated one comes once";
    // An empty id list is valid and gives an empty answer, whereas a string in place of the list
    // is an error.
    EXPECT_TRUE(ok("list_note_card_documents", {{"ids", Json::array()}}).empty());
    EXPECT_EQ(err("list_note_card_documents", {{"ids", "x"}}).substr(0, 7), "invalid");
    // An area must be complete: x alone is refused and not filled up with defaults.
    EXPECT_EQ(err("list_cards_on_note", {{"noteId", "n"}, {"documentsWithin", {{"x", 0}}}}).substr(0, 7), "invalid");
}
