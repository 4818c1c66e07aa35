#pragma once
// The provider-neutral records of every language-model call: tasks, messages, the request to
// one model, its answer, stream items and key-check results, with their JSON forms.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "net/http_client.h"

namespace quorlen::llm {

enum class RouterTask : std::uint8_t { Tagging, Summarization, Qna, MemoryRetrieval, NoteExpansion };
enum class Role : std::uint8_t { System, User, Assistant };
enum class ResponseFormat : std::uint8_t { Text, Json };
enum class FinishReason : std::uint8_t { Stop, Length, ContentFilter, ToolUse, Other };

// The five task ids in order ("tagging", ...); lookup is exact.
const std::vector<std::string>& router_task_ids();
std::optional<RouterTask> router_task_from_id(std::string_view id);
std::string router_task_id(RouterTask task);
std::string router_task_display(RouterTask task);  // "Tagging", ..., "MemoryRetrieval"

std::string role_text(Role role);
std::string response_format_text(ResponseFormat format);
std::string finish_reason_text(FinishReason reason);

struct Message {
    Role role = Role::User;
    std::string content;
    bool operator==(const Message&) const = default;
};

struct CompletionRequest {
    std::string model;
    std::optional<std::string> system;
    std::vector<Message> messages;
    std::uint32_t maxTokens = 0;
    float temperature = 0.0f;
    std::optional<ResponseFormat> responseFormat;
    std::string apiKey;
    std::optional<std::string> baseUrlOverride;
    // Stops the call's transfer when set (the user left the answer); never stored with the request.
    std::shared_ptr<const net::CancelFlag> cancel{};
    bool operator==(const CompletionRequest&) const = default;
};

struct TokenUsage {
    std::uint32_t inputTokens = 0;
    std::uint32_t outputTokens = 0;
    std::optional<std::uint32_t> cacheReadTokens;
    std::optional<std::uint32_t> cacheWriteTokens;
    bool operator==(const TokenUsage&) const = default;
};

// Why a stream that had begun ended before its end: its time ran out, it was stopped (by the
// user or the program's end), its connection broke, the server ended it with an error record
// of its own (a llama-server whose context shift failed, say), or the on-device engine failed
// after it had written (a non-zero exit, a crash), or stopped where its context was full.
enum class StreamCut { None, TimedOut, Cancelled, Lost, ServerError, EngineFailed, ContextFull };

struct CompletionResponse {
    std::string content;
    TokenUsage usage;
    FinishReason finishReason = FinishReason::Stop;
    std::optional<std::string> rawResponseId;
    StreamCut cut = StreamCut::None;  // a streamed answer kept as far as it came
    std::string cutReason{};          // the server's (or engine's) own words when it ended the answer with an error
    bool promptShortened = false;     // the on-device engine was sent a shorter prompt, to fit its context
    bool operator==(const CompletionResponse&) const = default;
};

// What becomes of an answer that arrives only on a later retry of a queued call: a kind whose
// handler the feature registers (set_queued_answer_handler) and the subject the answer belongs
// to, such as a meeting id.
struct QueuedFollowUp {
    std::string kind;
    std::string subject;
    bool operator==(const QueuedFollowUp&) const = default;
};

// What a feature hands to the router: the task picks the route, the rest becomes the request
// to whichever model answers.
struct RouterRequest {
    RouterTask task = RouterTask::Qna;
    std::optional<std::string> system;
    std::vector<Message> messages;
    std::uint32_t maxTokens = 0;
    float temperature = 0.0f;
    std::optional<ResponseFormat> responseFormat;
    bool userConfirmedOverWarn = false;
    std::optional<std::string> voiceOverride;
    // Kept with the call when an outage queues it, so a later success reaches the feature.
    std::optional<QueuedFollowUp> followUp;
    // The caller has its own answer for an empty one: an on-device model that printed nothing is
    // not run a second time on the built-in model.
    bool noSecondLocalRun = false;
};

struct ProviderValidation {
    bool valid = false;
    std::uint64_t latencyMs = 0;
    std::vector<std::string> modelsReachable;
    std::optional<std::string> errorDetail;
    bool operator==(const ProviderValidation&) const = default;
};

// One item of a streamed answer.
struct StreamDelta {
    std::string text;
};
struct StreamDone {
    std::string text;
    TokenUsage usage;
    FinishReason finishReason = FinishReason::Stop;
};
struct StreamError {
    std::string message;
    StreamCut cut = StreamCut::None;  // None: the provider refused or failed, not the transfer
};
using StreamChunk = std::variant<StreamDelta, StreamDone, StreamError>;

CompletionRequest clone_completion_request(const CompletionRequest& request);

// JSON forms. The stored request always carries "apiKey":"".
Json completion_request_to_json(const CompletionRequest& request);
Json message_to_json(const Message& message);
Json token_usage_to_json(const TokenUsage& usage);
Json completion_response_to_json(const CompletionResponse& response);
Json provider_validation_to_json(const ProviderValidation& validation);

// Readers with the messages "missing field `x`", "unknown variant `x`, expected ...",
// "invalid type: ..., expected ...".
Result<CompletionRequest> completion_request_from_json(const Json& value);
// Reads stored text: duplicate keys are refused.
Result<CompletionRequest> completion_request_from_text(std::string_view text);
Result<Message> message_from_json(const Json& value);
Result<Role> role_from_json(const Json& value);
Result<ResponseFormat> response_format_from_json(const Json& value);
Result<RouterTask> router_task_from_json(const Json& value);

}  // namespace quorlen::llm
