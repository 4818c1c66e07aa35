// The one prompt catalogue: its order, the built-in templates against golden files, and the
// lookup of the template in force.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "memory/profile/prompts.h"
#include "memory/prompts.h"
#include "support/command_db_test.h"

namespace quorlen::memory {
namespace {

// Reads in binary mode so that the bytes, line endings included, compare exactly. A missing file
// records a failure that names the id and yields an empty text, so the caller goes on to its next
// id.
std::string golden(const std::string& id) {
    std::ifstream in(std::string(QUORLEN_MEMORY_FIXTURES) + "/prompts/" + id + ".txt", std::ios::binary);
    EXPECT_TRUE(in) << id;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PromptCatalogue, SevenPromptsInEditorOrderWithTheirBuiltInTexts) {
    const std::vector<std::string> ids = {"tagging",    "cluster_proposal",      "stage_b_reranker", "answer",
                                          "personality_inference", "adaptive_update", "propose_tag"};
    const auto& all = prompt_catalogue();
    // Fatal, because the loop indexes the catalogue by position and would read past its end if an
    // entry were missing.
    ASSERT_EQ(all.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        const PromptDefinition& p = all[i];
        EXPECT_EQ(p.id, ids[i]);
        // Compares addresses, not contents: the lookup has to hand out the catalogue's own entry.
        EXPECT_EQ(find_prompt(ids[i]), &p);
        EXPECT_EQ(p.template_text, golden(ids[i]));
        // Exactly one closing newline; a blank line at the end fails here even if the golden file
        // gained it too.
        EXPECT_TRUE(p.template_text.ends_with("\n") && !p.template_text.ends_with("\n\n"));
        EXPECT_FALSE(p.label.empty());
        EXPECT_TRUE(p.system_text.starts_with("You are "));
        for (const auto& placeholder : p.placeholders) EXPECT_NE(p.template_text.find(placeholder), std::string::npos) << placeholder;
        // The profile area reads the same texts.
        EXPECT_EQ(profile::default_prompt_template(ids[i]), p.template_text);
    }
    // The positions follow the list of ids above: 6 is propose_tag, 3 answer, 5 adaptive_update
    // and 1 cluster_proposal.
    EXPECT_EQ(all[6].label, "Propose Tag (Pass 2)");
    EXPECT_EQ(all[3].system_text, "You are Quorlen AI, a personal knowledge assistant. Answer concisely and cite sources.");
    EXPECT_EQ(all[5].placeholders,
              (std::vector<std::string>{"{profile_summary}", "{current_clusters}", "{interests_and_tags}", "{recent_chunks}",
                                        "{stability_hint}"}));
    // The listed placeholders are what the editor shows, not every one the template holds.
    EXPECT_NE(all[1].template_text.find("{interests_and_tags_block}"), std::string::npos);
    // The lookup is exact: another case, a trailing space, the empty string and a mere prefix each
    // give null.
    for (const char* other : {"Tagging", "answer ", "", "stage_b"}) EXPECT_EQ(find_prompt(other), nullptr) << other;
}

TEST(PromptCatalogue, FillingIsPlainReplacementInTheUsersOrder) {
    // A copy, so the replacements leave the catalogue's template as it is.
    std::string text = find_prompt("stage_b_reranker")->template_text;
    // A question that holds a placeholder text gets it replaced by the later step too.
    text = replace_all(text, "{user_query}", "why {top_final_tags}? {x}");
    // Turns the question into "why 5?" as well; with the two steps swapped it would keep its
    // braces.
    text = replace_all(text, "{top_final_tags}", "5");
    EXPECT_EQ(text.find("{top_final_tags}"), std::string::npos);
    EXPECT_NE(text.find("The user has asked: why 5? {x}"), std::string::npos);
    EXPECT_NE(text.find("select the 5 most relevant"), std::string::npos);
    EXPECT_NE(text.find("Return at most 5 tags"), std::string::npos);
    EXPECT_NE(text.find("{candidate_tags_block}"), std::string::npos) << "an unfilled placeholder stays";
}

class PromptLookupTest : public quorlen::testing::CommandDbTest {};

TEST_F(PromptLookupTest, ActiveOverridesWinUntilReverted) {
    for (const auto& p : prompt_catalogue()) EXPECT_EQ(resolve_prompt_template(app, p.id), p.template_text);
    // Gives neither version nor is_active, so the next check also relies on the table's default
    // making a new row active.
    exec("INSERT INTO mem_prompt_overrides (prompt_id, template) VALUES ('answer', 'Mine: {user_query} {unknown}')");
    EXPECT_EQ(resolve_prompt_template(app, "answer"), "Mine: {user_query} {unknown}");
    EXPECT_EQ(resolve_prompt_template(db_.state(), "answer"), "Mine: {user_query} {unknown}");
    EXPECT_EQ(resolve_prompt_template(app, "tagging"), golden("tagging"));
    exec("UPDATE mem_prompt_overrides SET is_active = 0 WHERE prompt_id = 'answer'");
    EXPECT_EQ(resolve_prompt_template(app, "answer"), golden("answer"));
    // An id outside the catalogue is never looked up, even with a row of its own.
    exec("INSERT INTO mem_prompt_overrides (prompt_id, template) VALUES ('nope', 'x')");
    EXPECT_EQ(resolve_prompt_template(app, "nope"), "");
    // A broken table is no error: the built-in text.
    exec("ALTER TABLE mem_prompt_overrides RENAME TO gone");
    EXPECT_EQ(resolve_prompt_template(app, "propose_tag"), golden("propose_tag"));
    // Put back before the poisoning, so that a fallback after it can come only from the lock.
    exec("ALTER TABLE gone RENAME TO mem_prompt_overrides");

    // Emptied so that the count below covers just the two lookups under the poisoned lock.
    log::clear_recent_lines();
    db_.lock().poison();
    EXPECT_EQ(resolve_prompt_template(app, "answer"), golden("answer"));
    EXPECT_EQ(resolve_prompt_template(app, "nope"), "");
    auto lines = log::recent_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("PromptService: db lock poisoned, using default for 'answer'"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace quorlen::memory
