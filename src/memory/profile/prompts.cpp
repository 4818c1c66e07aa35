#include "memory/profile/prompts.h"

#include "core/log.h"

namespace quorlen::memory::profile {
namespace {

constexpr const char* kLog = "quorlen::memory";

constexpr std::string_view kPersonalityInference = R"(Analyse the content samples below and infer the author's professional personality profile.

Generate:
- identityDescriptor: one sentence describing who this person is professionally.
- primaryDomains: 1-3 broad domain labels (e.g. "Finance", "Technology", "Healthcare").
- interests: up to {target_interests} broad topic areas this person clearly cares about.
- For each interest, up to {max_tags_per_interest} specific, reusable tags.

Total tags across all interests must not exceed {max_total_tags}.

Return ONLY valid JSON matching this schema. No prose. No markdown. No code fences. Start your response with { and end with }.

{
  "identityDescriptor": "one sentence describing who this person is professionally",
  "primaryDomains": ["domain1", "domain2"],
  "interests": [
    {
      "name": "snake_case_slug",
      "displayName": "Human Readable Name",
      "description": "one sentence describing what this interest covers",
      "tags": [
        {
          "name": "snake_case_tag",
          "displayName": "Tag Display Name",
          "description": "one sentence describing what content this tag labels"
        }
      ]
    }
  ]
}

Rules:
- All name fields must be lowercase with underscores only (snake_case). No spaces, no hyphens, no special characters.
- All description fields must be a single complete sentence.
- Be specific: prefer narrow tags like "return_to_office" over vague tags like "work".
- Only infer interests and tags clearly evidenced by the content samples below.
- Every interest must have at least one tag.
- Do not repeat the same topic under multiple interests.

Content samples:
)";

constexpr std::string_view kClusterProposal = R"(You are a taxonomy architect for a personal knowledge management system.

Your task is to group the user's existing tags into cross-cutting semantic clusters.
A cluster can draw tags from multiple interests — that is what makes them useful as a
retrieval layer on top of the interest/tag hierarchy.

Constraints:
- Propose exactly {target_clusters} clusters (can be fewer if vocabulary is small).
- Each tag can appear in at most {max_clusters_per_tag} clusters.
- Each cluster should have 2–8 member tags.
- Only use tag names (the slug in parentheses) that appear in the list below.
- Clusters should be thematically coherent cross-cutting groupings, not mirrors of individual interests.

Interests and tags:
{interests_and_tags_block}

Return ONLY valid JSON in exactly this schema — start with { and end with }:
{
  "clusters": [
    {
      "name": "snake_case_slug",
      "displayName": "Short Display Name",
      "description": "One sentence describing what this cluster represents.",
      "memberTags": [
        { "tagName": "exact_tag_slug", "weight": 1.0 }
      ]
    }
  ]
}

Rules:
- name must be snake_case (lowercase, underscores only).
- displayName should be 2–4 words.
- description must be a single sentence.
- tagName values must exactly match a slug shown in parentheses above.
- weight must be between 0.3 and 1.0; use 1.0 for a core match.
- Return ONLY the JSON object. No prose, no markdown, no code fences.
)";

}  // namespace

std::string_view default_prompt_template(std::string_view prompt_id) {
    if (prompt_id == "personality_inference") return kPersonalityInference;
    if (prompt_id == "cluster_proposal") return kClusterProposal;
    return {};
}

std::string resolve_prompt_template(db::DbState& db_state, std::string_view prompt_id) {
    const std::string fallback(default_prompt_template(prompt_id));
    auto conn = db_state.conn.lock();
    if (!conn) {
        log::warn(kLog, "PromptService: db lock poisoned, using default for '{}'", prompt_id);
        return fallback;
    }
    auto text = (*conn)->query_text("SELECT template FROM mem_prompt_overrides WHERE prompt_id = ?1 AND is_active = 1",
                                    prompt_id);
    if (text && *text) return std::move(**text);
    return fallback;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

}  // namespace quorlen::memory::profile
