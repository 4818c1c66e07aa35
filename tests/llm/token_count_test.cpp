// Token counts against the table that js-tiktoken produced (tests/fixtures/tokens).
#include <gtest/gtest.h>

#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "llm/token_estimator.h"
#include "support/temp_home.h"

using namespace quorlen::llm;

// Letter case is ignored, and gpt-40 with a zero is not taken for gpt-4o: it gets the cl100k_base
// of the other gpt-4 names. Of the names that begin with o, the table knows o1 and o3-mini, while
// a bare o, o2-preview and the empty id fall to the character rule.
TEST(TokenEstimator, TokenizerForModel) {
    struct Case {
        const char* id;
        TokenizerKind kind;
    };
    const Case cases[] = {
        {"GPT-4O-MINI", TokenizerKind::O200kBase},   {"gpt-4-turbo", TokenizerKind::Cl100kBase},
        {"gpt-40", TokenizerKind::Cl100kBase},       {"gpt-3.5-turbo", TokenizerKind::Cl100kBase},
        {"o1", TokenizerKind::O200kBase},            {"o3-mini", TokenizerKind::O200kBase},
        {"o", TokenizerKind::CharacterHeuristic},    {"o2-preview", TokenizerKind::CharacterHeuristic},
        {"claude-sonnet-4", TokenizerKind::CharacterHeuristic}, {"", TokenizerKind::CharacterHeuristic},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer_for_model(c.id), c.kind) << c.id;
}

// The expected counts fit one token per four characters, rounded up: 0 gives 0, 3 gives 1 and 5
// gives 2. Counted in bytes, "ééé" would be 6 and give 2.
TEST(TokenEstimator, CharacterRuleCountsCodePoints) {
    EXPECT_EQ(count_tokens(TokenizerKind::CharacterHeuristic, ""), 0u);
    EXPECT_EQ(count_tokens(TokenizerKind::CharacterHeuristic, "ééé"), 1u) << "three two-byte characters";
    EXPECT_EQ(count_tokens(TokenizerKind::CharacterHeuristic, "abcde"), 2u);
}

TEST(TokenEstimator, MatchesThePublishedEncoders) {
    auto text = quorlen::read_file(quorlen::testing::fixtures_dir() / "tokens" / "token_counts.json");
    ASSERT_TRUE(text) << text.error();
    auto rows = *quorlen::parse_json(*text);
    // An empty or cut-down table would otherwise pass, since the loop below would have little or
    // nothing to compare.
    ASSERT_GT(rows.size(), 20u);
    for (const auto& row : rows) {
        auto t = row["text"].get<std::string>();
        EXPECT_EQ(count_tokens(TokenizerKind::Cl100kBase, t), row["cl100k_base"].get<std::uint32_t>()) << "cl100k: " << t;
        EXPECT_EQ(count_tokens(TokenizerKind::O200kBase, t), row["o200k_base"].get<std::uint32_t>()) << "o200k: " << t;
    }
}

TEST(TokenEstimator, BadBytesAndManyThreads) {
    // Bytes that are not UTF-8 are counted as replacement characters, never crash the pattern.
    EXPECT_GT(count_tokens(TokenizerKind::O200kBase, std::string("ab\xff\xfe cd\xc3")), 0u);
    std::vector<std::thread> threads;
    // Shared by the four threads, so it must be atomic; it is read only after they are joined.
    std::atomic<int> mismatches{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k)
                if (count_tokens(TokenizerKind::Cl100kBase, "Hello, 世界! 12345") != 10u) ++mismatches;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}
