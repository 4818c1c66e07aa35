// Canvas notes and elements in the canvas element model.
#include <gtest/gtest.h>

#include "commands/note_canvas/element_model.h"
#include "core/time.h"
#include "note_canvas/canvas_fixture.h"

using namespace quorlen;
using quorlen::testing::CanvasStoreTest;

namespace {
class Canvas : public CanvasStoreTest {
protected:
    // Sends the element in its object form. The payload goes as JSON text inside a string field,
    // not as a nested object, and comes back as text too, so the tests compare it as a string with
    // its keys in sorted order.
    Json create(const std::string& note, const std::string& type, const Json& payload, double x = 1) {
        return ok("nc_create_element", {{"noteId", note},
                                        {"element", {{"type", type}, {"x", x}, {"y", 2}, {"width", 30}, {"height", 40},
                                                     {"zIndex", 0}, {"payload", dump_json(payload)}}}});
    }
};
}  // namespace

TEST(CanvasModel, PureMappings) {
    // A time without a zone is read as UTC and the result is in milliseconds. The next check
    // applies the offset, so 10:00 at +02:00 is 08:00 UTC, and cuts the microseconds to 123 ms.
    EXPECT_EQ(parse_sqlite_datetime("2024-05-01 10:00:00"), 1714557600000);
    EXPECT_EQ(parse_sqlite_datetime("2024-05-01T10:00:00.123456+02:00"), 1714550400123);
    // Unreadable text gives 0 and no error, so callers can't tell it from the epoch itself.
    EXPECT_EQ(parse_sqlite_datetime("yesterday"), 0);
    using namespace note_canvas;
    // Several legacy names fold into one element type, and unknown names become note_card. Since
    // image and file_link both turn into document, the way back can't work from the type alone;
    // legacy_element_type below also needs the source and the path.
    for (auto [in, out] : {std::pair{"text", "note_card"}, {"note_card", "note_card"}, {"other", "note_card"},
                           {"image", "document"}, {"file_link", "document"}, {"transcription", "meeting"},
                           {"event_link", "event_link"}, {"task_board", "task_board"}})
        EXPECT_EQ(element_type_for_legacy(in), out) << in;
    // An assetId that is not a string counts as absent and gives an empty source. A file_link
    // ignores assetId altogether and uses its own element id, here "e".
    EXPECT_EQ(legacy_source_id("image", "e", Json{{"assetId", 5}}), "");
    EXPECT_EQ(legacy_source_id("file_link", "e", Json{{"assetId", "a"}}), "e");
    struct Case {
        const char* payload;
        std::optional<std::string> path;
    } targets[] = {
        {R"({"target":{"kind":"note","noteId":"n1"}})", "quorlen://note/n1"},
        {R"({"target":{"kind":"element","elementId":"e1"}})", "quorlen://element/e1"},
        {R"({"target":{"kind":"local_file","path":"/tmp/a.pdf"}})", "/tmp/a.pdf"},
        {R"({"target":{"kind":"Note","noteId":"n1"}})", std::nullopt},
        {R"({"target":{"kind":"note"}})", std::nullopt},
        {R"({"target":"x"})", std::nullopt},
    };
    // Only a well-formed target gives a path. Kinds are matched by exact case, so "Note" fails, as
    // do a note without its id and a target that is not an object.
    for (const auto& t : targets) EXPECT_EQ(file_link_target_path(Json::parse(t.payload)), t.path) << t.payload;
    EXPECT_EQ(legacy_element_type("e", "document", "e", std::nullopt), "image");
    EXPECT_EQ(legacy_element_type("e", "document", "x", "quorlen://note/n"), "file_link");
    EXPECT_EQ(legacy_element_type("e", "document", "x", "/tmp/a"), "image");
    EXPECT_EQ(legacy_element_type("e", "weird", "x", std::nullopt), "text");
}

TEST_F(Canvas, NotesCreateLoadAndAutosave) {
    // An empty workspaceId stands for "unclassified". The folderId sent here does not come back:
    // the new note reports null.
    auto meta = ok("nc_create_note", {{"workspaceId", ""}, {"title", "T"}, {"folderId", "f"}});
    EXPECT_EQ(meta["workspaceId"], "unclassified");
    EXPECT_TRUE(meta["folderId"].is_null());
    EXPECT_EQ(meta["canvasZoom"], 1.0);
    EXPECT_TRUE(meta["trashedAt"].is_null());
    // In the text form of a UUID, index 14 is the first digit of the third group, which holds the
    // version; 4 means a random one.
    EXPECT_EQ(meta["id"].get<std::string>()[14], '4');
    // A page has 2 columns unless 3 is asked for, so 4 falls back to 2 without an error. A canvas
    // note drops the count and reports null.
    struct Case {
        Json args;
        Json count;
    } pages[] = {
        {{{"noteType", "page"}}, 2}, {{{"noteType", "page"}, {"pageColumnCount", 4}}, 2},
        {{{"noteType", "page"}, {"pageColumnCount", 3}}, 3}, {{{"noteType", "canvas"}, {"pageColumnCount", 3}}, nullptr},
    };
    for (auto& c : pages) {
        c.args["workspaceId"] = "ws-new";
        c.args["title"] = "P";
        EXPECT_EQ(ok("nc_create_note", c.args)["pageColumnCount"], c.count) << dump_json(c.args);
    }
    // Naming an unknown workspace creates it, with the id doubling as its name.
    EXPECT_EQ(*text_of("SELECT name FROM workspaces WHERE id = 'ws-new'"), "ws-new");
    EXPECT_EQ(err("nc_create_note", {{"workspaceId", "w"}, {"title", "T"}, {"noteType", "Page"}}), "invalid_note_type");
    // rfind with position 0 is a test for a prefix, so the rest of the database's message may
    // vary. Reusing an id is an error and does not overwrite the note.
    EXPECT_EQ(err("nc_create_note", {{"id", meta["id"]}, {"workspaceId", "w"}, {"title", "T"}}).rfind("UNIQUE", 0), 0u);

    const std::string id = meta["id"];
    // A null in the patch means "leave as it is": the title stays "T" while the zoom changes.
    auto patched = ok("nc_update_note_meta", {{"noteId", id}, {"patch", {{"canvasZoom", 2}, {"title", nullptr}}}});
    EXPECT_EQ(patched["canvasZoom"], 2.0);
    EXPECT_EQ(patched["title"], "T");
    EXPECT_EQ(err("nc_update_note_meta", {{"noteId", "nope"}, {"patch", Json::object()}}), "Query returned no rows");
    // Unlike nc_create_note, the layout update keeps a column count on a canvas note.
    EXPECT_EQ(ok("nc_update_note_layout", {{"noteId", id}, {"noteType", "canvas"}, {"pageColumnCount", 3}})["pageColumnCount"], 3);
    EXPECT_EQ(err("nc_load_note", {{"noteId", "nope"}}), "not_found");
    // Deleting is soft: the row stays and the note can still be loaded, with trashedAt filled from
    // deleted_at.
    sql("UPDATE notes SET deleted_at = datetime('now') WHERE id = '" + id + "'");
    EXPECT_FALSE(ok("nc_load_note", {{"noteId", id}})["note"]["trashedAt"].is_null());
    auto ws = ok("nc_list_workspaces");
    // The workspace "w" is missing from the list, so the two refused creations above left no
    // workspace behind.
    EXPECT_EQ(ws, Json::array({"unclassified", "ws-new"}));
    EXPECT_EQ(ok("nc_list_folders", {{"workspaceId", "x"}}), Json::array());
}

TEST_F(Canvas, ElementsRoundTripThroughTheStore) {
    ok("nc_create_note", {{"id", "n"}, {"workspaceId", ""}, {"title", "Note"}});
    // An image element must point at an existing document; the failure table below shows what
    // happens with a missing one.
    sql("INSERT INTO documents (id, title, file_path) VALUES ('asset', 'A', 'documents/a.png')");
    auto text = create("n", "text", {{"content", {{"type", "doc"}, {"content", Json::array()}}}});
    // The stored form is completed on the way: textAlign was not sent and comes back as "left".
    EXPECT_EQ(text["payload"], R"({"content":{"content":[],"type":"doc"},"textAlign":"left"})");
    auto image = create("n", "image", {{"assetId", "asset"}, {"altText", "x"}});
    // Only the reference to the asset survives the round trip. The altText "x" comes back empty,
    // as does the link's displayLabel further down.
    EXPECT_EQ(image["payload"], R"({"altText":"","assetId":"asset"})");
    auto link = create("n", "file_link", {{"displayLabel", "L"}, {"target", {{"kind", "local_file"}, {"path", "/x.pdf"}}}});
    EXPECT_EQ(link["type"], "file_link");
    EXPECT_EQ(link["payload"], R"({"displayLabel":"","target":{"kind":"local_file","path":"/x.pdf"}})");
    auto event = create("n", "event_link", {{"eventId", "ev"}, {"calendarSource", "google"}});
    EXPECT_EQ(event["payload"], R"({"calendarSource":"google","eventId":"ev"})");
    auto meeting = create("n", "transcription", {{"meetingId", "m"}});
    EXPECT_EQ(meeting["type"], "transcription");

    // A null error marks a row whose message ends in parser text; for those only the
    // "invalid_payload: " prefix is checked.
    struct Case {
        const char* type;
        const char* payload;
        const char* error;
    } failures[] = {
        {"task_board", "{}", "invalid_type"},
        {"Text", "{}", "invalid_type"},
        {"text", "{oops", nullptr},
        {"image", R"({"assetId":"missing"})", "image_asset_missing: missing"},
        {"file_link", R"({"target":{"kind":"web"}})", "file_link_target_invalid"},
    };
    for (const auto& f : failures) {
        // The array is the positional form of the same element: type, x, y, width, height, zIndex
        // and payload text.
        auto e = err("nc_create_element", {{"noteId", "n"},
                                           {"element", Json::array({f.type, 0, 0, 1, 1, 0, f.payload})}});
        if (f.error) EXPECT_EQ(e, f.error);
        else EXPECT_EQ(e.rfind("invalid_payload: ", 0), 0u) << e;
    }
    EXPECT_EQ(err("nc_create_element", {{"noteId", "nope"}, {"element", Json::array({"text", 0, 0, 1, 1, 0, "{}"})}}),
              "FOREIGN KEY constraint failed");
    auto loaded = ok("nc_load_note", {{"noteId", "n"}});
    // Five elements were created above, so none of the refused calls left a partial element on the
    // note.
    EXPECT_EQ(loaded["elements"].size(), 5u);

    ok("nc_delete_element", {{"elementId", text["id"]}});
    ok("nc_delete_element", {{"elementId", image["id"]}});
    // Deleting a text element also removes the card that holds its content, but deleting an image
    // leaves its document in place, since the element only refers to it.
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM note_cards"), 0);
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM documents WHERE id = 'asset'"), 1);
    EXPECT_EQ(err("nc_delete_element", {{"elementId", "nope"}}), "Query returned no rows");
}

TEST_F(Canvas, CardsOfTheRecordCommandsOpenWithTheirText) {
    // Creates the card through the record command instead of the canvas one, to show that both
    // write a form that the other can read.
    auto card = ok("create_note_card", {{"input", {{"bodyJson", R"({"type":"doc","content":[{"type":"paragraph"}]})"}}},
                                        {"noteId", "n"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"zIndex", 0}});
    auto loaded = ok("nc_load_note", {{"noteId", "n"}})["elements"];
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["type"], "text");
    // The card stores just the document; loading wraps it in "content" and adds the default
    // alignment, so it looks like a card made on the canvas.
    EXPECT_EQ(loaded[0]["payload"], R"({"content":{"content":[{"type":"paragraph"}],"type":"doc"},"textAlign":"left"})");
    ok("nc_delete_element", {{"elementId", loaded[0]["id"]}});
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM note_cards"), 0);
    (void)card;
}

TEST_F(Canvas, AutosaveMovesOnlyTheHomePosition) {
    ok("nc_create_note", {{"id", "home"}, {"workspaceId", ""}, {"title", "H"}});
    auto el = create("home", "transcription", {{"meetingId", "m"}});
    // Gives the element a second position on another note. The patches below carry no note id, so
    // it is the element's owner note, "home", that decides which position moves.
    ok("link_element_to_note",
       {{"elementId", el["id"]}, {"noteId", "other"}, {"x", 5}, {"y", 5}, {"width", 1}, {"height", 1}, {"zIndex", 0}});
    auto saved = ok("nc_batch_update_elements", {{"patches", Json::array({{{"id", el["id"]}, {"x", 99}, {"zIndex", 3}}})}});
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["x"], 99.0);
    EXPECT_EQ(saved[0]["zIndex"], 3);
    EXPECT_EQ(ok("list_canvas_positions", {{"noteId", "other"}})[0]["x"], 5.0);

    // A missing element undoes the whole batch.
    EXPECT_EQ(err("nc_batch_update_elements",
                  {{"patches", Json::array({{{"id", el["id"]}, {"x", 1}}, Json::array({"nope", 1, 1, 1, 1, 1, nullptr})})}}),
              "not_found: nope");
    // Still 99, not 1: the first patch of the failed batch was valid and had to be undone along
    // with the rest.
    EXPECT_EQ(*int_of("SELECT CAST(x AS INTEGER) FROM canvas_positions WHERE note_id = 'home'"), 99);
    EXPECT_EQ(ok("nc_batch_update_elements", {{"patches", Json::array()}}), Json::array());
}
