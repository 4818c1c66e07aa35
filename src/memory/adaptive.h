#pragma once
// The adaptive pass: a small sample of recent memory content goes to the local model, which may
// propose up to five vocabulary changes; each becomes a pending suggestion for the user to
// review. It never changes the vocabulary itself. A periodic loop tries every hour and lets a
// pass through once the last completed one is seven days old; the user can run one at once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "db/sqlite.h"
#include "lib/app.h"
#include "memory/vocabulary.h"

namespace quorlen::memory {

inline constexpr const char* kLastAdaptiveRunKey = "mem.stats.last_adaptive_run";
inline constexpr const char* kAdaptiveTokenEvent = "mem_adaptive_token";

struct AdaptiveRunResult {
    std::uint64_t suggestions_proposed = 0;
    std::uint64_t suggestions_deduped = 0;
    std::optional<std::string> skipped_reason;
};
// {suggestionsProposed, suggestionsDeduped, skippedReason}.
Json to_json(const AdaptiveRunResult& r);

// The seven-day gate on the stored stamp (the `app_settings` value text, absent when there is no
// row): the skip reason while the last pass is less than seven full days old (or in the future),
// nothing when a pass may run. A stamp that is not a JSON string holding an RFC 3339 time never
// blocks.
std::optional<std::string> adaptive_gate_skip_reason(const std::optional<std::string>& stored_value, SysTime now);

// One entry of the content sample: chunk text and source kind.
using SamplePair = std::pair<std::string, std::string>;

// At most 20 chunks of elements not left out of the memory: the ten newest (all of them, equal
// texts included), then up to five random ones and five with no chunk-tag row at all, each
// skipped when its text was already taken. Errors: the database's message (prepare), "recent
// chunks", "random chunks", "off-topic chunks".
Result<std::vector<SamplePair>> read_adaptive_sample(db::Connection& conn);

// The five blocks of the "adaptive_update" prompt.
struct AdaptivePromptBlocks {
    std::string profile_summary;
    std::string current_clusters;
    std::string interests_and_tags;
    std::string recent_chunks;
    std::string stability_hint;
};
AdaptivePromptBlocks adaptive_prompt_blocks(const std::optional<MemUserProfile>& profile, const std::vector<MemCluster>& clusters,
                                            const std::vector<MemInterest>& interests, const std::vector<MemTag>& tags,
                                            const std::vector<SamplePair>& sample, float stability);
// Plain replacement of every occurrence, block after block, each over the text the previous
// one left (so a chunk quoting a later placeholder gets it filled too).
std::string fill_adaptive_prompt(std::string template_text, const AdaptivePromptBlocks& blocks);

struct AdaptiveSuggestion {
    std::string kind;
    Json data;
    std::string rationale;
};
// Reads the model's JSON object {"suggestions": [...]}; each suggestion is an object with
// "kind", "data" and "rationale" (others ignored, none missing or repeated) or an array of
// exactly those three values. Errors: the reader's message.
Result<std::vector<AdaptiveSuggestion>> parse_adaptive_response(std::string_view json_text);

// The whole pass; `force` skips the gate. The clock decides the gate and the stamps.
// Errors: the outermost message of the failed step ("db lock: ...", "adaptive LLM: ...",
// "no JSON in adaptive LLM output", "parse adaptive JSON: ...", "insert_suggestion", ...).
Result<AdaptiveRunResult> run_adaptive_update(const lib::AppHandle& app, bool force,
                                              const std::function<SysTime()>& clock = [] { return quorlen::now(); });

// Start-up: the hourly loop, first tick at once; every pass runs on a thread of its own so the
// model run (up to 90 s) holds no pool thread.
void start_adaptive_loop(lib::AppHandle& app);

}  // namespace quorlen::memory
