// Workspace, note and page-position commands over a real database.
#include <gtest/gtest.h>

#include "content/content_fixture.h"
#include "db/commands/content/commands.h"

using namespace quorlen;
using quorlen::testing::ContentTest;

namespace {
class RecordCommands : public ContentTest {
protected:
    // Registers the content commands for each test, since gtest creates a new fixture object every
    // time.
    RecordCommands() { add_commands(content::register_commands); }
};
}  // namespace

TEST_F(RecordCommands, WorkspaceLifecycle) {
    auto ws = ok("create_workspace", {{"input", {{"name", ""}}}});
    // An empty name is accepted. Only a missing one is refused, as the table at the end shows.
    EXPECT_EQ(ws["name"], "");
    EXPECT_TRUE(ws["color"].is_null());
    EXPECT_EQ(ws["createdAt"], ws["updatedAt"]);
    // Index 14 of a UUID's text is its version digit, after 8 digits, a dash, 4 digits and another
    // dash. These ids are version 7.
    EXPECT_EQ(ws["id"].get<std::string>()[14], '7');
    const std::string id = ws["id"];

    // The input may also be an array, read by position as id, name and colour, with a null in the
    // fourth place.
    auto patched = ok("update_workspace", {{"input", Json::array({id, "Work", "red", nullptr})}});
    EXPECT_EQ(patched["name"], "Work");
    EXPECT_EQ(patched["color"], "red");
    // A null and an absent field mean the same to this command, so it cannot be used to clear a
    // colour.
    patched = ok("update_workspace", {{"input", {{"id", id}, {"color", nullptr}}}});
    EXPECT_EQ(patched["color"], "red") << "a null keeps the stored colour";

    EXPECT_TRUE(ok("delete_workspace", {{"id", id}}).is_null());
    // Deletion only marks the row. The workspace can still be fetched by id, with deletedAt and
    // updatedAt set to the same 19-character time.
    auto deleted = ok("get_workspace", {{"id", id}});
    EXPECT_EQ(deleted["deletedAt"].get<std::string>().size(), 19u);
    EXPECT_EQ(deleted["deletedAt"], deleted["updatedAt"]);
    // Deleting an unknown id is not an error.
    EXPECT_TRUE(ok("delete_workspace", {{"id", "nope"}}).is_null());

    struct Case {
        const char* command;
        Json args;
        const char* error;
    } cases[] = {
        {"get_workspace", {{"id", "nope"}}, "get_workspace_by_id"},
        {"update_workspace", {{"input", {{"id", "nope"}}}}, "get_workspace_by_id"},
        {"create_workspace", {{"input", {{"color", "x"}}}},
         "invalid args `input` for command `create_workspace`: missing field `name`"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(c.command, c.args), c.error) << c.command;
}

TEST_F(RecordCommands, ListsOrderByTheInstantAcrossBothTimeForms) {
    // The seeded workspace carries the database's form of a later instant than the RFC 3339 one.
    sql("UPDATE workspaces SET updated_at = '2030-01-01 10:00:00' WHERE id = 'unclassified';"
        "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES "
        "('a', 'A', '2030-01-01T09:00:00+00:00', '2030-01-01T09:00:00+00:00');");
    auto list = ok("list_workspaces");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "unclassified");

    // Notes are listed oldest first, and text order would put late before early. The note gone has
    // the earliest time of all, so it would come first if deleted notes were not left out.
    sql("INSERT INTO notes (id, workspace_id, title, created_at) VALUES "
        "('late', 'a', 'L', '2030-01-01 10:00:00'), ('early', 'a', 'E', '2030-01-01T09:00:00.5+00:00'),"
        "('gone', 'a', 'G', '2029-01-01 00:00:00');"
        "UPDATE notes SET deleted_at = datetime('now') WHERE id = 'gone';");
    auto notes = ok("list_notes", {{"workspaceId", "a"}});
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0]["id"], "early");
}

TEST_F(RecordCommands, NoteCommands) {
    auto note = ok("create_note", {{"input", {{"workspaceId", "unclassified"}, {"title", "T"}}}});
    // These are the defaults for fields the input leaves out: order 0, type canvas and no column
    // count.
    EXPECT_EQ(note["sortOrder"], 0);
    EXPECT_EQ(note["noteType"], "canvas");
    EXPECT_TRUE(note["pageColumnCount"].is_null());
    const std::string id = note["id"];
    // This note becomes a child of the first one. The cycle cases and the deletion check below
    // rely on that link.
    auto page = ok("create_note", {{"input", {{"workspaceId", "unclassified"}, {"title", "P"}, {"noteType", "page"},
                                              {"pageColumnCount", 7}, {"parentId", id}}}});
    EXPECT_EQ(page["pageColumnCount"], 7);

    struct Case {
        const char* command;
        Json args;
        const char* error;
    } cases[] = {
        {"create_note", {{"input", {{"workspaceId", "nope"}, {"title", "T"}}}}, "insert_note"},
        {"create_note", {{"input", {{"workspaceId", "unclassified"}, {"title", "T"}, {"noteType", "board"}}}},
         "insert_note"},
        {"get_note", {{"id", "nope"}}, "get_note_by_id"},
        {"update_note_layout", {{"noteId", "nope"}, {"noteType", "page"}}, "get_note_by_id"},
        {"update_note_layout", {{"noteId", id}, {"noteType", "grid"}}, "update_note_layout"},
        // A note never becomes its own ancestor.
        {"update_note", {{"input", {{"id", id}, {"parentId", id}}}}, "update_note"},
        {"update_note", {{"input", {{"id", id}, {"parentId", page["id"]}}}}, "update_note"},
        {"update_note", {{"input", {{"id", id}, {"parentId", "nope"}}}}, "update_note"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(c.command, c.args), c.error) << dump_json(c.args);
    // Two notes were created here and one was already in the database, so the refused creates left
    // no row behind.
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM notes"), 3);

    // Leaving out the count when the type changes clears the stored 7 instead of keeping it.
    auto layout = ok("update_note_layout", {{"noteId", page["id"]}, {"noteType", "canvas"}});
    EXPECT_TRUE(layout["pageColumnCount"].is_null());
    // As with workspaces, a null keeps the stored value, so the note stays under its parent while
    // its title changes.
    auto patched = ok("update_note", {{"input", {{"id", page["id"]}, {"title", "P2"}, {"parentId", nullptr}}}});
    EXPECT_EQ(patched["parentId"], id);
    EXPECT_EQ(patched["title"], "P2");
    ok("delete_note", {{"id", id}});
    // The two notes are the child and the one that was there before the test. Deleting a parent
    // does not delete its children.
    auto listed = ok("list_notes", {{"workspaceId", "unclassified"}});
    EXPECT_EQ(listed.size(), 2u) << "the child of a deleted note is still listed";
    // A soft-deleted note is returned unchanged, also when the new parent would close a cycle.
    auto unchanged = ok("update_note", {{"input", {{"id", id}, {"title", "X"}, {"parentId", page["id"]}}}});
    EXPECT_EQ(unchanged["title"], "T");
    EXPECT_TRUE(unchanged["parentId"].is_null());
}

TEST_F(RecordCommands, PagePositionsAndColumnCount) {
    auto page = ok("create_note", {{"input", {{"workspaceId", "unclassified"}, {"title", "P"}, {"noteType", "page"},
                                              {"pageColumnCount", 3}}}});
    const std::string note = page["id"];
    // Creates an element with a canvas position, then puts it into a page column and returns that
    // page position. The elementId inside `position` is left empty because the element is created
    // by the same call.
    auto make = [&](int col, int ord) {
        auto el = ok("create_element_with_position",
                     {{"element", {{"ownerNoteId", note}, {"elementType", "task_board"}, {"sourceId", "b"}}},
                      {"position", {{"elementId", ""}, {"noteId", note}, {"x", 0}, {"y", 0}, {"width", 1},
                                    {"height", 1}, {"zIndex", 0}}}});
        return ok("create_page_position",
                  {{"elementId", el["id"]}, {"noteId", note}, {"columnIndex", col}, {"orderInColumn", ord}});
    };
    // Column 1 holds orders 0, 1 and 5, and column 2 holds 0 and 2. The fold and every later count
    // build on these five positions.
    auto b0 = make(1, 0), b1 = make(1, 1), b5 = make(1, 5), c0 = make(2, 0), c2 = make(2, 2);
    // Repeating the same placement returns the existing row, with its id and creation time,
    // instead of failing or adding a second one.
    auto again = ok("create_page_position",
                    {{"elementId", b0["elementId"]}, {"noteId", note}, {"columnIndex", 1}, {"orderInColumn", 0}});
    EXPECT_EQ(again["id"], b0["id"]);
    EXPECT_EQ(again["createdAt"], b0["createdAt"]);

    EXPECT_EQ(err("change_page_column_count", {{"noteId", note}, {"newCount", -1}}), "invalid_column_count: -1");
    EXPECT_EQ(err("change_page_column_count", {{"noteId", "nope"}, {"newCount", 2}}),
              "get_note_by_id: get_note_by_id: Query returned no rows");
    // Going from 3 columns to 2 folds column 2 into column 1. b0 and b1 keep their places, b5 goes
    // from 5 to 2, and c0 and c2 follow at 3 and 4, so three positions are returned.
    auto changed = ok("change_page_column_count", {{"noteId", note}, {"newCount", 2}});
    EXPECT_EQ(changed["note"]["pageColumnCount"], 2);
    const auto& moved = changed["updatedPositions"];
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_EQ(moved[0]["id"], b5["id"]);
    EXPECT_EQ(moved[0]["orderInColumn"], 2);
    EXPECT_EQ(moved[1]["id"], c0["id"]);
    EXPECT_EQ(moved[2]["id"], c2["id"]);
    EXPECT_EQ(moved[2]["columnIndex"], 1);
    EXPECT_EQ(moved[2]["orderInColumn"], 4);
    (void)b1;

    // A batch whose third item names no position leaves nothing applied.
    auto r = err("batch_update_page_positions",
                 {{"updates", Json::array({Json::array({b0["id"], 0, 9}), {{"id", b1["id"]}, {"columnIndex", 0},
                                                                           {"orderInColumn", 8}},
                                           Json::array({"nope", 0, 0})})}});
    EXPECT_EQ(r, "get_page_position_by_id");
    // Nothing was placed in column 0 and the fold moved nothing there, so a row in it could only
    // come from a batch applied in part.
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM page_positions WHERE column_index = 0"), 0);
    EXPECT_EQ(err("create_page_position", {{"elementId", "x"}, {"noteId", ""}, {"columnIndex", 0}, {"orderInColumn", 0}}),
              "ensure_canvas_board: board_id is empty");
    // The missing note is created, with the title checked below, before the position is inserted.
    // It stays in the database even though the insert then fails on the unknown element.
    EXPECT_EQ(err("create_page_position",
                  {{"elementId", "nope"}, {"noteId", "fresh"}, {"columnIndex", 0}, {"orderInColumn", 0}}),
              "insert_page_position");
    EXPECT_EQ(*text_of("SELECT title FROM notes WHERE id = 'fresh'"), "Canvas Board");
    EXPECT_TRUE(ok("delete_page_position", {{"id", b0["id"]}}).is_null());
    // A second delete of the same position succeeds too.
    EXPECT_TRUE(ok("delete_page_position", {{"id", b0["id"]}}).is_null());
    // Five positions less b0 leave four, so neither the repeated placement nor the failed ones
    // added a row.
    EXPECT_EQ(ok("list_page_positions", {{"noteId", note}}).size(), 4u);
    EXPECT_EQ(ok("list_page_positions", {{"noteId", "absent"}}).size(), 0u);
    // Listing, unlike placing, does not create a note that doesn't exist.
    EXPECT_FALSE(int_of("SELECT 1 FROM notes WHERE id = 'absent'"));
}
