// The chunk tagger's road: thresholds over hand-built vectors, the model's answer, the limits.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/log.h"
#include "memory/tagger.h"
#include "memory_test_util.h"

namespace quorlen::memory {
namespace {

using testing::axis_vector;

// A unit vector whose cosine with axis 0 is `c`.
Vector at_cosine(float c, std::size_t other = 1) { return axis_vector(0, c, other, std::sqrt(1.0f - c * c)); }

// Stores one card with one chunk whose vector is axis 0, so a unit tag vector's first component is
// its cosine with the chunk. Tests add tags at chosen cosines, queue model replies, run the tagger
// through tag(), and look at the returned rows, the off-topic counter and the requests the model
// received.
class TaggerTest : public testing::MemoryTest {
protected:
    // The card comes first because the chunk is stored under its id. The struct repeats the stored
    // id, text and card, since tag_chunk is handed the struct and not just an id.
    TaggerTest() {
        element = add_card({"chunk text"});
        chunk.id = add_chunk(element, 0, "The quarterly budget review", axis_vector(0));
        chunk.text_content = "The quarterly budget review";
        chunk.element_id = element;
    }
    // A failed call is reported here and then returned as an empty list. Tests that expect no tags
    // therefore still fail when the tagger gave an error.
    std::vector<ChunkTag> tag(bool force = false, const TagIdSet* excluded = nullptr) {
        auto r = tag_chunk(app, chunk, force, excluded);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::vector<ChunkTag>{};
    }
    // A counter never written reads as 0. std::stoll throws on text that is no number, so a test
    // that plants such text must run the tagger before calling this.
    std::int64_t offtopic() {
        auto v = text("SELECT value FROM app_settings WHERE key = 'mem.stats.offtopic_chunks'");
        return v ? std::stoll(*v) : 0;
    }
    std::string element;
    ContentChunk chunk;
};

// The ranking as the tagger first ran it: a map lookup and a cosine per tag, a stable sort of the
// whole list, then the candidate walk. The block-based pick must choose exactly what it chose.
struct ReferencePick {
    // Empty when no tag has a vector, which is different from a best similarity of 0.
    std::optional<float> best;
    std::vector<TagSimilarity> ranking;
    TagIdSet ids;
};

// Scores the tags in list order, sorts them, and picks from the sorted list. The final walk is the
// tagger's own select_candidate_tag_ids, so what is checked independently is the scoring, the
// order and the best value.
ReferencePick reference_pick(const Vector& chunk, const std::vector<MemTag>& tags,
                             const std::unordered_map<std::string, Vector>& vectors, std::size_t limit, const TagIdSet* excluded) {
    ReferencePick out;
    // A tag without a vector is left out of the ranking altogether, instead of being scored 0.
    for (const auto& t : tags)
        if (auto it = vectors.find(t.id); it != vectors.end()) out.ranking.push_back({t.id, cosine_similarity(chunk, it->second)});
    // Stability is the rule under test: tags with equal similarity keep their list order, so with
    // scores 0.5, 0.7, 0.5 the order becomes second, first, third.
    std::stable_sort(out.ranking.begin(), out.ranking.end(),
                     [](const TagSimilarity& a, const TagSimilarity& b) { return a.similarity > b.similarity; });
    // Taken before the exclusions and the limit are applied, so an excluded tag can still supply
    // the best similarity.
    if (!out.ranking.empty()) out.best = out.ranking.front().similarity;
    out.ids = select_candidate_tag_ids(out.ranking, limit, excluded);
    return out;
}

// Each row carries the tag's index in the list, not a running row number. If the second of three
// tags has no vector, the rows carry 0 and 2, which is how a score finds its way back to its tag.
VectorBlock block_for(const std::vector<MemTag>& tags, const std::unordered_map<std::string, Vector>& vectors) {
    VectorBlock block;
    for (std::uint32_t i = 0; i < tags.size(); ++i)
        if (auto it = vectors.find(tags[i].id); it != vectors.end()) block.append(i, it->second);
    return block;
}

// Both roads get the same generated tags and must agree on the best value, the chosen ids and the
// full order. Floats are compared exactly, with no tolerance.
TEST(TagRankingTest, TheBlockPickChoosesWhatTheFullStableRankingChose) {
    // Small whole-number components keep every dot product and norm exact whatever the order of
    // the additions, so both roads see the same floats, and the narrow range makes many ties.
    struct Case {
        const char* name;
        std::size_t tags;
        int range;        // components drawn from -range..range
        // A larger value pulls the tags towards the chunk and raises their cosines. With 0 they
        // are pure noise.
        int lean;         // each tag holds `lean` times the chunk on top of its noise
        std::size_t limit;
        std::size_t excluded;  // this many of the best tags are excluded
    };
    const std::vector<Case> cases = {
        {"few tags, nothing clears the threshold", 20, 3, 0, kMaxCandidates, 0},
        {"many ties above the threshold", 400, 1, 2, kMaxCandidates, 0},
        {"ties with the best tags excluded", 400, 1, 2, kMaxCandidates, 5},
        {"a broad spread", 2000, 6, 1, kMaxCandidates, 0},
        {"limit 1", 300, 2, 2, 1, 0},
        {"limit 0 still finds the best", 300, 2, 2, 0, 0},
        {"fewer candidates than the limit", 60, 8, 1, 20, 3},
        {"everything excluded", 12, 1, 3, kMaxCandidates, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The seed depends only on the case, for example 20 * 31 + 3 = 623 for the first, so a
        // failing case draws the same numbers when it is run again.
        std::mt19937 rng(static_cast<unsigned>(c.tags * 31 + c.range));
        std::uniform_int_distribution<int> component(-c.range, c.range);
        // About one component in sixteen is drawn and the others stay 0, which keeps the sums
        // small and equal scores frequent.
        std::uniform_int_distribution<int> sparse(0, 15);
        auto draw = [&] {
            Vector v(kEmbeddingDim, 0.0f);
            for (auto& x : v)
                if (sparse(rng) == 0) x = static_cast<float>(component(rng));
            return v;
        };
        Vector chunk = draw();
        // Guarantees that the chunk has a direction. If the draw gave nothing but zeros, each
        // similarity would be 0 and the case would test nothing.
        chunk[0] = 1.0f;
        std::vector<MemTag> tags(c.tags);
        std::unordered_map<std::string, Vector> vectors;
        for (std::size_t i = 0; i < c.tags; ++i) {
            tags[i].id = "t" + std::to_string(i);
            // Tags 3, 10, 17 and so on stay in the list without a row, so list index and row
            // number drift apart.
            if (i % 7 == 3) continue;  // no vector
            Vector v = draw();
            // Whole-number multiples added to whole-number noise stay whole, so the sums remain
            // exact.
            for (std::size_t d = 0; d < kEmbeddingDim; ++d) v[d] += static_cast<float>(c.lean) * chunk[d];
            // The three changes run in this order and a later one replaces an earlier one: tag 71
            // is shortened, then becomes a zero vector of full length.
            if (i % 11 == 5) v.pop_back();                   // another length
            if (i % 13 == 6) v.assign(kEmbeddingDim, 0.0f);  // no direction
            // The map cannot be empty here: the first tag to arrive is number 8, after tags 0 to 2
            // and 4 to 7 were stored.
            if (i % 17 == 8) v = vectors.begin()->second;    // an exact tie with an earlier tag
            vectors[tags[i].id] = v;
        }
        // Ranked once without exclusions, just to learn which tags are the best ones to exclude.
        auto plain = reference_pick(chunk, tags, vectors, c.limit, nullptr);
        TagIdSet excluded;
        // The bound matters for the last case: it asks for 12 exclusions, but tags 3 and 10 have
        // no vector, so only 10 are ranked and those 10 are excluded.
        for (std::size_t i = 0; i < c.excluded && i < plain.ranking.size(); ++i) excluded.insert(plain.ranking[i].tag_id);
        // A case without exclusions passes a null pointer rather than an empty set, so both ways
        // of calling are used.
        const TagIdSet* excluded_ptr = c.excluded ? &excluded : nullptr;
        auto before = reference_pick(chunk, tags, vectors, c.limit, excluded_ptr);

        const VectorBlock block = block_for(tags, vectors);
        auto found = find_tag_candidates(chunk, tags, block, c.limit, excluded_ptr);
        EXPECT_EQ(found.best_similarity, before.best);
        EXPECT_EQ(found.ids, before.ids);
        // The full ranking knows neither limit nor exclusions, so it is compared with the whole
        // reference list.
        auto ranking = rank_tags(chunk, tags, block);
        ASSERT_EQ(ranking.size(), before.ranking.size());
        for (std::size_t i = 0; i < ranking.size(); ++i) {
            // With many equal scores this is the check that catches a sort which reorders ties.
            EXPECT_EQ(ranking[i].tag_id, before.ranking[i].tag_id) << "place " << i;
            EXPECT_EQ(ranking[i].similarity, before.ranking[i].similarity) << "place " << i;
        }
    }
}

// Vectors whose cosine cannot be computed must get a plain 0. A NaN score would also break the
// sort, because NaN compares false with everything.
TEST(TagRankingTest, ChunksAndVectorsWithoutADirectionScoreZero) {
    std::vector<MemTag> tags(4);
    for (std::size_t i = 0; i < tags.size(); ++i) tags[i].id = "t" + std::to_string(i);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    VectorBlock block;
    block.append(0, Vector(kEmbeddingDim, 0.0f));
    block.append(1, axis_vector(0, nan));
    block.append(2, axis_vector(0, std::numeric_limits<float>::infinity()));
    // Half the length but the same direction: 0.5 / (1 * 0.5) = 1, so length must not affect the
    // score.
    block.append(3, axis_vector(0, 0.5f));
    auto ranking = rank_tags(axis_vector(0), tags, block);
    ASSERT_EQ(ranking.size(), 4u);
    // The last tag in the list comes first, which shows that the order follows the score and that
    // the ties below are not just an untouched list.
    EXPECT_EQ(ranking[0].tag_id, "t3");
    EXPECT_FLOAT_EQ(ranking[0].similarity, 1.0f);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(ranking[i].tag_id, "t" + std::to_string(i - 1)) << "zero, NaN and infinite vectors tie at 0 in list order";
        EXPECT_EQ(ranking[i].similarity, 0.0f);
    }
    // With rows to compare, the best similarity is a real 0.0. The empty block further down gives
    // no value at all.
    for (const Vector& chunk : {Vector{}, Vector(kEmbeddingDim, 0.0f)}) {
        auto found = find_tag_candidates(chunk, tags, block, kMaxCandidates, nullptr);
        EXPECT_EQ(found.best_similarity, 0.0f) << "an empty or zero chunk matches nothing";
        EXPECT_TRUE(found.ids.empty());
    }
    EXPECT_FALSE(find_tag_candidates(axis_vector(0), tags, VectorBlock{}, kMaxCandidates, nullptr).best_similarity)
        << "no vectors, no best similarity";
}

// The block reader is checked against the map reader on a list that is long, has gaps, names one
// id twice and one that does not exist.
TEST_F(TaggerTest, TheVectorBlockFollowsTheListAndMatchesTheMapReader) {
    // More tags than one statement binds, stored in reverse so SQLite's order is not the list's.
    std::vector<std::string> ids;
    for (int i = 1199; i >= 0; --i) {
        auto id = "v" + std::to_string(i);
        // Leaves out v4, v13 and so on up to v1192: 133 of the 1200 have no vector.
        if (i % 9 != 4) {
            auto conn = db_.lock();
            // The axis repeats after 384 ids, so the length 1 + i tells the vectors apart: v0 and
            // v384 share an axis but have lengths 1 and 385.
            ASSERT_TRUE(insert_embedding(*conn, "mem_tag", id, vector_to_bytes(axis_vector(i % 384, 1.0f + i))));
        }
    }
    for (int i = 0; i < 1200; ++i) ids.push_back("v" + std::to_string(i));
    ids.push_back("v0");  // named twice: its vector twice
    ids.push_back("absent");
    // Gives v1 a second row under another model, holding v2's vector. The two readers must settle
    // on the same one of the two rows.
    exec("INSERT INTO embeddings (id, parent_kind, parent_id, model, vector) SELECT 'second', 'mem_tag', 'v1', 'other-model', vector "
         "FROM embeddings WHERE parent_id = 'v2'");

    auto conn = db_.lock();
    auto block = read_embedding_block(*conn, ids);
    ASSERT_TRUE(block) << block.error();
    auto map = read_embeddings_batch(*conn, ids);
    ASSERT_TRUE(map) << map.error();
    // The positions expected are the list places whose id the map knows, in list order, so the
    // repeated v0 counts twice.
    std::vector<std::uint32_t> expected_positions;
    for (std::uint32_t p = 0; p < ids.size(); ++p)
        if (map->contains(ids[p])) expected_positions.push_back(p);
    // Stops on a mismatch, because the loop below uses these positions as indexes into the id
    // list.
    ASSERT_EQ(block->positions, expected_positions);
    for (std::size_t r = 0; r < block->size(); ++r) {
        auto row = block->row(r);
        EXPECT_EQ(Vector(row.begin(), row.end()), map->at(ids[block->positions[r]])) << ids[block->positions[r]];
    }
    // Places 0 to 1199 hold the numbered ids, 1200 the second v0 and 1201 the absent one, which
    // gets no row.
    EXPECT_EQ(block->positions.back(), 1200u) << "the repeated id has its own row";
    EXPECT_EQ(block->floats.size(), block->size() * kEmbeddingDim) << "one contiguous block";

    // One damaged vector fails the whole read instead of being dropped. The id is one that has a
    // vector, since 700 leaves 7 when divided by 9.
    ASSERT_TRUE(conn->execute("UPDATE embeddings SET vector = x'0102030405' WHERE parent_id = 'v700'"));
    auto bad = read_embedding_block(*conn, ids);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "blob length 5 is not a multiple of 4");
    // An empty list of ids is an empty block, not an error.
    auto none = read_embedding_block(*conn, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->size(), 0u);
}

// The steps share one counter and one growing set of tags, so each expected count builds on the
// step before. No step here may reach the model.
TEST_F(TaggerTest, ThresholdsDecideBetweenOfftopicNoCandidateAndTheModel) {
    EXPECT_TRUE(tag().empty());
    EXPECT_EQ(offtopic(), 0) << "no active tags leaves the counter alone";
    add_tag("novec", "No vector");
    EXPECT_TRUE(tag().empty());
    EXPECT_EQ(offtopic(), 1) << "tags without vectors: off-topic";
    add_tag("far", "Far", at_cosine(0.39f));
    EXPECT_TRUE(tag().empty());
    EXPECT_EQ(offtopic(), 2) << "best similarity 0.39 is off-topic";
    // The best similarity rises from 0.39 to 0.42: enough to stop the off-topic count, still too
    // little for a candidate.
    add_tag("near", "Near", at_cosine(0.42f, 2));
    EXPECT_TRUE(tag().empty());
    EXPECT_EQ(offtopic(), 2) << "0.42 is on topic but no candidate";
    EXPECT_EQ(model.count(), 0u);
    exec("UPDATE app_settings SET value = 'abc' WHERE key = 'mem.stats.offtopic_chunks'");
    // Takes the best similarity back to 0.39, so the next run is off-topic again and has to write
    // the counter.
    exec("DELETE FROM mem_tags WHERE id = 'near'");
    // Its cosine with the chunk is 1. If it were compared at all, the chunk would be on topic and
    // the counter would not move.
    add_tag("deprecated", "Deprecated", axis_vector(0), 0);
    EXPECT_TRUE(tag().empty());
    // Counting starts again from 0 over the unreadable text, so the result is 1 and not 3.
    EXPECT_EQ(offtopic(), 1) << "a deprecated tag is never compared, and a counter that is no number restarts";
}

// Ten tags clear the threshold and eight may be offered. Cosines run from 0.5 for t0 to 0.86 for
// t9, while the names run from "Tag J" for t0 to "Tag A" for t9.
TEST_F(TaggerTest, TheEightBestCandidatesAreOfferedInDisplayOrder) {
    for (int i = 0; i < 10; ++i)
        add_tag("t" + std::to_string(i), "Tag " + std::string(1, static_cast<char>('J' - i)), at_cosine(0.5f + 0.04f * i, 2 + i));
    exec("UPDATE mem_tags SET description = 'about budgets' WHERE id = 't9'");
    // The reply has to be queued before the call. An empty tag list is a valid answer and ends
    // without rows.
    model.push(std::string("{\"tags\": []}"));
    EXPECT_TRUE(tag().empty());
    ASSERT_EQ(model.count(), 1u);
    const auto& request = model.requests[0];
    EXPECT_EQ(request.system, kTaggerSystem);
    EXPECT_EQ(request.maxTokens, 512u);
    const auto& prompt = request.messages.at(0).content;
    EXPECT_EQ(prompt.find("- id: t0,"), std::string::npos) << "the two weakest are left out";
    EXPECT_EQ(prompt.find("- id: t1,"), std::string::npos);
    // One search covers two neighbouring lines: it fixes their order, and shows that a tag without
    // a description still gets an empty desc field.
    auto block_start = prompt.find("- id: t9, name: \"Tag A\", desc: \"about budgets\"\n- id: t8, name: \"Tag B\", desc: \"\"");
    EXPECT_NE(block_start, std::string::npos) << prompt;
    EXPECT_NE(prompt.find("The user is: \n"), std::string::npos) << "no profile: empty identity";
    EXPECT_NE(prompt.find("\"\"\"\nThe quarterly budget review\n\"\"\""), std::string::npos);
}

// Six tags with equal cosines are all offered, so the differences in the result come from the
// answer and the settings alone.
TEST_F(TaggerTest, AnswersAreFilteredClampedSortedAndLimited) {
    for (int i = 0; i < 6; ++i) add_tag("t" + std::to_string(i), "Tag " + std::to_string(i), at_cosine(0.9f, 2 + i));
    // Traced through: 1.7 is cut to 1.0, 0.1 is raised to 0.3, and the invented id is dropped. The
    // array form and the extra key are accepted. That leaves t1 1.0, t2 0.8, t3 0.7, t4 0.6, t5
    // 0.5, t0 0.3.
    const std::string answer = R"({"tags": [
        {"id": "t0", "strength": 0.1, "rationale": "   "},
        {"id": "t1", "strength": 1.7, "rationale": "  leading"},
        {"id": "invented", "strength": 0.9, "rationale": "x"},
        {"id": "t2", "strength": 0.8, "rationale": "b"},
        ["t3", 0.7, "array form"],
        {"id": "t4", "strength": 0.6, "rationale": "c", "extra": 1},
        {"id": "t5", "strength": 0.5, "rationale": "d"}]})";
    struct Case {
        std::optional<std::string> setting;
        std::size_t rows;
    };
    // A quoted 3 and +3 both mean 3. The other values give 5 rows: six usable tags are in the
    // answer, so a 9 taken at its word would have returned 6.
    for (const auto& c : std::vector<Case>{{std::nullopt, 5}, {"\"3\"", 3}, {"+3", 3}, {"9", 5}, {"0", 5}, {"abc", 5}, {"-1", 5}}) {
        // Cleared each round so that the case without a setting really has none and the insert
        // never meets an old row.
        exec("DELETE FROM app_settings WHERE key = 'mem.tagging.max_tags_per_chunk'");
        if (c.setting)
            exec("INSERT INTO app_settings (key, value) VALUES ('mem.tagging.max_tags_per_chunk', '" + *c.setting + "')");
        // The model may talk around its answer, so the JSON object has to be found inside the
        // text.
        model.push("Sure! " + answer + " Hope this helps.");
        auto rows = tag();
        ASSERT_EQ(rows.size(), c.rows) << c.setting.value_or("(none)");
        EXPECT_EQ(rows[0].tag_id, "t1");
        EXPECT_FLOAT_EQ(rows[0].strength, 1.0f);
        // The leading blanks are kept: the rationale is stored as the model wrote it.
        EXPECT_EQ(rows[0].rationale, "  leading");
        EXPECT_EQ(rows[0].source, "ai_auto");
    }
    model.push(answer);
    auto all = tag();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all.back().tag_id, "t5") << "the 0.3 clamp puts t0 last, past the limit";

    // With a limit of 5 and four tags already there, one place is left, and only t0 and t5 remain
    // to fill it.
    TagIdSet four = {"t1", "t2", "t3", "t4"};
    model.push(answer);
    auto topup = tag(false, &four);
    EXPECT_LE(topup.size(), 1u) << "existing tags are never offered and use up the limit";
    for (const auto& r : topup) EXPECT_FALSE(four.contains(r.tag_id));
}

// An unusable reply is not an error to the caller: tag() reports errors, so each of these runs
// must succeed with an empty list and leave its trace in the log.
TEST_F(TaggerTest, ModelFailuresAndUnreadableAnswersGiveNoTags) {
    // A cosine of 1 makes sure the tagger gets as far as asking the model.
    add_tag("t0", "Tag", axis_vector(0));
    // Each way of getting no tags leaves its own line in the log.
    const std::pair<Result<std::string>, std::string> replies[] = {
        {fail("BUDGET_BLOCKED: monthly cloud budget reached\nmore"),
         "Tagger skipped chunk " + chunk.id + " (budget): BUDGET_BLOCKED: monthly cloud budget reached"},
        {fail("OFFLINE_FAILURE:{}"), "Tagger queued chunk " + chunk.id + " for retry (offline)"},
        {fail("no model"), "Tagger LLM failed for chunk " + chunk.id + ": no model"},
        {std::string("plain prose without braces"), "tagger JSON parse error for chunk " + chunk.id + ": no JSON object"},
        {std::string(R"({"tags": [{"id": "t0", "strength": "0.9", "rationale": "x"}]})"), "tagger JSON parse error for chunk " + chunk.id},
        {std::string(R"({"tags": [], "tags": []})"), "tagger JSON parse error for chunk " + chunk.id},
    };
    for (const auto& [reply, line] : replies) {
        // The last two replies expect the same line, so without clearing, the first one's line
        // would satisfy the second.
        log::clear_recent_lines();
        model.push(reply);
        EXPECT_TRUE(tag().empty());
        bool logged = false;
        for (const auto& l : log::recent_lines()) logged = logged || l.find(line) != std::string::npos;
        EXPECT_TRUE(logged) << line;
    }
    exec("INSERT INTO app_settings (key, value) VALUES ('ai.tagging_mode', '\"manual_batch\"')");
    // No reply is queued for the next two runs. The unchanged count shows that the model was not
    // asked, where an empty list alone would not.
    auto before = model.count();
    EXPECT_TRUE(tag().empty());
    EXPECT_EQ(model.count(), before) << "manual batch mode stops unforced tagging";
    exec("UPDATE app_settings SET value = 'manualBatch' WHERE key = 'ai.tagging_mode'");
    EXPECT_TRUE(tag().empty());
    EXPECT_EQ(model.count(), before);
    model.push(std::string(R"({"tags": [{"id": "t0", "strength": 0.9, "rationale": "x"}]})"));
    // The setting still holds manualBatch here, so it is the force flag that lets the call
    // through.
    EXPECT_EQ(tag(true).size(), 1u) << "a forced call ignores the mode";
    exec("UPDATE app_settings SET value = 'Manual_Batch' WHERE key = 'ai.tagging_mode'");
    model.push(std::string(R"({"tags": [{"id": "t0", "strength": 0.9, "rationale": "x"}]})"));
    EXPECT_EQ(tag().size(), 1u) << "the mode is matched exactly";
}

// The fresh chunk is stored without a vector, so the first run has to make one and the later runs
// meet the stored bytes.
TEST_F(TaggerTest, AChunkWithoutAVectorIsEmbeddedOnceAndBadBlobsFail) {
    ContentChunk fresh;
    fresh.id = add_chunk(element, 1, "hello world");
    fresh.element_id = element;
    fresh.text_content = "hello world";
    add_tag("t0", "Tag", axis_vector(5));
    ASSERT_TRUE(tag_chunk(app, fresh, false, nullptr));
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE parent_kind = 'mem_chunk' AND parent_id = '" + fresh.id + "'"), 1);
    // Written as hex so the binary vector can be compared as text.
    auto blob = text("SELECT hex(vector) FROM embeddings WHERE parent_id = '" + fresh.id + "'");
    ASSERT_TRUE(tag_chunk(app, fresh, false, nullptr));
    EXPECT_EQ(text("SELECT hex(vector) FROM embeddings WHERE parent_id = '" + fresh.id + "'"), blob) << "read back, not embedded again";

    // Six bytes cannot be a list of 4-byte floats. The tagger must report the damage, not quietly
    // embed the text again.
    exec("UPDATE embeddings SET vector = x'010203040506' WHERE parent_id = '" + fresh.id + "'");
    auto bad = tag_chunk(app, fresh, false, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "blob length 6 is not a multiple of 4");

    // Stands for a chunk deleted after it was read: the struct is complete but no row has its id.
    // The run must succeed with no tags and store nothing under that id.
    ContentChunk gone;
    gone.id = "0000000000000000";
    gone.element_id = element;
    gone.text_content = "a chunk that was removed";
    auto skipped = tag_chunk(app, gone, false, nullptr);
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_TRUE(skipped->empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE parent_id = '0000000000000000'"), 0) << "no orphan vector";
}

}  // namespace
}  // namespace quorlen::memory

// Identity is the test: an equal pointer means the kept copy was handed out, a different one means
// the vocabulary was read again.
TEST_F(TaggerTest, TheKeptVocabularyIsReadAgainOnlyWhenATagOrItsVectorChanges) {
    add_tag("t1", "Budget", axis_vector(0));
    // Takes the connection itself and lets it go on return, so it must not be called while the
    // caller holds it. A failed read gives null, which the assertions below catch.
    auto read = [&] {
        auto conn = db_.lock();
        auto v = current_tag_vocabulary(app, *conn);
        EXPECT_TRUE(v) << v.error();
        return v ? *v : nullptr;
    };
    auto first = read();
    ASSERT_TRUE(first);
    EXPECT_EQ(read(), first) << "nothing changed: the kept copy";
    exec("UPDATE mem_tags SET use_count = use_count + 1 WHERE id = 't1'");
    EXPECT_EQ(read(), first) << "a use count plays no part in tagging";

    struct Step {
        const char* what;
        std::string sql;
    };
    // The steps build on each other: t2 is added and later set aside, t1 loses its vector and then
    // its row. The rewritten vector is the chunk's, axis 0 just like t1's own, so the write itself
    // must bring a new copy even though the value is the same.
    const std::vector<Step> steps = {
        {"a tag added by plain SQL", "INSERT INTO mem_tags (id, interest_id, name, display_name, source, is_active) "
                                     "VALUES ('t2', 'i1', 't2', 'Hiring', 'user_declared', 1)"},
        {"a renamed tag", "UPDATE mem_tags SET display_name = 'Budgets' WHERE id = 't1'"},
        {"a tag set aside", "UPDATE mem_tags SET is_active = 0 WHERE id = 't2'"},
        {"a tag vector rewritten", "UPDATE embeddings SET vector = (SELECT vector FROM embeddings WHERE parent_id = '" + chunk.id +
                                       "') WHERE parent_kind = 'mem_tag' AND parent_id = 't1'"},
        {"a tag vector removed", "DELETE FROM embeddings WHERE parent_kind = 'mem_tag' AND parent_id = 't1'"},
        {"a tag removed", "DELETE FROM mem_tags WHERE id = 't1'"},
    };
    // Moves on with each step, so a copy is compared with the one just before it and not with the
    // first.
    auto before = first;
    for (const auto& step : steps) {
        exec(step.sql);
        auto after = read();
        ASSERT_TRUE(after);
        EXPECT_NE(after, before) << step.what;
        // Taken only after read() has finished with the connection, and released at the end of the
        // round before the next statement runs.
        auto conn = db_.lock();
        auto tags = list_mem_tags(*conn, std::nullopt);
        ASSERT_TRUE(tags);
        std::vector<std::string> names, kept;
        // Being new is not enough: the copy must hold the same names in the same order as a direct
        // read of the table.
        for (const auto& t : *tags) names.push_back(t.display_name);
        for (const auto& t : after->tags) kept.push_back(t.display_name);
        EXPECT_EQ(kept, names) << step.what;
        auto ids = std::vector<std::string>();
        for (const auto& t : *tags) ids.push_back(t.id);
        // Read in the order of the tag list, so equal floats also show that the kept rows stand in
        // list order.
        auto block = read_embedding_block(*conn, ids);
        ASSERT_TRUE(block);
        EXPECT_EQ(after->vectors.floats, block->floats) << step.what;
        before = after;
    }
}
