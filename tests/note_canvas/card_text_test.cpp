// Cards made on the canvas carry the plain text of their document: the content search finds
// them by their words and the element search previews those words, not the card's JSON.
#include <gtest/gtest.h>

#include "core/json.h"
#include "note_canvas/canvas_fixture.h"

using namespace quorlen;
using quorlen::testing::CanvasStoreTest;

namespace {

class CanvasCardText : public CanvasStoreTest {
protected:
    // The title matters as well as the id: the element search finds this note's elements by the
    // word "Board", which none of the cards contain.
    CanvasCardText() {
        sql("INSERT INTO notes (id, workspace_id, title) VALUES ('n', 'unclassified', 'Board');");
    }
    std::string create_text(const Json& payload) {
        auto el = ok("nc_create_element", {{"noteId", "n"},
                                          {"element", Json::array({"text", 0, 0, 10, 10, 0, dump_json(payload)})}});
        return el["id"];
    }
};

// Builds a document with one paragraph for each inner list and one text run for each string in it.
// Every run carries a bold mark, so structural words sit next to the real text and a search can
// show whether they leak into it.
Json doc(std::vector<std::vector<std::string>> paragraphs) {
    Json content = Json::array();
    for (const auto& texts : paragraphs) {
        Json runs = Json::array();
        for (const auto& t : texts) runs.push_back({{"type", "text"}, {"text", t}, {"marks", Json::array({{{"type", "bold"}}})}});
        content.push_back({{"type", "paragraph"}, {"content", runs}});
    }
    return {{"type", "doc"}, {"content", content}};
}

}  // namespace

TEST_F(CanvasCardText, CardsKeepTheirTextForSearch) {
    const std::string long_word(600, 'w');
    // An empty optional means that body_text must be NULL, not an empty string. In the first row a
    // space is put between runs, and " forecast" brings its own, hence the two spaces in the
    // result.
    struct Case {
        const char* name;
        Json payload;
        std::optional<std::string> text;
    } cases[] = {
        {"runs and paragraphs in document order", {{"content", doc({{"Quarterly", " forecast"}, {"numbers"}})}, {"textAlign", "left"}},
         "Quarterly  forecast numbers"},
        {"plain text the element carries wins", {{"bodyText", "plain words"}, {"content", doc({{"other"}})}}, "plain words"},
        {"a string body is its own text", {{"content", "just text"}}, "just text"},
        {"a document without text", {{"content", doc({})}}, std::nullopt},
        {"no body at all", Json::object(), std::nullopt},
        {"cut to 500 characters", {{"content", doc({{"\xC3\xA9" + long_word}})}}, "\xC3\xA9" + long_word.substr(0, 499)},
    };
    // The limit of 500 counts characters and not bytes: é plus 499 letters is 500 characters but
    // 501 bytes. A cut by bytes would lose one letter and fail the last row.
    for (const auto& c : cases) {
        auto id = create_text(c.payload);
        EXPECT_EQ(text_of("SELECT body_text FROM note_cards WHERE id = '" + id + "'"), c.text) << c.name;
    }

    auto hits = ok("nc_search_notes_with_content", {{"query", "forecast"}, {"limit", 10}});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["id"], "n");
    // "bold" stands in the marks of each stored run, so a search over the raw JSON would find it.
    EXPECT_EQ(ok("nc_search_notes_with_content", {{"query", "bold"}, {"limit", 10}}), Json::array())
        << "the document's structure is not its text";
}

TEST_F(CanvasCardText, ElementSearchPreviewsCardWords) {
    auto card = create_text({{"content", doc({{"Launch checklist"}, {"ship it"}})}});
    // A card written before its text was kept: the preview reads the document.
    sql("INSERT INTO note_cards (id, title, body_json, body_text) VALUES ('old', '', "
        "'{\"content\":[{\"content\":[{\"text\":\"older words\",\"type\":\"text\"}],\"type\":\"paragraph\"}],\"type\":\"doc\"}', NULL);"
        "INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e-old', 'n', 'note_card', 'old'),"
        "('e-meet', 'n', 'meeting', 'm1');");
    // Keyed by element id, because the order of the hits is not part of this test.
    std::map<std::string, std::string> previews;
    for (const auto& hit : ok("nc_search_elements_for_linking", {{"query", "board"}, {"limit", 10}}))
        previews[hit["elementId"]] = hit["preview"];
    EXPECT_EQ(previews[card], "Launch checklist ship it");
    // This row has NULL in body_text, so its words can only come from walking body_json.
    EXPECT_EQ(previews["e-old"], "older words");
    EXPECT_EQ(previews["e-meet"], R"({"endSegmentId":"","meetingId":"m1","startSegmentId":""})") << "other kinds keep their payload";
}
