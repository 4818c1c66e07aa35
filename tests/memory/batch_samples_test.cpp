// The user's batch over untagged chunks and the chunk previews, on a migrated database with a
// scripted model in place of the router.
#include "core/log.h"
#include "memory/tagger.h"
#include "memory_test_util.h"

namespace quorlen::memory {
namespace {

using testing::axis_vector;

// Names t0, the only tag the fixture adds, so applying this reply writes one tag row for the chunk
// asked about.
const std::string kTagAnswer = R"({"tags": [{"id": "t0", "strength": 0.9, "rationale": "x"}]})";

// Sets up one tag and one card element without any chunks. Each test adds its own chunks and
// pushes the model's replies in the order in which the batch will ask.
class BatchTaggingTest : public testing::MemoryTest {
protected:
    BatchTaggingTest() {
        // The tag and the chunks built by chunk() share the same axis vector, so the tag is as
        // close to each of them as it can be.
        add_tag("t0", "Tag", axis_vector(0));
        element = add_card({"text"});
        exec("INSERT INTO app_settings (key, value) VALUES ('ai.tagging_mode', 'manual_batch')");
    }
    // Chunks are taken oldest first: each gets its own creation time.
    std::string chunk(const std::string& element_id, int seq) {
        // The sequence number becomes the second of the creation time, padded to two digits: 3
        // gives 00:00:03. The padding keeps text order and time order the same, and numbers up to
        // 59 are valid. With equal times the scripted replies could not be matched to particular
        // chunks.
        auto id = add_chunk(element_id, seq, "chunk " + std::to_string(seq), axis_vector(0));
        exec("UPDATE mem_content_chunks SET created_at = '2026-01-01 00:00:" + std::string(seq < 10 ? "0" : "") +
             std::to_string(seq) + "' WHERE id = '" + id + "'");
        return id;
    }
    // Returns the recent log lines that contain the given text. The log is shared by the process,
    // so a test that counts lines clears it first.
    std::vector<std::string> log_lines(std::string_view needle) {
        std::vector<std::string> out;
        for (auto& line : log::recent_lines())
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }
    std::string element;
};

TEST_F(BatchTaggingTest, NothingUntaggedGivesZeroCounts) {
    EXPECT_EQ(call("tagger_run_batch").value(),
              (Json{{"total", 0}, {"tagged", 0}, {"skipped", 0}, {"failed", 0}, {"budgetStopped", false}}));
}

TEST_F(BatchTaggingTest, EachOutcomeIsCountedAndABudgetRefusalStopsTheBatch) {
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(chunk(element, i));
    // The fourth chunk's write is refused by the database.
    exec("CREATE TRIGGER refuse_write BEFORE INSERT ON mem_chunk_tags WHEN NEW.chunk_id = '" + ids[3] +
         "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // One reply is used for each chunk, in this order, so the first belongs to ids[0] and the
    // fifth to ids[4]. The sixth chunk needs none.
    model.push(kTagAnswer);                                       // tagged
    model.push(std::string(R"({"tags": []})"));                   // no tags: skipped
    model.push(fail("OFFLINE_FAILURE:{\"queued\":true}"));        // offline: skipped
    model.push(kTagAnswer);                                       // write fails: failed
    model.push(fail("BUDGET_WARN: 95% of the monthly budget"));   // stop; this and the last chunk skipped
    log::clear_recent_lines();

    // The counts add up to the total: one tagged, one failed, and four skipped, namely the second
    // and third chunks, the one that hit the budget and the one never asked about.
    EXPECT_EQ(call("tagger_run_batch").value(),
              (Json{{"total", 6}, {"tagged", 1}, {"skipped", 4}, {"failed", 1}, {"budgetStopped", true}}));
    EXPECT_EQ(model.count(), 5u) << "nothing is asked after the budget stop";
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_chunk_tags WHERE chunk_id = '" + ids[0] + "' AND tag_id = 't0'"), 1);
    EXPECT_EQ(log_lines("Batch tagger stopping at chunk " + ids[4] + ": budget limit").size(), 1u);
    // The searched text ends in the name of the failed step, and the check below makes sure that
    // the database's own message does not follow it.
    auto write_failures = log_lines("Batch insert_chunk_tags failed for " + ids[3] + ": insert_chunk_tag");
    ASSERT_EQ(write_failures.size(), 1u);
    EXPECT_EQ(write_failures[0].find("refused"), std::string::npos) << "only the outermost context is logged";
    EXPECT_TRUE(log_lines("Batch tag failed").empty());

    // The next batch takes only what is still untagged; a model failure is no tags (skipped).
    exec("DROP TRIGGER refuse_write");
    // Five chunks are still without a tag, everything except ids[0]. The very first reply is a
    // budget refusal, so all five count as skipped.
    model.push(fail("BUDGET_BLOCKED: monthly budget reached"));
    EXPECT_EQ(call("tagger_run_batch").value(),
              (Json{{"total", 5}, {"tagged", 0}, {"skipped", 5}, {"failed", 0}, {"budgetStopped", true}}));
    // Both sides of the choice are wrapped in Result so that they have one type. With the trigger
    // gone, the chunk whose write failed earlier is now tagged too, which gives four.
    for (int i = 0; i < 5; ++i) model.push(i == 0 ? Result<std::string>(fail("no model")) : Result<std::string>(kTagAnswer));
    EXPECT_EQ(call("tagger_run_batch").value(),
              (Json{{"total", 5}, {"tagged", 4}, {"skipped", 1}, {"failed", 0}, {"budgetStopped", false}}));
}

TEST_F(BatchTaggingTest, OnlyChunksOfLiveIncludedElementsWithoutAnyTagRowAreSelected) {
    chunk(element, 0);
    auto suppressed = chunk(element, 1);
    // A row with strength 0 from a user's correction still counts as a tag row, so the batch
    // leaves this chunk alone.
    exec("INSERT INTO mem_chunk_tags (chunk_id, tag_id, strength, source) VALUES ('" + suppressed + "', 't0', 0, 'user_corrected')");
    auto excluded = add_card({"x"});
    chunk(excluded, 2);
    exec("UPDATE elements SET exclude_from_memory = 1 WHERE id = '" + excluded + "'");
    auto deleted = add_card({"y"});
    chunk(deleted, 3);
    exec("UPDATE elements SET deleted_at = datetime('now') WHERE id = '" + deleted + "'");
    // Of the four chunks only the first qualifies, so one scripted reply is enough.
    model.push(std::string(R"({"tags": []})"));
    EXPECT_EQ(call("tagger_run_batch").value(),
              (Json{{"total", 1}, {"tagged", 0}, {"skipped", 1}, {"failed", 0}, {"budgetStopped", false}}));
    // Off-topic chunks stay selected for the next batch.
    EXPECT_EQ(call("tagger_run_batch").value().at("total"), 1);
}

TEST_F(BatchTaggingTest, ChunkSamplesShowNewestFirstWithTitleAndKind) {
    EXPECT_EQ(call("mem_sample_chunks", {{"limit", 5}}).value(), Json::array());

    auto card_chunk = add_chunk(element, 0, "card text");
    // With a blank source kind, the sample shows the element's own type instead, here note_card.
    exec("UPDATE mem_content_chunks SET source_kind = '' WHERE id = '" + card_chunk + "'");
    // The meeting is marked as deleted, yet its title is still expected in the sample. Only the
    // element decides whether a chunk is shown.
    exec("INSERT INTO meetings (id, title, deleted_at) VALUES ('m1', 'Standup', datetime('now'))");
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('em', 'n1', 'meeting', 'm1')");
    std::string long_text;
    // This makes 500 bytes. The expected preview is the first 400 bytes, which are 200 characters,
    // so the limit counts characters and does not split one.
    for (int i = 0; i < 250; ++i) long_text += "\xC3\xA9";  // 250 two-byte characters
    auto meeting_chunk = add_chunk("em", 0, long_text);
    exec("UPDATE mem_content_chunks SET source_kind = 'transcript' WHERE id = '" + meeting_chunk + "'");
    // No row exists for doc1, so there is no title to find and the sample says "Untitled".
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('ed', 'n1', 'document', 'doc1')");
    auto doc_chunk = add_chunk("ed", 0, "report.pdf");
    exec("UPDATE mem_content_chunks SET source_kind = '' WHERE id = '" + doc_chunk + "'");
    auto excluded = add_card({"hidden"});
    add_chunk(excluded, 0, "hidden");
    exec("UPDATE elements SET exclude_from_memory = 1 WHERE id = '" + excluded + "'");

    auto samples = call("mem_sample_chunks", {{"limit", 10}});
    ASSERT_TRUE(samples) << samples.error();
    ASSERT_EQ(samples->size(), 3u);
    EXPECT_EQ((*samples)[0].at("chunkId"), doc_chunk);
    EXPECT_EQ((*samples)[0].at("elementTitle"), "Untitled");
    EXPECT_EQ((*samples)[0].at("elementKind"), "document");
    EXPECT_EQ((*samples)[1], (Json{{"chunkId", meeting_chunk},
                                   {"textPreview", long_text.substr(0, 400)},
                                   {"elementTitle", "Standup"},
                                   {"elementKind", "transcript"}}));
    EXPECT_EQ((*samples)[2].at("elementTitle"), "Card");
    EXPECT_EQ((*samples)[2].at("elementKind"), "note_card");

    // A limit of zero is raised to one and does not give an empty list.
    EXPECT_EQ(call("mem_sample_chunks", {{"limit", 0}})->size(), 1u);
    // Adds 120 chunks, numbered from 1 because this element already uses index 0. With the three
    // visible ones that makes 123, enough to show that a limit of 500 is cut to 100.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
         "INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, content_hash) "
         "SELECT 'bulk' || i, '" + element + "', i, 'x', 0, 1, 'h' || i FROM n");
    EXPECT_EQ(call("mem_sample_chunks", {{"limit", 500}})->size(), 100u);
    EXPECT_FALSE(call("mem_sample_chunks", Json::object())) << "limit is required";
    EXPECT_FALSE(call("mem_sample_chunks", {{"limit", -1}}));
}

}  // namespace
}  // namespace quorlen::memory
