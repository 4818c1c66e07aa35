#pragma once
// Personality inference: the local model proposes a profile (identity, domains, interests with
// tags) from the longest content chunks and the user's own words; a word-count proposal stands
// in when the model gives nothing usable. Also the tolerant JSON extraction shared with the
// cluster proposal.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/db_state.h"
#include "memory/profile/bounds.h"

namespace quorlen::memory::profile {

struct TagObj {
    std::string name;
    std::string display_name;
    std::string description;
};

struct ProposedInterest {
    std::string name;
    std::string display_name;
    std::string description;
    std::vector<TagObj> tags;
};

struct InferenceProposal {
    std::string identity_descriptor;
    std::vector<std::string> primary_domains;
    std::vector<ProposedInterest> interests;
};

Json to_json(const InferenceProposal& proposal);
// The lenient reading of model output and of the accepted proposal: every member optional,
// snake-case aliases, a tag as an object or a plain string.
Result<InferenceProposal> read_inference_proposal(const Json& value);

// One model run: (system, user, output cap, seconds, event name) -> raw text. Production runs
// the local model; tests pass their own.
using Completer = std::function<Result<std::string>(std::string_view, std::string_view, std::uint32_t, std::uint64_t,
                                                    std::string_view)>;

std::optional<std::string> extract_json_object(std::string_view raw);
Result<InferenceProposal> validate_inference_proposal(std::string_view json_text, const Bounds& bounds);
void fill_proposal_defaults(std::string& name, std::string& display_name, std::string& description);
std::string build_inference_prompt(std::string_view template_text, std::int64_t target_interests,
                                   std::int64_t max_tags_per_interest, const std::vector<std::string>& samples,
                                   const std::optional<std::string>& guidance);
InferenceProposal keyword_fallback_proposal(const std::vector<std::string>& samples,
                                            const std::optional<std::string>& guidance,
                                            std::int64_t max_tags_per_interest);

Result<InferenceProposal> run_personality_inference(db::DbState& db_state, const Completer& complete,
                                                    std::optional<std::string> guidance,
                                                    std::optional<std::vector<std::string>> note_ids);

// Writes an accepted proposal: the profile, the new interests and tags, and their vectors.
// Errors carry the whole chain of messages.
Result<void> accept_inference_proposal(db::DbState& db_state, const InferenceProposal& proposal);

inline constexpr const char* kRetryPrefix = "Return ONLY JSON. No prose. No markdown code fences. No explanation.";

}  // namespace quorlen::memory::profile
