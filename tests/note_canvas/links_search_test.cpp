// Element links, FTS5 search and asset paths.
#include <gtest/gtest.h>

#include "commands/note_canvas/assets.h"
#include "commands/note_canvas/search.h"
#include "note_canvas/canvas_fixture.h"

using namespace quorlen;
using quorlen::testing::CanvasStoreTest;

namespace {
class CanvasLinksSearch : public CanvasStoreTest {
protected:
    CanvasLinksSearch() {
        sql("INSERT INTO notes (id, workspace_id, title, updated_at) VALUES "
            "('n1', 'unclassified', 'Weekly Meeting', '2030-01-02 00:00:00'),"
            "('n2', 'unclassified', 'Design notes', '2030-01-01T12:00:00+00:00');"
            "INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES "
            "('e1', 'n1', 'task_board', 'b'), ('e2', 'n2', 'meeting', 'm'), ('e3', 'n2', 'document', 'e3');"
            "INSERT INTO documents (id, title, file_path) VALUES ('e3', 'D', 'quorlen://note/n1');");
    }
};
}  // namespace

TEST_F(CanvasLinksSearch, LinksBothWays) {
    // For an element target the note is taken from the element's owner: "ignored" is replaced by
    // "n1". An empty label stays an empty string, distinct from the null of the link without one
    // below.
    auto to_el = ok("nc_create_link", {{"sourceElementId", "e3"},
                                        {"target", {{"kind", "element"}, {"targetNoteId", "ignored"}, {"targetElementId", "e1"}}},
                                        {"label", ""}});
    EXPECT_EQ(to_el["targetNoteId"], "n1");
    EXPECT_EQ(to_el["label"], "");
    // The positional form of a target: kind, note id and element id.
    auto to_note = ok("nc_create_link", {{"sourceElementId", "e3"}, {"target", Json::array({"note", "n2", nullptr})}});
    EXPECT_TRUE(to_note["targetElementId"].is_null());
    EXPECT_TRUE(to_note["label"].is_null());

    // The first three rows break the shape of a target: a note with an element id, an element
    // without one, and a kind in the wrong case. The fourth repeats the link from e3 to e1 and is
    // a duplicate even though its note id differs, since that id is not used. The last names an
    // element that does not exist.
    struct Case {
        Json target;
        const char* error;
    } bad[] = {
        {{{"kind", "note"}, {"targetNoteId", "n2"}, {"targetElementId", "e1"}}, "invalid_link_target"},
        {{{"kind", "element"}, {"targetNoteId", "n2"}}, "invalid_link_target"},
        {{{"kind", "Element"}, {"targetNoteId", "n2"}, {"targetElementId", "e1"}}, "invalid_link_target"},
        {{{"kind", "element"}, {"targetNoteId", "x"}, {"targetElementId", "e1"}}, "UNIQUE constraint failed"},
        {{{"kind", "element"}, {"targetNoteId", "x"}, {"targetElementId", "zz"}}, "FOREIGN KEY constraint failed"},
    };
    for (const auto& b : bad) {
        auto e = err("nc_create_link", {{"sourceElementId", "e3"}, {"target", b.target}});
        // Compares only the start, because SQLite adds the table and columns to its constraint
        // messages.
        EXPECT_EQ(e.rfind(b.error, 0), 0u) << e;
    }
    // Just the two good links: the refused ones left nothing behind.
    EXPECT_EQ(ok("nc_list_outgoing_links", {{"elementId", "e3"}}).size(), 2u);
    // Many cards at once: each link once, oldest first, whatever the order or repeats of the ids.
    auto from_e1 = ok("nc_create_link", {{"sourceElementId", "e1"}, {"target", Json::array({"note", "n2", nullptr})}});
    auto batch = ok("nc_list_outgoing_links_for_elements", {{"elementIds", Json::array({"e1", "nothing", "e3", "e1"})}});
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0]["id"], to_el["id"]);
    EXPECT_EQ(batch[1]["id"], to_note["id"]);
    EXPECT_EQ(batch[2]["id"], from_e1["id"]);
    EXPECT_EQ(batch[2]["sourceElementId"], "e1");
    EXPECT_EQ(ok("nc_list_outgoing_links_for_elements", {{"elementIds", Json::array()}}), Json::array());
    // A bare string in place of the array is an error and is not taken as a list of one.
    EXPECT_FALSE(err("nc_list_outgoing_links_for_elements", {{"elementIds", "e1"}}).empty());
    ok("nc_delete_link", {{"linkId", from_e1["id"]}});
    auto incoming = ok("nc_list_incoming_links_for_element", {{"elementId", "e1"}});
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0]["sourceNoteTitle"], "Design notes");
    EXPECT_EQ(incoming[0]["sourceElementType"], "file_link");
    EXPECT_EQ(incoming[0]["targetNoteId"], "n1");
    EXPECT_EQ(registry.find("nc_list_incoming_links_for_element")->kind, lib::CommandKind::Dispatcher);
    ok("nc_delete_link", {{"linkId", to_el["id"]}});
    // Deleting a link that does not exist succeeds, so repeating a delete does no harm.
    ok("nc_delete_link", {{"linkId", "nothing"}});
    EXPECT_EQ(ok("nc_list_incoming_links_for_element", {{"elementId", "e1"}}), Json::array());
}

TEST(CanvasSearch, MatchQueryQuotesEveryToken) {
    // Each word becomes a quoted prefix term, and the terms are joined with OR. Quotes inside a
    // word are doubled, so "sync" typed with its quotes becomes """sync"""*, and quoting turns NOT
    // and AND into plain words instead of FTS5 operators. Unicode spaces such as U+3000 and U+00A0
    // separate words too, and blank input still yields one quoted term.
    struct Case {
        const char* typed;
        const char* query;
    } cases[] = {
        {"weekly \"sync\"  notes", R"("weekly"* OR """sync"""* OR "notes"*)"},
        {"  ", R"("\x00")"},
        {"\xE3\x80\x80" "a\xC2\xA0" "b\xE2\x80\xA9", R"("a"* OR "b"*)"},
        {"NOT AND", R"("NOT"* OR "AND"*)"},
    };
    for (const auto& c : cases) EXPECT_EQ(note_canvas::fts_match_query(c.typed), c.query) << c.typed;
}

TEST_F(CanvasLinksSearch, SearchesThroughTheIndexes) {
    // Sets up the traps for the searches below: a deleted card on n1 that also contains "budget",
    // nested folders f and f2 at level 0, and tree nodes that share their ids with n1 and n2 but
    // have other names. n3 has no tree node.
    sql("INSERT INTO notes (id, workspace_id, title) VALUES ('n3', 'unclassified', 'Old');"
        "INSERT INTO note_cards (id, title, body_text) VALUES ('c1', '', 'the quarterly budget'), "
        "('c2', '', 'gone budget');"
        "UPDATE note_cards SET deleted_at = datetime('now') WHERE id = 'c2';"
        "INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e4', 'n3', 'note_card', 'c1'),"
        "('e5', 'n1', 'note_card', 'c2');"
        "INSERT INTO nl_workspaces (id, name, created_at) VALUES ('w', 'W', 0);"
        "INSERT INTO nl_nodes (id, workspace_id, parent_id, name, level, created_at) VALUES ('f', 'w', NULL, "
        "'Projects', 0, 5), ('f2', 'w', 'f', 'Sub', 0, 6), ('n2', 'w', 'f2', 'Tree name', 1, 7), ('n1', 'w', 'f', 'Top', 1, 8);");
    // Picks one field from each hit and keeps the order, so that a comparison checks the ranking
    // as well.
    auto ids = [](const Json& hits, const char* key = "id") {
        std::vector<std::string> out;
        for (const auto& h : hits) out.push_back(h[key]);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids(ok("nc_search_notes_for_linking", {{"query", "mee"}, {"limit", 10}})), V{"n1"});
    // Quotes and a trailing OR must not reach FTS5 as syntax: the search runs and simply finds
    // nothing.
    EXPECT_EQ(ids(ok("nc_search_notes_for_linking", {{"query", "say \"hi\" OR"}, {"limit", 10}})), V{});
    EXPECT_EQ(ok("nc_search_notes_for_linking", {{"query", ""}, {"limit", 0}}), Json::array());
    // A limit of 0 is a valid request for nothing, while a negative one is refused.
    EXPECT_FALSE(call("nc_search_notes_for_linking", {{"query", ""}, {"limit", -1}}));
    // Latest first by the instant, "unclassified" included here.
    auto latest = ids(ok("nc_search_notes_for_linking", {{"query", " "}, {"limit", 2}}));
    EXPECT_EQ(latest[0], "n1");

    // Only n3 is found: the card on n1 has the word as well but is deleted.
    EXPECT_EQ(ids(ok("nc_search_notes_with_content", {{"query", "budget"}, {"limit", 10}})), V{"n3"});
    auto tree = ok("nc_search_notes_with_content", {{"query", "tree"}, {"limit", 10}});
    ASSERT_EQ(tree.size(), 1u);
    // The name in the tree wins over the note's own title, "Design notes".
    EXPECT_EQ(tree[0]["title"], "Tree name");
    auto all = ids(ok("nc_search_notes_with_content", {{"query", ""}, {"limit", 10}}));
    EXPECT_EQ(all, (V{"n1", "n2", "n3"})) << "tree notes first, no \"unclassified\"";

    EXPECT_EQ(ids(ok("nc_search_folders", {{"query", "proj"}, {"limit", 20}})), V{"f"});
    // With an empty query the folders come newest first: f2 was created at 6 and f at 5.
    EXPECT_EQ(ids(ok("nc_search_folders", {{"query", ""}, {"limit", 20}})), (V{"f2", "f"}));
    // Sorted before the comparison, because the command's order is not part of what is tested.
    auto below = ok("nc_folder_note_ids", {{"folderId", "f"}}).get<std::vector<std::string>>();
    std::sort(below.begin(), below.end());
    EXPECT_EQ(below, (V{"n1", "n2"})) << "notes in nested folders are included";

    auto hits = ok("nc_search_elements_for_linking", {{"query", "design"}, {"limit", 10}});
    // "design" occurs in the title of n2, so both of its elements, e2 and e3, are hits though
    // neither contains the word.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0]["noteTitle"], "Design notes");
    for (const auto& h : hits) EXPECT_LE(h["preview"].get<std::string>().size(), 120u);
}

TEST_F(CanvasLinksSearch, FolderWalkStopsOnCycles) {
    // After the update a and b are each other's parent. n1 lies under b, so it is reached only by
    // going down a level, and n2 lies directly under a but is deleted and must be left out.
    sql("INSERT INTO nl_workspaces (id, name, created_at) VALUES ('w', 'W', 0);"
        "INSERT INTO nl_nodes (id, workspace_id, parent_id, name, level, created_at) VALUES ('a', 'w', NULL, 'A', 0, 1),"
        "('b', 'w', 'a', 'B', 0, 2), ('n1', 'w', 'b', 'N', 1, 3), ('n2', 'w', 'a', 'N2', 1, 4);"
        "UPDATE notes SET deleted_at = datetime('now') WHERE id = 'n2';"
        // A cycle in the tree: a walk that keeps duplicates would never end.
        "PRAGMA foreign_keys = OFF; UPDATE nl_nodes SET parent_id = 'b' WHERE id = 'a'; PRAGMA foreign_keys = ON;");
    EXPECT_EQ(ok("nc_folder_note_ids", {{"folderId", "a"}}), Json::array({"n1"}));
    // An unknown folder gives an empty list and no error.
    EXPECT_EQ(ok("nc_folder_note_ids", {{"folderId", "nope"}}), Json::array());
}

TEST(CanvasAssets, PathsStayInsideTheAssetFolder) {
    auto root = quorlen::testing::make_temp_dir("assets");
    struct Case {
        const char* stored;
        std::string expected;  // "" + error: prefixed with '!'
    } cases[] = {
        {"documents/img/photo.png", (root / "documents" / "img" / "photo.png").string()},
        {"quorlen://note/n1", "!synthetic_uri"},
        {"quorlen://", "!synthetic_uri"},
        {"quorlen:/x", "quorlen:/x"},
        {"documents", "documents"},
        {"Documents/a", "Documents/a"},
        {"/abs/file.pdf", "/abs/file.pdf"},
        {"documents/../../etc/passwd", "!invalid_asset_path"},
        {"documents//etc/passwd", "!invalid_asset_path"},
    };
    for (const auto& c : cases) {
        auto r = note_canvas::resolve_asset_path(c.stored, root);
        if (c.expected[0] == '!') {
            ASSERT_FALSE(r) << c.stored;
            EXPECT_EQ(r.error(), c.expected.substr(1));
        } else {
            ASSERT_TRUE(r) << c.stored << ": " << r.error();
            EXPECT_EQ(*r, c.expected);
        }
    }
    // The test makes no such folder itself, so resolving a path under it also creates it.
    EXPECT_TRUE(std::filesystem::is_directory(root / "documents"));
    // The root may itself be a failed result. Its own message, "no home", is replaced by "unknown
    // path".
    EXPECT_EQ(note_canvas::resolve_asset_path("documents/a", fail("no home")).error(), "unknown path");
    std::filesystem::remove_all(root);
}

TEST_F(CanvasLinksSearch, AssetCommand) {
    // "img" is marked as deleted yet must still resolve below. "nil" has a row but no path, and
    // gives the same "not_found" as an id without a row.
    sql("INSERT INTO documents (id, title, file_path) VALUES ('img', 'I', 'documents/a.png'), ('nil', 'N', NULL);"
        "UPDATE documents SET deleted_at = datetime('now') WHERE id = 'img';");
    auto path = ok("nc_get_asset_absolute_path", {{"assetId", "img"}}).get<std::string>();
    EXPECT_EQ(path, (temp_home_.data_home() / "com.quorlen.app" / "documents" / "a.png").string());
    EXPECT_EQ(err("nc_get_asset_absolute_path", {{"assetId", "nil"}}), "not_found");
    EXPECT_EQ(err("nc_get_asset_absolute_path", {{"assetId", "none"}}), "not_found");
    // The error of resolve_asset_path passes through the command unchanged.
    EXPECT_EQ(err("nc_get_asset_absolute_path", {{"assetId", "e3"}}), "synthetic_uri");
}
