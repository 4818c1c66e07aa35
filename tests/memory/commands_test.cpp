// The memory commands through the dispatcher: vocabulary edits, exclusion, re-tagging, ingest,
// chunk-tag overrides and the note's tagging status.
#include "memory/job_queue.h"
#include "memory_test_util.h"

namespace quorlen::memory {
namespace {

// Commands run through ok and err, while exec, text, count and the add_ helpers work on the
// database directly, so a test can set up a state no command produces and then see exactly which
// rows a command left behind.
class CommandsTest : public testing::MemoryTest {
protected:
    // Writes the row past the commands, so a test picks both the strength and the time of tagging.
    // The fixed old default for updated_at makes a later rewrite of the row visible. The ids are
    // pasted into the SQL between quotes, so they must not contain a quote themselves.
    void chunk_tag(const std::string& chunk, const std::string& tag, double strength, const std::string& updated = "2020-01-01 00:00:00") {
        exec("INSERT INTO mem_chunk_tags (chunk_id, tag_id, strength, source, updated_at) VALUES ('" + chunk + "', '" + tag + "', " +
             std::to_string(strength) + ", 'ai_auto', '" + updated + "')");
    }
};

TEST_F(CommandsTest, MergeKeepsTheStrongerRowAndMovesTheRest) {
    add_tag("from", "From", testing::axis_vector(1));
    add_tag("into", "Into");
    auto e = add_card({"x"});
    auto c1 = add_chunk(e, 0, "one"), c2 = add_chunk(e, 1, "two"), c3 = add_chunk(e, 2, "three"), c4 = add_chunk(e, 3, "four");
    // Each chunk stands for one way two rows can meet: c1 is stronger in the source (0.9 against
    // 0.5), c2 is stronger in the target (0.4 against 0.6), c3 has only the source tag, and c4 is
    // a tie at 0.5.
    chunk_tag(c1, "from", 0.9);
    chunk_tag(c1, "into", 0.5);
    chunk_tag(c2, "from", 0.4);
    chunk_tag(c2, "into", 0.6);
    chunk_tag(c3, "from", 0.7);
    chunk_tag(c4, "from", 0.5);
    chunk_tag(c4, "into", 0.5);
    exec("INSERT INTO mem_clusters (id, name, display_name, description, source) VALUES ('k1', 'k1', 'K1', '', 'user_declared'), ('k2', 'k2', 'K2', '', 'user_declared')");
    exec("INSERT INTO mem_tag_clusters (tag_id, cluster_id, weight, source) VALUES ('from', 'k1', 0.8, 'ai_auto'), ('from', 'k2', 0.5, 'ai_auto'), ('into', 'k1', 0.3, 'ai_auto')");
    auto r = ok("mem_tag_merge", {{"fromId", "from"}, {"intoId", "into"}});
    // c1 and c3 count as merged, as the source row wins or moves; c2 and c4 count as dropped, as
    // the target row stays. Both clusters change: k1 rises from 0.3 to 0.8 and k2 is new to the
    // target.
    EXPECT_EQ(r, (Json{{"chunkTagsMerged", 2}, {"chunkTagsDropped", 2}, {"clustersUpdated", 2}}));
    EXPECT_EQ(text("SELECT strength FROM mem_chunk_tags WHERE chunk_id = '" + c1 + "' AND tag_id = 'into'"), "0.9");
    // The strength is 0.5 whichever row won the tie, so only the timestamp can show that the
    // target was not written again.
    EXPECT_EQ(text("SELECT updated_at FROM mem_chunk_tags WHERE chunk_id = '" + c4 + "' AND tag_id = 'into'"), "2020-01-01 00:00:00")
        << "equal strengths keep the target row untouched";
    EXPECT_EQ(text("SELECT weight FROM mem_tag_clusters WHERE tag_id = 'into' AND cluster_id = 'k1'"), "0.8");
    // Counts cannot be negative, so a sum of zero proves that all four are zero: no chunk link,
    // cluster link, embedding or tag row of the source is left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_chunk_tags WHERE tag_id = 'from'") + count("SELECT COUNT(*) FROM mem_tag_clusters WHERE tag_id = 'from'") +
                  count("SELECT COUNT(*) FROM embeddings WHERE parent_id = 'from'") + count("SELECT COUNT(*) FROM mem_tags WHERE id = 'from'"),
              0);
}

// A merge ends with the source tag gone, so merging a tag into itself would lose it, and so would
// a missing target found too late. The last count shows that the source survives both refusals.
TEST_F(CommandsTest, MergeRefusesItselfAndAMissingTargetBeforeChangingAnything) {
    add_tag("a", "A");
    EXPECT_EQ(err("mem_tag_merge", {{"fromId", "a"}, {"intoId", "a"}}), "cannot merge a tag into itself");
    EXPECT_EQ(err("mem_tag_merge", {{"fromId", "a"}, {"intoId", "ghost"}}), "merge target tag not found: ghost");
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tags WHERE id = 'a'"), 1);
}

TEST_F(CommandsTest, RenameAndDeprecate) {
    add_tag("a", "A");
    add_tag("b", "B");
    // An empty display name is accepted and stored as it is, and an unknown tag id further down is
    // a silent success, not an error.
    EXPECT_EQ(ok("mem_tag_rename", {{"tagId", "a"}, {"newDisplayName", ""}}), Json(nullptr));
    EXPECT_EQ(text("SELECT display_name FROM mem_tags WHERE id = 'a'"), "");
    EXPECT_EQ(ok("mem_tag_rename", {{"tagId", "none"}, {"newDisplayName", "x"}}), Json(nullptr));
    // The unknown id stands between two real ones, so the zero count below also shows that it does
    // not keep the tags after it from being deprecated.
    EXPECT_EQ(ok("mem_tags_bulk_deprecate", {{"tagIds", {"a", "x", "b"}}}), Json(nullptr));
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tags WHERE is_active = 1"), 0);
    EXPECT_FALSE(err("mem_tags_bulk_deprecate", {{"tagIds", "a"}}).empty()) << "decoding error";
}

// Walks one element through ingest, exclusion and inclusion. Each switch is also sent twice, since
// repeating it must neither fail nor queue more work.
TEST_F(CommandsTest, ExclusionRemovesDerivedRowsAndInclusionIngestsAgain) {
    add_tag("t", "T");
    auto e = add_card({"first paragraph of this card", "second paragraph of this card", "third paragraph"});
    ASSERT_TRUE(ok("mem_ingest_element", {{"elementId", e}})["chunksCreated"] == 3);
    auto c = text("SELECT id FROM mem_content_chunks WHERE seq_index = 0").value();
    {
        // The block gives the connection back before the helpers and commands below need the
        // database.
        auto conn = db_.lock();
        ASSERT_TRUE(insert_embedding(*conn, "mem_chunk", c, vector_to_bytes(testing::axis_vector(0))));
    }
    chunk_tag(c, "t", 0.5);
    // A finished job next to the waiting ones tells a cleanup of pending jobs from one that wipes
    // all jobs of the element.
    exec("INSERT INTO mem_tagging_jobs (id, element_id, status) VALUES ('done1', '" + e + "', 'done')");
    EXPECT_EQ(ok("mem_element_set_exclude_from_memory", {{"elementId", e}, {"excluded", true}}), Json(nullptr));
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_content_chunks") + count("SELECT COUNT(*) FROM mem_chunk_tags") +
                  count("SELECT COUNT(*) FROM embeddings WHERE parent_kind = 'mem_chunk'") +
                  count("SELECT COUNT(*) FROM mem_tagging_jobs WHERE status = 'pending'"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tagging_jobs WHERE id = 'done1'"), 1) << "history stays";
    EXPECT_EQ(count("SELECT exclude_from_memory FROM elements WHERE id = '" + e + "'"), 1);
    EXPECT_EQ(ok("mem_element_set_exclude_from_memory", {{"elementId", e}, {"excluded", true}}), Json(nullptr));
    EXPECT_EQ(ok("mem_retag_all"), (Json{{"jobsEnqueued", 0}})) << "an excluded element gets no job";

    EXPECT_EQ(ok("mem_element_set_exclude_from_memory", {{"elementId", e}, {"excluded", false}}), Json(nullptr));
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_content_chunks"), 3) << "inclusion cuts the element again";
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tagging_jobs WHERE status = 'pending' AND job_type = 'ingest'"), 1);
    // Including an element that is already included leaves the one waiting job alone; a second
    // would make the count below 2.
    ok("mem_element_set_exclude_from_memory", {{"elementId", e}, {"excluded", false}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tagging_jobs WHERE status = 'pending'"), 1);
    EXPECT_EQ(ok("mem_element_set_exclude_from_memory", {{"elementId", "ghost"}, {"excluded", false}}), Json(nullptr));
    // The flag must be a JSON boolean: text such as "yes" is an error and is not read as true.
    EXPECT_FALSE(err("mem_element_set_exclude_from_memory", {{"elementId", e}, {"excluded", "yes"}}).empty());
}

TEST_F(CommandsTest, RetagAllSkipsWaitingExcludedAndSoftDeletedElements) {
    EXPECT_EQ(ok("mem_retag_all"), (Json{{"jobsEnqueued", 0}}));
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(add_card({"card"}));
    {
        auto conn = db_.lock();
        // These two jobs are still waiting, so their elements must not get another one.
        ASSERT_TRUE(enqueue_tagging_job(*conn, ids[0], "ingest"));
        ASSERT_TRUE(enqueue_tagging_job(*conn, ids[1], "ingest"));
    }
    auto excluded = add_card({"x"});
    exec("UPDATE elements SET exclude_from_memory = 1 WHERE id = '" + excluded + "'");
    auto deleted = add_card({"x"});
    exec("UPDATE elements SET deleted_at = datetime('now') WHERE id = '" + deleted + "'");
    // Seven elements exist. Two already wait, one is excluded and one is deleted, which leaves
    // three. After this call all five eligible cards have a waiting job, so the next call adds
    // none.
    EXPECT_EQ(ok("mem_retag_all"), (Json{{"jobsEnqueued", 3}}));
    EXPECT_EQ(ok("mem_retag_all"), (Json{{"jobsEnqueued", 0}}));
}

TEST_F(CommandsTest, IngestNoteStoresDepthAndQueuesRetags) {
    auto owned = add_card({"owned card text"});
    // This card belongs to n2 and only has a position on a page of n1, so ingesting n1 must look
    // at placements as well as at ownership.
    auto placed = add_card({"placed card text"}, "n2");
    exec("INSERT INTO page_positions (id, element_id, note_id, column_index, order_in_column) VALUES ('p1', '" + placed + "', 'n1', 0, 0)");
    struct Case {
        Json depth;
        std::optional<std::string> stored;
    };
    // The depth is stored within 1 to 8: 0 is raised to 1, 200 is lowered to 8, and 3 and 8 pass
    // unchanged.
    for (const auto& c : std::vector<Case>{{0, "1"}, {3, "3"}, {8, "8"}, {200, "8"}}) {
        ok("mem_ingest_note", {{"noteId", "n1"}, {"depth", c.depth}});
        EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'mem.tagging.max_tags_per_chunk'"), c.stored);
    }
    // DISTINCT counts elements and not jobs, so the result does not depend on how many jobs the
    // four calls above left for each.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT element_id) FROM mem_tagging_jobs"), 2) << "owned and placed elements";
    // With no job waiting any more, the next two calls differ only in the depth: without it
    // nothing is queued, with it both elements get a retag_topup job.
    exec("UPDATE mem_tagging_jobs SET status = 'done'");
    EXPECT_EQ(ok("mem_ingest_note", {{"noteId", "n1"}}), (Json{{"jobsEnqueued", 0}})) << "tagged elements are skipped without depth";
    EXPECT_EQ(ok("mem_ingest_note", {{"noteId", "n1"}, {"depth", 2}}), (Json{{"jobsEnqueued", 2}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tagging_jobs WHERE job_type = 'retag_topup'"), 2);
    EXPECT_FALSE(err("mem_ingest_note", {{"noteId", "n1"}, {"depth", "abc"}}).empty());
    // A negative depth is refused, not raised to 1 as 0 is.
    EXPECT_FALSE(err("mem_ingest_note", {{"noteId", "n1"}, {"depth", -1}}).empty());
}

TEST_F(CommandsTest, OverridesValidateTheSourceAndClampTheStrength) {
    add_tag("t", "T");
    auto e = add_card({"x"});
    auto c = add_chunk(e, 0, "chunk");
    EXPECT_EQ(err("mem_chunk_tag_override", {{"chunkId", c}, {"tagId", "t"}, {"newStrength", 0.5}, {"newSource", "ai_auto"}}),
              "invalid source 'ai_auto'; must be one of [\"ai_suggested_accepted\", \"user_manual\", \"user_corrected\"]");
    EXPECT_FALSE(err("mem_chunk_tag_override", {{"chunkId", c}, {"tagId", "t"}, {"newStrength", "0.5"}, {"newSource", "user_manual"}}).empty());
    // The chunk has no row for this tag yet, so the first override creates it, with 1.5 cut to
    // 1.0. The second one changes it, with -0.2 raised to 0.0.
    ok("mem_chunk_tag_override", {{"chunkId", c}, {"tagId", "t"}, {"newStrength", 1.5}, {"newSource", "user_manual"}});
    EXPECT_EQ(text("SELECT strength FROM mem_chunk_tags"), "1.0");
    ok("mem_chunk_tag_override", {{"chunkId", c}, {"tagId", "t"}, {"newStrength", -0.2}, {"newSource", "user_corrected"}});
    EXPECT_EQ(text("SELECT strength FROM mem_chunk_tags"), "0.0");
    auto view = ok("mem_chunk_tags_for_element", {{"elementId", e}});
    EXPECT_EQ(view[0]["tags"][0]["strength"], 0.0) << "a suppressed row is still shown";
    // A strength of 0.0 suppresses the tag: the element's view above still lists the row, but the
    // tag's own list of chunks leaves it out.
    EXPECT_EQ(ok("mem_tag_chunks", {{"tagId", "t"}}), Json::array());
    // An unknown chunk is turned down by the database's foreign key, and its message reaches the
    // caller unchanged.
    EXPECT_EQ(err("mem_chunk_tag_override", {{"chunkId", "none"}, {"tagId", "t"}, {"newStrength", 0.5}, {"newSource", "user_manual"}}),
              "FOREIGN KEY constraint failed");
}

TEST_F(CommandsTest, NoteStatusCountsTaggedStaleAndUntaggedElements) {
    // A note without elements is red and has no last tagging time, which is null and not an empty
    // text.
    auto status = ok("mem_note_tag_status", {{"noteId", "n1"}});
    EXPECT_EQ(status["state"], "red");
    EXPECT_EQ(status["lastTaggedAt"], Json(nullptr));
    add_tag("t", "Budget");
    add_tag("u", "alpha");
    auto tagged = add_card({"a"});
    auto stale = add_card({"b"});
    auto untagged = add_card({"c"});
    auto c1 = add_chunk(tagged, 0, "one");
    auto c2 = add_chunk(stale, 0, "two");
    auto c3 = add_chunk(untagged, 0, "three");
    // One minute ahead keeps these tags newer than the cards created just before, whatever second
    // the clock shows. The tag from 2000 is older than its card, which makes that element stale.
    std::string recent = text("SELECT datetime('now', '+1 minute')").value();
    chunk_tag(c1, "t", 0.8, recent);
    chunk_tag(c1, "u", 0.6, recent);
    chunk_tag(c2, "t", 0.7, "2000-01-01 00:00:00");
    // A suppressed row does not make its element tagged, so this one must count as untagged
    // although a row exists.
    chunk_tag(c3, "t", 0.0, recent);
    exec("INSERT INTO mem_tagging_jobs (id, element_id, status) VALUES ('j', '" + untagged + "', 'error')");
    status = ok("mem_note_tag_status", {{"noteId", "n1"}});
    EXPECT_EQ(status["state"], "yellow");
    EXPECT_EQ(status["totalElements"], 3);
    // The stale element is part of the tagged ones: one fresh and one stale make 2, and the
    // untagged one completes the total of 3.
    EXPECT_EQ(status["taggedElements"], 2);
    EXPECT_EQ(status["staleElements"], 1);
    EXPECT_EQ(status["untaggedElements"], 1);
    EXPECT_EQ(status["hasError"], true);
    EXPECT_EQ(status["lastTaggedAt"], recent);
    // Progress is read from the state shared with the worker and shown only for the note that
    // holds the element in work, so n2 reports 0 below.
    set_tagging_progress(*worker_state->current_progress, tagged, 1, 4);
    status = ok("mem_note_tag_status", {{"noteId", "n1"}});
    EXPECT_EQ(status["currentChunkDone"], 1);
    EXPECT_EQ(status["currentChunkTotal"], 4);
    EXPECT_EQ(ok("mem_note_tag_status", {{"noteId", "n2"}})["currentChunkTotal"], 0) << "another note's element";

    auto tags = ok("mem_note_tags", {{"noteId", "n1"}});
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0]["displayName"], "Budget");
    // Three chunks have a row for this tag, but the one with strength 0.0 is not counted.
    EXPECT_EQ(tags[0]["chunkCount"], 2);
    EXPECT_EQ(tags[1]["displayName"], "alpha");
    // The result is the number of rows removed, here those of c1, c2 and c3; a second call finds
    // none and returns 0.
    EXPECT_EQ(ok("mem_note_remove_tag", {{"noteId", "n1"}, {"tagId", "t"}}), 3) << "suppressed rows go too";
    EXPECT_EQ(ok("mem_note_remove_tag", {{"noteId", "n1"}, {"tagId", "t"}}), 0);
}

}  // namespace
}  // namespace quorlen::memory
