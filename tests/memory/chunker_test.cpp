// Cutting elements into chunks and the ingest that reconciles them.
#include "memory/chunker.h"
#include "memory/ingest.h"
#include "memory/text.h"
#include "memory_test_util.h"

namespace quorlen::memory {
namespace {

// Checks how text is cut into chunks and how ingest brings the stored chunks in line with an
// element. The first two tests call split_text and walk_prosemirror directly. The others use a
// database fixture: a test writes an element row and usually the card, meeting or document it
// points to, then looks at the resulting chunks. The last test ingests one card repeatedly, so
// each step starts from the rows the step before it left.
std::string words(std::size_t n, const std::string& w = "w") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + w;
    return out;
}

// A sentence of n words ending in ". ".
std::string sentence(std::size_t n) { return words(n) + ". "; }

// Chunks are filled with whole sentences up to 400 words, and a cut may repeat up to 30 words of
// closing sentences at the start of the next chunk.
TEST(SplitText, SizesSentencesAndOverlaps) {
    EXPECT_EQ(split_text(words(400), 7, "doc_para").size(), 1u) << "400 words stay whole";
    EXPECT_EQ(split_text(words(500), 0, "doc_para").size(), 1u) << "a sentence is never cut";

    // 401 words: 20 sentences of 20 words and one of 1; the cut carries the last whole sentences up to 30 words.
    std::string text;
    for (int i = 0; i < 20; ++i) text += sentence(20);
    text += "end.";
    auto pieces = split_text(text, 10, "doc_para");
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(count_words(pieces[0].text), 400u);
    EXPECT_EQ(pieces[0].char_start, 10u);
    // The second piece opens with repeated words, yet its start is where the first piece ends, so
    // reading the source from char_start does not give the piece's text.
    EXPECT_EQ(pieces[1].char_start, 10u + pieces[0].text.size()) << "offsets do not subtract the overlap";
    // A second 20-word sentence would make an overlap of 40 words, past the limit of 30.
    EXPECT_EQ(count_words(pieces[1].text), 21u) << "one 20-word sentence of overlap, then the last sentence";

    std::string overlap;
    for (int i = 0; i < 12; ++i) overlap += sentence(31);
    overlap += sentence(12) + sentence(18) + sentence(30);
    auto two = split_text(overlap, 0, "x");
    ASSERT_GE(two.size(), 2u);
    EXPECT_TRUE(two[1].text.starts_with(sentence(12) + sentence(18))) << "sentences of 12 and 18 words are both repeated";

    // 369 + 31 fills the first chunk to exactly 400 words. The sentence before the cut is one word
    // over the overlap limit and is left out whole, not shortened.
    std::string no_overlap = sentence(369) + sentence(31) + sentence(5);
    auto cut = split_text(no_overlap, 0, "x");
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[1].text, sentence(5)) << "a 31-word last sentence is not carried over";

    // The text has 401 words, because ".x" joins the 200th word. It would be cut if that full stop
    // ended a sentence.
    auto abbreviations = split_text(words(200) + ".x " + words(201), 0, "x");
    EXPECT_EQ(abbreviations.size(), 1u) << "a full stop followed by a letter ends nothing";
}

TEST(WalkProsemirror, ListsBecomeBulletLines) {
    // The spaces around " one " are dropped. The hardBreak becomes a line feed inside the same
    // item, so "lines" gets no bullet.
    auto doc = parse_json(R"({"type":"bulletList","content":[
        {"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":" one "}]}]},
        {"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"two"},{"type":"hardBreak"},{"type":"text","text":"lines"}]}]}]})").value();
    EXPECT_EQ(walk_prosemirror(doc), "\u2022 one\n\u2022 two\nlines");
    EXPECT_EQ(walk_prosemirror(Json::object()), "");
    EXPECT_EQ(walk_prosemirror(Json{{"type", "taskItem"}, {"content", Json::array({Json{{"type", "text"}, {"text", "x"}}})}}), "x");
}

class ChunkerTest : public testing::MemoryTest {
protected:
    // Holds the connection only while chunk_element runs, so a test can write more rows after the
    // call.
    Result<std::vector<ContentChunk>> chunks(const std::string& element) {
        auto conn = db_.lock();
        return chunk_element(*conn, element);
    }
};

TEST_F(ChunkerTest, NoteCardsKeepParagraphsAndHashTheirPlace) {
    auto element = add_card({"Hello world", "  ", "caf\xC3\xA9 a  b\tc"});
    auto c = chunks(element);
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->size(), 2u) << "blank paragraphs give nothing, short paragraphs are never merged";
    EXPECT_EQ((*c)[0].source_kind, "note_para");
    // The second chunk starts at byte 15: 11 for "Hello world", 2 for the blank paragraph, and 1
    // after each.
    EXPECT_EQ((*c)[1].char_start, 11u + 1 + 2 + 1) << "the running offset counts blank paragraphs";
    EXPECT_EQ((*c)[1].char_end - (*c)[1].char_start, std::string("caf\xC3\xA9 a  b\tc").size()) << "bytes, not characters";
    EXPECT_EQ((*c)[1].token_count, 4u);
    // The hash covers the element's id and a number as well as the text. A change to this layout
    // would give unchanged content new chunk ids.
    EXPECT_EQ((*c)[0].content_hash, sha256_hex(element + "\n0\nHello world")) << "golden id";
    EXPECT_EQ((*c)[0].id, (*c)[0].content_hash.substr(0, 16));
}

TEST_F(ChunkerTest, ElementsOutsideTheContractFailWithTheirStepLabel) {
    auto null_body = add_card_body(std::nullopt);
    auto no_content = add_card_body(R"({"type":"doc"})");
    auto not_json = add_card_body("{not json");
    // The test creates no source 'x', and the error is still about the type.
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('board', 'n1', 'task_board', 'x')");
    EXPECT_TRUE(chunks(null_body)->empty());
    EXPECT_TRUE(chunks(no_content)->empty());
    EXPECT_EQ(chunks(not_json).error(), "parse prosemirror JSON");
    EXPECT_EQ(chunks("board").error(), "unsupported element_type: task_board");
    EXPECT_EQ(chunks("missing").error(), "read element row");
}

TEST_F(ChunkerTest, MeetingsCutTurnsAndMergeShortSummaryItems) {
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'Weekly')");
    // Consecutive lines of one speaker join into a turn with one name in front. No table names
    // 'Ann' here, so the speaker id itself is shown; a NULL speaker becomes "Unknown".
    exec("INSERT INTO transcript_lines (id, meeting_id, speaker_id, text, start_ms, end_ms) VALUES "
         "('l1', 'm1', 'Ann', 'we should review the budget today', 0, 1), ('l2', 'm1', 'Ann', 'and the plan', 2, 3),"
         "('l3', 'm1', NULL, 'yes', 4, 5), ('l4', 'm1', NULL, 'agreed', 6, 7)");
    // The summary with the later created_at is the one read. In keyPoints, the number and the
    // blank string give nothing.
    exec("INSERT INTO summaries (id, meeting_id, body, created_at) VALUES ('s0', 'm1', 'old', '2020-01-01 00:00:00'),"
         "('s1', 'm1', '{\"tldr\":\"  Budget review  \",\"keyPoints\":[\"The budget grows by ten percent this year\", 3, \" \"],"
         "\"actionItems\":[{\"text\":\"Ann sends the plan to everyone on Friday\"}],\"quotes\":[\"ok\"]}', '2030-01-01 00:00:00')");
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('em', 'n1', 'meeting', 'm1')");
    auto c = chunks("em");
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->size(), 3u);
    EXPECT_EQ((*c)[0].text_content, "Ann: we should review the budget today and the plan Unknown: yes agreed Budget review")
        << "a turn and a tldr under six words merge into the chunk before";
    EXPECT_EQ((*c)[1].text_content, "The budget grows by ten percent this year");
    // The one-word quote merges across the border between two lists, and the chunk keeps the
    // source kind of the action item that began it.
    EXPECT_EQ((*c)[2].text_content, "Ann sends the plan to everyone on Friday ok");
    EXPECT_EQ((*c)[2].source_kind, "summary_action");
}

TEST_F(ChunkerTest, TurnsOpenWithTheSpeakersName) {
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'Weekly')");
    // 's-alice' is in both tables under different names, 's-bob' only in legacy_speakers, and
    // 's-label' has no name, so each takes a different step of the lookup.
    exec("INSERT INTO speakers (id, meeting_id, label, name) VALUES ('s-alice', 'm1', 'Speaker 1', 'Alice'), "
         "('s-label', 'm1', 'Speaker 3', NULL)");
    exec("INSERT INTO legacy_speakers (id, meeting_id, name) VALUES ('s-bob', 'm1', 'Bob'), ('s-alice', 'm1', 'Old name')");
    exec("INSERT INTO transcript_lines (id, meeting_id, speaker_id, text, start_ms, end_ms) VALUES "
         "('l1', 'm1', 's-alice', 'the budget is agreed for the launch', 0, 1), "
         "('l2', 'm1', 's-bob', 'I will send the launch plan tomorrow', 2, 3), "
         "('l3', 'm1', 's-label', 'the venue stays the same as last year', 4, 5)");
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('em', 'n1', 'meeting', 'm1')");
    auto c = chunks("em");
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->size(), 3u);
    EXPECT_EQ((*c)[0].text_content, "Alice: the budget is agreed for the launch") << "the records' name comes first";
    EXPECT_EQ((*c)[1].text_content, "Bob: I will send the launch plan tomorrow") << "else the meeting store's";
    EXPECT_EQ((*c)[2].text_content, "Speaker 3: the venue stays the same as last year") << "else the label";
}

TEST_F(ChunkerTest, DocumentTitlesSplitOnBlankLinesOnly) {
    // The first gap has a carriage return between its line feeds; only the second gap is a plain
    // pair of line feeds.
    exec("INSERT INTO documents (id, title) VALUES ('d1', 'first part of the title here\r\n\r\nstill the same paragraph\n\nsecond paragraph of exactly six words')");
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('ed', 'n1', 'document', 'd1')");
    auto c = chunks("ed");
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->size(), 2u);
    EXPECT_EQ((*c)[1].source_kind, "doc_para");
}

TEST_F(ChunkerTest, IngestReconcilesChunksAndQueuesOnlyOnChange) {
    auto element = add_card({"first paragraph of the card", "second paragraph of the card"});
    auto first = ingest_element(db_.state(), element);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->chunks_created, 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tagging_jobs WHERE job_type = 'ingest'"), 1);
    auto again = ingest_element(db_.state(), element);
    EXPECT_EQ(again->chunks_created + again->chunks_deleted, 0u) << "unchanged content touches nothing";

    auto first_chunk = text("SELECT id FROM mem_content_chunks WHERE seq_index = 0").value();
    {
        // The connection is held only in this block, so it is given back before ingest_element
        // needs the database.
        auto conn = db_.lock();
        ASSERT_TRUE(insert_embedding(*conn, "mem_chunk", first_chunk, vector_to_bytes(testing::axis_vector(0))));
    }
    // The card now has one paragraph with new text, so neither old id is produced again: both old
    // chunks go and one is created.
    exec("UPDATE note_cards SET body_json = '{\"content\":[{\"type\":\"paragraph\",\"content\":[{\"type\":\"text\",\"text\":\"new first\"}]}]}'");
    auto changed = ingest_element(db_.state(), element);
    EXPECT_EQ(changed->chunks_created, 1u);
    EXPECT_EQ(changed->chunks_deleted, 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE parent_id = '" + first_chunk + "'"), 0) << "stale chunks lose their vectors";

    exec("UPDATE elements SET exclude_from_memory = 1 WHERE id = '" + element + "'");
    auto skipped = ingest_element(db_.state(), element);
    EXPECT_EQ(skipped->chunks_created, 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_content_chunks"), 1) << "an excluded element's chunks are left alone";
    // An unknown element is a success that does nothing here, whereas chunk_element fails with
    // "read element row".
    EXPECT_EQ(ingest_element(db_.state(), "nothing")->chunks_created, 0u);
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('board', 'n1', 'task_board', 'x')");
    EXPECT_EQ(ingest_element(db_.state(), "board").error(), "unsupported element_type: task_board");
}

}  // namespace
}  // namespace quorlen::memory
