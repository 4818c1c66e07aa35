#pragma once
// Pieces every protocol adapter shares: addresses, white space, the strict payload reader,
// typed member reads, the input estimate of a stream, transport texts and the reader tasks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/json.h"
#include "core/result.h"
#include "llm/types.h"
#include "net/http_client.h"

namespace quorlen::llm::adapters {

// The product's web address, sent where a provider asks who calls it.
inline constexpr const char* kProductUrl = "https://quorlen.app";
inline constexpr const char* kJsonOnlySentence = "Respond only with valid JSON. No prose, no markdown code fences.";

std::string strip_trailing_slashes(std::string_view url);
// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text);
bool is_blank(std::string_view text);

// The clamped temperature as the shortest decimal of the 32-bit value.
Json temperature_json(float value, float low, float high);

// Refuses a key or base URL that holds control characters before anything is sent. The text
// never repeats the key.
std::optional<net::HttpError> check_key_and_base(std::string_view key, std::string_view base_url);

// Strict reading of a provider payload: one JSON value, no duplicate keys, no byte-order mark.
Result<Json> parse_payload(std::string_view text);

// Member reads; an absent member and null are both "absent".
const Json* member(const Json& object, const char* key);
Status expect_object(const Json& value, const char* record);
Result<std::optional<std::string>> opt_string(const Json& object, const char* key);
Result<std::optional<std::uint32_t>> opt_u32(const Json& object, const char* key);
Result<std::uint32_t> req_u32(const Json& object, const char* key);
Result<std::string> req_string(const Json& object, const char* key);

// The input estimate of a stream: 2 without `system`, else its count + 6; + count + 5 per message.
std::uint32_t estimate_input_tokens(const CompletionRequest& request);

// Whole milliseconds since `start` on the monotonic clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// An excerpt for a log line: at most 200 bytes, never splitting a character.
std::string log_excerpt(std::string_view text);

// "prefix: client error text".
std::string with_cause(std::string_view message, const net::HttpError& cause);

// Starts a stream's reader task; it runs detached and owns what the function captured.
template <class Task>
void spawn_reader(Task&& task) {
    std::thread(std::forward<Task>(task)).detach();
}

// A piece-by-piece body reader that feeds decoded text to `on_text`; returns the read error, if any,
// or nullopt at the end of the body. `on_text` returns false to stop reading.
std::optional<net::HttpError> read_body_text(net::Response& body, const std::function<bool(std::string&)>& on_text);

}  // namespace quorlen::llm::adapters
