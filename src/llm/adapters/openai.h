/*
 * Declares free functions for chat, streaming and key validation, with no shared state: the HTTP
 * client, the key or request and, for streaming, the runtime are handed in on each call. An
 * OpenAiFlavour value goes into most of the calls to select the service's dialect. Chat, stream
 * start and validation report failure through Result, so a caller must test it before using the
 * value.
 */
#pragma once
// The OpenAI-compatible chat-completions adapter (OpenAI and the services that speak its protocol).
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

enum class OpenAiFlavour { OpenAi, Mistral, DeepSeek, Zai, Qwen, Groq, OpenRouter, OpenAiCompatCustom };

// Ends without a slash, so a path joined to it has to bring its own.
inline constexpr const char* kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";

OpenAiFlavour openai_flavour_for_provider(std::string_view provider_id);

// Removes <think>...</think> blocks from a finished groq answer; other flavours keep the text as it is.
std::string strip_think_tags(std::string_view text, OpenAiFlavour flavour);

// The body without the two stream members.
Json openai_build_request(const CompletionRequest& request, OpenAiFlavour flavour);
// Edits the caller's headers in place and returns nothing.
void openai_attribution_headers(net::Headers& headers, std::string_view key, OpenAiFlavour flavour);
std::optional<std::string> openai_error_message(std::string_view body);
std::string describe_transport_error(const net::HttpError& error);

Result<CompletionResponse> openai_chat(const net::HttpClient& client, CompletionRequest request, OpenAiFlavour flavour);
Result<StreamReceiver> openai_chat_stream(Runtime& runtime, const net::HttpClient& client, CompletionRequest request, OpenAiFlavour flavour);
// Takes the response body and the sender by value, so the call holds its own objects, while the
// runtime is only borrowed and must outlive the call.
void openai_stream_reader(const Runtime& runtime, net::Response body, StreamSender sender, OpenAiFlavour flavour, std::uint32_t estimate);

Result<ProviderValidation> openai_validate(const net::HttpClient& client, const std::string& key, const std::string& base_url,
                                           const std::optional<std::string>& validation_model, OpenAiFlavour flavour);
Result<ProviderValidation> openai_validate_key(const net::HttpClient& client, const std::string& key,
                                               const std::string& base_url,
                                               const std::optional<std::string>& validation_model);

}  // namespace quorlen::llm::adapters
