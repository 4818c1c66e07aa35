/*
 * Holds the built-in prompt templates and produces the finished prompt text for a given id.
 * Filling a prompt first resolves its template, where an active override in the database wins over
 * the built-in text, and then puts the caller's values in place of the placeholders by plain text
 * search. When the database state is absent, its lock fails or no override is found, the built-in
 * template is used, so a known id still gets a template. An unknown id gives an empty string. The
 * table is built once and not changed afterwards; overrides are read anew on each request.
 */
#include "memory/prompt_catalogue/catalogue.h"

#include "core/log.h"

namespace quorlen::memory {

namespace {

constexpr const char* kCatalogueLog = "quorlen::memory::prompts";

// The built-in templates. Each ends with one line feed; braces that are no placeholders (the
// JSON shapes asked for) are plain text, which is why templates are filled by text replacement.
constexpr const char* kTagging = R"(You are an expert content tagger for a personal knowledge management system.

The user is: {identity_descriptor}

Given the content chunk below, identify which of the following candidate tags genuinely apply.

Candidate tags:
{candidate_tags_block}

Content chunk:
"""
{chunk_text}
"""

Return ONLY valid JSON in exactly this schema — start with { and end with }:
{
  "tags": [
    {
      "id": "<tag id from the candidate list above>",
      "strength": <number from 0.3 to 1.0>,
      "rationale": "<one sentence why this tag applies>"
    }
  ]
}

Rules:
- Only include tag ids that appear in the candidate list above. Never invent new ids.
- strength must be a number between 0.3 and 1.0 (inclusive). Use 1.0 for a perfect match.
- Only include tags that genuinely apply to the chunk content. If none apply, return {"tags": []}.
- Keep each rationale to one concise sentence.
- Return ONLY the JSON object. No prose, no markdown, no code fences.
)";

// The model is told to copy tag names from the slugs in parentheses, so the text put in for the
// interests and tags has to show each slug that way. As in the other templates, the raw string
// ends at the first closing parenthesis directly followed by a double quote; that pair must not
// occur in the wording.
constexpr const char* kClusterProposal = R"(You are a taxonomy architect for a personal knowledge management system.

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

// {top_final_tags} stands here twice, in the task and in the rules, and the replacement fills
// both: with 5, the model reads "select the 5 most relevant" and "at most 5 tags". The candidate
// block has to show the tag ids, because the answer refers to tags by id alone.
constexpr const char* kStageBReranker = R"(You are a relevance ranking assistant for a personal knowledge management system.

The user has asked: {user_query}

Below are candidate tags retrieved by vector similarity. Each tag has an id, display name, and description.

{candidate_tags_block}

Your task: select the {top_final_tags} most relevant tags for this query.
A tag is relevant if the user's query is clearly about that topic, domain, or theme.
Prefer precision over recall — only include tags that are genuinely useful context for the query.

Return ONLY valid JSON in exactly this schema — start with { and end with }:
{
  "tags": [
    { "id": "tag-id-here", "relevance": 0.95 }
  ]
}

Rules:
- id must exactly match one of the tag ids listed above.
- relevance must be a float between 0.0 and 1.0.
- Return at most {top_final_tags} tags, ordered by relevance descending.
- If no tags are relevant, return { "tags": [] }.
- Return ONLY the JSON object. No prose, no markdown, no code fences.
)";

// The citations [Source N] rely on a numbered header on each passage, which has to come with the
// passages block. The block is followed by the instructions on the very next line, so a blank line
// between them must be part of the inserted text. The rules also cover an empty block, by asking
// for an answer from general knowledge.
constexpr const char* kAnswer = R"(You are Quorlen AI, a personal knowledge assistant integrated with the user's notes, meetings, and documents.

User background: {identity_descriptor}

Relevant passages from the user's notes and meetings:
{context_passages_block}
Instructions:
- Answer the user's question using the passages above as your primary source.
- When you use information from a passage, cite it inline as [Source N] where N is the passage number shown in the header above.
- Be direct and concise. Do not repeat the question.
- If the passages do not contain enough information to fully answer, say so honestly — do not invent details.
- If no passages were provided, answer from general knowledge and note that no personal notes matched this query.

User question: {user_query}

Answer:
)";

// The samples have no placeholder: the template stops after its last heading, and the closing line
// feed lets text appended to it start on a line of its own. The total is a limit besides the two
// others: 5 interests with up to 4 tags would allow 20 tags, and a total of 15 cuts that down.
constexpr const char* kPersonalityInference = R"(Analyse the content samples below and infer the author's professional personality profile.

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

// The answer uses snake_case keys such as display_name, unlike the camelCase keys of the cluster
// and personality prompts, so their answers cannot share one reader unchanged. Renaming and
// deprecating need existing_id and add_tag needs interest_id, so the inserted lists have to show
// ids. The hint must be one of the three words explained below it, and the sample count of 20 is
// fixed wording that does not follow the inserted chunks.
constexpr const char* kAdaptiveUpdate = R"(You are a knowledge-profile assistant. Your job is to analyse recent content chunks and propose targeted improvements to the user's memory taxonomy.

CURRENT PROFILE
===============
{profile_summary}

ACTIVE CLUSTERS
===============
{current_clusters}

ACTIVE INTERESTS AND TAGS (sample)
===================================
{interests_and_tags}

RECENT CONTENT CHUNKS (20 samples — newest first)
===================================================
{recent_chunks}

STABILITY HINT: {stability_hint}
(conservative = only additive changes; moderate = additive + cautious renames; open = full range)

TASK
====
Propose up to 5 targeted changes to improve the taxonomy based on the chunks above.

Allowed kinds:
- add_interest: a genuinely new domain not covered by any existing interest
- add_cluster: a cross-cutting theme that would link ≥ 2 existing tags
- add_tag: a specific concept recurring in chunks but missing from the vocabulary
- rename_tag: a tag whose display_name would be clearer (requires existing tag id)
- deprecate_tag: a tag that appears never used and is irrelevant
- rename_cluster: a cluster whose display_name would be clearer (requires existing cluster id)
- deprecate_cluster: a cluster with no useful memberships and no recent activity

Constraints:
- NEVER propose changes that duplicate an existing name.
- "rename_" and "deprecate_" kinds require `existing_id` in data.
- "add_tag" requires `interest_id` — the id of the best-fit existing interest.
- Keep rationale ≤ 25 words.
- If stability_hint = "conservative", include ONLY add_interest, add_cluster, add_tag kinds.
- If you have nothing useful to propose, return {"suggestions": []}.

OUTPUT FORMAT (strict JSON — no prose, no markdown, no code fences):
{
  "suggestions": [
    {
      "kind": "add_tag",
      "data": {
        "name": "snake_case_name",
        "display_name": "Human Name",
        "description": "One sentence description.",
        "interest_id": "existing-interest-uuid"
      },
      "rationale": "Appeared in 4 chunks about X but has no matching tag."
    },
    {
      "kind": "rename_tag",
      "data": {
        "existing_id": "existing-tag-uuid",
        "new_display_name": "Better Name"
      },
      "rationale": "Current name is ambiguous; new name matches actual usage."
    }
  ]
}
)";

// Two answer shapes are asked for: a bare tag object, or an object with only skip set to true.
// Whoever reads the answer has to look for skip before expecting a name. interest_id may come back
// as an empty string when no topic fits, so it cannot be taken for a valid id unchecked.
constexpr const char* kProposeTag = R"(You are a knowledge-taxonomy assistant. Even if existing tags apply, your job is to determine if this content chunk introduces a NEW, missing concept. If so, propose ONE new tag that captures this specific concept so it can be added to the user's vocabulary (after the user approves it).

EXISTING TOPICS (parent categories — pick the best fit for `interest_id`)
=========================================================================
{interests_block}

EXISTING TAGS (do NOT duplicate these, case-insensitive)
========================================================
{existing_tags_block}

CHUNK
=====
{chunk_text}

TASK
====
Decide:
- If the chunk introduces a real, distinct topic that is MISSING from the existing tags (even if other broad tags apply) → propose ONE new tag.
- If the existing tags perfectly and entirely cover the content, or if the chunk is noise (random text, greetings, code snippets without semantic content, single names, etc.) → return `{"skip": true}`.

Rules for a real proposal:
- `display_name`: 1–3 concise words a human would recognise (e.g. "Data Centre Construction", "Powered Shell", "AI Premium").
- `name`: snake_case version of `display_name`.
- MUST NOT duplicate any name in EXISTING TAGS (case-insensitive).
- `description`: one sentence explaining when this tag should apply.
- `interest_id`: the id (UUID) of the best-fit existing topic from EXISTING TOPICS. If genuinely none fit, leave as an empty string.
- `rationale`: ≤ 20 words explaining why the chunk warrants this tag.

OUTPUT FORMAT (strict JSON, no prose, no markdown, no code fences):
Either:
{
  "name": "snake_case_name",
  "display_name": "Human Name",
  "description": "One sentence on when to apply this tag.",
  "interest_id": "existing-interest-uuid-or-empty",
  "rationale": "≤ 20 words on why this chunk warrants this tag."
}

Or, if no tag is warranted:
{ "skip": true }
)";

// The function-local static is built on first use, and C++ makes that initialisation safe across
// threads. As the vector is const, pointers and references to its entries stay valid for the rest
// of the run. The ids are also the keys of saved overrides: renaming one here would leave its
// stored override without effect.
const std::vector<PromptDefinition>& catalogue() {
    static const std::vector<PromptDefinition> prompts = {
        {"tagging", "Chunk Tagger",
         "Assigns tags to content chunks using the user's vocabulary.",
         "You are a JSON-only content tagger. Output ONLY valid JSON. No prose, no markdown.",
         kTagging,
         {"{identity_descriptor}", "{candidate_tags_block}", "{chunk_text}"}},
        {"cluster_proposal", "Cluster Proposal",
         "Proposes semantic clusters from the tag vocabulary.",
         "You are a JSON-only taxonomy expert. Output ONLY valid JSON. No prose, no markdown.",
         kClusterProposal,
         {"{target_clusters}", "{max_clusters_per_tag}"}},
        {"stage_b_reranker", "Stage B Re-ranker",
         "Re-ranks retrieval candidates using the LLM.",
         "You are a relevance ranking assistant. Return ONLY valid JSON. No prose, no markdown.",
         kStageBReranker,
         {"{user_query}", "{candidate_tags_block}", "{top_final_tags}"}},
        {"answer", "Answer Generator",
         "Generates answers from retrieved context passages.",
         "You are Quorlen AI, a personal knowledge assistant. Answer concisely and cite sources.",
         kAnswer,
         {"{identity_descriptor}", "{context_passages_block}", "{user_query}"}},
        {"personality_inference", "Personality Inference",
         "Infers user profile updates from accept/reject patterns.",
         "You are a personal knowledge analyst. Return ONLY valid JSON. No prose, no markdown.",
         kPersonalityInference,
         {"{target_interests}", "{max_tags_per_interest}", "{max_total_tags}"}},
        {"adaptive_update", "Adaptive Update",
         "Proposes tag/interest vocabulary updates from recent content.",
         "You are a JSON-only taxonomy assistant. Output ONLY valid JSON. No prose, no markdown.",
         kAdaptiveUpdate,
         {"{profile_summary}", "{current_clusters}", "{interests_and_tags}", "{recent_chunks}", "{stability_hint}"}},
        {"propose_tag", "Propose Tag (Pass 2)",
         "When a chunk matches no existing tag, proposes a new tag (queued for user approval).",
         "You are a JSON-only taxonomy assistant. Output ONLY valid JSON. No prose, no markdown, no code fences.",
         kProposeTag,
         {"{interests_block}", "{existing_tags_block}", "{chunk_text}"}},
    };
    return prompts;
}

// Lets the fallback paths pass on the result of find_prompt without checking it; null, for an
// unknown id, becomes the empty string.
std::string builtin_or_empty(const PromptDefinition* def) { return def ? def->template_text : std::string(); }

}  // namespace

const std::vector<PromptDefinition>& prompt_catalogue() { return catalogue(); }

// Compares ids exactly, including case, in a plain scan of a short table. The pointer refers into
// the static table, so the caller must not free it and may keep it.
const PromptDefinition* find_prompt(std::string_view id) {
    for (const auto& p : catalogue())
        if (p.id == id) return &p;
    return nullptr;
}

// The built-in entry is looked up before the lock is taken, so it is at hand when locking fails.
// The connection stays locked until the return, as the query runs on it.
std::string resolve_prompt_template(db::DbState& db_state, std::string_view id) {
    const PromptDefinition* def = find_prompt(id);
    auto conn = db_state.conn.lock();
    // A failed lock costs only the override, not the prompt: the request goes on with the built-in
    // text and leaves a warning.
    if (!conn) {
        log::warn(kCatalogueLog, "PromptService: db lock poisoned, using default for '{}'", id);
        return builtin_or_empty(def);
    }
    // An id outside the catalogue ends here, before the query, so an override row stored under
    // such an id is not served.
    if (!def) return {};
    // No cache: a saved or reverted override counts from the next request on.
    auto row = (*conn)->query_text("SELECT template FROM mem_prompt_overrides WHERE prompt_id = ?1 AND is_active = 1", id);
    // Two conditions, two layers: the query succeeded, and it found a row. If either does not
    // hold, the built-in text below is used. An override that is present but empty counts as found
    // and is returned as it is.
    if (row && *row) return std::move(**row);
    return def->template_text;
}

// Finds the database through the application's registered states and hands over to the version
// above. With no DbState registered, the built-in text is the answer and no lock is touched.
std::string resolve_prompt_template(const lib::AppHandle& app, std::string_view id) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return builtin_or_empty(find_prompt(id));
    return resolve_prompt_template(*db, id);
}

// Builds the result in a new string and does not search inserted text again, so a replacement that
// contains the searched text cannot loop. Replacing {x} by {x}1 in "a{x}b{x}" finds hits at 1 and
// 5 and gives "a{x}1b{x}1".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty search text would match at every position without moving pos forward, and the loop
    // below would not end.
    if (from.empty()) return text;
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        // Continues behind the match in the source text, whatever the length of the replacement.
        pos = hit + from.size();
    }
    // Copies what follows the last match, or the whole text if there was none. When the last match
    // ends the text, pos equals its size, which append accepts and adds nothing.
    out.append(text, pos, std::string::npos);
    return out;
}

// Each pair names a placeholder with its braces, such as {user_query}, and the text to put there.
// A placeholder without a pair stays in the prompt as written, and a pair whose placeholder does
// not occur, perhaps because an override left it out, changes nothing.
std::string fill_prompt_template(const lib::AppHandle& app, std::string_view id,
                                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string prompt = resolve_prompt_template(app, id);
    // The pairs are applied in list order, each to the result of the one before. Moving prompt
    // into the call avoids a copy, and the assignment gives it a value again before the next
    // round.
    for (const auto& [placeholder, text] : values) prompt = replace_all(std::move(prompt), placeholder, text);
    return prompt;
}

}  // namespace quorlen::memory
