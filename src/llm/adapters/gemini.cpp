/*
 * Speaks the Google Gemini protocol: the request becomes a contents list plus an optional system
 * instruction, and the model and the encoded key travel in the URL. One decoder serves both modes,
 * because each streamed event has the same shape as a whole reply. The streaming call checks the
 * status, then moves the open response into a reader task that sends deltas and a closing item to
 * the channel. Key validation lists the models instead of generating text.
 */
#include "llm/adapters/gemini.h"

#include <chrono>

#include "core/json_convert.h"
#include "core/log.h"
#include "core/utf8.h"
#include "llm/adapters/common.h"
#include "net/sse.h"

namespace quorlen::llm::adapters {
namespace {

constexpr const char* kGeminiLog = "quorlen_desktop_lib::llm::adapters::google_gemini";

std::string detail_or_status(int status, std::string_view body) {
    return gemini_error_detail(body).value_or("HTTP " + net::status_text(status));
}

// Text of all parts of one candidate joined together, with its finish reason if one was given.
struct Candidate {
    std::string text;
    std::optional<std::string> finish_reason;
};

// What one reply or one stream chunk held. The counts are optional so that a chunk without them
// does not wipe out those of an earlier chunk.
struct Decoded {
    std::optional<Candidate> first;
    bool has_candidates = false;
    bool has_usage = false;
    std::optional<std::uint32_t> prompt, candidates;
};

// Reads a whole reply or a single chunk. Absent members are accepted at every level, but a member
// of the wrong type fails the whole text.
Result<Decoded> decode_gemini_response(std::string_view text) {
    auto v = QTRY(parse_payload(text));
    QCHECK(expect_object(v, "GeminiResponse"));
    Decoded d;
    if (const Json* cs = member(v, "candidates")) {
        if (!cs->is_array()) return fail("invalid type: " + json_type_name(*cs) + ", expected a sequence");
        for (const auto& c : *cs) {
            QCHECK(expect_object(c, "GeminiCandidate"));
            Candidate cand;
            if (const Json* content = member(c, "content")) {
                QCHECK(expect_object(*content, "GeminiResponseContent"));
                if (const Json* parts = member(*content, "parts")) {
                    if (!parts->is_array()) return fail("invalid type: " + json_type_name(*parts) + ", expected a sequence");
                    for (const auto& p : *parts) {
                        QCHECK(expect_object(p, "GeminiResponsePart"));
                        if (auto t = QTRY(opt_string(p, "text"))) cand.text += *t;
                    }
                }
            }
            cand.finish_reason = QTRY(opt_string(c, "finishReason"));
            d.has_candidates = true;
            // Only the first candidate is kept; later ones are still decoded, so a malformed one
            // among them fails the reply as well.
            if (!d.first) d.first = std::move(cand);
        }
    }
    if (const Json* u = member(v, "usageMetadata")) {
        QCHECK(expect_object(*u, "GeminiUsage"));
        d.has_usage = true;
        d.prompt = QTRY(opt_u32(*u, "promptTokenCount"));
        d.candidates = QTRY(opt_u32(*u, "candidatesTokenCount"));
    }
    return d;
}

}  // namespace

// Percent-encodes everything but letters, digits and four marks, so that a character such as "&"
// or "#" in the key cannot end the query parameter early.
std::string gemini_encode_key(std::string_view key) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : key) {
        // Without the cast, a byte above 127 could be negative where char is signed and would
        // index outside the table.
        auto c = static_cast<unsigned char>(ch);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            // High half first: "+" is 0x2B, so the digits are hex[2] and hex[11], giving "%2B".
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// System messages are taken out of the conversation and joined ahead of the request's own system
// text, with a blank line between pieces. With messages system "A", user "Hi" and system text "B",
// contents holds just "Hi" and the instruction is A, blank line, B.
Json gemini_build_request(const CompletionRequest& request) {
    Json contents = Json::array();
    std::string from_messages;
    // Needed beside the text because an empty system message still counts as a piece.
    bool any_system = false;
    for (const auto& m : request.messages) {
        if (m.role == Role::System) {
            if (any_system) from_messages += "\n\n";
            from_messages += m.content;
            any_system = true;
            continue;
        }
        Json part = Json::object();
        part["text"] = m.content;
        Json content = Json::object();
        // The assistant's turns are called "model" in this protocol; the remaining roles go out as
        // "user".
        content["role"] = m.role == Role::Assistant ? "model" : "user";
        content["parts"] = Json::array({part});
        contents.push_back(std::move(content));
    }
    std::vector<std::string> pieces;
    if (any_system) pieces.push_back(from_messages);
    if (request.system && !request.system->empty()) pieces.push_back(*request.system);

    Json body = Json::object();
    body["contents"] = std::move(contents);
    // The member is left out when there is no system text at all.
    if (!pieces.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) joined += (i ? "\n\n" : "") + pieces[i];
        body["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", joined}}})}};
    }
    Json config = Json::object();
    // The upper limit is 2 here, so 1.5 passes unchanged and 3 is sent as 2.
    config["temperature"] = temperature_json(request.temperature, 0.0f, 2.0f);
    config["maxOutputTokens"] = request.maxTokens;
    // JSON output is requested by a setting, so no sentence is added to the prompt as the
    // Anthropic adapter does.
    if (request.responseFormat == ResponseFormat::Json) config["responseMimeType"] = "application/json";
    body["generationConfig"] = std::move(config);
    return body;
}

// Gives the status and the message joined by a dash, or whichever one is present. A body without
// an error object, with neither text, or with either of the wrong type gives nullopt, and
// detail_or_status then uses the HTTP status.
std::optional<std::string> gemini_error_detail(std::string_view body) {
    auto v = parse_payload(body);
    if (!v || !v->is_object()) return std::nullopt;
    const Json* error = member(*v, "error");
    if (!error || !error->is_object()) return std::nullopt;
    auto message = opt_string(*error, "message");
    auto status = opt_string(*error, "status");
    if (!message || !status) return std::nullopt;
    if (*status && *message) return **status + " \xE2\x80\x94 " + **message;
    if (*status) return **status;
    if (*message) return **message;
    return std::nullopt;
}

// Several blocking reasons fold into ContentFilter, and an unknown one becomes Other instead of an
// error.
FinishReason gemini_finish_reason(std::string_view r) {
    if (r == "STOP") return FinishReason::Stop;
    if (r == "MAX_TOKENS") return FinishReason::Length;
    if (r == "SAFETY" || r == "RECITATION" || r == "BLOCKLIST" || r == "PROHIBITED_CONTENT") return FinishReason::ContentFilter;
    if (r == "TOOL_USE") return FinishReason::ToolUse;
    return FinishReason::Other;
}

// Fails on transport errors, a status outside 2xx, an undecodable body or a reply without
// candidates. The body is read before the status is judged, as error replies explain themselves
// there.
Result<CompletionResponse> gemini_chat(const net::HttpClient& client, CompletionRequest request) {
    auto base = request_base_url(request, kGeminiDefaultBaseUrl);
    net::Request req{"POST", base + "/models/" + request.model + ":generateContent?key=" + gemini_encode_key(request.apiKey),
                     {{"content-type", "application/json"}}, dump_json(gemini_build_request(request))};
    auto resp = guarded_send(client, request.apiKey, base, std::move(req), request.cancel);
    if (!resp) return fail(with_cause("Failed to send request to Google Gemini", resp.error()));
    auto body = resp->read_text();
    if (!body) return fail(with_cause("Failed to read response body", body.error()));
    int status = resp->status();
    if (status < 200 || status > 299)
        return fail("Google Gemini error (" + net::status_text(status) + "): " + detail_or_status(status, *body));
    auto decoded = QTRY_CTX("Failed to parse Gemini response JSON: ", decode_gemini_response(*body));
    if (!decoded.first) return fail("Gemini response had no candidates");
    CompletionResponse r;
    r.content = decoded.first->text;
    // A candidate without a reason is Other here, while a stream without one ends as Stop.
    r.finishReason = decoded.first->finish_reason ? gemini_finish_reason(*decoded.first->finish_reason) : FinishReason::Other;
    // A count that was not reported becomes 0; the input estimate is used for streams alone.
    r.usage.inputTokens = decoded.prompt.value_or(0);
    r.usage.outputTokens = decoded.candidates.value_or(0);
    return r;
}

// Returns the receiver only after a 2xx status. The reader task keeps a reference to the runtime,
// which must outlive it, and owns the response and the sender.
Result<StreamReceiver> gemini_chat_stream(Runtime& runtime, const net::HttpClient& client, CompletionRequest request) {
    auto base = request_base_url(request, kGeminiDefaultBaseUrl);
    // The alt=sse parameter selects server-sent events, the framing the reader splits on.
    net::Request req{"POST",
                     base + "/models/" + request.model + ":streamGenerateContent?alt=sse&key=" + gemini_encode_key(request.apiKey),
                     {{"content-type", "application/json"}, {"accept", "text/event-stream"}},
                     dump_json(gemini_build_request(request))};
    auto resp = guarded_send(client, request.apiKey, base, std::move(req), request.cancel);
    if (!resp) return fail(with_cause("Failed to send streaming request to Google Gemini", resp.error()));
    int status = resp->status();
    if (status < 200 || status > 299) {
        auto text = read_or_empty(*resp);
        return fail("Google Gemini streaming error (" + net::status_text(status) + "): " + detail_or_status(status, text));
    }
    auto estimate = estimate_input_tokens(request);
    auto [sender, receiver] = make_stream_channel();
    QCHECK(spawn_reader(runtime, [&runtime, body = std::move(*resp), sender = std::move(sender), estimate]() mutable {
        gemini_stream_reader(runtime, std::move(body), std::move(sender), estimate);
    }));
    return std::move(receiver);
}

// Reads events by their data alone, ignoring event names. A normal stream has no closing event, so
// the end of the body is what completes the answer.
void gemini_stream_reader(const Runtime& runtime, net::Response body, StreamSender sender, std::uint32_t estimate) {
    std::string buffer, answer;
    std::uint32_t input = 0, output = 0;
    FinishReason finish = FinishReason::Stop;
    bool ended = false;
    auto read_error = read_body_text(runtime, body, [&](std::string& text) {
        buffer += text;
        for (auto& event : net::sse_split_events(buffer)) {
            auto data = trim_unicode_white_space(event.data);
            if (data.empty()) continue;
            auto decoded = decode_gemini_response(data);
            if (decoded) {
                if (decoded->first) {
                    if (!decoded->first->text.empty()) {
                        answer += decoded->first->text;
                        sender.send(StreamDelta{decoded->first->text});
                    }
                    // A later reason replaces an earlier one, and chunks without a reason leave it
                    // alone.
                    if (decoded->first->finish_reason) finish = gemini_finish_reason(*decoded->first->finish_reason);
                }
                // Counts are running totals that overwrite: chunks reporting 3 and then 9 output
                // tokens end at 9, not 12.
                if (decoded->prompt) input = *decoded->prompt;
                if (decoded->candidates) output = *decoded->candidates;
                continue;
            }
            if (auto detail = gemini_error_detail(data)) {
                // An error object in the stream ends the answer: the text before it stays for
                // callers that take a cut answer.
                sender.send(StreamError{*detail, StreamCut::ServerError});
                ended = true;
                return false;
            }
            // An undecodable chunk is logged as a short excerpt and skipped, so the chunks after
            // it still reach the caller.
            log::warn(kGeminiLog, "Gemini stream: unparseable chunk ({}): {}", decoded.error(), log_excerpt(data));
        }
        return true;
    });
    // The closing item went out inside the callback, and a second one must not follow.
    if (ended) return;
    if (read_error) {
        sender.send(stream_read_error(*read_error));
        return;
    }
    // An empty answer alone is not an error: if a prompt count arrived, the reply was real, and
    // StreamDone carries its finish reason with empty text.
    if (answer.empty() && input == 0) {
        sender.send(StreamError{"Gemini stream ended without content"});
        return;
    }
    // Reached with 0 only when text arrived without a prompt count.
    if (input == 0) input = estimate;
    sender.send(StreamDone{answer, TokenUsage{input, output, std::nullopt, std::nullopt}, finish});
}

// Lists the models, so the check needs no model and generates nothing. Every outcome, network
// failure included, is a verdict; there is no separate error path.
ProviderValidation gemini_validate_key(const net::HttpClient& client, const std::string& key, const std::string& base_url,
                                       const std::optional<std::string>& probe_model) {
    auto start = std::chrono::steady_clock::now();
    auto base = strip_trailing_slashes(base_url);
    auto resp = guarded_send(client, key, base, net::Request{"GET", base + "/models?key=" + gemini_encode_key(key), {}, ""});
    // Stopped before any body is read, so it measures the exchange up to the response.
    auto latency = elapsed_ms(start);
    std::string probe = probe_model.value_or(kGeminiProbeModel);
    if (!resp) {
        const auto& e = resp.error();
        std::string detail = e.is_timeout()   ? "Request timed out"
                             : e.is_connect() ? "Couldn't reach Google — check your internet connection"
                                              : "Network error reaching Google: " + e.text();
        return ProviderValidation{false, latency, {}, detail};
    }
    int status = resp->status();
    if (status >= 200 && status < 300) {
        std::vector<std::string> names;
        auto text = resp->read_text();
        if (text) {
            auto v = parse_payload(*text);
            if (v && v->is_object()) {
                const Json* models = member(*v, "models");
                // A missing or null list is acceptable and leaves names empty; a list of the wrong
                // type is not.
                bool ok = !models || models->is_array();
                if (ok && models) {
                    for (const auto& m : *models) {
                        auto name = m.is_object() ? req_string(m, "name") : Result<std::string>(fail("not an object"));
                        // One bad entry discards the whole list: entries "a" and one without a
                        // name leave names empty, and the verdict then lists just the probe model.
                        if (!name) { ok = false; break; }
                        names.push_back(*name);
                    }
                }
                if (!ok) names.clear();
            }
        }
        // The 2xx status already settled the verdict, so an unreadable or empty list does not turn
        // it around; the probe model keeps the list from being empty.
        if (names.empty()) names.push_back(probe);
        return ProviderValidation{true, latency, names, std::nullopt};
    }
    if (status == 429) return ProviderValidation{true, latency, {probe}, "Rate limited by Google, but the key itself is valid."};
    auto detail = detail_or_status(status, read_or_empty(*resp));
    // A 400 is grouped with 401 and 403 as a refusal of the key; other statuses are reported
    // without blaming it.
    if (status == 400 || status == 401 || status == 403)
        return ProviderValidation{false, latency, {}, "Key rejected by Google: " + detail};
    return ProviderValidation{false, latency, {}, "Google returned " + net::status_text(status) + ": " + detail};
}

}  // namespace quorlen::llm::adapters
