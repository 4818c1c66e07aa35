/*
 * Holds the steps the protocol adapters have in common, from checking the key and base URL to
 * decoding a streamed body. Provider JSON goes through parse_payload and then the typed member
 * readers, which separate a missing value from one of the wrong type. A streaming adapter feeds
 * read_body_text a callback and turns the error it returns into a stream item with
 * stream_read_error.
 */
#include "llm/adapters/common.h"

#include "core/json_convert.h"
#include "core/utf8.h"
#include "llm/catalog_reader.h"
#include "llm/token_estimator.h"
#include "net/utf8.h"

namespace quorlen::llm::adapters {

std::string strip_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

Json temperature_json(float value, float low, float high) {
    if (value < low) value = low;
    if (value > high) value = high;
    return Json(json_f32(value));
}

std::optional<net::HttpError> check_key_and_base(std::string_view key, std::string_view base_url) {
    if (net::has_control_chars(key, true))
        return net::HttpError{net::HttpError::Kind::Builder, false, std::string(net::kBuilderError) + "the API key holds a control character"};
    if (net::has_control_chars(base_url, false))
        return net::HttpError{net::HttpError::Kind::Builder, false, std::string(net::kBuilderError) + "the base URL holds a control character"};
    return std::nullopt;
}

// A refused key or base comes back as the same error type a failed send gives, so callers need one
// error path for both.
net::HttpResult<net::Response> guarded_send(const net::HttpClient& client, std::string_view key, std::string_view base,
                                            net::Request request, std::shared_ptr<const net::CancelFlag> cancel) {
    if (auto bad = check_key_and_base(key, base)) return std::unexpected(*bad);
    return client.send(std::move(request), std::move(cancel));
}

StreamError stream_read_error(const net::HttpError& error) {
    // Whatever is neither a timeout nor a cancellation counts as a lost connection.
    auto cut = error.is_timeout() ? StreamCut::TimedOut : error.is_cancelled() ? StreamCut::Cancelled : StreamCut::Lost;
    return StreamError{"Stream read error: " + error.text(), cut};
}

StreamError stream_stopped_error() { return StreamError{std::string("Stream read error: ") + kStreamStopped, StreamCut::Cancelled}; }

std::string request_base_url(const CompletionRequest& request, std::string_view default_url) {
    const auto& b = request.baseUrlOverride;
    return strip_trailing_slashes(b && !b->empty() ? std::string_view(*b) : default_url);
}

// Meant for error replies, where an unreadable body costs only the detail and the status still
// tells the story.
std::string read_or_empty(net::Response& response) {
    auto t = response.read_text();
    return t ? *t : std::string();
}

Result<Json> parse_payload(std::string_view text) {
    return parse_json(text, JsonReadOptions{.allow_bom = false, .allow_duplicate_keys = false});
}

// The same strict reading as the catalogue files.
const Json* member(const Json& object, const char* key) { return catalog_json::maybe(object, key); }

Status expect_object(const Json& value, const char* record) { return catalog_json::need_object(value, record); }

// Three outcomes: for the key "id", null or no member gives an empty optional, "x" gives the
// string, and a value that does not decode as a string gives an error.
Result<std::optional<std::string>> opt_string(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) return std::optional<std::string>{};
    return std::optional<std::string>(QTRY(from_json<std::string>(*v)));
}

Result<std::optional<std::uint32_t>> opt_u32(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(QTRY(from_json<std::uint32_t>(*v)));
}

// Unlike the optional readers, this looks the key up directly, so null is not taken as absent but
// goes to the decoder.
Result<std::uint32_t> req_u32(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return fail(std::string("missing field `") + key + "`");
    return from_json<std::uint32_t>(*it);
}

Result<std::string> req_string(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return fail(std::string("missing field `") + key + "`");
    return from_json<std::string>(*it);
}

std::uint32_t estimate_input_tokens(const CompletionRequest& request) {
    auto kind = tokenizer_for_model(request.model);
    // With a system text of 10 tokens and messages of 3 and 4, the total is 16 + 8 + 9 = 33;
    // without the system text it is 2 + 8 + 9 = 19. The 64-bit sum is capped on return so that it
    // cannot wrap.
    std::uint64_t total = request.system ? count_tokens(kind, *request.system) + 6u : 2u;
    for (const auto& m : request.messages) total += count_tokens(kind, m.content) + 5u;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    // A negative span would turn into a huge number in the unsigned result.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string log_excerpt(std::string_view text) { return std::string(net::utf8_prefix(text, 200)); }

std::string with_cause(std::string_view message, const net::HttpError& cause) {
    return std::string(message) + ": " + cause.text();
}

std::optional<net::HttpError> read_body_text(const Runtime& runtime, net::Response& body,
                                             const std::function<bool(std::string&)>& on_text) {
    // Kept across pieces, as a piece can end in the middle of a character.
    net::Utf8Decoder decoder;
    std::string piece, text;
    while (true) {
        // Looked at between pieces, so a read already in progress returns first.
        if (runtime.stopping()) return net::HttpError{net::HttpError::Kind::Cancelled, false, kStreamStopped};
        auto more = body.next_piece(piece);
        if (!more) return more.error();
        if (!*more) return std::nullopt;
        text.clear();
        decoder.feed(piece, text);
        // A piece that completes no character produces no text and no call. A stop by the callback
        // returns nullopt just like the end of the body, so the caller must remember which it was.
        if (!text.empty() && !on_text(text)) return std::nullopt;
    }
}

}  // namespace quorlen::llm::adapters
