// The voiceprint store: matching rules, upserts, pre-labelling and forgetting.
#include "diarization_fixture.h"

namespace quorlen::testing {
namespace {

using diarization::ClusterVoiceprint;

class VoiceprintTest : public DiarizationTest {
protected:
    // Inserts a row directly, not through persist_voiceprints, so that a test can choose
    // last_seen_at and even the raw bytes. The dimension is taken from v also when raw is given,
    // which lets a row declare a size its blob does not have.
    void store(const std::string& label, const std::vector<float>& v, std::int64_t last_seen, std::optional<std::string> raw = {}) {
        auto blob = raw ? *raw : diarization::embedding_blob(v);
        auto conn = db_.lock();
        auto stmt = conn->prepare(
                            "INSERT INTO speaker_embeddings (id, label, embedding, embedding_dim, last_seen_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)")
                        .value();
        stmt.bind(1, label + "-id").bind(2, label).bind_blob(3, blob.data(), blob.size());
        stmt.bind(4, static_cast<std::int64_t>(v.size())).bind(5, last_seen);
        ASSERT_TRUE(stmt.run());
    }
    // Matches a single cluster and returns the stored label it got. No match and a failed call
    // both give nullopt, but a failure is also recorded by the EXPECT; an ASSERT cannot be used in
    // a function that returns a value.
    std::optional<std::string> best_for(const std::vector<float>& v) {
        auto conn = db_.lock();
        auto m = diarization::match_voiceprints(*conn, {ClusterVoiceprint{"c", v, static_cast<std::uint32_t>(v.size())}});
        EXPECT_TRUE(m) << m.error();
        if (!m || m->empty()) return std::nullopt;
        return m->front().stored_label;
    }
};

// The score is the plain dot product, with no scaling to unit length: 1.0 * 0.75 is exactly 0.75,
// and 0.9998 * 0.75 is 0.74985. If the vectors were normalised first, both would score 1 and
// match.
TEST_F(VoiceprintTest, ThresholdIsInclusive) {
    store("exact", {0.75f, 0.0f}, 1);
    EXPECT_EQ(best_for({1.0f, 0.0f}), "exact") << "a score of exactly 0.75 matches";
    EXPECT_EQ(best_for({0.9998f, 0.0f}), std::nullopt) << "0.7499 does not";
}

// The same two rows are inserted in both orders, so the winner cannot come from the order of the
// rows. last_seen_at decides between equal scores: 0.95 beats 0.9 although the latter was seen
// later.
TEST_F(VoiceprintTest, EqualScoresGoToTheMoreRecentlySeenInEitherOrder) {
    store("older", {1.0f, 0.0f}, 100);
    store("newer", {1.0f, 0.0f}, 200);
    EXPECT_EQ(best_for({1.0f, 0.0f}), "newer");
    exec("DELETE FROM speaker_embeddings");
    store("newer", {1.0f, 0.0f}, 200);
    store("older", {1.0f, 0.0f}, 100);
    EXPECT_EQ(best_for({1.0f, 0.0f}), "newer");
    exec("DELETE FROM speaker_embeddings");
    store("high", {0.95f, 0.0f}, 1);
    store("recent", {0.9f, 0.0f}, 999);
    EXPECT_EQ(best_for({1.0f, 0.0f}), "high") << "a higher score wins whatever last_seen_at says";
}

TEST_F(VoiceprintTest, OtherDimensionsAndMalformedBlobsNeverMatch) {
    // All ones on purpose: if 192 numbers were compared with the first 192 of these 256, the score
    // would be 192, far over the threshold. The difference in dimension alone has to rule the row
    // out.
    std::vector<float> v256(256, 1.0f);
    store("wide", v256, 1);
    // The row declares 2 numbers, which take 8 bytes as 4-byte floats, but its blob has 10.
    store("broken", {1.0f, 0.0f}, 1, std::string(10, '\x01'));
    store("good", {1.0f, 0.0f}, 1);
    std::vector<float> v192(192, 1.0f);
    EXPECT_EQ(best_for(v192), std::nullopt);
    EXPECT_EQ(best_for({1.0f, 0.0f}), "good") << "the 10-byte blob is skipped, the other rows still match";
}

TEST_F(VoiceprintTest, AliceTwiceKeepsFirstIdAndLatestVector) {
    {
        // The connection is kept inside this block so that its lock ends before later steps such
        // as best_for lock the database again.
        auto conn = db_.lock();
        ASSERT_EQ(diarization::persist_voiceprints(*conn, {{"Alice", {1.0f, 0.0f}, 2}}).value(), 1u);
    }
    // Moves both times far into the past, so the second upsert shows at once, without waiting,
    // that it renews last_seen_at and leaves created_at alone.
    exec("UPDATE speaker_embeddings SET created_at = 10, last_seen_at = 10");
    const auto first_id = text("SELECT id FROM speaker_embeddings");
    {
        auto conn = db_.lock();
        ASSERT_EQ(diarization::persist_voiceprints(*conn, {{"Alice", {0.0f, 1.0f}, 2}}).value(), 1u);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM speaker_embeddings"), 1);
    EXPECT_EQ(text("SELECT id FROM speaker_embeddings"), first_id);
    EXPECT_EQ(count("SELECT created_at FROM speaker_embeddings"), 10);
    EXPECT_GT(count("SELECT last_seen_at FROM speaker_embeddings"), 10);
    // The new vector scores 0 against the first one, 1,0, so a match is possible only if the
    // stored vector was replaced.
    EXPECT_EQ(best_for({0.0f, 1.0f}), "Alice") << "the second confirmation's vector is stored";
}

TEST_F(VoiceprintTest, AFailingUpsertWritesNoneOfTheConfirmation) {
    // Alice comes first and passes the trigger, then Bob aborts. A count of zero means that
    // Alice's row was undone with it.
    exec("CREATE TRIGGER refuse_bob BEFORE INSERT ON speaker_embeddings WHEN NEW.label = 'Bob' "
         "BEGIN SELECT RAISE(ABORT, 'no Bob'); END");
    auto conn = db_.lock();
    auto r = diarization::persist_voiceprints(*conn, {{"Alice", {1.0f, 0.0f}, 2}, {"Bob", {0.0f, 1.0f}, 2}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("persist_voiceprints upsert")) << r.error();
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM speaker_embeddings").value(), 0);
}

TEST_F(VoiceprintTest, PrelabelSuggestsStoredNamesAndRespectsTheSetting) {
    store("Alice", {1.0f, 0.0f}, 1);
    auto& st = *states.get<diarization::DiarizationState>();
    // The clusters handed to prelabel_clusters hold labels but no vectors; those are looked up in
    // the state under the meeting's id, so they must be remembered first. S0 scores 0.99 * 1 + 0.1
    // * 0 = 0.99 against Alice and gets the name, while S1 scores 0 and gets none.
    diarization::remember_cluster_embeddings(
        st, "m", Json::array({{{"speakerLabel", "S0"}, {"embedding", {0.99, 0.1}}, {"embeddingDim", 2}},
                              {{"speakerLabel", "S1"}, {"embedding", {0.0, 1.0}}, {"embeddingDim", 2}}}));
    std::vector<diarization::DiarizationCluster> clusters = {{"S0", {}, {}, 0, std::nullopt}, {"S1", {}, {}, 0, std::nullopt}};
    diarization::prelabel_clusters(app, "m", clusters);
    EXPECT_EQ(clusters[0].suggested_name, "Alice");
    EXPECT_EQ(clusters[1].suggested_name, std::nullopt);

    diarization::remember_cluster_embeddings(st, "m", Json::array());
    EXPECT_TRUE(st.clusters.lock().value()->contains("m")) << "an empty cluster list keeps the earlier entry";

    // The stored value is the JSON string "false" and not a JSON boolean, and it still has to turn
    // the feature off.
    set_setting("speakers.rememberKnownSpeakers", "\"false\"");
    EXPECT_FALSE(diarization::remember_known_speakers_enabled(app));
}

TEST_F(VoiceprintTest, ClearReturnsTheCount) {
    // Clearing an empty store succeeds and reports 0.
    EXPECT_EQ(ok("speakers_clear_embeddings"), 0);
    store("a", {1.0f}, 1);
    store("b", {1.0f}, 1);
    EXPECT_EQ(ok("speakers_clear_embeddings"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM speaker_embeddings"), 0);
}

}  // namespace
}  // namespace quorlen::testing
