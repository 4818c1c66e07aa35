// Workspaces, onboarding, the folder and note tree, collaborators, roles, positions and links.
#include <thread>

#include "notes_library/gather.h"
#include "notes_library/library_fixture.h"

using namespace quorlen;
using quorlen::testing::LibraryTest;

namespace {

// All calls in a test share one database, so later checks build on the rows left by earlier ones.
// Several read a table without a WHERE clause, which works only while it holds the expected single
// row.
class LibraryTree : public LibraryTest {};

// Sleeps for at least 3 ms, so that two writes get different millisecond timestamps. Without it,
// the strict "later than" checks could meet equal times, and lists ordered by time could have
// ties.
void next_millisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

}  // namespace

TEST_F(LibraryTree, WorkspaceDefaultsUpdatesAndOrder) {
    EXPECT_EQ(ok("nl_get_workspaces"), Json::array());
    // A colour given as null takes the default, just like one that is left out.
    auto ws = ok("nl_create_workspace", {{"data", {{"name", "A"}, {"colour", nullptr}}}});
    EXPECT_EQ(ws["description"], nullptr);
    EXPECT_EQ(ws["colour"], "#705278");
    EXPECT_EQ(ws["icon"], "briefcase");
    EXPECT_EQ(ws["isActive"], true);
    // count() returns the query's single integer, so it can also read a timestamp column. The
    // workspace must still be the only one here.
    EXPECT_EQ(ws["createdAt"], count("SELECT created_at FROM nl_workspaces"));
    next_millisecond();
    // The array form gives name, description, colour and icon in that order.
    auto second = ok("nl_create_workspace", {{"data", Json::array({"B", "d", "", "i"})}});
    EXPECT_EQ(second["colour"], "") << "an empty colour is stored as given";

    EXPECT_TRUE(ok("nl_update_workspace", {{"data", {{"id", ws["id"]}, {"name", "A2"}, {"isActive", false},
                                                      {"description", nullptr}}}})
                    .is_null());
    auto list = ok("nl_get_workspaces");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "A2") << "oldest first";
    EXPECT_EQ(list[0]["isActive"], false);
    EXPECT_EQ(list[0]["description"], nullptr) << "null leaves the description";
    EXPECT_EQ(list[1]["isActive"], true) << "flags of other workspaces are left alone";
    // Fixes the first key of the record, as clients see the fields in this order.
    EXPECT_EQ(list[0].begin().key(), "id");

    struct Case {
        const char* command;
        Json args;
        const char* error;
    } cases[] = {
        {"nl_create_workspace", {{"data", {{"description", "x"}}}},
         "invalid args `data` for command `nl_create_workspace`: missing field `name`"},
        {"nl_create_workspace", {{"data", {{"name", 3}}}},
         "invalid args `data` for command `nl_create_workspace`: invalid type: integer `3`, expected a string"},
        {"nl_update_workspace", {{"data", {{"name", "x"}}}},
         "invalid args `data` for command `nl_update_workspace`: missing field `id`"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(c.command, c.args), c.error) << dump_json(c.args);
    EXPECT_EQ(count("SELECT COUNT(*) FROM nl_workspaces"), 2);
    // Deleting an id that does not exist succeeds quietly.
    EXPECT_TRUE(ok("nl_delete_workspace", {{"id", "nope"}}).is_null());
}

TEST_F(LibraryTree, OnboardingRowIsSeededAndRecordsItsTime) {
    EXPECT_EQ(ok("nl_onboarding_status"), (Json{{"completed", false}, {"completedAt", nullptr}}));
    // The fixture's constructor has already seeded the row, so this is the second seeding.
    notes_library::seed_library_onboarding(db_.state());
    EXPECT_EQ(count("SELECT COUNT(*) FROM nl_onboarding"), 1) << "seeding twice keeps one row";
    EXPECT_TRUE(ok("nl_complete_onboarding").is_null());
    auto status = ok("nl_onboarding_status");
    EXPECT_EQ(status["completed"], true);
    EXPECT_EQ(status["completedAt"], count("SELECT completed_at FROM nl_onboarding"));
    // Completing again is allowed and writes a new time. The pause makes sure the second time is
    // greater.
    next_millisecond();
    ok("nl_complete_onboarding");
    EXPECT_GT(ok("nl_onboarding_status")["completedAt"].get<std::int64_t>(), status["completedAt"].get<std::int64_t>());
    // Seeding has to insert only when the row is missing. If it replaced the row, each start would
    // send a finished user back to onboarding.
    notes_library::seed_library_onboarding(db_.state());
    EXPECT_EQ(ok("nl_onboarding_status")["completed"], true) << "a later start keeps the completed row";
}

// Puts at least one row for the workspace into each table checked below and then deletes the
// workspace, to see which rows go with it.
TEST_F(LibraryTree, DeletingAWorkspaceCascadesOnlyThroughItsForeignKeys) {
    auto ws = workspace();
    auto folder = node(ws, "F", nullptr, 0);
    auto note = node(ws, "N", folder);
    ok("nl_add_collaborator", {{"data", {{"workspaceId", ws}, {"name", "Ann"}, {"role", "editor"}}}});
    auto manual = ok("nl_create_manual_note", {{"data", {{"workspaceId", ws}, {"title", "M"}}}});
    ok("nl_add_tag", {{"data", {{"nodeId", note}, {"manualNoteId", manual["id"]}}}});
    ok("nl_set_user_role", {{"data", {{"workspaceId", ws}, {"roleTitle", "Lead"}}}});
    ok("nl_save_card_position", {{"data", {{"workspaceId", ws}, {"entityType", "node"}, {"entityId", note}, {"x", 1}, {"y", 2}}}});
    ok("nl_add_link", {{"data", {{"workspaceId", ws}, {"fromType", "node"}, {"fromId", folder}, {"toType", "node"}, {"toId", note}}}});
    auto tag = ok("nl_create_tag_definition", {{"input", {{"workspaceId", ws}, {"name", "t"}}}});
    ok("nl_apply_tag", {{"input", {{"workspaceId", ws}, {"tagId", tag["id"]}, {"nodeId", note}}}});
    ok("nl_create_document", {{"input", {{"workspaceId", ws}, {"title", "d"}, {"docType", "note"}}}});

    ok("nl_delete_workspace", {{"id", ws}});
    // These rows go with the workspace, the tag by way of its node, since a node tag stores no
    // workspace id of its own in the request.
    for (const char* gone : {"nl_collaborators", "nl_nodes", "nl_tags", "nl_manual_notes", "nl_user_roles"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + gone), 0) << gone;
    // These rows stay behind under an id that no longer names a workspace. The card tag stays
    // because it goes only with its definition, and that is kept too.
    for (const char* kept : {"nl_card_positions", "nl_links", "nl_tag_definitions", "nl_card_tags", "nl_documents"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + kept), 1) << kept;
    EXPECT_TRUE(ok("nl_get_user_role", {{"workspaceId", ws}}).is_null());
    EXPECT_EQ(ok("nl_get_collaborators", {{"workspaceId", ws}}), Json::array());
}

TEST_F(LibraryTree, NodesCreateListUpdateAndReorder) {
    auto ws = workspace();
    EXPECT_EQ(ok("nl_get_nodes", {{"workspaceId", ws}}), Json::array());
    auto root = ok("nl_create_node", {{"data", {{"workspaceId", ws}, {"name", "R"}}}});
    EXPECT_EQ(root["parentId"], nullptr);
    EXPECT_EQ(root["level"], 1);
    EXPECT_EQ(root["colour"], "#705278");
    EXPECT_EQ(root["icon"], "folder");
    EXPECT_EQ(root["sortOrder"], 0);
    EXPECT_EQ(root["description"], nullptr);
    EXPECT_EQ(root["createdAt"], count("SELECT created_at FROM nl_nodes"));
    next_millisecond();
    auto child = node(ws, "C", root["id"]);
    auto listed = ok("nl_get_nodes", {{"workspaceId", ws}});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], root) << "equal sort orders list oldest first, and the record reads back as created";

    // A sort order must be written as a JSON integer: even 3.0, a whole number, is refused. The
    // parent may be a string or null, but not a number.
    struct Case {
        Json data;
        const char* error;
    } refused[] = {
        {{{"id", child}, {"sortOrder", 2.5}}, "invalid type: floating point `2.5`, expected i64"},
        {{{"id", child}, {"sortOrder", 3.0}}, "invalid type: floating point `3.0`, expected i64"},
        {{{"name", "x"}}, "missing field `id`"},
        {{{"id", child}, {"parentId", 5}}, "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(err("nl_update_node", {{"data", c.data}}),
                  std::string("invalid args `data` for command `nl_update_node`: ") + c.error);

    // A null name counts as not given and changes nothing. For parentId, null has a meaning of its
    // own: absent keeps the parent, while null clears it, so the two must stay distinct when the
    // request is decoded.
    ok("nl_update_node", {{"data", {{"id", child}, {"name", nullptr}}}});
    ok("nl_update_node", {{"data", {{"id", child}, {"name", "C2"}}}});
    EXPECT_EQ(text("SELECT parent_id FROM nl_nodes WHERE name = 'C2'"), root["id"]) << "absent parentId leaves the parent";
    ok("nl_update_node", {{"data", {{"id", child}, {"parentId", nullptr}}}});
    EXPECT_EQ(text("SELECT parent_id FROM nl_nodes WHERE name = 'C2'"), std::nullopt) << "null moves to the root";

    auto c = node(ws, "c");
    // Each node gets its index in the list as its sort order: c gets 0, R gets 2 and C2 gets 3.
    // The unknown id uses up 1 without causing an error.
    ok("nl_reorder_nodes", {{"ids", Json::array({c, "missing", root["id"], child})}});
    EXPECT_EQ(count("SELECT sort_order FROM nl_nodes WHERE name = 'c'"), 0);
    EXPECT_EQ(count("SELECT sort_order FROM nl_nodes WHERE name = 'R'"), 2) << "a missing id still takes its place";
    EXPECT_EQ(count("SELECT sort_order FROM nl_nodes WHERE name = 'C2'"), 3);
    EXPECT_TRUE(ok("nl_reorder_nodes", {{"ids", Json::array()}}).is_null());
    EXPECT_EQ(err("nl_create_node", {{"data", {{"workspaceId", "nope"}, {"name", "x"}}}}), "FOREIGN KEY constraint failed");
}

TEST_F(LibraryTree, MovesThatWouldCloseALoopAreRefusedBeforeAnyWrite) {
    auto ws = workspace();
    auto other = workspace("other");
    auto a = node(ws, "a", nullptr, 0);
    auto b = node(ws, "b", a, 0);
    auto c = node(ws, "c", b);
    const std::string refusal = "A node cannot be moved under itself or one of its descendants";
    // The chain is a, then b, then c, so the targets are the node itself, its child and its
    // grandchild. Each call also carries a new name, which shows that the loop check comes before
    // the other fields are written.
    for (const auto& target : {a, b, c}) {
        EXPECT_EQ(err("nl_update_node", {{"data", {{"id", a}, {"name", "renamed"}, {"parentId", target}}}}), refusal);
        EXPECT_EQ(text("SELECT name FROM nl_nodes WHERE id = '" + a + "'"), "a") << "nothing of the call was written";
    }
    auto foreign = node(other, "elsewhere", nullptr, 0);
    ok("nl_update_node", {{"data", {{"id", a}, {"parentId", foreign}}}});
    EXPECT_EQ(text("SELECT parent_id FROM nl_nodes WHERE id = '" + a + "'"), foreign) << "a parent in another workspace";
    // Moving c from b up to a is legal, because a is not below c. The tree is now a with the two
    // children b and c.
    ok("nl_update_node", {{"data", {{"id", c}, {"parentId", a}}}});
    // An unknown parent closes no loop, so it passes that check and is stopped by the foreign key.
    EXPECT_EQ(err("nl_update_node", {{"data", {{"id", c}, {"parentId", "ghost"}}}}), "FOREIGN KEY constraint failed");

    // A loop written by older code: the walk and the move check still end.
    exec("PRAGMA foreign_keys = OFF; UPDATE nl_nodes SET parent_id = '" + b + "' WHERE id = '" + a +
         "'; PRAGMA foreign_keys = ON;");
    // The walk goes from a to b, meets a again as b's child and skips it, then goes on to c. The
    // temporary returned by lock() ends with this statement, so the connection is not held when
    // the next command runs.
    auto ids = notes_library::collect_descendant_node_ids(*db_.lock(), a);
    EXPECT_EQ(ids, (std::vector<std::string>{a, b, c})) << "each node once, pre-order";
    // Going up from c leads straight to a, so the move is refused even though a is already part of
    // a loop.
    EXPECT_EQ(err("nl_update_node", {{"data", {{"id", a}, {"parentId", c}}}}), refusal);
}

TEST_F(LibraryTree, DeletingANodeTakesItsSubtreeAndSoftDeletesOnlyItsOwnCanvasNote) {
    auto ws = workspace();
    auto folder = node(ws, "F", nullptr, 0);
    auto sub = node(ws, "S", folder, 0);
    auto note = node(ws, "N", sub);
    ok("nl_add_tag", {{"data", {{"nodeId", note}, {"meetingId", "m"}}}});
    // The notes rows share their ids with the folder and the note node, and "lone" matches no
    // node. The middle folder gets no notes row.
    for (const auto& id : {folder, note, std::string("lone")})
        exec("INSERT INTO notes (id, workspace_id, title) VALUES ('" + id + "', 'unclassified', 't')");
    ok("nl_delete_node", {{"id", folder}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM nl_nodes"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM nl_tags"), 0);
    // All three nodes are gone, but only the notes row with the deleted folder's own id is marked.
    // The row for the note node below it stays live.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE deleted_at IS NOT NULL"), 1);
    EXPECT_EQ(text("SELECT id FROM notes WHERE deleted_at IS NOT NULL"), folder);
    // The notes row is marked even when no node has the id, so the marking does not depend on
    // finding a node. The total goes from 1 to 2.
    EXPECT_TRUE(ok("nl_delete_node", {{"id", "lone"}}).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE deleted_at IS NOT NULL"), 2) << "a notes row without a node";
}

TEST_F(LibraryTree, ManualNotes) {
    auto ws = workspace();
    EXPECT_EQ(ok("nl_get_manual_notes", {{"workspaceId", ws}}), Json::array());
    auto first = ok("nl_create_manual_note", {{"data", {{"workspaceId", ws}, {"title", "first"}}}});
    EXPECT_EQ(first["body"], nullptr);
    EXPECT_EQ(first["createdAt"], first["updatedAt"]);
    next_millisecond();
    ok("nl_create_manual_note", {{"data", Json::array({ws, "second", "b"})}});
    next_millisecond();
    // The older note is changed after the second one was created, so it can come first only if the
    // list goes by update time and not by creation time.
    ok("nl_update_manual_note", {{"data", {{"id", first["id"]}, {"title", "first!"}, {"body", "x"}}}});
    auto list = ok("nl_get_manual_notes", {{"workspaceId", ws}});
    EXPECT_EQ(list[0]["title"], "first!") << "a changed note comes first";
    EXPECT_GT(list[0]["updatedAt"].get<std::int64_t>(), list[0]["createdAt"].get<std::int64_t>());
    auto before = list[0]["updatedAt"];
    // A null body counts as not given, so this call has no field to write. The update time must
    // stay as it is, or the note would move in the list without having changed.
    ok("nl_update_manual_note", {{"data", {{"id", first["id"]}, {"body", nullptr}}}});
    EXPECT_EQ(ok("nl_get_manual_notes", {{"workspaceId", ws}})[0]["updatedAt"], before) << "nothing given, nothing written";
    EXPECT_EQ(ok("nl_get_manual_notes", {{"workspaceId", ws}})[0]["body"], "x");
    EXPECT_EQ(err("nl_create_manual_note", {{"data", {{"workspaceId", "nope"}, {"title", "x"}}}}),
              "FOREIGN KEY constraint failed");
    ok("nl_delete_manual_note", {{"id", first["id"]}});
    EXPECT_EQ(ok("nl_get_manual_notes", {{"workspaceId", ws}}).size(), 1u);
}

TEST_F(LibraryTree, CollaboratorsAndRoles) {
    auto ws = workspace();
    auto a = ok("nl_add_collaborator", {{"data", {{"workspaceId", ws}, {"name", "A"}, {"role", "r"}, {"avatarColour", nullptr}}}});
    EXPECT_EQ(a["avatarColour"], "#83658B");
    next_millisecond();
    // The second collaborator has the same name and role as the first, and both are kept as
    // separate rows. The empty colour is stored as given, while the null one above took the
    // default.
    auto b = ok("nl_add_collaborator", {{"data", Json::array({ws, "A", "r", ""})}});
    EXPECT_EQ(b["avatarColour"], "");
    auto list = ok("nl_get_collaborators", {{"workspaceId", ws}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], a);
    EXPECT_EQ(err("nl_add_collaborator", {{"data", {{"workspaceId", ws}, {"name", "A"}}}}),
              "invalid args `data` for command `nl_add_collaborator`: missing field `role`");
    EXPECT_EQ(err("nl_add_collaborator", {{"data", {{"workspaceId", "nope"}, {"name", "A"}, {"role", "r"}}}}),
              "FOREIGN KEY constraint failed");
    ok("nl_remove_collaborator", {{"id", a["id"]}});
    EXPECT_EQ(ok("nl_get_collaborators", {{"workspaceId", ws}}).size(), 1u);

    EXPECT_TRUE(ok("nl_get_user_role", {{"workspaceId", ws}}).is_null());
    // Setting a role inserts the workspace's row the first time and rewrites it afterwards. The
    // second call keeps the id but replaces the title and moves createdAt forward, so createdAt
    // tells when the role was last set.
    auto role = ok("nl_set_user_role", {{"data", {{"workspaceId", ws}, {"roleTitle", "Lead"}}}});
    next_millisecond();
    auto again = ok("nl_set_user_role", {{"data", {{"workspaceId", ws}, {"roleTitle", "Owner"}}}});
    EXPECT_EQ(again["id"], role["id"]) << "one row per workspace keeps its identifier";
    EXPECT_GT(again["createdAt"].get<std::int64_t>(), role["createdAt"].get<std::int64_t>());
    EXPECT_EQ(ok("nl_get_user_role", {{"workspaceId", ws}}), again);
    EXPECT_EQ(count("SELECT COUNT(*) FROM nl_user_roles"), 1);
    EXPECT_EQ(err("nl_set_user_role", {{"data", {{"workspaceId", "nope"}, {"roleTitle", "x"}}}}),
              "FOREIGN KEY constraint failed");
}

TEST_F(LibraryTree, PositionsReplaceAndDuplicateLinksAnswerTheStoredOne) {
    // The workspace, entity type and entity id together identify a position, so a second save for
    // the same card moves it instead of adding a row. The workspaces "w" and "v" need not exist.
    auto save = [&](const std::string& ws, int x) {
        return ok("nl_save_card_position",
                  {{"data", {{"workspaceId", ws}, {"entityType", "node"}, {"entityId", "n"}, {"x", x}, {"y", 2.5}}}});
    };
    auto first = save("w", 1);
    auto second = save("w", 7);
    // The same card in another workspace has its own position, so this save must not disturb the
    // one in "w".
    save("v", 3);
    auto positions = ok("nl_get_card_positions", {{"workspaceId", "w"}});
    ASSERT_EQ(positions.size(), 1u);
    // The record returned by the second save is exactly what the list then reads back, with x at 7
    // and not 1.
    EXPECT_EQ(positions[0], second);
    EXPECT_TRUE(positions[0]["x"].is_number_float()) << "integers come back as floating-point numbers";
    EXPECT_EQ(ok("nl_get_card_positions", {{"workspaceId", "none"}}), Json::array());

    Json link{{"workspaceId", "w"}, {"fromType", "node"}, {"fromId", "a"}, {"toType", "node"}, {"toId", "b"}};
    auto made = ok("nl_add_link", {{"data", link}});
    EXPECT_EQ(made["label"], nullptr);
    // The label is not part of what makes a link a duplicate. The second request matches the
    // stored link by its two ends, and its label "again" is dropped.
    link["label"] = "again";
    auto duplicate = ok("nl_add_link", {{"data", link}});
    EXPECT_EQ(duplicate, made) << "the stored link with its first label and time";
    // Swapping the ends gives the link from b to a, which counts as a new one. Both keys already
    // exist, so the lookups insert nothing and the two references stay valid during the swap.
    std::swap(link["fromId"], link["toId"]);
    ok("nl_add_link", {{"data", link}});
    EXPECT_EQ(ok("nl_get_links", {{"workspaceId", "w"}}).size(), 2u) << "links are directed";
    // A caller whose insert turned out to be a duplicate can still use the id it was given: it
    // names the stored row, and the reversed link remains.
    ok("nl_remove_link", {{"id", duplicate["id"]}});
    EXPECT_EQ(ok("nl_get_links", {{"workspaceId", "w"}}).size(), 1u) << "the answered identifier removes the link";
}
