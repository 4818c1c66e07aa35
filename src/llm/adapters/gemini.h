#pragma once
// The Google Gemini adapter. The key travels in the query of the address, so no error text of
// this adapter ever holds the address.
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

inline constexpr const char* kGeminiDefaultBaseUrl = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr const char* kGeminiProbeModel = "gemini-2.5-flash";

// Percent-encodes every byte outside the unreserved set of RFC 3986.
std::string gemini_encode_key(std::string_view key);
Json gemini_build_request(const CompletionRequest& request);
// "STATUS — message", or the one present; nullopt when the text is no error envelope with either.
std::optional<std::string> gemini_error_detail(std::string_view body);
FinishReason gemini_finish_reason(std::string_view reason);

Result<CompletionResponse> gemini_chat(const net::HttpClient& client, CompletionRequest request);
Result<StreamReceiver> gemini_chat_stream(Runtime& runtime, const net::HttpClient& client, CompletionRequest request);
void gemini_stream_reader(const Runtime& runtime, net::Response body, StreamSender sender, std::uint32_t estimate);
ProviderValidation gemini_validate_key(const net::HttpClient& client, const std::string& key, const std::string& base_url,
                                       const std::optional<std::string>& probe_model);

}  // namespace quorlen::llm::adapters
