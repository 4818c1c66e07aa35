#pragma once
// The memory's own small client for three cloud language-model services (Anthropic Messages,
// OpenAI chat completions, Google Gemini) with fixed models and keys of its own. It stands apart
// from the routed providers: no task routes, budget, usage ledger or retry queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lib/app.h"
#include "net/http_client.h"

namespace quorlen::memory {

enum class MemoryCloudProvider { Anthropic, OpenAI, Google };

// Lenient: exactly "openai" and "google" choose those services, any other text Anthropic.
MemoryCloudProvider parse_cloud_provider(std::string_view name);

// "anthropic", "openai", "google".
std::string_view cloud_provider_name(MemoryCloudProvider provider);
// Strict: only the three exact lower-case names.
std::optional<MemoryCloudProvider> cloud_provider_from_name(std::string_view name);
// The credential-store account of the provider's key ("cloud_anthropic", ...).
std::string_view cloud_key_account(MemoryCloudProvider provider);

// QUORLEN_MEMORY_CLOUD_BASE replaces the three services' bases when it is a loopback address
// (tests point the client at a peer on this machine with it); any other value is ignored.
inline constexpr const char* kCloudBaseVariable = "QUORLEN_MEMORY_CLOUD_BASE";

// The stored key of a credential-store account of the memory ("cloud_openai", ...). Read afresh
// by every operation; never cached.
Result<std::string> read_cloud_api_key(std::string_view account);

// One request as sending builds it: rebuilt for every attempt, so nothing of a failed attempt
// (a consumed body) is reused.
using CloudRecipe = std::function<Result<net::Request>()>;

// Sends with up to four attempts, retrying only on HTTP 429 (waits of 500, 1000, 2000 ms). A new
// client per attempt, with a time-out for the whole exchange, body included. Errors:
// "HTTP send: {description}" (no retry) and "HTTP {status}: {body}". `abort_when`, when given,
// is asked while the exchange runs (body included); true stops it.
Result<net::Response> cloud_send_with_retry(const CloudRecipe& recipe, std::function<bool()> abort_when = {});

// The key check behind `mem_cloud_api_key_test`: one request of one token with the stored key.
Status memory_cloud_complete(std::string_view provider_name);

// Emits one {token, done} payload under the event name.
Status emit_stream_tokens(const lib::AppHandle& app, std::string_view event_name, std::string_view token, bool done,
                          const std::optional<std::string>& request_id = std::nullopt);

// The first balanced JSON object of a model's answer (braces inside strings do not count), or
// nullopt when there is no "{" or the object never closes.
std::optional<std::string_view> extract_json_object(std::string_view text);

// Timing of the client. Production keeps the defaults; tests shorten the time-out and record the
// waits between attempts instead of sleeping through them.
struct CloudClientTiming {
    std::chrono::milliseconds total_timeout{std::chrono::seconds(90)};
    std::function<void(std::chrono::milliseconds)> wait;  // empty: sleep the calling thread
};
void set_cloud_client_timing(CloudClientTiming timing);
CloudClientTiming cloud_client_timing();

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
// done event. Blocks until the answer is complete: call from a thread that may wait. The events
// carry `request_id` as "requestId" when given, and llm_cancel_stream with it stops the answer;
// so does the program's end. An answer stopped after text came is kept: its done event carries
// "cutOff" with the note. A stop before any text fails with net::kRequestCancelled at the end.
Status cloud_llm_answer(const lib::AppHandle& app, MemoryCloudProvider provider, const std::string& prompt,
                        const std::string& event_name, std::uint32_t max_tokens,
                        const std::optional<std::string>& request_id = std::nullopt);

// One plain request asking the model to re-rank the candidates; the tags it returns, cleaned and
// ordered. Does not fall back by itself. Blocks.
Result<std::vector<RerankTag>> cloud_llm_rerank(const lib::AppHandle& app, MemoryCloudProvider provider,
                                                const RerankRequest& request);

}  // namespace quorlen::memory
