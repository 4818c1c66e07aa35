/*
 * Speaks the Anthropic Messages protocol: a completion request becomes one JSON body, goes out
 * through guarded_send, and the reply is read whole or as server-sent events. Both chat calls
 * share the body builder, the headers and the error text. The streaming call checks the status
 * first, then moves the open response into a reader task that feeds the channel whose receiver the
 * caller holds. Failures up to that point come back as a failed result, later ones as an item in
 * the stream. Key validation sends a minimal message and turns the outcome into a verdict.
 */
#include "llm/adapters/anthropic.h"

#include <chrono>

#include "core/json_convert.h"
#include "core/utf8.h"
#include "llm/adapters/common.h"
#include "net/sse.h"

namespace quorlen::llm::adapters {
namespace {

net::Headers headers_for(const std::string& key, bool stream) {
    net::Headers h{{"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
    if (stream) h.emplace_back("accept", "text/event-stream");
    return h;
}

std::string endpoint(const std::optional<std::string>& base) {
    // An empty override counts as none. Trailing slashes go first, so a base ending in "/" does
    // not yield "//v1/messages".
    return strip_trailing_slashes(base && !base->empty() ? *base : std::string(kAnthropicDefaultBaseUrl)) + "/v1/messages";
}

std::string detail_of(int status, std::string_view body) {
    return anthropic_error_message(body).value_or("HTTP " + net::status_text(status));
}

// The cache counters are optional so that "not reported" stays distinct from a reported zero.
struct Usage {
    std::uint32_t input = 0, output = 0;
    std::optional<std::uint32_t> cache_write, cache_read;
};

// A missing input or output count fails the whole record, while a cache count that is absent or
// null just stays empty.
Result<Usage> decode_usage(const Json& u) {
    QCHECK(expect_object(u, "AnthropicUsage"));
    Usage usage;
    usage.input = QTRY(req_u32(u, "input_tokens"));
    usage.output = QTRY(req_u32(u, "output_tokens"));
    usage.cache_write = QTRY(opt_u32(u, "cache_creation_input_tokens"));
    usage.cache_read = QTRY(opt_u32(u, "cache_read_input_tokens"));
    return usage;
}

// Strict about shape: content and usage must be present, and one malformed block fails the whole
// reply. Texts of several text blocks are joined with nothing between them, so "Hel" and "lo" give
// "Hello".
Result<CompletionResponse> decode_response(std::string_view body) {
    auto v = QTRY(parse_payload(body));
    QCHECK(expect_object(v, "AnthropicResponse"));
    CompletionResponse r;
    r.rawResponseId = QTRY(opt_string(v, "id"));
    auto content = v.find("content");
    if (content == v.end()) return fail("missing field `content`");
    if (!content->is_array()) return fail("invalid type: " + json_type_name(*content) + ", expected a sequence");
    for (const auto& block : *content) {
        QCHECK(expect_object(block, "AnthropicContent"));
        auto type = QTRY(req_string(block, "type"));
        std::string text;
        auto t = block.find("text");
        // Decoded for every block type, so a wrongly typed text member is an error even in a block
        // whose text is then ignored. A null is handed to the decoder here and does not count as
        // absent.
        if (t != block.end()) text = QTRY(from_json<std::string>(*t));
        if (type == "text") r.content += text;
    }
    auto usage = v.find("usage");
    if (usage == v.end()) return fail("missing field `usage`");
    auto u = QTRY(decode_usage(*usage));
    r.usage = TokenUsage{u.input, u.output, u.cache_read, u.cache_write};
    auto stop = QTRY(opt_string(v, "stop_reason"));
    // A whole reply without a stop reason is Other, whereas the stream reader starts from Stop.
    r.finishReason = stop ? anthropic_finish_reason(*stop) : FinishReason::Other;
    return r;
}

}  // namespace

// Builds the single system text in a fixed order: system messages, then the request's own system
// text, then the JSON-only sentence. With messages "A" and "B", system "C" and a JSON format the
// result is A, B, C and the sentence, separated by blank lines. With no pieces at all it returns
// nullopt, and the request then has no system member.
std::optional<std::string> anthropic_join_system(const CompletionRequest& request) {
    std::vector<std::string> pieces;
    std::string from_messages;
    // Tracked apart from the text because an empty system message still counts as one;
    // from_messages being empty would not tell the two cases apart.
    bool any = false;
    for (const auto& m : request.messages) {
        if (m.role != Role::System) continue;
        if (any) from_messages += "\n\n";
        from_messages += m.content;
        any = true;
    }
    if (any) pieces.push_back(from_messages);
    if (request.system && !request.system->empty()) pieces.push_back(*request.system);
    if (request.responseFormat == ResponseFormat::Json) pieces.push_back(kJsonOnlySentence);
    if (pieces.empty()) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) joined += (i ? "\n\n" : "") + pieces[i];
    return joined;
}

// Leaves out the system messages because anthropic_join_system carries them in the body's system
// member. The two must stay in step, or a system message would be lost or sent twice.
Json anthropic_serialize_messages(const std::vector<Message>& messages) {
    Json out = Json::array();
    for (const auto& m : messages)
        if (m.role != Role::System) out.push_back(message_to_json(m));
    return out;
}

// Returns nullopt for any body that is not an error object with a string message, and detail_of
// then falls back to the bare HTTP status.
std::optional<std::string> anthropic_error_message(std::string_view body) {
    auto v = parse_payload(body);
    if (!v || !v->is_object()) return std::nullopt;
    const Json* error = member(*v, "error");
    if (!error || !error->is_object()) return std::nullopt;
    // Tests only that the read succeeds: an absent or null type passes, a type of another kind
    // rejects the body.
    if (!opt_string(*error, "type")) return std::nullopt;
    auto message = opt_string(*error, "message");
    // The first test catches a message of the wrong type, the second one that is absent or null.
    if (!message || !*message) return std::nullopt;
    return **message;
}

// Unknown reasons map to Other, so a value added by the service later does not fail the reply.
FinishReason anthropic_finish_reason(std::string_view s) {
    if (s == "end_turn" || s == "stop_sequence") return FinishReason::Stop;
    if (s == "max_tokens") return FinishReason::Length;
    if (s == "tool_use") return FinishReason::ToolUse;
    return FinishReason::Other;
}

Json anthropic_build_request(const CompletionRequest& request, bool stream) {
    Json body = Json::object();
    body["model"] = request.model;
    body["max_tokens"] = request.maxTokens;
    if (auto system = anthropic_join_system(request)) body["system"] = *system;
    body["messages"] = anthropic_serialize_messages(request.messages);
    // Clamped to the range 0 to 1, so a request for 1.5 is sent as 1.0.
    body["temperature"] = temperature_json(request.temperature, 0.0f, 1.0f);
    // Left out entirely for whole replies instead of being sent as false.
    if (stream) body["stream"] = true;
    return body;
}

Result<CompletionResponse> anthropic_chat(const net::HttpClient& client, CompletionRequest request) {
    net::Request req{"POST", endpoint(request.baseUrlOverride), headers_for(request.apiKey, false),
                     dump_json(anthropic_build_request(request, false))};
    auto resp = guarded_send(client, request.apiKey, request.baseUrlOverride.value_or(""), std::move(req), request.cancel);
    if (!resp) return fail(with_cause("Failed to send request to Anthropic", resp.error()));
    // Read before the status is checked, because an error reply carries its explanation in the
    // body. The cost is that an unreadable body hides the status.
    auto body = resp->read_text();
    if (!body) return fail(with_cause("Failed to read response body", body.error()));
    int status = resp->status();
    if (status < 200 || status > 299)
        return fail("Anthropic API error (" + net::status_text(status) + "): " + detail_of(status, *body));
    return QTRY_CTX("Failed to parse Anthropic response JSON: ", decode_response(*body));
}

// The receiver is handed out only after a 2xx status. The reader task holds the runtime by
// reference, so the runtime has to outlive it; the response and the sender are moved in and belong
// to the task.
Result<StreamReceiver> anthropic_chat_stream(Runtime& runtime, const net::HttpClient& client, CompletionRequest request) {
    net::Request req{"POST", endpoint(request.baseUrlOverride), headers_for(request.apiKey, true),
                     dump_json(anthropic_build_request(request, true))};
    auto resp = guarded_send(client, request.apiKey, request.baseUrlOverride.value_or(""), std::move(req), request.cancel);
    if (!resp) return fail(with_cause("Failed to send streaming request to Anthropic", resp.error()));
    int status = resp->status();
    if (status < 200 || status > 299) {
        auto text = read_or_empty(*resp);
        return fail("Anthropic API error on streaming request (" + net::status_text(status) + "): " + detail_of(status, text));
    }
    // Worked out here because the request ends with this call; the task needs only the number.
    auto estimate = estimate_input_tokens(request);
    auto [sender, receiver] = make_stream_channel();
    QCHECK(spawn_reader(runtime, [&runtime, body = std::move(*resp), sender = std::move(sender), estimate]() mutable {
        anthropic_stream_reader(runtime, std::move(body), std::move(sender), estimate);
    }));
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(receiver);
}

// Turns the event stream into StreamDelta items followed by one closing item, either StreamDone or
// StreamError, on each way out. Events with other names, or without one, are passed over.
void anthropic_stream_reader(const Runtime& runtime, net::Response body, StreamSender sender, std::uint32_t estimate) {
    std::string buffer, answer;
    std::optional<std::uint32_t> cache_read, cache_write;
    std::uint32_t input = 0, output = 0;
    // Stands when the stream never names a stop reason.
    FinishReason finish = FinishReason::Stop;
    bool ended = false;
    auto send_done = [&] {
        // An input count of 0 means none was reported, so the estimate takes its place: with an
        // estimate of 42 and no usable message_start, the usage shows 42 input tokens.
        sender.send(StreamDone{answer, TokenUsage{input == 0 ? estimate : input, output, cache_read, cache_write}, finish});
        ended = true;
    };
    auto read_error = read_body_text(runtime, body, [&](std::string& text) {
        // Text is only added here, never cleared, so it is the split that has to take finished
        // events out and leave a half-received one for the next piece.
        buffer += text;
        for (auto& event : net::sse_split_events(buffer)) {
            auto data = trim_unicode_white_space(event.data);
            if (data.empty()) continue;
            const std::string name = event.event.value_or("");
            if (name == "message_start") {
                // The lambda gives the checking macros something to return from: a malformed event
                // ends this step, not the reader. The result is dropped on purpose, and the
                // counters keep their old values because they are set after decoding succeeds.
                auto step = [&]() -> Status {
                    auto v = QTRY(parse_payload(data));
                    QCHECK(expect_object(v, "AnthropicStreamMessageStart"));
                    auto m = v.find("message");
                    if (m == v.end()) return fail("missing field `message`");
                    QCHECK(expect_object(*m, "AnthropicStreamMessageStub"));
                    if (const Json* u = member(*m, "usage")) {
                        auto usage = QTRY(decode_usage(*u));
                        cache_read = usage.cache_read;
                        cache_write = usage.cache_write;
                        input = usage.input;
                        // A starting value that message_delta replaces rather than adds to: 1 here
                        // and 25 later gives 25.
                        output = usage.output;
                    }
                    return {};
                };
                (void)step();
            } else if (name == "content_block_delta") {
                auto step = [&]() -> Result<std::optional<std::string>> {
                    auto v = QTRY(parse_payload(data));
                    QCHECK(expect_object(v, "AnthropicStreamContentBlockDelta"));
                    auto d = v.find("delta");
                    if (d == v.end()) return fail("missing field `delta`");
                    QCHECK(expect_object(*d, "AnthropicStreamDelta"));
                    auto type = QTRY(req_string(*d, "type"));
                    auto t = QTRY(opt_string(*d, "text"));
                    // A delta of another kind yields an empty optional, not a failure; the caller
                    // skips both.
                    if (type != "text_delta" || !t || t->empty()) return std::optional<std::string>{};
                    return t;
                };
                auto delta = step();
                if (delta && *delta) {
                    answer += **delta;
                    sender.send(StreamDelta{**delta});
                }
            } else if (name == "message_delta") {
                auto step = [&]() -> Status {
                    auto v = QTRY(parse_payload(data));
                    QCHECK(expect_object(v, "AnthropicStreamMessageDelta"));
                    std::optional<std::string> stop;
                    std::optional<std::uint32_t> out;
                    if (const Json* d = member(v, "delta")) {
                        QCHECK(expect_object(*d, "AnthropicStreamMessageDeltaInner"));
                        stop = QTRY(opt_string(*d, "stop_reason"));
                    }
                    if (const Json* u = member(v, "usage")) {
                        QCHECK(expect_object(*u, "AnthropicStreamUsageDelta"));
                        out = QTRY(opt_u32(*u, "output_tokens"));
                    }
                    // Assigned after both members were read, so a malformed usage leaves the
                    // finish reason untouched too.
                    if (stop) finish = anthropic_finish_reason(*stop);
                    if (out) output = *out;
                    return {};
                };
                (void)step();
            } else if (name == "message_stop") {
                // Returning false afterwards stops the body read, and events still waiting in this
                // batch are not looked at.
                send_done();
                return false;
            } else if (name == "error") {
                std::optional<std::string> message;
                if (auto v = parse_payload(data); v && v->is_object()) {
                    auto e = v->find("error");
                    if (e != v->end() && e->is_object()) {
                        auto type = opt_string(*e, "type");
                        auto m = opt_string(*e, "message");
                        // The same conditions as in anthropic_error_message; if they fail, the
                        // generic text below is sent.
                        if (type && m && *m) message = **m;
                    }
                }
                // The server ended the answer with an error of its own: what came before it is kept
                // for callers that take a cut answer, as with the other servers.
                sender.send(StreamError{message.value_or("Anthropic streaming error (no message)"), StreamCut::ServerError});
                ended = true;
                return false;
            }
        }
        return true;
    });
    // read_body_text reports no error both at the end of the body and when the callback stops it,
    // so this flag tells whether a closing item has already gone out.
    if (ended) return;
    if (read_error) {
        sender.send(stream_read_error(*read_error));
        return;
    }
    // The body ended without message_stop. Text received so far is delivered as a finished answer
    // with the last known reason and counts; with no text there is nothing to deliver, so it is an
    // error.
    if (!answer.empty()) send_done();
    else sender.send(StreamError{"Anthropic stream ended without content"});
}

// The result itself fails only when no model is given. Network errors and refusals are ordinary
// verdicts with the flag false and a text for the user.
Result<ProviderValidation> anthropic_validate_key(const net::HttpClient& client, const std::string& key,
                                                  const std::string& base_url,
                                                  const std::optional<std::string>& validation_model) {
    auto start = std::chrono::steady_clock::now();
    if (!validation_model) return fail("Anthropic validation requires a validation_model in the catalog entry");
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = "hi";
    Json body = Json::object();
    body["model"] = *validation_model;
    // One token of output is enough, since only the status of the reply matters.
    body["max_tokens"] = 1;
    body["messages"] = Json::array({message});
    net::Request req{"POST", strip_trailing_slashes(base_url) + "/v1/messages", headers_for(key, false), dump_json(body)};
    auto resp = guarded_send(client, key, base_url, std::move(req));
    // Taken before any error body is read, so the figure covers the exchange up to the response
    // alone.
    auto latency = elapsed_ms(start);
    if (!resp) {
        const auto& e = resp.error();
        std::string detail = e.is_timeout()   ? "Couldn't reach Anthropic — request timed out"
                             : e.is_connect() ? "Couldn't reach Anthropic — check your internet connection"
                                              : "Network error reaching Anthropic: " + e.text();
        return ProviderValidation{false, latency, {}, detail};
    }
    int status = resp->status();
    if (status >= 200 && status < 300) return ProviderValidation{true, latency, {*validation_model}, std::nullopt};
    if (status == 429)
        return ProviderValidation{true, latency, {*validation_model}, "Rate limited by Anthropic, but the key itself is valid."};
    // Reading the body may fail without harm: detail_of gets an empty string and falls back to the
    // status.
    auto detail = detail_of(status, read_or_empty(*resp));
    std::string text = status == 401   ? "Key rejected by Anthropic: " + detail
                       : status == 403 ? "Forbidden by Anthropic: " + detail
                                       : "Anthropic returned " + net::status_text(status) + ": " + detail;
    return ProviderValidation{false, latency, {}, text};
}

}  // namespace quorlen::llm::adapters
