// The vector store, the job queue and the vocabulary reads on a migrated database.
#include "memory/job_queue.h"
#include "memory/vocabulary.h"
#include "memory_test_util.h"

namespace quorlen::memory {
namespace {

using testing::axis_vector;

// Checks on a real database how embeddings are stored and read back, how tagging jobs move from
// pending to running to done, and which interests and tags the vocabulary reads return. Rows are
// written through the store's own functions, fixture helpers or plain SQL, the last also to plant
// values the reads must reject. The tests then look at both the returned results and the table
// contents.
class StoreTest : public testing::MemoryTest {};

TEST_F(StoreTest, AnOwnerKeepsOneVectorRowAndKindsAreSeparate) {
    auto conn = db_.lock();
    auto bytes = vector_to_bytes(axis_vector(0, 1.5f));
    // 384 floats of 4 bytes each make 1536.
    ASSERT_EQ(bytes.size(), 1536u);
    // The explicit length 4 is needed, since the literal starts with zero bytes and would
    // otherwise end up as an empty string. 1.5f is 0x3FC00000, stored lowest byte first.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\xC0\x3F", 4)) << "1.5 little-endian first";
    auto first = insert_embedding(*conn, "mem_tag", "t1", bytes);
    ASSERT_TRUE(first) << first.error();
    // Same kind and parent as before, so the vector is replaced in place and no second row
    // appears.
    auto again = insert_embedding(*conn, "mem_tag", "t1", vector_to_bytes(axis_vector(2)));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first) << "the first row's id stays";
    // The same parent id under another kind gets its own row. The vector has just 3 floats, which
    // shows below that dim does not follow the length passed in.
    ASSERT_TRUE(insert_embedding(*conn, "mem_chunk", "t1", vector_to_bytes(Vector(3, 1.0f))));
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM embeddings WHERE parent_id = 't1'")->value(), 2);
    EXPECT_EQ(conn->query_int("SELECT dim FROM embeddings WHERE parent_kind = 'mem_chunk'")->value(), 384) << "dim is always 384";
    auto bad = insert_embedding(*conn, "mem_thing", "t1", bytes);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "insert_embedding");
    // Deleting for a parent that has no rows counts as success.
    ASSERT_TRUE(delete_embeddings_for_parent(*conn, "mem_tag", "none"));
    // An id without a vector is left out of the map and is no error. Of the two rows that t1 owns,
    // the mem_tag vector is the one returned.
    auto read = read_embeddings_batch(*conn, {"t1", "missing"});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 1u);
    EXPECT_EQ(read->at("t1"), axis_vector(2));
}

TEST_F(StoreTest, BlobsThatHoldNoWholeFloatsAreRefused) {
    // Neither length divides by 4: 6 leaves 2 bytes over, and 1535 is one byte short of a full
    // vector.
    for (std::size_t length : {6u, 1535u}) {
        auto conn = db_.lock();
        std::string blob(length, '\x01');
        // ?1 fills both id and parent_id, so the batch read below can find the row by the same
        // string.
        ASSERT_TRUE(conn->execute("INSERT INTO embeddings (id, parent_kind, parent_id, model, vector) VALUES (?1, 'mem_tag', ?1, 'm', ?2)",
                                  "b" + std::to_string(length), std::string_view(blob)));
        // Writes the bytes again through bind_blob, so the column holds a BLOB however the insert
        // bound its string_view.
        auto stmt = conn->prepare("UPDATE embeddings SET vector = ?1 WHERE id = ?2").value();
        stmt.bind_blob(1, blob.data(), blob.size()).bind(2, "b" + std::to_string(length));
        ASSERT_TRUE(stmt.run());
        auto read = read_embeddings_batch(*conn, {"b" + std::to_string(length)});
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "blob length " + std::to_string(length) + " is not a multiple of 4");
    }
}

TEST_F(StoreTest, QueueKeepsOneWaitingJobAndClaimsOldestFirst) {
    auto a = add_card({"alpha"});
    auto b = add_card({"beta"});
    auto c = add_card({"gamma"});
    auto conn = db_.lock();
    auto first = enqueue_tagging_job(*conn, a, "ingest");
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->empty());
    // The empty string is a success value meaning that no job was added; callers must tell it
    // apart from an error.
    EXPECT_EQ(*enqueue_tagging_job(*conn, a, "retag"), "") << "a waiting job of any type blocks another";
    // Backdating makes this job clearly the oldest, as two jobs queued in quick succession could
    // have nearly equal times.
    ASSERT_TRUE(conn->execute("UPDATE mem_tagging_jobs SET created_at = '2020-01-01T00:00:00+00:00' WHERE id = ?1", *first));
    auto second = enqueue_tagging_job(*conn, b, "ingest");
    ASSERT_TRUE(second);

    auto claimed = claim_next_pending_job(*conn);
    // Two checks in one: the call succeeded, and the optional inside it holds a job.
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_EQ((*claimed)->id, *first);
    EXPECT_EQ((*claimed)->status, "pending") << "the record as read before the claim";
    EXPECT_EQ(conn->query_text("SELECT status FROM mem_tagging_jobs WHERE id = ?1", *first)->value(), "running");
    // Job a is now running and no longer pending, so it does not block a new one.
    auto during = enqueue_tagging_job(*conn, a, "ingest");
    ASSERT_TRUE(during);
    EXPECT_FALSE(during->empty()) << "content saved while its job runs is tagged again after it";
    ASSERT_TRUE(mark_job_done(*conn, *first));
    // An unknown job id is accepted without an error.
    ASSERT_TRUE(mark_job_done(*conn, "no-such-job"));

    auto bad_type = enqueue_tagging_job(*conn, b + "x", "ingest");
    ASSERT_FALSE(bad_type);
    EXPECT_EQ(bad_type.error(), "enqueue_tagging_job") << "an element that does not exist";
    auto bad_kind = enqueue_tagging_job(*conn, c, "sometimes");
    ASSERT_FALSE(bad_kind);
    EXPECT_EQ(bad_kind.error(), "enqueue_tagging_job");
    // The refused job type left no row behind for c.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM mem_tagging_jobs WHERE element_id = ?1", c)->value(), 0);
}

TEST_F(StoreTest, VocabularyReadsListActiveRowsInByteOrder) {
    {
        // The inner scope gives up the connection before the helpers below write their rows.
        auto conn = db_.lock();
        EXPECT_FALSE(*read_user_profile(*conn)) << "no profile row is none";
    }
    // Names go in as beta, Alpha, alpha, so insertion order cannot pass for the sorted one. By
    // bytes, 'A' (0x41) comes before 'a' (0x61), which comes before 'b'.
    add_interest("i1", "beta");
    add_interest("i2", "Alpha");
    add_interest("i3", "alpha");
    add_interest("i4", "gone", 0);
    exec("UPDATE mem_interests SET weight = 1 WHERE id = 'i1'");
    add_tag("t1", "beta");
    add_tag("t2", "Alpha");
    add_tag("t3", "old", {}, 0);
    exec("INSERT INTO mem_tags (id, interest_id, name, display_name, source) VALUES ('t4', 'i4', 't4', 'under deprecated', 'ai_proposed')");
    auto conn = db_.lock();
    auto interests = list_active_interests(*conn);
    ASSERT_TRUE(interests) << interests.error();
    std::vector<std::string> names;
    for (const auto& i : *interests) names.push_back(i.display_name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
    EXPECT_EQ(interests->back().weight, 1.0f) << "an integer weight reads as a float";
    // Without an interest filter, t2, t1 and t4 are listed in that order; t3 was added as inactive
    // and drops out.
    auto tags = list_mem_tags(*conn, std::nullopt);
    ASSERT_TRUE(tags);
    ASSERT_EQ(tags->size(), 3u);
    EXPECT_EQ(tags->at(2).display_name, "under deprecated") << "tags of a deprecated interest stay listed";
    EXPECT_EQ(to_json(tags->at(0))["description"], Json(nullptr));
    EXPECT_TRUE(list_mem_tags(*conn, std::string("i4"))->size() == 1);
    EXPECT_TRUE(list_mem_tags(*conn, std::string("nothing"))->empty());
    // SQLite keeps text that it cannot convert to a number, so the update succeeds and the trouble
    // shows up on reading. One such row fails the whole list and is not skipped.
    ASSERT_TRUE(conn->execute("UPDATE mem_tags SET weight = 'heavy' WHERE id = 't1'"));
    auto broken = list_mem_tags(*conn, std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "list_tags collect");
}

}  // namespace
}  // namespace quorlen::memory
