#pragma once
// Tag suggestions for one library card: the prompt, the reading of the model's reply and the
// fallback made of the card's own words.
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "notes_library/records.h"

namespace quorlen::notes_library {

// The request of one tagging completion.
struct TagCompletionRequest {
    std::string system_prompt;
    std::string user_message;
    int max_tokens = 120;
    double temperature = 0.3;
    bool json_format = true;
};

// Whatever answers tagging completions (the routed language model). The error text keeps the
// router's prefixes ("BUDGET_WARN: ", "BUDGET_BLOCKED: ", "OFFLINE_FAILURE:").
struct TagCompleter {
    std::function<Result<std::string>(const TagCompletionRequest&)> complete;
};

inline constexpr const char* kTagSystemPrompt =
    "You are a tagging assistant. Return ONLY a JSON array of 3-6 short tag strings (1-3 words each). No "
    "explanation, no markdown, just the JSON array. Example: [\"product strategy\", \"Q2 planning\", \"roadmap\"]";

std::string build_tag_user_message(const SuggestTagsInput& input);
// The tags a reply gives (JSON array, else comma-separated pieces, else the title's words).
std::vector<std::string> tags_from_reply(const std::string& reply, const std::string& card_title);
// The words of the title and the parent names, used when the model cannot be asked.
std::vector<std::string> fallback_tags(const SuggestTagsInput& input);
// The whole suggestion: asks `completer` (when there is one) and falls back as described.
std::vector<std::string> suggest_tags(const SuggestTagsInput& input, const TagCompleter* completer);

}  // namespace quorlen::notes_library
