/*
 * Asks the model for one new tag for a chunk and turns its answer into a checked TagProposal.
 * propose_tag_for_chunk drops short chunks, lists the known topics and tags in the prompt, blocks
 * on the model and passes the JSON it finds to read_tag_proposal. Failures end as an empty result,
 * so a caller cannot tell them from a skip.
 */
#include "memory/proposal.h"

#include "core/json.h"
#include "core/log.h"
#include "core/utf8.h"
#include "llm/router.h"
#include "memory/llm_call.h"
#include "memory/prompts.h"
#include "memory/text.h"

namespace quorlen::memory {

namespace {

constexpr const char* kProposalLog = "quorlen::memory::tagger";
// Characters after trimming, not bytes: 49 are dropped without a model call, 50 are sent.
constexpr std::size_t kMinChunkChars = 50;

// A key that is absent or null gives nothing; another type than text makes the answer unreadable.
Result<std::optional<std::string>> optional_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(std::string(key) + " is not a string");
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::optional<TagProposal> read_tag_proposal(std::string_view json_text) {
    // With duplicate keys refused, an answer naming "name" twice gives nothing instead of letting
    // one of them win.
    auto parsed = parse_json(json_text, JsonReadOptions{.allow_bom = false, .allow_duplicate_keys = false});
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& obj = *parsed;
    auto name = optional_text(obj, "name");
    auto display = optional_text(obj, "display_name");
    auto interest = optional_text(obj, "interest_id");
    auto rationale = optional_text(obj, "rationale");
    auto description = optional_text(obj, "description");
    if (!name || !display || !interest || !rationale || !description) return std::nullopt;
    // A null `skip` counts as absent, but any other non-boolean, such as the text "true", discards
    // the whole answer.
    if (auto skip = obj.find("skip"); skip != obj.end() && !skip->is_null()) {
        if (!skip->is_boolean()) return std::nullopt;
        if (skip->get<bool>()) return std::nullopt;
    }
    std::string n(trim_ws(name->value_or("")));
    // Only a missing or null display name falls back to the name. With name "ai_premium" and no
    // display name both become "ai_premium"; with a display name of " " the trimmed text is empty
    // and the check below rejects the proposal.
    std::string d = display->has_value() ? std::string(trim_ws(**display)) : n;
    std::string desc(trim_ws(description->value_or("")));
    if (d.empty() || n.empty()) return std::nullopt;
    TagProposal p;
    p.name = std::string(first_characters(n, 64));
    p.display_name = std::string(first_characters(d, 64));
    p.description = std::string(first_characters(desc, 240));
    p.rationale = std::string(first_characters(rationale->value_or(""), 240));
    // The prompt asks for an empty string when no topic fits, so a blank id leaves interest_id
    // unset.
    if (*interest) {
        std::string id(trim_ws(**interest));
        if (!id.empty()) p.interest_id = id;
    }
    return p;
}

std::optional<TagProposal> propose_tag_for_chunk(const lib::AppHandle& app, const ContentChunk& chunk,
                                                 const std::vector<MemInterest>& interests,
                                                 const std::vector<std::string>& tag_display_names) {
    if (char_count(trim_ws(chunk.text_content)) < kMinChunkChars) return std::nullopt;
    std::string interests_block;
    for (const auto& i : interests)
        interests_block += (interests_block.empty() ? "" : "\n") + std::string("- id: ") + i.id + ", name: \"" +
                           i.display_name + "\"";
    if (interests.empty()) interests_block = "(no topics defined yet \u2014 leave interest_id empty)";
    std::string tags_block;
    for (const auto& t : tag_display_names) tags_block += (tags_block.empty() ? "" : "\n") + std::string("- ") + t;
    if (tag_display_names.empty()) tags_block = "(none)";

    // The chunk text goes in last: placeholders are filled in turn, so a "{interests_block}"
    // written inside a chunk stays as it is, whereas put in earlier it would be expanded.
    auto prompt = fill_prompt_template(app, "propose_tag",
                                       {{"{interests_block}", interests_block},
                                        {"{existing_tags_block}", tags_block},
                                        {"{chunk_text}", chunk.text_content}});
    auto request = llm::one_message_request(llm::RouterTask::Tagging, kProposeSystem, std::move(prompt), 256, 0.2f);
    request.responseFormat = llm::ResponseFormat::Json;
    auto reply = tagger_llm_block_on(app, std::move(request));
    if (!reply) {
        log::debug(kProposalLog, "propose-tag LLM failed for chunk {}: {}", chunk.id, reply.error());
        return std::nullopt;
    }
    auto json = llm::extract_json_from_reply(reply->content);
    if (!json) {
        // Logs the size of the answer, not its text.
        log::debug(kProposalLog, "propose-tag answer for chunk {} holds no JSON object ({} bytes)", chunk.id, reply->content.size());
        return std::nullopt;
    }
    return read_tag_proposal(*json);
}

}  // namespace quorlen::memory
