/*
 * Talks to an Ollama server: it builds the chat request, sends it, and turns the reply into one
 * CompletionResponse or a series of stream events. Both forms decode their JSON with decode_line.
 * For a stream, ollama_chat_stream sends the request and checks the status before it returns, then
 * hands the body and the sending end of a channel to ollama_stream_reader, which ends with one
 * StreamDone or StreamError. ollama_list_models stands apart and tests whether a server answers
 * and what it offers.
 */
#include "llm/adapters/ollama.h"

#include <chrono>

#include "core/json_convert.h"
#include "core/log.h"
#include "core/utf8.h"
#include "llm/adapters/common.h"

namespace quorlen::llm::adapters {
namespace {

constexpr const char* kOllamaLog = "quorlen_desktop_lib::llm::adapters::ollama";

// Holds the fields of a whole reply or of one streamed line. For a whole reply `done` and `error`
// keep their defaults.
struct Line {
    std::optional<std::string> content;  // present when "message" is
    bool done = false;
    std::optional<std::string> done_reason;
    std::optional<std::uint32_t> prompt_eval_count, eval_count;
    std::optional<std::string> error;
};

// `stream` picks the type name used in error texts and whether `done` and `error` are read. A
// field of the wrong type fails the whole line.
Result<Line> decode_line(std::string_view text, bool stream) {
    auto v = QTRY(parse_payload(text));
    QCHECK(expect_object(v, stream ? "OllamaStreamChunk" : "OllamaChatResponse"));
    Line line;
    if (const Json* m = member(v, "message")) {
        QCHECK(expect_object(*m, "OllamaResponseMessage"));
        // A message must have its content: a record without "message" passes with `content` unset,
        // while an empty message object is an error.
        line.content = QTRY(req_string(*m, "content"));
    }
    line.done_reason = QTRY(opt_string(v, "done_reason"));
    line.prompt_eval_count = QTRY(opt_u32(v, "prompt_eval_count"));
    line.eval_count = QTRY(opt_u32(v, "eval_count"));
    if (stream) {
        if (const Json* d = member(v, "done")) line.done = QTRY(from_json<bool>(*d));
        line.error = QTRY(opt_string(v, "error"));
    }
    return line;
}

}  // namespace

Json ollama_build_request(const CompletionRequest& request, bool stream) {
    Json messages = Json::array();
    // Ollama takes the system prompt as the first message, so it goes in ahead of the
    // conversation; an empty one is left out.
    if (request.system && !request.system->empty()) messages.push_back(message_to_json(Message{Role::System, *request.system}));
    for (const auto& m : request.messages) messages.push_back(message_to_json(m));
    Json body = Json::object();
    body["model"] = request.model;
    body["messages"] = std::move(messages);
    body["stream"] = stream;
    // Sampling settings go inside "options", while "format" below belongs at the top level of the
    // body.
    Json options = Json::object();
    options["temperature"] = temperature_json(request.temperature, 0.0f, 2.0f);
    options["num_predict"] = request.maxTokens;
    body["options"] = std::move(options);
    if (request.responseFormat == ResponseFormat::Json) body["format"] = "json";
    return body;
}

// An unset reason equals neither word, so a reply without done_reason gives Other.
FinishReason ollama_finish_reason(const std::optional<std::string>& r) {
    if (r == "stop") return FinishReason::Stop;
    if (r == "length") return FinishReason::Length;
    return FinishReason::Other;
}

Result<CompletionResponse> ollama_chat(const net::HttpClient& client, CompletionRequest request) {
    // This is the caller's override alone, empty when there is none; the address below falls back
    // to the default URL by itself.
    auto base = request.baseUrlOverride.value_or("");
    net::Request req{"POST", request_base_url(request, kOllamaDefaultBaseUrl) + "/api/chat", {{"Content-Type", "application/json"}},
                     dump_json(ollama_build_request(request, false))};
    auto resp = guarded_send(client, "", base, std::move(req), request.cancel);
    if (!resp) return fail(with_cause("Failed to send request to Ollama", resp.error()));
    // The body is read before the status is checked because the error text quotes it.
    auto body = resp->read_text();
    if (!body) return fail(with_cause("Failed to read response body", body.error()));
    int status = resp->status();
    if (status < 200 || status > 299) return fail("Ollama error (" + net::status_text(status) + "): " + *body);
    auto line = QTRY_CTX("Failed to parse Ollama response: ", decode_line(*body, false));
    CompletionResponse r;
    r.content = line.content.value_or("");
    // Counts that the server left out become 0 here; the estimate is used only for streams.
    r.usage.inputTokens = line.prompt_eval_count.value_or(0);
    r.usage.outputTokens = line.eval_count.value_or(0);
    r.finishReason = ollama_finish_reason(line.done_reason);
    return r;
}

Result<StreamReceiver> ollama_chat_stream(Runtime& runtime, const net::HttpClient& client, CompletionRequest request) {
    auto base = request.baseUrlOverride.value_or("");
    net::Request req{"POST", request_base_url(request, kOllamaDefaultBaseUrl) + "/api/chat", {{"Content-Type", "application/json"}},
                     dump_json(ollama_build_request(request, true))};
    auto resp = guarded_send(client, "", base, std::move(req), request.cancel);
    if (!resp) return fail(with_cause("Failed to send streaming request to Ollama", resp.error()));
    int status = resp->status();
    if (status < 200 || status > 299) {
        // If the error body can't be read, the status is still reported, with empty text after it.
        auto text = resp->read_text();
        return fail("Ollama streaming error (" + net::status_text(status) + "): " + (text ? *text : std::string()));
    }
    // Computed here because the reader doesn't get the request, only this number.
    auto estimate = estimate_input_tokens(request);
    auto [sender, receiver] = make_stream_channel();
    // The reader owns the body and the sender, and the lambda is mutable so that it can move them
    // on. `runtime` is held by reference and must outlive the reader.
    QCHECK(spawn_reader(runtime, [&runtime, body = std::move(*resp), sender = std::move(sender), estimate]() mutable {
        ollama_stream_reader(runtime, std::move(body), std::move(sender), estimate);
    }));
    // A name from a structured binding is not moved implicitly on return, so the move has to be
    // written out.
    return std::move(receiver);
}

// A piece of the body may end in the middle of a line, so `buffer` keeps the unfinished tail for
// the next piece. If a piece holds one and a half lines, the first is handled now and the half
// waits for its newline. `answer` gathers the text for the final StreamDone.
void ollama_stream_reader(const Runtime& runtime, net::Response body, StreamSender sender, std::uint32_t estimate) {
    std::string buffer, answer;
    bool ended = false;
    auto read_error = read_body_text(runtime, body, [&](std::string& text) {
        buffer += text;
        std::size_t start = 0;
        while (true) {
            auto nl = buffer.find('\n', start);
            if (nl == std::string::npos) break;
            std::string_view raw(buffer.data() + start, nl - start);
            start = nl + 1;
            auto line_text = trim_unicode_white_space(raw);
            if (line_text.empty()) continue;
            auto line = decode_line(line_text, true);
            // One bad line is logged and skipped; the text before and after it still counts.
            if (!line) {
                log::warn(kOllamaLog, "Ollama stream: unparseable line ({}): {}", line.error(), log_excerpt(line_text));
                continue;
            }
            if (line->error) {
                // Ollama's own end of an answer it had begun (the runner failed, say): the router
                // keeps the text before it for callers that take a cut answer.
                sender.send(StreamError{*line->error, StreamCut::ServerError});
                ended = true;
                return false;
            }
            // Runs before the check of `done`, so text on the final line still gets into the
            // answer.
            if (line->content && !line->content->empty()) {
                answer += *line->content;
                sender.send(StreamDelta{*line->content});
            }
            if (line->done) {
                // A missing or zero prompt count falls back to the estimate: with an estimate of
                // 120, a count of 0 gives 120 and a count of 35 gives 35.
                std::uint32_t input = line->prompt_eval_count && *line->prompt_eval_count != 0 ? *line->prompt_eval_count : estimate;
                sender.send(StreamDone{answer, TokenUsage{input, line->eval_count.value_or(0), std::nullopt, std::nullopt},
                                       ollama_finish_reason(line->done_reason)});
                ended = true;
                return false;
            }
        }
        // Done once per piece, after the loop, because `raw` and `line_text` point into the buffer
        // and would dangle if it changed earlier.
        buffer.erase(0, start);
        return true;
    });
    // The closing event has already gone out, so a second one must not follow.
    if (ended) return;
    if (read_error) {
        sender.send(stream_read_error(*read_error));
        return;
    }
    // The body ended without a "done" line. Text received so far is sent as a finished answer with
    // the estimated input count and 0 output tokens; with no text it is an error.
    if (!answer.empty())
        sender.send(StreamDone{answer, TokenUsage{estimate, 0, std::nullopt, std::nullopt}, FinishReason::Stop});
    else
        sender.send(StreamError{"Ollama stream ended without content"});
}

// The key and the model parameter are unnamed because this check uses neither.
ProviderValidation ollama_list_models(const net::HttpClient& client, const std::string&, const std::string& base_url,
                                      const std::optional<std::string>&) {
    auto start = std::chrono::steady_clock::now();
    auto base = strip_trailing_slashes(base_url);
    auto resp = guarded_send(client, "", base, net::Request{"GET", base + "/api/tags", {}, ""});
    // Taken before the body is read, so it measures the time until the send returned.
    auto latency = elapsed_ms(start);
    if (!resp) {
        const auto& e = resp.error();
        std::string detail = e.is_connect()   ? "Couldn't connect to Ollama. Is the server running? Try `ollama serve`."
                             : e.is_timeout() ? "Ollama didn't respond in time"
                                              : "Couldn't reach Ollama: " + e.text();
        return ProviderValidation{false, latency, {}, detail};
    }
    int status = resp->status();
    if (status < 200 || status > 299) return ProviderValidation{false, latency, {}, "Ollama returned " + net::status_text(status)};
    std::vector<std::string> names;
    if (auto text = resp->read_text()) {
        auto v = parse_payload(*text);
        if (v && v->is_object()) {
            if (const Json* models = member(*v, "models"); models && models->is_array()) {
                for (const auto& m : *models) {
                    auto name = m.is_object() ? req_string(m, "name") : Result<std::string>(fail("not an object"));
                    // One entry without a usable name empties the list, so callers get all the
                    // names or none.
                    if (!name) { names.clear(); break; }
                    names.push_back(*name);
                }
            }
        }
    }
    // A server that answers counts as valid even without names to offer; the detail then tells the
    // user what to do.
    if (names.empty())
        return ProviderValidation{true, latency, {},
                                  "Ollama is running but has no models pulled. Run `ollama pull <model>` to add one."};
    return ProviderValidation{true, latency, names, std::nullopt};
}

}  // namespace quorlen::llm::adapters
