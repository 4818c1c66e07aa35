/*
 * Declares the calls that turn a completion request into a Messages request and read the reply,
 * whole or streamed. The two chat calls build on the helpers declared before them, and the
 * streaming one passes its open response to anthropic_stream_reader, which runs as a runtime task
 * and fills the channel behind the returned receiver.
 */
#pragma once
// The Anthropic Messages adapter.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "llm/stream.h"
#include "llm/types.h"
#include "net/http_client.h"

namespace quorlen::llm::adapters {

// Stands in when a request has no base URL or an empty one; the adapter appends the path.
inline constexpr const char* kAnthropicDefaultBaseUrl = "https://api.anthropic.com";

std::optional<std::string> anthropic_join_system(const CompletionRequest& request);
Json anthropic_serialize_messages(const std::vector<Message>& messages);
std::optional<std::string> anthropic_error_message(std::string_view body);
FinishReason anthropic_finish_reason(std::string_view stop_reason);
Json anthropic_build_request(const CompletionRequest& request, bool stream);

Result<CompletionResponse> anthropic_chat(const net::HttpClient& client, CompletionRequest request);
Result<StreamReceiver> anthropic_chat_stream(Runtime& runtime, const net::HttpClient& client, CompletionRequest request);
void anthropic_stream_reader(const Runtime& runtime, net::Response body, StreamSender sender, std::uint32_t estimate);
Result<ProviderValidation> anthropic_validate_key(const net::HttpClient& client, const std::string& key,
                                                  const std::string& base_url,
                                                  const std::optional<std::string>& validation_model);

}  // namespace quorlen::llm::adapters
