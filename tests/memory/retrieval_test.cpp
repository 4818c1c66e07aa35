// The retrieval road without a model: settings readers, stage A and its vector cache, the weighted
// chunk query, scoring on a fixed clock, packing, and the memory context of the meeting features.
#include <cmath>

#include "core/time.h"
#include "memory/profile/bounds.h"
#include "memory/profile/vectors.h"
#include "memory/retrieval.h"
#include "memory_test_util.h"

namespace quorlen::memory {
namespace {

using testing::axis_vector;

// Dereferences the parse result unchecked, so the literal must be valid RFC 3339 text.
SysTime at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

// Adds the rows that retrieval reads: settings, clusters, memberships and chunk tags. The helpers
// take the database lock themselves, so a test calls them before it holds a connection of its own,
// or lets that one go out of scope first.
class RetrievalTest : public testing::MemoryTest {
protected:
    // Replaces an existing row, so a test can set the same key again.
    void setting(const std::string& key, const std::string& value) {
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", key, value));
    }
    // Ids may hold quotes, so these bind them.
    void add_cluster(const std::string& id, const std::optional<Vector>& v) {
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute("INSERT INTO mem_clusters (id, name, display_name, description, source) "
                                  "VALUES (?1, ?1, ?1, '', 'user_declared')", id));
        if (v) {
            ASSERT_TRUE(insert_embedding(*conn, "mem_cluster", id, vector_to_bytes(*v)));
        }
    }
    // Binds the id where add_tag pastes it into the SQL text, so an id such as t'q can be stored.
    void add_quoted_tag(const std::string& id) {
        // count and add_interest reach the database on their own, so they run before this method
        // takes its lock.
        if (count("SELECT COUNT(*) FROM mem_interests WHERE id = 'i1'") == 0) add_interest("i1");
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute("INSERT INTO mem_tags (id, interest_id, name, display_name, source) "
                                  "VALUES (?1, 'i1', ?1, ?1, 'user_declared')", id));
    }
    // Stage A multiplies this weight with the cluster's similarity: 0.9 in a cluster at 0.6 gives
    // the tag 0.54.
    void member(const std::string& tag, const std::string& cluster, double weight) {
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute("INSERT INTO mem_tag_clusters (tag_id, cluster_id, weight, source) VALUES (?1, ?2, ?3, 'user_manual')",
                                  tag, cluster, weight));
    }
    // Strength 0 marks a rejected tag: the row stays, but the chunk query passes it over.
    void chunk_tag(const std::string& chunk, const std::string& tag, double strength) {
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute("INSERT INTO mem_chunk_tags (chunk_id, tag_id, strength, source) VALUES (?1, ?2, ?3, 'user_manual')",
                                  chunk, tag, strength));
    }
    // Goes through the fixture's cache, so a second call in the same test can be answered from the
    // vectors of the first.
    Result<StageAResult> stage_a(const Vector& query, StageAParams params = {}) {
        auto conn = db_.lock();
        return stage_a_weight_tags(query, *conn, params, cache);
    }
    // Loses the order of the tags and keeps the last entry of a repeated id; checks on the order
    // read the result's own list.
    std::map<std::string, float> weights(const std::vector<WeightedTag>& tags) {
        std::map<std::string, float> out;
        for (const auto& t : tags) out[t.id] = t.weight;
        return out;
    }
    // A generated memory: 3,000 passages on 60 cards (some deleted, some excluded), three of 40 tags
    // each at strengths in tenths (many equal scores), one tag in 25 rejected (strength 0).
    void fill_generated_memory() {
        // The rows come from recursive queries with fixed arithmetic, so each run sees the same
        // data without a random seed.
        exec("INSERT INTO mem_interests (id, name, display_name, source) VALUES ('gi', 'gi', 'G', 'user_declared')");
        exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39) "
             "INSERT INTO mem_tags (id, interest_id, name, display_name, source) "
             "SELECT 'g' || i, 'gi', 'g' || i, 'g' || i, 'user_declared' FROM n");
        // i % 13 = 5 deletes cards 5, 18, 31, 44 and 57. The CASE has no ELSE, so the others get
        // NULL and stay live.
        exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59) "
             "INSERT INTO note_cards (id, title, deleted_at) SELECT 'gc' || i, 'Card ' || i, "
             "CASE WHEN i % 13 = 5 THEN datetime('now') END FROM n");
        // The comparison i % 17 = 3 yields 1 or 0 directly, which excludes elements 3, 20, 37 and
        // 54.
        exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59) "
             "INSERT INTO elements (id, owner_note_id, element_type, source_id, exclude_from_memory) "
             "SELECT 'ge' || i, 'n1', 'note_card', 'gc' || i, i % 17 = 3 FROM n");
        // 7919 and 3000 share no factor, so the product modulo 3000 meets each number once: the
        // ids are unique but run in another order than the passages. Passage 1, for example,
        // becomes gk1919.
        exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
             "INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, content_hash) "
             "SELECT printf('gk%04d', (i * 7919) % 3000), 'ge' || (i % 60), i / 60, 'passage ' || i, 0, 9, 'h' || i FROM n");
        // The three tags of a chunk lie 13 apart modulo 40 and so are distinct: gk0001 gets g31,
        // g4 and g17 at strengths 0.8, 0.1 and 0.4. Dividing by 10.0 matters, as dividing by 10
        // would be integer division.
        exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999), k(j) AS (VALUES (0), (1), (2)) "
             "INSERT INTO mem_chunk_tags (chunk_id, tag_id, strength, source) "
             "SELECT printf('gk%04d', i), 'g' || ((i * 31 + j * 13) % 40), "
             "CASE WHEN (i + j) % 25 = 0 THEN 0 ELSE ((i * 7 + j * 3) % 10 + 1) / 10.0 END, 'ai_auto' FROM n, k");
    }
    // A query along axis 0: a stored vector's similarity is its first component.
    Vector query = axis_vector(0);
    // Belongs to the test object, so the calls within one test share it and each test starts with
    // a fresh one.
    EmbeddingScanCache cache;
};

// Each text goes through both readers, the integer one with default 20 and the float one with
// default 0.3, since they accept different texts.
TEST_F(RetrievalTest, SettingsReadTheWholeStoredTextOrTheDefault) {
    struct Case {
        std::optional<std::string> stored;
        std::uint64_t as_int;
        float as_float;
    };
    // The integer reader takes a plus sign but falls back on a minus, a fraction, an exponent or
    // an overflow. 18446744073709551616 is 2^64, one above the largest unsigned 64-bit value, so
    // the integer becomes 20 while the float still holds it. A leading blank, quotes and hex make
    // both readers fall back.
    const std::vector<Case> cases = {
        {std::nullopt, 20, 0.3f}, {"7", 7, 7.0f},        {"+7", 7, 7.0f},      {" 7", 20, 0.3f},
        {"\"7\"", 20, 0.3f},      {"-5", 20, -5.0f},     {"0.5", 20, 0.5f},    {"1e-1", 20, 0.1f},
        {"abc", 20, 0.3f},        {"0x10", 20, 0.3f},    {"18446744073709551616", 20, 1.8446744e19f},
    };
    for (const auto& c : cases) {
        // Removed first, so that the case without a stored text meets an absent key and not the
        // value of an earlier case.
        exec("DELETE FROM app_settings WHERE key = 'k'");
        if (c.stored) setting("k", *c.stored);
        auto conn = db_.lock();
        EXPECT_EQ(read_setting_i64_or(*conn, "k", 20), c.as_int) << c.stored.value_or("(absent)");
        EXPECT_FLOAT_EQ(read_setting_f32_or(*conn, "k", 0.3f), c.as_float) << c.stored.value_or("(absent)");
    }
    setting("k", "NaN");
    auto conn = db_.lock();
    EXPECT_TRUE(std::isnan(read_setting_f32_or(*conn, "k", 0.3f))) << "the words nan and inf are numbers";
}

// A tag's weight is the larger of its own similarity and membership weight times cluster
// similarity, and tags and clusters each have a threshold. The tags below are chosen to take
// different ways through that rule.
TEST_F(RetrievalTest, StageAKeepsTheBetterOfDirectSimilarityAndClusterMembership) {
    add_tag("direct", "Direct", axis_vector(0, 0.5f));
    add_tag("weak_member", "Weak member", axis_vector(0, 0.5f));
    add_tag("zero_member", "Zero member");
    // Without a vector, only its full membership in c1 could bring this tag in; being inactive has
    // to outweigh that.
    add_tag("retired_member", "Retired member", std::nullopt, 0);
    add_tag("below", "Below", axis_vector(0, 0.29f));
    add_tag("equal", "Equal", axis_vector(0, 0.3f));
    add_cluster("c1", axis_vector(0, 0.6f));
    // 0.34 lies under the cluster threshold, spelled out as 0.35 further down, so c_low is not
    // chosen and its full member "below" gets no help from it.
    add_cluster("c_low", axis_vector(0, 0.34f));
    member("direct", "c1", 0.9);
    member("weak_member", "c1", 0.5);
    member("zero_member", "c1", 0.0);
    member("retired_member", "c1", 1.0);
    member("below", "c_low", 1.0);

    auto r = stage_a(query);
    ASSERT_TRUE(r) << r.error();
    auto w = weights(r->tags);
    EXPECT_NEAR(w.at("direct"), 0.54f, 1e-6) << "membership 0.9 x cluster 0.6 beats direct 0.5";
    EXPECT_FLOAT_EQ(w.at("weak_member"), 0.5f) << "0.5 x 0.6 is below its own similarity";
    EXPECT_EQ(w.at("zero_member"), 0.0f) << "a member without a vector is listed with weight 0";
    EXPECT_FLOAT_EQ(w.at("equal"), 0.3f) << "a similarity equal to the threshold passes";
    EXPECT_FALSE(w.contains("below")) << "under the threshold and its cluster under its own";
    EXPECT_FALSE(w.contains("retired_member"));
    ASSERT_EQ(r->clusters.size(), 1u);
    EXPECT_EQ(r->clusters[0].id, "c1");
    EXPECT_EQ(r->tags.front().id, "direct") << "highest weight first";
    EXPECT_EQ(r->tags.back().id, "zero_member");

    // The parameters are the number of direct tags, the number of clusters, the tag threshold and
    // the cluster threshold. With no direct tags allowed, c1 alone brings in its three active
    // members: direct, weak_member and zero_member.
    auto no_direct = stage_a(query, StageAParams{0, 5, 0.30f, 0.35f});
    ASSERT_TRUE(no_direct);
    EXPECT_EQ(weights(no_direct->tags).size(), 3u) << "members of chosen clusters still come in: " << no_direct->tags.size();
    // Without clusters the tag "direct" drops from 0.54 to its own similarity of 0.5.
    auto no_clusters = stage_a(query, StageAParams{20, 0, 0.30f, 0.35f});
    ASSERT_TRUE(no_clusters);
    EXPECT_TRUE(no_clusters->clusters.empty());
    EXPECT_FLOAT_EQ(weights(no_clusters->tags).at("direct"), 0.5f);
}

TEST_F(RetrievalTest, StageAComparesOverTheCommonLengthAndRefusesBrokenBlobs) {
    // Two components against a question of one: 1.0 x 0.4 counts, while the 9.0 has no partner. If
    // it counted, the weight would be far from 0.4.
    add_tag("short", "Short", Vector{0.4f, 9.0f});
    add_tag("empty", "Empty", Vector{});
    auto r = stage_a(Vector{1.0f}, StageAParams{20, 5, 0.0f, 0.35f});
    ASSERT_TRUE(r) << r.error();
    auto w = weights(r->tags);
    EXPECT_FLOAT_EQ(w.at("short"), 0.4f) << "only the first component overlaps";
    EXPECT_EQ(w.at("empty"), 0.0f) << "no overlap is similarity 0, which passes a threshold of 0";

    add_tag("broken", "Broken");
    {
        auto conn = db_.lock();
        // 384 floats take 1536 bytes, so this blob is one byte too long to be read as floats.
        std::string blob(1537, '\x01');
        // Written straight into the table, because vector_to_bytes yields only lengths divisible
        // by 4.
        auto stmt = conn->prepare("INSERT INTO embeddings (id, parent_kind, parent_id, model, vector, dim) "
                                  "VALUES ('e-broken', 'mem_tag', 'broken', 'm', ?1, 384)")
                        .value();
        stmt.bind_blob(1, blob.data(), blob.size());
        ASSERT_TRUE(stmt.run());
    }
    // One unreadable blob fails the whole stage; the caller does not get a list from which the tag
    // is missing without notice.
    auto broken = stage_a(query);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "blob length 1537 is not a multiple of 4");
}

// The cache learns of changes through the embedding generation. A retirement and a re-embedding
// have to show at the next call, while a write that leaves the generation alone stays hidden until
// it is advanced.
TEST_F(RetrievalTest, TheVectorCacheSeesARetiredAndAReEmbeddedTagAtTheNextQuestion) {
    add_tag("a", "A", axis_vector(0, 0.8f));
    add_tag("b", "B", axis_vector(0, 0.7f));
    // Fills the cache; without this call the next check could pass without a cached vector being
    // involved.
    ASSERT_TRUE(stage_a(query));

    // Retired through the vocabulary command: no embedding row changes, only the tag's activity.
    ok("mem_tags_bulk_deprecate", Json{{"tagIds", Json::array({"a"})}});
    auto after_retire = stage_a(query);
    ASSERT_TRUE(after_retire);
    EXPECT_FALSE(weights(after_retire->tags).contains("a")) << "a retired tag is not served from the cache";

    // Re-embedded with a vector of the same length: count and bytes are unchanged.
    {
        auto conn = db_.lock();
        // Replaces the vector stored for b and, as the next check shows, makes the cache read
        // again.
        ASSERT_TRUE(insert_embedding(*conn, "mem_tag", "b", vector_to_bytes(axis_vector(0, 0.4f))));
    }
    auto after_embed = stage_a(query);
    ASSERT_TRUE(after_embed);
    EXPECT_FLOAT_EQ(weights(after_embed->tags).at("b"), 0.4f) << "the new vector is used";

    // A change nobody announced, of the same size, is not seen: the generation is what tells.
    {
        auto conn = db_.lock();
        auto stmt = conn->prepare("UPDATE embeddings SET vector = ?1 WHERE parent_id = 'b'").value();
        auto bytes = vector_to_bytes(axis_vector(0, 0.9f));
        stmt.bind_blob(1, bytes.data(), bytes.size());
        ASSERT_TRUE(stmt.run());
    }
    EXPECT_FLOAT_EQ(weights(stage_a(query)->tags).at("b"), 0.4f) << "served from the cache";
    // The row is not touched again. Only the generation moves, which shows that the 0.4 before
    // came from the cache and not from the table.
    profile::advance_embedding_generation();
    EXPECT_FLOAT_EQ(weights(stage_a(query)->tags).at("b"), 0.9f);
}

TEST_F(RetrievalTest, TheChunkQuerySumsWeightTimesStrength) {
    auto element = add_card({"x"});
    add_quoted_tag("t'q");
    add_tag("t2", "Two");
    add_tag("t3", "Three");
    auto both = add_chunk(element, 0, "both tags");
    auto quoted = add_chunk(element, 1, "quoted only");
    auto suppressed = add_chunk(element, 2, "suppressed");
    // Emptied in all chunks, so that the kind has to come from the element.
    exec("UPDATE mem_content_chunks SET source_kind = ''");
    chunk_tag(both, "t'q", 1.0);
    chunk_tag(both, "t2", 0.4);
    chunk_tag(quoted, "t'q", 0.5);
    chunk_tag(suppressed, "t3", 0.0);

    auto conn = db_.lock();
    // The chunk with both tags scores 0.8 x 1.0 + 0.5 x 0.4 = 1.0 and the quoted one 0.8 x 0.5 =
    // 0.4. The third has strength 0 and drops out, although its tag carries the highest weight.
    auto hits = query_weighted_chunks(*conn, {{"t'q", 0.8f}, {"t2", 0.5f}, {"t3", 1.0f}}, 10);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 2u) << "a suppressed tag selects nothing";
    EXPECT_EQ((*hits)[0].chunk_id, both);
    EXPECT_FLOAT_EQ((*hits)[0].score, 1.0f) << "0.8 x 1.0 + 0.5 x 0.4";
    EXPECT_FLOAT_EQ((*hits)[1].score, 0.4f) << "the quoted id matched";
    EXPECT_EQ((*hits)[0].title, "Card");
    EXPECT_EQ((*hits)[0].kind, "note_card") << "an empty source kind falls back to the element type";

    // 0.6 x 1.0 + 0.4 x 1.0 = 1.0: the two entries add up, and neither replaces the other.
    auto twice = query_weighted_chunks(*conn, {{"t'q", 0.6f}, {"t'q", 0.4f}}, 10);
    ASSERT_TRUE(twice);
    EXPECT_FLOAT_EQ((*twice)[0].score, 1.0f) << "a repeated id counts once per entry";
    // Asking for no chunks, or with no tags, is not an error but gives an empty list.
    EXPECT_TRUE(query_weighted_chunks(*conn, {{"t'q", 1.0f}}, 0)->empty()) << "top_chunks 0";
    EXPECT_TRUE(query_weighted_chunks(*conn, {}, 10)->empty());

    // Marks only the element. The chunk and its tag rows stay in place, so the query itself has to
    // leave the passage out.
    ASSERT_TRUE(conn->execute("UPDATE elements SET deleted_at = datetime('now') WHERE id = ?1", element));
    EXPECT_TRUE(query_weighted_chunks(*conn, {{"t'q", 1.0f}}, 10)->empty()) << "a deleted note is not cited";
}

TEST_F(RetrievalTest, ChunksOfDeletedAndExcludedNotesGiveUpTheirPlacesBeforeTheCut) {
    // The two strongest chunks belong to cards that may leave the memory; the live card's weaker
    // chunk must still win a place when they do, whatever top_chunks allows.
    add_tag("t1", "One");
    const auto live = add_card({"live"}), deleted = add_card({"deleted"}), excluded = add_card({"excluded"});
    const auto live_chunk = add_chunk(live, 0, "live passage");
    const auto deleted_chunk = add_chunk(deleted, 0, "deleted passage");
    const auto excluded_chunk = add_chunk(excluded, 0, "excluded passage");
    // The tag is asked for with weight 1.0, so each score equals its strength: deleted 1.0,
    // excluded 0.9, live 0.4.
    chunk_tag(live_chunk, "t1", 0.4);
    chunk_tag(deleted_chunk, "t1", 1.0);
    chunk_tag(excluded_chunk, "t1", 0.9);

    struct Case {
        const char* what;
        bool deleted;
        bool excluded;
        std::uint64_t top_chunks;
        std::vector<std::string> expected;
    };
    // A cut made before the filter would fail the second case: the one place would go to the
    // deleted card's chunk, and dropping it afterwards would leave nothing.
    const Case cases[] = {
        {"all in the memory", false, false, 1, {deleted_chunk}},
        {"the strongest card deleted", true, false, 1, {excluded_chunk}},
        {"the strongest deleted, the next excluded", true, true, 1, {live_chunk}},
        {"only the excluded one left out", false, true, 2, {deleted_chunk, live_chunk}},
        {"both left out, room for more", true, true, 3, {live_chunk}},
    };
    for (const auto& c : cases) {
        // Both marks are written in each round, also back to NULL or 0, so no case inherits the
        // state of the one before.
        exec("UPDATE elements SET deleted_at = " + std::string(c.deleted ? "datetime('now')" : "NULL") + " WHERE id = '" + deleted + "'");
        exec("UPDATE elements SET exclude_from_memory = " + std::string(c.excluded ? "1" : "0") + " WHERE id = '" + excluded + "'");
        // Lives for one round only, so the lock is free again when the next round updates the
        // elements.
        auto conn = db_.lock();
        auto hits = query_weighted_chunks(*conn, {{"t1", 1.0f}}, c.top_chunks);
        ASSERT_TRUE(hits) << hits.error();
        std::vector<std::string> ids;
        for (const auto& h : *hits) ids.push_back(h.chunk_id);
        EXPECT_EQ(ids, c.expected) << c.what;
    }
}

TEST_F(RetrievalTest, PassagesLeaveTheAnswersWithTheMeetingCardNoteOrWorkspaceDeletedUnderThem) {
    // Deleting a meeting, a card, a note or a workspace marks that row, not the element placing it.
    add_tag("t1", "One");
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'Budget sync')");
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('em', 'n1', 'meeting', 'm1')");
    exec("INSERT INTO documents (id, title) VALUES ('d1', 'plan.pdf')");
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('ed', 'n1', 'document', 'd1')");
    // Placed under n2, while the meeting and the document are under n1, so that deleting n1 leaves
    // exactly this passage.
    const auto card = add_card({"card"}, "n2");
    // add_card answers the element's id; the card's own id is needed to mark the card row.
    const auto card_id = text("SELECT source_id FROM elements WHERE id = '" + card + "'").value();
    const auto meeting_chunk = add_chunk("em", 0, "meeting passage");
    const auto document_chunk = add_chunk("ed", 0, "document passage");
    const auto card_chunk = add_chunk(card, 0, "card passage");
    // Different strengths fix the order of the full list: meeting, document, card.
    chunk_tag(meeting_chunk, "t1", 1.0);
    chunk_tag(document_chunk, "t1", 0.8);
    chunk_tag(card_chunk, "t1", 0.6);

    struct Case {
        const char* what;
        std::string deletion;
        std::vector<std::string> expected;
    };
    // The expected lists are in score order. Both notes belong to w1, so deleting the workspace
    // empties the answer.
    const Case cases[] = {
        {"all live", "", {meeting_chunk, document_chunk, card_chunk}},
        {"the meeting deleted", "UPDATE meetings SET deleted_at = datetime('now') WHERE id = 'm1'", {document_chunk, card_chunk}},
        {"the document deleted", "UPDATE documents SET deleted_at = datetime('now') WHERE id = 'd1'", {meeting_chunk, card_chunk}},
        {"the card deleted", "UPDATE note_cards SET deleted_at = datetime('now') WHERE id = '" + card_id + "'",
         {meeting_chunk, document_chunk}},
        {"the note under the meeting deleted", "UPDATE notes SET deleted_at = datetime('now') WHERE id = 'n1'", {card_chunk}},
        {"the workspace deleted", "UPDATE workspaces SET deleted_at = datetime('now') WHERE id = 'w1'", {}},
    };
    for (const auto& c : cases) {
        // Clears the marks of the earlier case before this one sets its own.
        exec("UPDATE meetings SET deleted_at = NULL");
        exec("UPDATE documents SET deleted_at = NULL");
        exec("UPDATE note_cards SET deleted_at = NULL");
        exec("UPDATE notes SET deleted_at = NULL");
        exec("UPDATE workspaces SET deleted_at = NULL");
        if (!c.deletion.empty()) exec(c.deletion);
        auto conn = db_.lock();
        auto hits = query_weighted_chunks(*conn, {{"t1", 1.0f}}, 1);
        ASSERT_TRUE(hits) << hits.error();
        // One hit is expected, or none when the case expects an empty list. The check on the first
        // hit below is skipped then, as there would be no expected entry to read.
        ASSERT_EQ(hits->size(), std::min<std::size_t>(1, c.expected.size())) << c.what << ": a deleted passage gives its place up before the cut";
        if (!hits->empty()) {
            EXPECT_EQ((*hits)[0].chunk_id, c.expected[0]) << c.what;
        }
        // With room for ten the whole order shows; the query for one has already shown that the
        // best live passage moves up.
        auto all = query_weighted_chunks(*conn, {{"t1", 1.0f}}, 10);
        ASSERT_TRUE(all) << all.error();
        std::vector<std::string> ids;
        for (const auto& h : *all) ids.push_back(h.chunk_id);
        EXPECT_EQ(ids, c.expected) << c.what;
    }
}

// The chunk query as it was: one statement grouped by chunk, read in score order, the chunks of
// deleted or excluded cards passed over; (chunk id, score) of the first `n`.
std::vector<std::pair<std::string, float>> old_chunk_query(db::Connection& conn, const std::vector<WeightedTag>& tags,
                                                           std::size_t n) {
    // The ids go into the statement as text, so they must hold no quotes, and the list must not be
    // empty, as VALUES needs at least one row.
    std::string items;
    for (const auto& t : tags) items += std::string(items.empty() ? "" : ", ") + "('" + t.id + "', " + profile::setting_float_text(t.weight) + ")";
    // The chunk id decides between equal scores, which gives one fixed order to compare with.
    auto grouped = conn.prepare("WITH weighted_tags(tag_id, weight) AS (VALUES " + items +
                                ") SELECT ct.chunk_id, SUM(wt.weight * ct.strength) AS score FROM mem_chunk_tags ct "
                                "JOIN weighted_tags wt ON wt.tag_id = ct.tag_id WHERE ct.strength > 0 "
                                "GROUP BY ct.chunk_id ORDER BY score DESC, ct.chunk_id");
    // Joins note_cards alone, so this reference fits a memory made of note cards; a meeting's or a
    // document's passage would be dropped here.
    auto live = conn.prepare("SELECT 1 FROM mem_content_chunks c JOIN elements e ON e.id = c.element_id "
                             "JOIN note_cards nc ON nc.id = e.source_id WHERE c.id = ?1 AND e.deleted_at IS NULL "
                             "AND e.exclude_from_memory = 0 AND nc.deleted_at IS NULL");
    std::vector<std::pair<std::string, float>> out;
    EXPECT_TRUE(grouped && live);
    if (!grouped || !live) return out;
    // Only live chunks count towards n, so the cut comes after the filter. A failing step ends the
    // loop like the end of the rows.
    while (out.size() < n && grouped->step().value_or(false)) {
        (void)live->reset();
        // The one statement serves all chunks; it is reset first because SQLite refuses a new
        // binding on a statement that is still being stepped.
        live->bind(1, grouped->get_text(0));
        // SQLite has already sorted by the double sums. Narrowing to float only here keeps the
        // order of two sums that differ just in their last bits.
        if (live->step().value_or(false)) out.emplace_back(grouped->get_text(0), static_cast<float>(grouped->get_double(1)));
    }
    return out;
}

TEST_F(RetrievalTest, TheChunkQueryGivesThePassagesOfItsOldFormInTheSameOrder) {
    fill_generated_memory();
    // Sums that only match when added in the order of the tags: 0.1 + 0.2 + 0.3 is a little more
    // than 0.6 that way round and exactly 0.6 the other, where the chunk id would decide.
    add_tag("o1", "O1");
    add_tag("o2", "O2");
    add_tag("o3", "O3");
    add_tag("o6", "O6");
    const auto card = add_card({"x"});
    // On an exact tie the chunk id would put oa in front, so ob in first place shows that its sum
    // came out larger.
    exec("INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, content_hash) "
         "VALUES ('ob', '" + card + "', 0, 'b', 0, 1, 'ob'), ('oa', '" + card + "', 1, 'a', 0, 1, 'oa')");
    chunk_tag("ob", "o1", 0.1);
    chunk_tag("ob", "o2", 0.2);
    chunk_tag("ob", "o3", 0.3);
    chunk_tag("oa", "o6", 0.6);

    struct Case {
        const char* what;
        std::vector<WeightedTag> tags;
    };
    // In the fourth case g4 counts with 0.3 + 0.6 and the unknown id adds nothing. In the fifth,
    // chunks that have only g5 score 0 and still belong in the list, because the filter looks at
    // the strength and not at the weight.
    const Case cases[] = {
        {"one tag", {{"g7", 0.9f}}},
        {"six tags of the stage-A kind", {{"g1", 0.71f}, {"g9", 0.64f}, {"g17", 0.52f}, {"g22", 0.5f}, {"g30", 0.41f}, {"g38", 0.33f}}},
        {"equal weights", {{"g2", 0.5f}, {"g15", 0.5f}, {"g28", 0.5f}}},
        {"a tag twice and one unknown", {{"g4", 0.3f}, {"g4", 0.6f}, {"missing", 1.0f}}},
        {"a zero and a whole weight", {{"g5", 0.0f}, {"g6", 1.0f}}},
        {"sums that depend on their order", {{"o1", 1.0f}, {"o2", 1.0f}, {"o3", 1.0f}, {"o6", 1.0f}}},
        {"the same, the other way round", {{"o3", 1.0f}, {"o2", 1.0f}, {"o1", 1.0f}, {"o6", 1.0f}}},
    };
    auto conn = db_.lock();
    for (const auto& c : cases) {
        // 3 tests the cut. A single generated tag reaches at most 225 chunks (3,000 x 3 / 40), so
        // 400 takes in all that the one-tag case can find.
        for (std::uint64_t top : {3u, 400u}) {
            auto hits = query_weighted_chunks(*conn, c.tags, top);
            ASSERT_TRUE(hits) << hits.error();
            std::vector<std::pair<std::string, float>> got;
            for (const auto& h : *hits) got.emplace_back(h.chunk_id, h.score);
            // Scores are compared without tolerance, so the order of adding and the narrowing to
            // float have to agree as well.
            EXPECT_EQ(got, old_chunk_query(*conn, c.tags, top)) << c.what << ", top " << top;
            // Two empty lists would be equal too; this keeps a case from passing that way.
            EXPECT_FALSE(got.empty()) << c.what;
        }
    }
    // Index 5 is the list o1, o2, o3, o6; a case inserted before it would shift this.
    auto ordered = query_weighted_chunks(*conn, cases[5].tags, 2);
    ASSERT_TRUE(ordered && ordered->size() == 2u);
    EXPECT_EQ((*ordered)[0].chunk_id, "ob") << "0.1 + 0.2 + 0.3 in this order is above 0.6";
}

// The query reads weight x strength of each chosen chunk tag from the index alone: no look-up in
// the table per chunk-tag row, which was most of an answer's time in a large memory. The rows come
// in chunk-id order from the index itself, with no sort, as the sum across the tags needs them.
TEST_F(RetrievalTest, TheChunkQueryReadsTheChunkTagsFromTheirIndexAlone) {
    fill_generated_memory();
    auto conn = db_.lock();
    // EXPLAIN QUERY PLAN makes SQLite describe how it would run the statement. The weight is
    // written into the statement's text, and the tag id is the bound parameter.
    auto plan = conn->prepare("EXPLAIN QUERY PLAN " + weighted_chunk_tags_sql(0.5f));
    ASSERT_TRUE(plan) << plan.error();
    plan->bind(1, "g3");
    // Column 3 of each plan row holds the readable description of the step.
    std::vector<std::string> steps;
    while (plan->step().value_or(false)) steps.push_back(plan->get_text(3));
    // Exactly one step: a sort would add a line about a temporary B-tree, and a read of the table
    // would lose the word COVERING. The wording is SQLite's own and can change with its release.
    EXPECT_EQ(steps, std::vector<std::string>{"SEARCH mem_chunk_tags USING COVERING INDEX idx_mem_chunk_tags_active_cover (tag_id=?)"});
}

TEST_F(RetrievalTest, AgeCountsFromTheClocksUtcDate) {
    // A minute before midnight still gives the value of the date; the time of day adds nothing.
    const float fixed = today_day_value(at("2026-04-24T23:59:00Z"));
    EXPECT_FLOAT_EQ(fixed, 740142.25f) << "the scale's value of 2026-04-24";
    struct Case {
        const char* created_at;
        float age;
    };
    // A later date counts as age 0, and a text that cannot be read as a date counts as 90 days.
    // The fields have fixed widths: "+1" fills the two places of the month and reads as 1, while
    // "2025-1-15" is one short. The scale is no calendar count either: the calendar has 464 days
    // from 2025-01-15 to 2026-04-24, the scale 465.5625.
    for (const Case& c : std::vector<Case>{{"2025-01-15T10:00:00Z", 465.5625f},
                                           {"2026-04-24T09:00:00Z", 0.0f},
                                           {"2027-01-01 00:00:00", 0.0f},
                                           {"  2025-01-15", 465.5625f},
                                           {"15/01/2025", 90.0f},
                                           {"", 90.0f},
                                           {"2025-1-15", 90.0f},
                                           {"2025-01-1\xC3\xA9", 90.0f},
                                           {"2025-+1-15", 465.5625f}})
        EXPECT_FLOAT_EQ(chunk_age_days(c.created_at, fixed), c.age) << c.created_at;
    const float later = today_day_value(at("2026-05-24T00:00:00Z"));
    // Near 740,000 neighbouring floats lie 1/16 apart, hence the wide tolerance.
    EXPECT_NEAR(chunk_age_days("2026-04-24T09:00:00Z", later), 30.44f, 0.1f) << "a month later the same chunk is older";
}

TEST_F(RetrievalTest, ScoringWeighsRecencyAndClusterAgreement) {
    const SysTime today = at("2026-04-24T12:00:00Z");
    profile::Bounds bounds;
    auto hit = [](const std::string& id, float score, const char* created) {
        return ChunkHit{id, "text", "e", "note_para", "Card", created, score};
    };
    {
        auto conn = db_.lock();
        // No clusters are passed, so only strength and recency count. The unreadable date makes a
        // chunk 90 days old, which costs a factor of e^-1: 0.5 falls to about 0.18.
        auto scored = score_chunks(*conn,
                                   {hit("fresh_low", 0.25f, "2026-04-24"), hit("fresh", 0.5f, "2026-04-24T01:00:00Z"),
                                    hit("undated", 0.5f, "someday")},
                                   {}, bounds, today);
        ASSERT_EQ(scored.size(), 1u) << "0.25 and 0.5 x e^-1 fall under 0.3";
        EXPECT_EQ(scored[0].chunk_id, "fresh");
        EXPECT_FLOAT_EQ(scored[0].score, 0.5f);
    }

    auto element = add_card({"x"});
    add_tag("t1", "One");
    add_tag("t2", "Two");
    add_quoted_tag("t'3");
    // No vectors are needed, since score_chunks is handed the clusters' weights as an argument.
    for (const char* c : {"c1", "c2", "c'3"}) add_cluster(c, std::nullopt);
    member("t1", "c1", 1.0);
    member("t2", "c2", 1.0);
    member("t'3", "c'3", 1.0);
    auto two = add_chunk(element, 0, "two clusters");
    auto three = add_chunk(element, 1, "three clusters");
    chunk_tag(two, "t1", 1.0);
    chunk_tag(two, "t2", 1.0);
    for (const char* t : {"t1", "t2", "t'3"}) chunk_tag(three, t, 1.0);
    // The hits below start at score 0 and gain 0.075 at most, so the usual threshold of 0.3 would
    // drop them both.
    bounds.strength_threshold = 0.0f;
    auto conn = db_.lock();
    // The mean runs over the three clusters passed in, (0.6 + 0.5 + 0.4) / 3 = 0.5, and is scaled
    // by the share of them the chunk touches: 0.5 x 0.15 x 3/3 = 0.075. A mean over the chunk's
    // own two clusters would be 0.55 and give 0.055 instead of 0.05.
    auto scored = score_chunks(*conn, {hit(two, 0.0f, "2026-04-24"), hit(three, 0.0f, "2026-04-24")},
                               {{"c1", 0.6f}, {"c2", 0.5f}, {"c'3", 0.4f}}, bounds, today);
    ASSERT_EQ(scored.size(), 2u);
    // Passed in second and first in the result: the list is sorted by the final score.
    EXPECT_EQ(scored[0].chunk_id, three);
    EXPECT_NEAR(scored[0].score, 0.075f, 1e-6);
    EXPECT_NEAR(scored[1].score, 0.05f, 1e-6) << "mean 0.5 x 0.15 x 2/3";
}

TEST_F(RetrievalTest, PackingStopsAtTheFirstPassageOverTheBudget) {
    // Joins n words with single blanks and none at either end, so the word counts below are exact.
    auto words = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (i ? " w" : "w");
        return s;
    };
    auto hit = [&](const std::string& id, int n) { return ChunkHit{id, words(n), "e-" + id, "note_para", "Card", "2026-01-01", 1}; };
    // A header is 5 words: "[Source", "n]", "—", "Card", "(note_para)".
    std::vector<ChunkHit> hits = {hit("a", 395), hit("b", 395), hit("c", 395), hit("d", 1)};
    // Each of the first three costs 395 + 5 = 400 words: two make 800 and a third would make 1200.
    // The fourth costs 6 and would fit into the 200 left.
    auto packed = pack_passages(hits, 1000);
    ASSERT_EQ(packed.sources.size(), 2u) << "the short fourth passage is not packed after the third did not fit";
    EXPECT_EQ(packed.words, 800u);
    EXPECT_TRUE(packed.context.starts_with("[Source 1] \u2014 Card (note_para)\nw w"));
    EXPECT_NE(packed.context.find("\n\n[Source 2] \u2014 Card (note_para)\n"), std::string::npos);
    // Source numbers start at 1, so entry 1 is Source 2, the same number as in its header.
    EXPECT_EQ(packed.sources[1].source_n, 2u);
    EXPECT_EQ(packed.sources[1].chunk_id, "b");

    EXPECT_TRUE(pack_passages(hits, 0).context.empty());
    // The first passage needs 55 words against 20. It is not shortened, and the 6-word passage
    // behind it is not tried, so nothing is packed.
    auto first_too_long = pack_passages({hit("long", 50), hit("short", 1)}, 20);
    EXPECT_TRUE(first_too_long.sources.empty());
    // The exact text fixes the names and order of the fields and shows that neither the passage
    // nor its score goes out with a source.
    EXPECT_EQ(dump_json(answer_sources_to_json(pack_passages({hit("a", 1)}, 100).sources)),
              R"([{"sourceN":1,"chunkId":"a","elementId":"e-a","kind":"note_para","title":"Card","createdAt":"2026-01-01"}])");
}

TEST_F(RetrievalTest, MemoryContextPacksUnderTheCallersBudgetOrIsEmpty) {
    // Leaves stage B out, so the result rests on stage A, the chunk query, scoring and packing.
    setting("mem.retrieval.stage_b_mode", "disabled");
    auto empty = retrieve_memory_context(app, "anything", 1000);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, "") << "no tags: the empty text, not the placeholder";

    // Every tag passes, whatever vector the small test model gives the question.
    setting("mem.retrieval.min_tag_sim", "-1");
    // The similarity to the question is not known here and may be negative, and the score follows
    // from it, so this bar is lowered as well.
    setting("mem.retrieval.strength_threshold", "-1");
    add_tag("t1", "One", axis_vector(0));
    auto element = add_card({"x"});
    auto chunk = add_chunk(element, 0, "The quarterly budget review");
    exec("UPDATE mem_content_chunks SET source_kind = 'note_para'");
    chunk_tag(chunk, "t1", 1.0);
    auto context = retrieve_memory_context(app, "budget", 1000);
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(*context, "[Source 1] \u2014 Card (note_para)\nThe quarterly budget review");
    // The passage costs 9 words, 5 for the header and 4 for the text, so a budget of 3 holds
    // nothing.
    EXPECT_EQ(*retrieve_memory_context(app, "budget", 3), "") << "the caller's budget, not the bounds'";
}

// A meeting feature's lookup does not wait for the sentence model: it has the background loader
// take the load and answers at once that the model is still loading, without loading it itself.
TEST_F(RetrievalTest, MemoryContextDoesNotWaitForTheModelToLoad) {
    setting("mem.retrieval.stage_b_mode", "disabled");
    auto* embedding = states.get<EmbeddingState>();
    int asked = 0;
    // Claims the load and leaves it undone, which keeps the state at loading for as long as the
    // test needs.
    embedding->set_background_loader([&](std::string_view) {
        ++asked;
        (void)embedding->take_load();  // and nobody runs it yet
    });
    // Starts as a success, so the check for an error below also fails if the lookup assigned
    // nothing.
    Result<std::string> during = std::string();
    // Should the lookup block after all, the second callback finishes the load, so that the thread
    // can end and the test fails instead of hanging.
    bool waited = testing::blocks_until_released([&] { during = retrieve_memory_context(app, "budget", 1000); },
                                                 [&] { (void)embedding->run_taken_load({}); });
    EXPECT_FALSE(waited) << "the lookup waited for the load";
    ASSERT_FALSE(during) << "answered from a model that was still loading: " << *during;
    EXPECT_EQ(during.error(), "embedding service unavailable: the sentence model is still loading");
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(embedding->loaded()) << "the lookup loaded the model itself";

    // Finishes the load that the callback claimed; from here on the same state can serve the
    // lookup.
    ASSERT_TRUE(embedding->run_taken_load({}));
    auto after = retrieve_memory_context(app, "budget", 1000);
    EXPECT_TRUE(after) << "once loaded the model serves the lookup: " << after.error();
    EXPECT_EQ(asked, 1) << "a loaded model is not asked for again";
}

// Builds its own handle, because the fixture registers a model directory that works. Neither a
// database nor a background loader is registered, so the lookup has to fail at the embedding step
// before it asks for the database.
TEST(RetrievalMissingModel, TheEmbeddingLoadErrorIsNamed) {
    quorlen::testing::TempHome home;
    lib::ManagedStates states;
    EventBus events;
    Runtime runtime{1};
    lib::HostServices host;
    // Built from the four objects above, which are declared first so that they outlive it.
    lib::AppHandle app(states, events, runtime, host);
    states.manage(std::make_shared<EmbeddingState>(std::filesystem::path("/nonexistent/model")));
    auto r = retrieve_memory_context(app, "q", 100);
    ASSERT_FALSE(r);
    // Only the prefix is fixed; the cause of the failed load follows it.
    EXPECT_TRUE(r.error().starts_with("embedding service unavailable: ")) << r.error();
}

}  // namespace
}  // namespace quorlen::memory
