/*
 * Offers a chat as one whole answer or as a stream, plus a check of the server. ollama_chat_stream
 * returns a receiver that ollama_stream_reader fills from a spawned reader.
 */
#pragma once
// The Ollama adapter: chat at /api/chat (newline-delimited JSON when streaming), models at /api/tags.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "llm/stream.h"
#include "llm/types.h"
#include "net/http_client.h"

namespace quorlen::llm::adapters {

inline constexpr const char* kOllamaDefaultBaseUrl = "http://127.0.0.1:11434";

Json ollama_build_request(const CompletionRequest& request, bool stream);
FinishReason ollama_finish_reason(const std::optional<std::string>& done_reason);

Result<CompletionResponse> ollama_chat(const net::HttpClient& client, CompletionRequest request);
Result<StreamReceiver> ollama_chat_stream(Runtime& runtime, const net::HttpClient& client, CompletionRequest request);
void ollama_stream_reader(const Runtime& runtime, net::Response body, StreamSender sender, std::uint32_t estimate);
// Ignores `key` and `validation_model`. A server that answers without listing a model is still
// reported as valid, with a detail text.
ProviderValidation ollama_list_models(const net::HttpClient& client, const std::string& key, const std::string& base_url,
                                      const std::optional<std::string>& validation_model);

}  // namespace quorlen::llm::adapters
