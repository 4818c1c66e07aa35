/*
 * Serves the providers that speak the OpenAI chat API, with an OpenAiFlavour passed along to
 * select the few places where they differ. Chat and streaming share one request builder and one
 * set of headers. A streamed body goes through UTF-8 decoding and event splitting; each event is
 * tried with the quick read_plain_chunk first and with the strict decode_chunk when that declines,
 * so the two must agree on what they accept. Validation takes one of three routes: a key lookup, a
 * model list, or a tiny real completion.
 */
#include "llm/adapters/openai.h"

#include <chrono>

#include "core/json_convert.h"
#include "core/log.h"
#include "core/utf8.h"
#include "llm/adapters/common.h"
#include "llm/adapters/json_cursor.h"
#include "net/utf8.h"
#include "net/sse.h"

namespace quorlen::llm::adapters {
namespace {

constexpr const char* kOpenaiLog = "quorlen::llm::adapters::openai_compat";

// The older "function_call" and the newer "tool_calls" mean the same here. A word not listed gives
// Other and is not an error.
FinishReason finish_reason_of(std::string_view s) {
    if (s == "stop") return FinishReason::Stop;
    if (s == "length") return FinishReason::Length;
    if (s == "content_filter") return FinishReason::ContentFilter;
    if (s == "tool_calls" || s == "function_call") return FinishReason::ToolUse;
    return FinishReason::Other;
}

// A blank key adds no header at all, which lets local servers without keys work.
void add_authorization(net::Headers& headers, std::string_view key) {
    if (!is_blank(key)) headers.emplace_back("Authorization", "Bearer " + std::string(key));
}

net::Headers completion_headers(std::string_view key, OpenAiFlavour flavour, bool stream) {
    net::Headers h;
    openai_attribution_headers(h, key, flavour);
    h.emplace_back("Content-Type", "application/json");
    if (stream) h.emplace_back("accept", "text/event-stream");
    return h;
}

// Prefers the provider's own message and falls back to "HTTP" with the status text when the body
// isn't a usable error envelope.
std::string status_message(int status, std::string_view body) {
    return openai_error_message(body).value_or("HTTP " + net::status_text(status));
}

// The two counts are required once a usage object is there; the cache count may be missing.
struct OpenAiUsage {
    std::uint32_t prompt = 0, completion = 0;
    std::optional<std::uint32_t> cache_read;
};

// Tells "no usage" from "bad usage": the first is a success holding nullopt, the second an error
// that fails the whole record.
Result<std::optional<OpenAiUsage>> decode_openai_usage(const Json& object) {
    const Json* u = member(object, "usage");
    if (!u) return std::optional<OpenAiUsage>{};
    QCHECK(expect_object(*u, "OpenAiUsage"));
    OpenAiUsage usage;
    usage.prompt = QTRY(req_u32(*u, "prompt_tokens"));
    usage.completion = QTRY(req_u32(*u, "completion_tokens"));
    usage.cache_read = QTRY(opt_u32(*u, "cache_read_input_tokens"));
    return std::optional<OpenAiUsage>(usage);
}

// Both fields are optional because a stream chunk may carry text, a finish reason, both or
// neither.
struct Choice {
    std::optional<std::string> content;
    std::optional<std::string> finish_reason;
};

// Reads the first element of `choices` (records of either the whole answer or a stream chunk).
Result<std::optional<Choice>> decode_first_choice(const Json& object, bool stream) {
    const Json* choices = nullptr;
    auto it = object.find("choices");
    if (it != object.end()) choices = &*it;
    // A stream chunk may omit `choices` or set it to null, as a record that holds only usage
    // might; a whole answer must have the field.
    if (!choices || (stream && choices->is_null())) {
        if (!stream) return fail("missing field `choices`");
        return std::optional<Choice>{};
    }
    if (!choices->is_array()) return fail("invalid type: " + json_type_name(*choices) + ", expected a sequence");
    std::optional<Choice> first;
    // Goes through every element although just the first is kept, so a malformed second choice
    // fails the record. read_plain_chunk does the same, and the two have to stay alike.
    for (const auto& c : *choices) {
        QCHECK(expect_object(c, stream ? "OpenAiStreamChoice" : "OpenAiChoice"));
        const char* inner = stream ? "delta" : "message";
        auto m = c.find(inner);
        if (m == c.end()) return fail(std::string("missing field `") + inner + "`");
        QCHECK(expect_object(*m, stream ? "OpenAiStreamDelta" : "OpenAiResponseMessage"));
        Choice choice;
        choice.content = QTRY(opt_string(*m, "content"));
        choice.finish_reason = QTRY(opt_string(c, "finish_reason"));
        if (!first) first = std::move(choice);
    }
    return first;
}

Result<CompletionResponse> decode_openai_response(std::string_view body, OpenAiFlavour flavour) {
    auto v = QTRY(parse_payload(body));
    QCHECK(expect_object(v, "OpenAiResponse"));
    auto id = QTRY(opt_string(v, "id"));
    auto first = QTRY(decode_first_choice(v, false));
    auto usage = QTRY(decode_openai_usage(v));
    CompletionResponse r;
    // Missing content, or an empty `choices` array, gives an empty answer and not an error.
    r.content = strip_think_tags(first && first->content ? *first->content : std::string(), flavour);
    // A whole answer without a finish reason gives Other, while a stream without one ends as Stop.
    r.finishReason = first && first->finish_reason ? finish_reason_of(*first->finish_reason) : FinishReason::Other;
    if (usage) {
        r.usage.inputTokens = usage->prompt;
        r.usage.outputTokens = usage->completion;
        r.usage.cacheReadTokens = usage->cache_read;
    }
    r.rawResponseId = id;
    return r;
}

// What one stream chunk carries.
struct ChunkFields {
    // Unset means the chunk had no choice at all. A choice whose delta has no content is set but
    // empty, and the stream reader depends on that difference to spot error records.
    std::optional<Choice> first;
    std::optional<OpenAiUsage> usage;
};

// The strict way to read a chunk. It defines what is accepted and supplies the error text, so a
// new field has to be added here as well as in read_plain_chunk.
Result<ChunkFields> decode_chunk(std::string_view data) {
    auto v = QTRY(parse_payload(data));
    QCHECK(expect_object(v, "OpenAiStreamChunk"));
    ChunkFields f;
    f.first = QTRY(decode_first_choice(v, true));
    f.usage = QTRY(decode_openai_usage(v));
    return f;
}

bool read_opt_string(JsonCursor& c, std::optional<std::string>& out) {
    // A null is consumed and leaves `out` unset, the same result as a missing member.
    if (c.peek_null()) return true;
    std::string s;
    if (!c.read_string(s)) return false;
    out = std::move(s);
    return true;
}

// decode_chunk for the common, plain chunk without building a document; nullopt for anything
// else (an error included), which decode_chunk then reads and reports.
std::optional<ChunkFields> read_plain_chunk(std::string_view data) {
    JsonCursor c(data);
    ChunkFields f;
    std::string_view key;
    bool ok = false;
    if (!c.begin_object()) return std::nullopt;
    while (c.next_member(key, ok)) {
        if (key == "choices") {
            // Leaves `first` unset, just as decode_first_choice does for a null in a stream.
            if (c.peek_null()) continue;
            if (!c.begin_array()) return std::nullopt;
            bool more_ok = false;
            while (c.next_element(more_ok)) {
                Choice choice;
                bool have_delta = false, choice_ok = false;
                std::string_view ckey;
                if (!c.begin_object()) return std::nullopt;
                while (c.next_member(ckey, choice_ok)) {
                    if (ckey == "delta") {
                        bool delta_ok = false;
                        std::string_view dkey;
                        if (!c.begin_object()) return std::nullopt;
                        // Each member's value has to be read or skipped before the next call of
                        // next_member, so members other than "content" go through skip_value.
                        while (c.next_member(dkey, delta_ok))
                            if (dkey == "content" ? !read_opt_string(c, choice.content) : !c.skip_value())
                                return std::nullopt;
                        if (!delta_ok) return std::nullopt;
                        have_delta = true;
                    } else if (ckey == "finish_reason" ? !read_opt_string(c, choice.finish_reason) : !c.skip_value()) {
                        return std::nullopt;
                    }
                }
                // `choice_ok` is false when the object broke off before its closing brace. A
                // choice without a delta is an error for decode_chunk, so it is left to that
                // function to report.
                if (!choice_ok || !have_delta) return std::nullopt;
                // Later choices have been checked to the end by now but are dropped.
                if (!f.first) f.first = std::move(choice);
            }
            if (!more_ok) return std::nullopt;
        } else if (key == "usage") {
            if (c.peek_null()) continue;
            OpenAiUsage u;
            bool have_prompt = false, have_completion = false, usage_ok = false;
            std::string_view ukey;
            if (!c.begin_object()) return std::nullopt;
            while (c.next_member(ukey, usage_ok)) {
                bool read = true;
                // One result sets both flags: `read` stops the loop on a bad value, and
                // `have_prompt` records that the required field was seen.
                if (ukey == "prompt_tokens") read = have_prompt = c.read_u32(u.prompt);
                else if (ukey == "completion_tokens") read = have_completion = c.read_u32(u.completion);
                else if (ukey == "cache_read_input_tokens") {
                    // read_u32 needs a plain integer to write to. A null skips the read and leaves
                    // cache_read unset.
                    std::uint32_t n = 0;
                    if (!c.peek_null()) {
                        read = c.read_u32(n);
                        u.cache_read = n;
                    }
                } else {
                    read = c.skip_value();
                }
                if (!read) return std::nullopt;
            }
            // Without both counts the strict reader has to decide, since it treats them as
            // required.
            if (!usage_ok || !have_prompt || !have_completion) return std::nullopt;
            f.usage = u;
        } else if (!c.skip_value()) {
            return std::nullopt;
        }
    }
    // `ok` tells that the outer object was closed properly, and at_end refuses text after it, such
    // as a second record in the same event.
    if (!ok || !c.at_end()) return std::nullopt;
    return f;
}

ProviderValidation transport_failure(const net::HttpError& e, std::uint64_t latency) {
    return ProviderValidation{false, latency, {}, describe_transport_error(e)};
}

// Asks OpenRouter about the key itself, so no model name is needed.
ProviderValidation openrouter_key_check(const net::HttpClient& client, const std::string& key, const std::string& base) {
    auto start = std::chrono::steady_clock::now();
    net::Request req{"GET", strip_trailing_slashes(base) + "/auth/key", {}, ""};
    openai_attribution_headers(req.headers, key, OpenAiFlavour::OpenRouter);
    auto resp = guarded_send(client, key, base, std::move(req));
    auto latency = elapsed_ms(start);
    if (!resp) return transport_failure(resp.error(), latency);
    // The list holds a marker here and not a model name: it says that the key was accepted.
    if (resp->status() >= 200 && resp->status() < 300) return ProviderValidation{true, latency, {"openrouter:auth-ok"}, std::nullopt};
    auto body = read_or_empty(*resp);
    return ProviderValidation{false, latency, {}, "OpenRouter rejected key: " + status_message(resp->status(), body)};
}

// For custom servers when the user gave no model. Success of the request decides validity; the
// list of ids is an extra.
ProviderValidation model_list_check(const net::HttpClient& client, const std::string& key, const std::string& base) {
    auto start = std::chrono::steady_clock::now();
    net::Request req{"GET", strip_trailing_slashes(base) + "/models", {}, ""};
    add_authorization(req.headers, key);
    auto resp = guarded_send(client, key, base, std::move(req));
    auto latency = elapsed_ms(start);
    if (!resp) return transport_failure(resp.error(), latency);
    int status = resp->status();
    if (status >= 200 && status < 300) {
        // The result is valid from here on. A body that can't be read or parsed just leaves
        // modelsReachable empty.
        ProviderValidation v{true, latency, {}, std::nullopt};
        auto body = read_or_empty(*resp);
        auto parsed = parse_payload(body);
        if (parsed && parsed->is_object()) {
            auto data = parsed->find("data");
            if (data != parsed->end() && data->is_array()) {
                std::vector<std::string> ids;
                // Ids are collected aside and handed over only if each entry has one, so the
                // caller never sees a partial list.
                bool ok = true;
                for (const auto& e : *data) {
                    if (!e.is_object()) { ok = false; break; }
                    auto id = req_string(e, "id");
                    if (!id) { ok = false; break; }
                    ids.push_back(*id);
                }
                if (ok) v.modelsReachable = std::move(ids);
            }
        }
        return v;
    }
    // A server may support chat without listing its models. The text asks for a model name because
    // openai_validate then takes the route through a real completion.
    if (status == 404)
        return ProviderValidation{false, latency, {},
                                  "Server has no /models endpoint. Provide a model name and try again so we can verify "
                                  "with a real completion."};
    auto body = read_or_empty(*resp);
    return ProviderValidation{false, latency, {},
                              "Server returned " + net::status_text(status) + ": " + status_message(status, body)};
}

}  // namespace

// Ids are compared exactly, case included. An id not listed here is treated as plain OpenAi.
OpenAiFlavour openai_flavour_for_provider(std::string_view id) {
    if (id == "mistral") return OpenAiFlavour::Mistral;
    if (id == "deepseek") return OpenAiFlavour::DeepSeek;
    if (id == "zai") return OpenAiFlavour::Zai;
    if (id == "qwen") return OpenAiFlavour::Qwen;
    if (id == "groq") return OpenAiFlavour::Groq;
    if (id == "openrouter") return OpenAiFlavour::OpenRouter;
    if (id == "openai-compat-custom") return OpenAiFlavour::OpenAiCompatCustom;
    return OpenAiFlavour::OpenAi;
}

// Removes <think> blocks from Groq answers; other flavours get their text back unchanged,
// untrimmed too. "<think>plan</think> Hi" keeps " Hi" and returns "Hi" after the trim.
std::string strip_think_tags(std::string_view text, OpenAiFlavour flavour) {
    if (flavour != OpenAiFlavour::Groq) return std::string(text);
    // Folds only the text to lower case, and only ASCII letters, so `needle` has to be given in
    // lower case. "<THINK>" matches as well.
    auto find_ci = [&](std::string_view needle, std::size_t from) -> std::size_t {
        for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
            bool match = true;
            for (std::size_t k = 0; k < needle.size(); ++k) {
                char a = text[i + k];
                if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
                if (a != needle[k]) { match = false; break; }
            }
            if (match) return i;
        }
        return std::string_view::npos;
    };
    std::string kept;
    std::size_t pos = 0;
    while (true) {
        auto open = find_ci("<think>", pos);
        if (open == std::string_view::npos) {
            kept.append(text.substr(pos));
            break;
        }
        kept.append(text.substr(pos, open - pos));
        // The search starts after the 7 characters of the opening tag; the 8 added further down is
        // the length of the closing one.
        auto close = find_ci("</think>", open + 7);
        // A block that is never closed stays in the text, tag included, and the result is not
        // trimmed: "a<think>b" comes back as it was.
        if (close == std::string_view::npos) {
            kept.append(text.substr(open));
            return kept;
        }
        pos = close + 8;
    }
    return std::string(trim_unicode_white_space(kept));
}

// Builds the body for both chat forms; openai_chat_stream adds its streaming fields afterwards.
Json openai_build_request(const CompletionRequest& request, OpenAiFlavour flavour) {
    bool json_mode = request.responseFormat == ResponseFormat::Json;
    std::vector<std::string> system_parts;
    if (request.system && !request.system->empty()) system_parts.push_back(*request.system);
    // Custom servers are asked for JSON in words, while the other flavours get the response_format
    // field below. The two conditions must stay opposites so that each flavour gets exactly one of
    // them.
    if (json_mode && flavour == OpenAiFlavour::OpenAiCompatCustom) system_parts.push_back(kJsonOnlySentence);

    Json messages = Json::array();
    // The parts become one system message, with a blank line between them: "Be brief." comes first
    // and the JSON sentence follows. With no parts there is no system message.
    if (!system_parts.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < system_parts.size(); ++i) joined += (i ? "\n\n" : "") + system_parts[i];
        messages.push_back(message_to_json(Message{Role::System, joined}));
    }
    for (const auto& m : request.messages) messages.push_back(message_to_json(m));

    Json body = Json::object();
    body["model"] = request.model;
    body["messages"] = std::move(messages);
    body["max_tokens"] = request.maxTokens;
    body["temperature"] = temperature_json(request.temperature, 0.0f, 2.0f);
    if (json_mode && flavour != OpenAiFlavour::OpenAiCompatCustom) body["response_format"] = Json{{"type", "json_object"}};
    return body;
}

// Shared by the chat calls and the OpenRouter key check. The two extra headers identify the
// calling application and go to OpenRouter alone.
void openai_attribution_headers(net::Headers& headers, std::string_view key, OpenAiFlavour flavour) {
    add_authorization(headers, key);
    if (flavour == OpenAiFlavour::OpenRouter) {
        headers.emplace_back("HTTP-Referer", kProductUrl);
        headers.emplace_back("X-Title", "Quorlen");
    }
}

// Gives the message only for an envelope such as {"error":{"message":"Bad key"}}. An "error" that
// is a bare string, or one without a message, gives nullopt. It works on HTTP bodies and on single
// stream records alike.
std::optional<std::string> openai_error_message(std::string_view body) {
    auto v = parse_payload(body);
    if (!v || !v->is_object()) return std::nullopt;
    const Json* error = member(*v, "error");
    if (!error || !error->is_object()) return std::nullopt;
    auto message = opt_string(*error, "message");
    // The first test catches a message of the wrong type, the second a missing one; this is also
    // why the value is dereferenced twice below.
    if (!message || !*message) return std::nullopt;
    return **message;
}

std::string describe_transport_error(const net::HttpError& error) {
    if (error.is_timeout()) return "Request timed out";
    if (error.is_connect()) return "Couldn't reach server — check the URL and your internet connection";
    return "Network error: " + error.text();
}

// Sends one request and waits for the whole answer. Failures to send, to read, by status and to
// parse each have their own prefix, so the error text shows which step failed.
Result<CompletionResponse> openai_chat(const net::HttpClient& client, CompletionRequest request, OpenAiFlavour flavour) {
    auto base = request_base_url(request, kOpenAiDefaultBaseUrl);
    net::Request req{"POST", base + "/chat/completions", completion_headers(request.apiKey, flavour, false),
                     dump_json(openai_build_request(request, flavour))};
    auto resp = guarded_send(client, request.apiKey, base, std::move(req), request.cancel);
    if (!resp) return fail(with_cause("Failed to send request to OpenAI-compatible endpoint", resp.error()));
    // Read before the status check, since an error status needs the body for its message.
    auto body = resp->read_text();
    if (!body) return fail(with_cause("Failed to read response body", body.error()));
    int status = resp->status();
    if (status < 200 || status > 299)
        return fail("Provider returned " + net::status_text(status) + ": " + status_message(status, *body));
    return QTRY_CTX("Failed to parse response JSON: ", decode_openai_response(*body, flavour));
}

// Returns once the response status is known. An error status is thus reported directly as a failed
// Result, and only later trouble arrives through the channel as a StreamError.
Result<StreamReceiver> openai_chat_stream(Runtime& runtime, const net::HttpClient& client, CompletionRequest request, OpenAiFlavour flavour) {
    auto base = request_base_url(request, kOpenAiDefaultBaseUrl);
    Json body = openai_build_request(request, flavour);
    body["stream"] = true;
    // Asks for token counts in the stream. Custom servers are not sent this field; if they report
    // no usage, the input count is the estimate and the output count stays 0.
    if (flavour != OpenAiFlavour::OpenAiCompatCustom) body["stream_options"] = Json{{"include_usage", true}};
    net::Request req{"POST", base + "/chat/completions", completion_headers(request.apiKey, flavour, true), dump_json(body)};
    auto resp = guarded_send(client, request.apiKey, base, std::move(req), request.cancel);
    if (!resp) return fail(with_cause("Failed to send streaming request to OpenAI-compatible endpoint", resp.error()));
    int status = resp->status();
    if (status < 200 || status > 299) {
        auto text = read_or_empty(*resp);
        return fail("Provider returned " + net::status_text(status) + " on streaming request: " + status_message(status, text));
    }
    // The request ends with this function while the reader goes on, so the number is worked out
    // now and passed by value.
    auto estimate = estimate_input_tokens(request);
    auto [sender, receiver] = make_stream_channel();
    // Body and sender move into the reader, which becomes their sole owner. `runtime` is a
    // reference and has to outlive it.
    QCHECK(spawn_reader(runtime, [&runtime, body = std::move(*resp), sender = std::move(sender), flavour, estimate]() mutable {
        openai_stream_reader(runtime, std::move(body), std::move(sender), flavour, estimate);
    }));
    // The explicit move is needed because `receiver` is a structured binding, which a return
    // doesn't move by itself.
    return std::move(receiver);
}

// Reads the body piece by piece until "[DONE]", an error, the end of the body or a runtime stop.
// Each way out sends one closing event, either StreamDone or StreamError, and a new exit has to do
// the same so that the receiver learns how the stream ended.
void openai_stream_reader(const Runtime& runtime, net::Response body, StreamSender sender, OpenAiFlavour flavour, std::uint32_t estimate) {
    std::string answer;
    TokenUsage usage;
    // Stands if no chunk names a reason.
    FinishReason finish = FinishReason::Stop;
    // Think tags are removed here, from the complete answer, because a tag may be split over
    // several deltas. For Groq the deltas can therefore hold text that the final StreamDone lacks.
    auto send_done = [&] {
        TokenUsage u = usage;
        // A zero stands for "not reported": with an estimate of 80, a stream without usage reports
        // 80 input tokens.
        if (u.inputTokens == 0) u.inputTokens = estimate;
        sender.send(StreamDone{strip_think_tags(answer, flavour), u, finish});
    };
    // The decoder and the splitter live outside the loop because a character or an event may begin
    // in one piece and end in the next.
    net::Utf8Decoder decoder;
    net::SseSplitter sse;
    net::SseEventView event;
    std::string piece;
    while (true) {
        // Checked once per piece, before the next read, so a stop takes effect between pieces.
        if (runtime.stopping()) {
            sender.send(stream_stopped_error());
            return;
        }
        // Has three outcomes: an error, false at the end of the body, or true with new bytes in
        // `piece`.
        auto more = body.next_piece(piece);
        if (!more) {
            sender.send(stream_read_error(more.error()));
            return;
        }
        if (!*more) break;
        decoder.feed(piece, sse.buffer());
        while (sse.next(event)) {
            auto data = trim_unicode_white_space(event.data);
            if (data.empty()) continue;
            if (data == "[DONE]") {
                send_done();
                return;
            }
            auto fields = read_plain_chunk(data);
            // Either the chunk isn't plain or it is malformed. The strict reader settles which, so
            // declining in the quick reader costs time but loses no data.
            if (!fields) {
                auto strict = decode_chunk(data);
                if (!strict) {
                    // Catches an error record that also fails to decode, such as one with an
                    // "error" object beside a choice that has no delta. Other unreadable chunks
                    // are logged and skipped.
                    if (auto message = openai_error_message(data)) {
                        sender.send(StreamError{*message, StreamCut::ServerError});
                        return;
                    }
                    log::warn(kOpenaiLog, "OpenAI stream: unparseable chunk ({}): {}", strict.error(), log_excerpt(data));
                    continue;
                }
                fields = std::move(*strict);
            }
            // An error record mid-stream has no choices; taking it for an empty chunk would end the
            // stream as if the answer were complete.
            if (!fields->first && !fields->usage) {
                if (auto message = openai_error_message(data)) {
                    sender.send(StreamError{*message, StreamCut::ServerError});
                    return;
                }
            }
            if (fields->first) {
                if (fields->first->content && !fields->first->content->empty()) {
                    // Appending has to come first, since the next line moves the text out of the
                    // chunk.
                    answer += *fields->first->content;
                    sender.queue(StreamDelta{std::move(*fields->first->content)});
                }
                // A chunk without a reason leaves the earlier one in place, so the last reason
                // given is the one reported.
                if (fields->first->finish_reason) finish = finish_reason_of(*fields->first->finish_reason);
            }
            // Replaces the earlier numbers and does not add to them: reports of 5 and then 9
            // output tokens give 9.
            if (fields->usage) usage = TokenUsage{fields->usage->prompt, fields->usage->completion, std::nullopt, std::nullopt};
        }
        // Deltas are queued while one piece is taken apart and flushed together here, once per
        // piece and not once per token.
        sender.flush();
    }
    // The body ended without "[DONE]". An answer with text is treated as finished; one without is
    // an error.
    if (!answer.empty()) send_done();
    else sender.send(StreamError{"Stream ended without content"});
}

// Chooses the check. OpenRouter uses its key lookup even when a model is given, and a custom
// server with a model name is tested like the remaining flavours, by a completion.
Result<ProviderValidation> openai_validate(const net::HttpClient& client, const std::string& key, const std::string& base_url,
                                           const std::optional<std::string>& validation_model, OpenAiFlavour flavour) {
    if (flavour == OpenAiFlavour::OpenRouter) return openrouter_key_check(client, key, base_url);
    if (flavour == OpenAiFlavour::OpenAiCompatCustom && !validation_model) return model_list_check(client, key, base_url);
    return openai_validate_key(client, key, base_url, validation_model);
}

Result<ProviderValidation> openai_validate_key(const net::HttpClient& client, const std::string& key,
                                               const std::string& base_url,
                                               const std::optional<std::string>& validation_model) {
    // A missing model is a failed Result and not an invalid key, because nothing was sent and
    // nothing is known about the key.
    if (!validation_model) return fail("Validation requires a validation_model in the catalog entry for this provider");
    auto start = std::chrono::steady_clock::now();
    Json message = Json::object();
    message["content"] = "hi";
    message["role"] = "user";
    Json body = Json::object();
    // One token is enough, as just the status matters; the text of a successful reply isn't read.
    body["max_tokens"] = 1;
    body["messages"] = Json::array({message});
    body["model"] = *validation_model;
    net::Request req{"POST", strip_trailing_slashes(base_url) + "/chat/completions", {{"Content-Type", "application/json"}},
                     dump_json(body)};
    add_authorization(req.headers, key);
    auto resp = guarded_send(client, key, base_url, std::move(req));
    // Stops the clock before an error body is read, so slow error pages don't count.
    auto latency = elapsed_ms(start);
    if (!resp) return transport_failure(resp.error(), latency);
    int status = resp->status();
    if (status >= 200 && status < 300) return ProviderValidation{true, latency, {*validation_model}, std::nullopt};
    // A 429 is taken as proof that the key was recognised, so the result is valid and the detail
    // explains the limit.
    if (status == 429)
        return ProviderValidation{true, latency, {*validation_model}, "Rate limited, but the key itself is valid."};
    auto text = read_or_empty(*resp);
    auto message_text = status_message(status, text);
    // 401 and 403 get their own wording so that the user can tell a wrong key from one without
    // permission; other statuses are named in full.
    std::string detail = status == 401   ? "Key rejected: " + message_text
                         : status == 403 ? "Forbidden: " + message_text
                                         : "Provider returned " + net::status_text(status) + ": " + message_text;
    return ProviderValidation{false, latency, {}, detail};
}

}  // namespace quorlen::llm::adapters
