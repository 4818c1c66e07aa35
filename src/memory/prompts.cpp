/*
 * Holds the built-in wording of the two prompts ingestion sends and decides which wording a caller
 * gets for an id. The ids live in one static list that find_prompt searches in order and
 * prompt_catalogue hands out whole. resolve_prompt_template starts from that entry, then asks the
 * database for an active override, so the built-in text is what remains when the database or a row
 * is absent. Its lock lasts until it returns.
 */
#include "memory/prompts.h"

#include "core/log.h"
#include "db/db_state.h"

namespace quorlen::memory {

namespace {

// Placeholders are replaced as exact plain text, so the braces of the JSON schema need no
// escaping. Renaming one here means renaming it in the catalogue entry and in the code that fills
// it. Inside this raw string a closing parenthesis directly followed by a double quote would end
// the literal.
const char* kTaggingTemplate = R"(You are an expert content tagger for a personal knowledge management system.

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

// The keys asked for here are the ones read_tag_proposal reads, so both change together. A blank
// `interest_id` arrives there as no id, and `{"skip": true}` as no proposal.
const char* kProposeTagTemplate = R"(You are a knowledge-taxonomy assistant. Even if existing tags apply, your job is to determine if this content chunk introduces a NEW, missing concept. If so, propose ONE new tag that captures this specific concept so it can be added to the user's vocabulary (after the user approves it).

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

// The prompts ingestion sends; the retrieval prompts join this list with their users.
const std::vector<PromptDefinition>& catalogue() {
    // Built on the first call, which C++ makes safe between threads, and constant afterwards;
    // pointers into it therefore stay valid until the program ends. propose_tag_for_chunk sends
    // kProposeSystem from proposal.h as its system text, so editing the propose_tag system text
    // here alone does not change that call.
    static const std::vector<PromptDefinition> prompts = {
        {"tagging", "Chunk Tagger", "Assigns tags to content chunks using the user's vocabulary.",
         "You are a JSON-only content tagger. Output ONLY valid JSON. No prose, no markdown.", kTaggingTemplate,
         {"{identity_descriptor}", "{candidate_tags_block}", "{chunk_text}"}},
        {"propose_tag", "Propose Tag (Pass 2)",
         "When a chunk matches no existing tag, proposes a new tag (queued for user approval).",
         "You are a JSON-only taxonomy assistant. Output ONLY valid JSON. No prose, no markdown, no code fences.",
         kProposeTagTemplate, {"{interests_block}", "{existing_tags_block}", "{chunk_text}"}},
    };
    return prompts;
}

}  // namespace

const std::vector<PromptDefinition>& prompt_catalogue() { return catalogue(); }

const PromptDefinition* find_prompt(std::string_view id) {
    // Iterates by reference because the address is returned: a copy would leave the caller with a
    // dangling pointer.
    for (const auto& p : catalogue())
        if (p.id == id) return &p;
    return nullptr;
}

std::string resolve_prompt_template(const lib::AppHandle& app, std::string_view id) {
    const PromptDefinition* def = find_prompt(id);
    auto* db = app.states().get<db::DbState>();
    if (!db) return def ? def->template_text : std::string();
    auto conn = db->conn.lock();
    if (!conn) {
        log::warn("quorlen::memory::prompts", "PromptService: db lock poisoned, using default for '{}'", id);
        return def ? def->template_text : std::string();
    }
    // An unknown id stops here, before the query, so an override row stored under an id outside
    // the catalogue is not served.
    if (!def) return {};
    auto row = (*conn)->query_text("SELECT template FROM mem_prompt_overrides WHERE prompt_id = ?1 AND is_active = 1", id);
    // The first test is for a failed query, the second for a missing row; either one falls through
    // to the built-in text.
    if (row && *row) return **row;
    return def->template_text;
}

}  // namespace quorlen::memory
