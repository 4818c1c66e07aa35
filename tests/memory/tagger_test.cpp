// The chunk tagger's road: thresholds over hand-built vectors, the model's answer, the limits.
#include <cmath>

#include "memory/tagger.h"
#include "memory_test_util.h"

namespace quorlen::memory {
namespace {

using testing::axis_vector;

// A unit vector whose cosine with axis 0 is `c`.
Vector at_cosine(float c, std::size_t other = 1) { return axis_vector(0, c, other, std::sqrt(1.0f - c * c)); }

class TaggerTest : public testing::MemoryTest {
protected:
    TaggerTest() {
        element = add_card({"chunk text"});
        chunk.id = add_chunk(element, 0, "The quarterly budget review", axis_vector(0));
        chunk.text_content = "The quarterly budget review";
        chunk.element_id = element;
    }
    std::vector<ChunkTag> tag(bool force = false, const TagIdSet* excluded = nullptr) {
        auto r = tag_chunk(app, chunk, force, excluded);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::vector<ChunkTag>{};
    }
    std::int64_t offtopic() {
        auto v = text("SELECT value FROM app_settings WHERE key = 'mem.stats.offtopic_chunks'");
        return v ? std::stoll(*v) : 0;
    }
    std::string element;
    ContentChunk chunk;
};

TEST_F(TaggerTest, ThresholdsDecideBetweenOfftopicNoCandidateAndTheModel) {
    EXPECT_TRUE(tag().empty());
    EXPECT_EQ(offtopic(), 0) << "no active tags leaves the counter alone";
    add_tag("novec", "No vector");
    EXPECT_TRUE(tag().empty());
    EXPECT_EQ(offtopic(), 1) << "tags without vectors: off-topic";
    add_tag("far", "Far", at_cosine(0.39f));
    EXPECT_TRUE(tag().empty());
    EXPECT_EQ(offtopic(), 2) << "best similarity 0.39 is off-topic";
    add_tag("near", "Near", at_cosine(0.42f, 2));
    EXPECT_TRUE(tag().empty());
    EXPECT_EQ(offtopic(), 2) << "0.42 is on topic but no candidate";
    EXPECT_EQ(model.count(), 0u);
    exec("UPDATE app_settings SET value = 'abc' WHERE key = 'mem.stats.offtopic_chunks'");
    exec("DELETE FROM mem_tags WHERE id = 'near'");
    add_tag("deprecated", "Deprecated", axis_vector(0), 0);
    EXPECT_TRUE(tag().empty());
    EXPECT_EQ(offtopic(), 1) << "a deprecated tag is never compared, and a counter that is no number restarts";
}

TEST_F(TaggerTest, TheEightBestCandidatesAreOfferedInDisplayOrder) {
    for (int i = 0; i < 10; ++i)
        add_tag("t" + std::to_string(i), "Tag " + std::string(1, static_cast<char>('J' - i)), at_cosine(0.5f + 0.04f * i, 2 + i));
    exec("UPDATE mem_tags SET description = 'about budgets' WHERE id = 't9'");
    model.push(std::string("{\"tags\": []}"));
    EXPECT_TRUE(tag().empty());
    ASSERT_EQ(model.count(), 1u);
    const auto& request = model.requests[0];
    EXPECT_EQ(request.system, kTaggerSystem);
    EXPECT_EQ(request.maxTokens, 512u);
    const auto& prompt = request.messages.at(0).content;
    EXPECT_EQ(prompt.find("- id: t0,"), std::string::npos) << "the two weakest are left out";
    EXPECT_EQ(prompt.find("- id: t1,"), std::string::npos);
    auto block_start = prompt.find("- id: t9, name: \"Tag A\", desc: \"about budgets\"\n- id: t8, name: \"Tag B\", desc: \"\"");
    EXPECT_NE(block_start, std::string::npos) << prompt;
    EXPECT_NE(prompt.find("The user is: \n"), std::string::npos) << "no profile: empty identity";
    EXPECT_NE(prompt.find("\"\"\"\nThe quarterly budget review\n\"\"\""), std::string::npos);
}

TEST_F(TaggerTest, AnswersAreFilteredClampedSortedAndLimited) {
    for (int i = 0; i < 6; ++i) add_tag("t" + std::to_string(i), "Tag " + std::to_string(i), at_cosine(0.9f, 2 + i));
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
    for (const auto& c : std::vector<Case>{{std::nullopt, 5}, {"\"3\"", 3}, {"+3", 3}, {"9", 5}, {"0", 5}, {"abc", 5}, {"-1", 5}}) {
        exec("DELETE FROM app_settings WHERE key = 'mem.tagging.max_tags_per_chunk'");
        if (c.setting)
            exec("INSERT INTO app_settings (key, value) VALUES ('mem.tagging.max_tags_per_chunk', '" + *c.setting + "')");
        model.push("Sure! " + answer + " Hope this helps.");
        auto rows = tag();
        ASSERT_EQ(rows.size(), c.rows) << c.setting.value_or("(none)");
        EXPECT_EQ(rows[0].tag_id, "t1");
        EXPECT_FLOAT_EQ(rows[0].strength, 1.0f);
        EXPECT_EQ(rows[0].rationale, "  leading");
        EXPECT_EQ(rows[0].source, "ai_auto");
    }
    model.push(answer);
    auto all = tag();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all.back().tag_id, "t5") << "the 0.3 clamp puts t0 last, past the limit";

    TagIdSet four = {"t1", "t2", "t3", "t4"};
    model.push(answer);
    auto topup = tag(false, &four);
    EXPECT_LE(topup.size(), 1u) << "existing tags are never offered and use up the limit";
    for (const auto& r : topup) EXPECT_FALSE(four.contains(r.tag_id));
}

TEST_F(TaggerTest, ModelFailuresAndUnreadableAnswersGiveNoTags) {
    add_tag("t0", "Tag", axis_vector(0));
    for (auto reply : std::vector<Result<std::string>>{
             fail("BUDGET_BLOCKED: monthly cloud budget reached\nmore"), fail("OFFLINE_FAILURE:{}"), fail("no model"),
             std::string("plain prose without braces"), std::string(R"({"tags": [{"id": "t0", "strength": "0.9", "rationale": "x"}]})"),
             std::string(R"({"tags": [], "tags": []})")}) {
        model.push(reply);
        EXPECT_TRUE(tag().empty());
    }
    exec("INSERT INTO app_settings (key, value) VALUES ('ai.tagging_mode', '\"manual_batch\"')");
    auto before = model.count();
    EXPECT_TRUE(tag().empty());
    EXPECT_EQ(model.count(), before) << "manual batch mode stops unforced tagging";
    exec("UPDATE app_settings SET value = 'manualBatch' WHERE key = 'ai.tagging_mode'");
    EXPECT_TRUE(tag().empty());
    EXPECT_EQ(model.count(), before);
    model.push(std::string(R"({"tags": [{"id": "t0", "strength": 0.9, "rationale": "x"}]})"));
    EXPECT_EQ(tag(true).size(), 1u) << "a forced call ignores the mode";
    exec("UPDATE app_settings SET value = 'Manual_Batch' WHERE key = 'ai.tagging_mode'");
    model.push(std::string(R"({"tags": [{"id": "t0", "strength": 0.9, "rationale": "x"}]})"));
    EXPECT_EQ(tag().size(), 1u) << "the mode is matched exactly";
}

TEST_F(TaggerTest, AChunkWithoutAVectorIsEmbeddedOnceAndBadBlobsFail) {
    ContentChunk fresh;
    fresh.id = add_chunk(element, 1, "hello world");
    fresh.element_id = element;
    fresh.text_content = "hello world";
    add_tag("t0", "Tag", axis_vector(5));
    ASSERT_TRUE(tag_chunk(app, fresh, false, nullptr));
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE parent_kind = 'mem_chunk' AND parent_id = '" + fresh.id + "'"), 1);
    auto blob = text("SELECT hex(vector) FROM embeddings WHERE parent_id = '" + fresh.id + "'");
    ASSERT_TRUE(tag_chunk(app, fresh, false, nullptr));
    EXPECT_EQ(text("SELECT hex(vector) FROM embeddings WHERE parent_id = '" + fresh.id + "'"), blob) << "read back, not embedded again";

    exec("UPDATE embeddings SET vector = x'010203040506' WHERE parent_id = '" + fresh.id + "'");
    auto bad = tag_chunk(app, fresh, false, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "blob length 6 is not a multiple of 4");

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
