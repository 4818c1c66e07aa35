/*
 * Runs the layout commands through the registry against a test database and checks the rows, JSON
 * answers and error texts that come back. The fixture registers the commands and seeds the presets
 * before each test body, so a test starts with the preset rows in place unless it deletes them.
 * Calls that should succeed go through ok() and calls that should fail through err(), while exec()
 * and count() reach the table directly, for states the commands would not set up or report.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/fs.h"
#include "layouts/presets.h"
#include "layouts/store.h"
#include "support/command_db_test.h"

namespace quorlen::layouts {
namespace {

// The id of the preset with the slug "tidy-grid". Preset ids are computed from their slugs, so
// this one is the same in every seeded database and can be written down here.
constexpr const char* kTidyGrid = "bcf7fb7f-f89c-5492-8814-0c8542171459";

class LayoutStore : public testing::CommandDbTest {
protected:
    // The base class is built first, so its registry and database are ready here. The check is an
    // EXPECT because the ASSERT macros return from the enclosing function, which a constructor
    // does not allow.
    LayoutStore() {
        register_commands(registry);
        EXPECT_TRUE(seed_presets_at_startup(db_.state()));
    }

    Json create(Json input) { return ok("layouts_create", {{"input", std::move(input)}}); }
    // Gives only name, kind, scope and specJson. Tests that need pinned, description, thumbnail or
    // workspaceId spell out the whole object themselves.
    Json user_input(const std::string& name, const std::string& scope) {
        return {{"name", name}, {"kind", "user"}, {"scope", scope}, {"specJson", "{}"}};
    }
    // Keeps the order of the answer, so callers can check the sorting by index.
    std::vector<std::string> listed(Json args) {
        std::vector<std::string> names;
        for (const auto& r : ok("layouts_list", std::move(args))) names.push_back(r["name"]);
        return names;
    }
};

TEST_F(LayoutStore, ListFiltersByScopeAndWorkspaceAndOrdersPinnedThenRecent) {
    // The presets go first so that the counts below cover only rows made here. The two workspaces
    // must exist before any layout names them, because the workspace id is a foreign key.
    exec("DELETE FROM canvas_layouts; INSERT INTO workspaces (id, name) VALUES ('w1', 'One'), ('w2', 'Two');");
    create(user_input("canvas-used", "canvas"));
    auto pinned = create({{"name", "pinned-never-used"}, {"kind", "user"}, {"scope", "canvas"}, {"specJson", "{}"},
                          {"pinned", true}});
    auto used = create(user_input("canvas-recent", "canvas"));
    create(user_input("both", "both"));
    create(user_input("note", "note"));
    create({{"name", "w1-only"}, {"kind", "user"}, {"scope", "canvas"}, {"specJson", "{}"}, {"workspaceId", "w1"}});
    create({{"name", "w2-only"}, {"kind", "user"}, {"scope", "canvas"}, {"specJson", "{}"}, {"workspaceId", "w2"}});
    // Writes a fixed time by hand, since the mark command takes no time from its caller. The row
    // marked next must come out as the more recent of the two.
    exec("UPDATE canvas_layouts SET last_used_at = '2026-01-01T00:00:00+00:00' WHERE name = 'canvas-used'");
    ok("layouts_mark_used", {{"id", used["id"]}});

    // Without a workspace only rows that belong to none are listed. Scope "canvas" also takes in
    // "both", so three canvas rows and one "both" row make 4; the note row and the two workspace
    // rows stay out.
    auto canvas = listed({{"scope", "canvas"}});
    ASSERT_EQ(canvas.size(), 4u);
    EXPECT_EQ(canvas[0], "pinned-never-used") << "pinned first, even when never used";
    EXPECT_EQ(canvas[1], "canvas-recent");
    EXPECT_EQ(canvas[2], "canvas-used");
    EXPECT_EQ(canvas[3], "both") << "never used comes after every used one";
    EXPECT_EQ(listed({{"scope", "both"}}), std::vector<std::string>{"both"});
    // An unknown scope is no error. It equals no row's own scope, so only the "both" row is left.
    EXPECT_EQ(listed({{"scope", "nonsense"}}), std::vector<std::string>{"both"});
    auto note = listed({{"scope", "note"}});
    EXPECT_EQ(note.size(), 2u);
    EXPECT_EQ(listed({{"scope", "noteCanvas"}}), note) << "the front end's word for a note canvas";
    // Naming a workspace adds its rows to the ones without a workspace: the 4 from above and
    // "w1-only" make 5.
    auto w1 = listed({{"scope", "canvas"}, {"workspaceId", "w1"}});
    EXPECT_EQ(w1.size(), 5u);
    EXPECT_EQ(std::count(w1.begin(), w1.end(), "w2-only"), 0);
    EXPECT_EQ(std::count(w1.begin(), w1.end(), "w1-only"), 1);
    (void)pinned;
}

TEST_F(LayoutStore, CreateStoresTextUnreadAndNoteCanvasAsNote) {
    auto row = create({{"name", ""}, {"kind", "preset"}, {"scope", "noteCanvas"}, {"specJson", "not json at all"},
                       {"description", nullptr}});
    EXPECT_EQ(row["scope"], "note") << "a note-canvas layout is stored and read back as note";
    EXPECT_EQ(row["specJson"], "not json at all");
    EXPECT_EQ(row["pinned"], false);
    EXPECT_EQ(row["description"], nullptr);
    EXPECT_EQ(row["lastUsedAt"], nullptr);
    EXPECT_EQ(row["createdAt"], row["updatedAt"]);
    // Rows made by the command carry a numeric offset, while the seeded presets end in "Z". Code
    // that compares the two as text has to allow for that.
    EXPECT_TRUE(row["createdAt"].get<std::string>().ends_with("+00:00"));
    // Deletion is refused because of the row's kind, not because its id is in the preset
    // catalogue: this row was made by the test a few lines up.
    EXPECT_EQ(err("layouts_delete", {{"id", row["id"]}}), "Cannot delete preset layouts");
    // Creating never parsed the spec text, so the bad JSON comes to light only when the export
    // reads it.
    const auto stored_error = err("layouts_export_json", {{"id", row["id"]}});
    EXPECT_TRUE(stored_error.starts_with("Stored spec is not valid JSON: ")) << stored_error;
    EXPECT_NE(stored_error.find(" at line 1 column "), std::string::npos) << stored_error;
}

TEST_F(LayoutStore, BadArgumentsAndUnknownIdsChangeNothing) {
    // Taken after seeding, so it includes the presets. The same number at the end shows that no
    // failing call left a row behind or removed one.
    const auto before = count("SELECT COUNT(*) FROM canvas_layouts");
    struct Case {
        const char* command;
        Json args;
        std::string expected_part;
    };
    // The calls fail at different stages: some while the arguments are read, some at the lookup of
    // the row, one at the preset rule and the last in the database itself. The array case shows
    // that an input record may not be a list of three values.
    const Case cases[] = {
        {"layouts_create", {{"input", {{"name", "x"}, {"kind", "user"}, {"specJson", "{}"}}}}, "missing field `scope`"},
        {"layouts_create", {{"input", {{"name", "x"}, {"kind", "custom"}, {"scope", "note"}, {"specJson", "{}"}}}},
         "unknown variant `custom`, expected `preset` or `user`"},
        {"layouts_create", {{"input", Json::array({"x", nullptr, "user"})}}, "invalid length 3"},
        {"layouts_update", {{"input", {{"name", "x"}}}}, "missing field `id`"},
        {"layouts_get", {{"id", "nope"}}, "Query returned no rows"},
        {"layouts_update", {{"input", {{"id", "nope"}, {"name", "x"}}}}, "Query returned no rows"},
        {"layouts_delete", {{"id", "nope"}}, "Query returned no rows"},
        {"layouts_delete", {{"id", kTidyGrid}}, "Cannot delete preset layouts"},
        {"layouts_duplicate", {{"id", "nope"}, {"newName", "x"}}, "Query returned no rows"},
        {"layouts_duplicate", {{"id", kTidyGrid}}, "missing required key newName"},
        {"layouts_export_json", {{"id", "nope"}}, "Query returned no rows"},
        {"layouts_render_thumbnail", {{"id", "x"}}, "missing required key items"},
        {"layouts_create",
         {{"input", {{"name", "x"}, {"kind", "user"}, {"scope", "note"}, {"specJson", "{}"}, {"workspaceId", "nope"}}}},
         "FOREIGN KEY constraint failed"},
    };
    for (const auto& c : cases) {
        auto e = err(c.command, c.args);
        EXPECT_NE(e.find(c.expected_part), std::string::npos) << c.command << ": " << e;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_layouts"), before);
    // Marking an unknown id succeeds with null, unlike get, update and delete above. The thumbnail
    // command also answers null here: its items key has to be present, as a case above shows, but
    // may hold null.
    EXPECT_EQ(ok("layouts_mark_used", {{"id", "nope"}}), nullptr);
    EXPECT_EQ(ok("layouts_render_thumbnail", {{"id", "nope"}, {"items", nullptr}}), nullptr);
}

TEST_F(LayoutStore, UpdateKeepsWhatIsNotGiven) {
    auto row = create({{"name", "a"}, {"kind", "user"}, {"scope", "canvas"}, {"specJson", "{}"},
                       {"description", "d"}, {"thumbnail", "t"}});
    // A word that no clock would produce, so the check below cannot be upset by two updates that
    // fall in the same instant.
    exec("UPDATE canvas_layouts SET updated_at = 'old' WHERE id = '" + row["id"].get<std::string>() + "'");
    // Null and an absent key mean the same to an update, so a stored description cannot be cleared
    // by sending null.
    auto same = ok("layouts_update", {{"input", {{"id", row["id"]}, {"description", nullptr}}}});
    EXPECT_EQ(same["description"], "d") << "null keeps the stored value";
    EXPECT_EQ(same["thumbnail"], "t");
    // The time is stamped anew even when the update changes no other value.
    EXPECT_NE(same["updatedAt"], "old");
    auto changed = ok("layouts_update", {{"input", {{"id", row["id"]}, {"name", "b"}, {"pinned", true}}}});
    EXPECT_EQ(changed["name"], "b");
    EXPECT_EQ(changed["pinned"], true);
}

TEST_F(LayoutStore, DuplicateOfAPresetIsADeletableUserCopy) {
    // The empty name is taken as given; the copy does not fall back to the preset's name.
    auto copy = ok("layouts_duplicate", {{"id", kTidyGrid}, {"newName", ""}});
    auto preset = ok("layouts_get", {{"id", kTidyGrid}});
    EXPECT_EQ(copy["kind"], "user");
    EXPECT_EQ(copy["name"], "");
    EXPECT_EQ(copy["scope"], preset["scope"]);
    EXPECT_EQ(copy["description"], preset["description"]);
    EXPECT_EQ(copy["specJson"], preset["specJson"]);
    EXPECT_EQ(copy["workspaceId"], nullptr);
    EXPECT_EQ(copy["thumbnail"], nullptr);
    EXPECT_EQ(copy["lastUsedAt"], nullptr);
    ok("layouts_mark_used", {{"id", copy["id"]}});
    auto used = ok("layouts_get", {{"id", copy["id"]}});
    // Marking a layout as used writes one and the same time to both columns, so it also counts as
    // an update.
    EXPECT_EQ(used["lastUsedAt"], used["updatedAt"]);
    EXPECT_EQ(ok("layouts_delete", {{"id", copy["id"]}}), nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_layouts WHERE id = '" + copy["id"].get<std::string>() + "'"), 0);
}

// A user's layout exported, compared with the checked-in text, and imported back.
TEST_F(LayoutStore, ExportIsSortedAndPrettyAndImportsBack) {
    // The text is deliberately not in the stored form: its keys are unsorted, it has an unknown
    // member "theme", and it uses the spellings "last7_days" and "noteCanvas".
    const std::string spec =
        R"({"version":1,"id":"inner","name":"Spec name","description":"Two lanes","kind":"user","scope":"noteCanvas",)"
        R"("direction":"vertical","canvasPadding":24.0,"laneGap":8,"theme":"dark","lanes":[{"label":"Recent",)"
        R"("id":"l1","match":{"conditions":[{"relative":{"window":"last7_days"},"field":"createdAt","kind":"date"}],)"
        R"("combinator":"AND","negate":false},"size":{"mode":"fixed","value":300},"arrangement":{"kind":"flow",)"
        R"("itemGap":12,"itemPadding":16,"density":"spacious","columns":"auto"},"sort":{"key":"createdAt",)"
        R"("direction":"desc"}}],"fallback":{"kind":"append_lane","laneLabel":"Other"},)"
        R"("origin":{"kind":"viewport-centre"},"createdAt":"2026-05-01T10:00:00.000Z","updatedAt":"2026-05-02T10:00:00.000Z"})";
    auto row = create({{"name", "Row name"}, {"kind", "user"}, {"scope", "note"}, {"specJson", spec}});
    // Renames only the row. The spec text keeps its own name, which is why the import further down
    // yields "Spec name" and not "Renamed row".
    ok("layouts_update", {{"input", {{"id", row["id"]}, {"name", "Renamed row"}}}});
    const std::string exported = ok("layouts_export_json", {{"id", row["id"]}});
    auto golden = read_file(testing::fixtures_dir() / "layouts" / "user_layout_export.json");
    ASSERT_TRUE(golden) << golden.error();
    // The checked-in file ends in a newline and the exported text does not.
    EXPECT_EQ(exported + "\n", *golden);

    auto imported = ok("layouts_import_json", {{"json", exported}});
    EXPECT_EQ(imported["kind"], "user");
    EXPECT_EQ(imported["name"], "Spec name") << "the row takes the layout document's own name";
    EXPECT_EQ(imported["scope"], "note");
    EXPECT_EQ(imported["description"], "Two lanes");
    const std::string stored = imported["specJson"];
    EXPECT_EQ(stored.find("theme"), std::string::npos) << "unknown members are not stored";
    // The import stores rewritten text, not a copy of its input: "last7_days" has become
    // "last_7_days" by now, and "noteCanvas" has become "note".
    EXPECT_NE(stored.find(R"("window":"last_7_days")"), std::string::npos) << stored;
    EXPECT_NE(stored.find(R"("scope":"note")"), std::string::npos) << stored;
    // Stored text has an order of its own that starts with id and name, unlike the sorted export.
    // The id inside the document stays "inner".
    EXPECT_TRUE(stored.starts_with(R"({"id":"inner","name":"Spec name","description":"Two lanes","kind":"user")"))
        << stored;
}

TEST_F(LayoutStore, ImportOfABadFileStoresNothing) {
    const auto before = count("SELECT COUNT(*) FROM canvas_layouts");
    auto preset_text = ok("layouts_export_json", {{"id", kTidyGrid}}).get<std::string>();
    auto preset = ok("layouts_import_json", {{"json", preset_text}});
    EXPECT_EQ(preset["kind"], "user") << "an imported preset file becomes the user's own layout";
    // Only the row's kind turns to user; the document inside still says preset.
    EXPECT_NE(preset["specJson"].get<std::string>().find(R"("kind":"preset")"), std::string::npos);

    // A stray closing brace, an object without the needed members, no text at all, and a document
    // cut in half. Each must be reported with a position.
    for (const std::string& bad : {preset_text + "}", std::string("{}"), std::string(""),
                                   preset_text.substr(0, preset_text.size() / 2)}) {
        auto e = err("layouts_import_json", {{"json", bad}});
        EXPECT_TRUE(e.starts_with("Invalid layout file: ")) << e;
        EXPECT_NE(e.find(" at line "), std::string::npos) << e;
    }
    // The document itself is good, so the refusal comes from the insert and lacks the "Invalid
    // layout file" prefix.
    EXPECT_EQ(err("layouts_import_json", {{"json", preset_text}, {"workspaceId", "missing"}}),
              "FOREIGN KEY constraint failed");
    // The one extra row is the successful import at the top of the test.
    EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_layouts"), before + 1);
}

}  // namespace
}  // namespace quorlen::layouts
