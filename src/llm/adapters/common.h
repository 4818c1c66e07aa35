#pragma once
// Pieces every protocol adapter shares: addresses, white space, the strict payload reader,
// typed member reads, the input estimate of a stream, transport texts and the reader tasks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "llm/types.h"
#include "net/http_client.h"

namespace quorlen::llm::adapters {

// The product's web address, sent where a provider asks who calls it.
inline constexpr const char* kProductUrl = "https://quorlen.app";
inline constexpr const char* kJsonOnlySentence = "Respond only with valid JSON. No prose, no markdown code fences.";

std::string strip_trailing_slashes(std::string_view url);
// The clamped temperature as the shortest decimal of the 32-bit value.
Json temperature_json(float value, float low, float high);

// Refuses a key or base URL that holds control characters before anything is sent. The text
// never repeats the key.
std::optional<net::HttpError> check_key_and_base(std::string_view key, std::string_view base_url);
// Sends the request once check_key_and_base lets the key and base URL through.
net::HttpResult<net::Response> guarded_send(const net::HttpClient& client, std::string_view key, std::string_view base,
                                            net::Request request, std::shared_ptr<const net::CancelFlag> cancel = nullptr);
// The request's base URL (its override unless empty, else the provider's default) without
// trailing slashes.
std::string request_base_url(const CompletionRequest& request, std::string_view default_url);
// The body as text, or "" when it cannot be read.
std::string read_or_empty(net::Response& response);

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

// The read error of a stream cut short because the program is shutting down.
inline constexpr const char* kStreamStopped = "the application is shutting down";

// The Error item of a stream whose body could not be read to its end, with why it stopped.
StreamError stream_read_error(const net::HttpError& error);
StreamError stream_stopped_error();

// Starts a stream's reader task on the runtime's blocking pool, which joins it at shutdown; the
// task owns what the function captured. Fails once the runtime has shut down.
template <class Task>
Status spawn_reader(Runtime& runtime, Task&& task) {
    // The pool takes copyable tasks; the reader's body and sender move, so they ride in a shared box.
    auto boxed = std::make_shared<std::decay_t<Task>>(std::forward<Task>(task));
    if (!runtime.spawn_blocking([boxed] { (*boxed)(); }))
        return fail(std::string("Failed to start the stream reader: ") + kStreamStopped);
    return {};
}

// A piece-by-piece body reader that feeds decoded text to `on_text`; returns the read error, if any,
// or nullopt at the end of the body. `on_text` returns false to stop reading. Once the runtime is
// stopping the read ends with the error kStreamStopped.
std::optional<net::HttpError> read_body_text(const Runtime& runtime, net::Response& body,
                                             const std::function<bool(std::string&)>& on_text);

}  // namespace quorlen::llm::adapters
