#pragma once
// The memory's own small client for three cloud language-model services (Anthropic Messages,
// OpenAI chat completions, Google Gemini) with fixed models and keys of its own. It stands apart
// from the routed providers: no task routes, budget, usage ledger or retry queue.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lib/app.h"

namespace quorlen::memory {

enum class MemoryCloudProvider { Anthropic, OpenAI, Google };

// Lenient: exactly "openai" and "google" choose those services, any other text Anthropic.
MemoryCloudProvider parse_cloud_provider(std::string_view name);

// One stage-A candidate tag as the re-rank sees it.
struct RerankCandidate {
    std::string id;
    std::string name;
    std::string description;
};

struct RerankRequest {
    std::string query;
    std::vector<RerankCandidate> candidates;
    std::uint32_t count = 0;  // how many tags are asked for, and the most returned
};

struct RerankTag {
    std::string id;
    float relevance = 0.0f;
};

// Streams the answer to `prompt` as `event_name` token events ({token, done}) and ends with a
// done event. Blocks until the answer is complete: call from a thread that may wait.
Status cloud_llm_answer(const lib::AppHandle& app, MemoryCloudProvider provider, const std::string& prompt,
                        const std::string& event_name, std::uint32_t max_tokens);

// One plain request asking the model to re-rank the candidates; the tags it returns, cleaned and
// ordered. Does not fall back by itself. Blocks.
Result<std::vector<RerankTag>> cloud_llm_rerank(const lib::AppHandle& app, MemoryCloudProvider provider,
                                                const RerankRequest& request);

}  // namespace quorlen::memory
