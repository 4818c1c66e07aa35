/*
 * Sends prompts to one of three cloud providers, for a streamed answer, a ranking of tags or a
 * test of the stored key. All three uses read the key, wrap the request in a recipe and send it
 * through send_with_key, which adds retries and strips the key from errors. A streamed answer is
 * cut into event lines whose text goes out as app events; a ranking is read from the JSON object
 * inside a plain answer, then sorted and trimmed. The client timing is shared by the whole process
 * and guarded by a mutex.
 */
#include "memory/cloud_llm.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "keyring_store/credential_store.h"
#include "llm/router.h"
#include "llm/stream_calls.h"
#include "net/loopback.h"
#include "net/url_encoding.h"
#include "net/utf8.h"

namespace quorlen::memory {

namespace {

constexpr const char* kCloudLlmLog = "quorlen::memory::cloud_llm";
// Counts the first try too, so there are at most three waits: 500, 1000 and 2000 ms. The 8000 ms
// cap would only shorten a wait if there were six or more.
constexpr int kMaxAttempts = 4;
constexpr std::chrono::milliseconds kFirstRetryWait{500};
constexpr std::chrono::milliseconds kMaxRetryWait{8000};
constexpr std::uint32_t kRerankTokens = 300;
// A server that never ends a line would otherwise grow the buffer without bound.
constexpr std::size_t kMaxStreamLine = 1024 * 1024;

constexpr const char* kAnthropicBase = "https://api.anthropic.com";
constexpr const char* kOpenAiBase = "https://api.openai.com";
constexpr const char* kGoogleBase = "https://generativelanguage.googleapis.com";
constexpr const char* kAnthropicModel = "claude-3-5-haiku-latest";
constexpr const char* kOpenAiModel = "gpt-4o-mini";
constexpr const char* kGoogleModel = "gemini-2.0-flash";

std::mutex timing_mutex;
// Callers must hold timing_mutex while they use the returned reference.
CloudClientTiming& timing_slot() {
    static CloudClientTiming timing;
    return timing;
}

std::string base_of(MemoryCloudProvider provider) {
    // When the override is present it replaces the base address for every provider; the paths
    // added in build_request stay the provider's own.
    if (auto local = net::loopback_base_override(kCloudBaseVariable)) return *local;
    switch (provider) {
        case MemoryCloudProvider::OpenAI: return kOpenAiBase;
        case MemoryCloudProvider::Google: return kGoogleBase;
        case MemoryCloudProvider::Anthropic: break;
    }
    return kAnthropicBase;
}

enum class Method { Plain, Stream };

// The provider's request for one prompt: address, headers and body.
net::Request build_request(MemoryCloudProvider provider, const std::string& key, const std::string& text,
                           std::uint32_t max_tokens, Method method) {
    net::Request request;
    request.method = "POST";
    std::string base = base_of(provider);
    Json body;
    switch (provider) {
        case MemoryCloudProvider::Anthropic:
        case MemoryCloudProvider::OpenAI: {
            // These two providers share the body layout of model, token limit and message list.
            // They differ in path, model and the header that carries the key, and ask for
            // streaming by a body flag.
            bool anthropic = provider == MemoryCloudProvider::Anthropic;
            request.url = base + (anthropic ? "/v1/messages" : "/v1/chat/completions");
            if (anthropic) {
                request.headers.emplace_back("x-api-key", key);
                request.headers.emplace_back("anthropic-version", "2023-06-01");
            } else {
                request.headers.emplace_back("Authorization", "Bearer " + key);
            }
            body["model"] = anthropic ? kAnthropicModel : kOpenAiModel;
            body["max_tokens"] = max_tokens;
            if (method == Method::Stream) body["stream"] = true;
            body["messages"] = Json::array({Json{{"role", "user"}, {"content", text}}});
            break;
        }
        // Here the model and the choice of streaming are part of the address, not the body. The
        // key is a query parameter and must be percent-encoded, or a character such as & in it
        // would end the value early.
        case MemoryCloudProvider::Google:
            request.url = base + "/v1beta/models/" + kGoogleModel +
                          (method == Method::Stream ? ":streamGenerateContent?alt=sse&key=" : ":generateContent?key=") +
                          net::percent_encode_component(key);
            body["contents"] = Json::array({Json{{"parts", Json::array({Json{{"text", text}}})}}});
            body["generationConfig"] = Json{{"maxOutputTokens", max_tokens}};
            break;
    }
    request.headers.emplace_back("content-type", "application/json");
    request.body = dump_json(body);
    return request;
}

// A stored key that holds a control character would break the header line or be a pasting
// mistake; it is refused before anything is sent (the message never holds the key).
Result<std::string> read_sendable_key(MemoryCloudProvider provider) {
    std::string key = QTRY(read_cloud_api_key(cloud_key_account(provider)));
    if (net::has_control_chars(key, false))
        return fail("the stored " + std::string(cloud_provider_name(provider)) +
                    " API key contains control characters; set it again");
    return key;
}

// The lambda holds copies of everything, so it can build a fresh request for each attempt; sending
// consumes the request, and a retry could not use it again.
CloudRecipe recipe_for(MemoryCloudProvider provider, std::string key, std::string text, std::uint32_t max_tokens,
                       Method method) {
    return [=]() -> Result<net::Request> { return build_request(provider, key, text, max_tokens, method); };
}

// An error body that echoes the key (some services quote the request) loses it before it is shown.
std::string without_key(std::string text, const std::string& key) {
    // A key this short is left in place, because replacing one to three characters would also hit
    // ordinary words.
    if (key.size() < 4) return text;
    // The encoded form matters because Google's address carries the key that way, and an error
    // text may quote the address.
    for (const std::string& form : {key, net::percent_encode_component(key)}) {
        std::size_t at = 0;
        while ((at = text.find(form, at)) != std::string::npos) {
            text.replace(at, form.size(), "[redacted]");
            // Ten is the length of the marker. Stepping over it ends the loop even when the key
            // occurs in the marker itself, as "redacted" would.
            at += 10;
        }
    }
    return text;
}

// The error text is cleaned here, at the one place where both the key and the failure are at hand.
// New calls that send a key should go through this function rather than cloud_send_with_retry.
Result<net::Response> send_with_key(const CloudRecipe& recipe, const std::string& key,
                                    std::function<bool()> abort_when = {}) {
    auto response = cloud_send_with_retry(recipe, std::move(abort_when));
    if (!response) return fail(without_key(std::move(response).error(), key));
    return response;
}

// The node at `path` below `v`, each step one level down ("name": a member, "": the first element
// of an array); nullptr where the shape differs.
const Json* at_path(const Json& v, std::initializer_list<std::string_view> path) {
    // For the path "choices", "", "delta", "content" this walks to choices[0].delta.content. The
    // result points into v, so v must outlive it.
    const Json* node = &v;
    for (auto name : path) {
        if (name.empty()) {
            if (!node->is_array() || node->empty()) return nullptr;
            node = &(*node)[0];
            continue;
        }
        if (!node->is_object()) return nullptr;
        auto it = node->find(std::string(name));
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

std::optional<std::string> text_of(const Json* node) {
    // Accepting a null pointer lets callers pass at_path's result straight in, so a wrong shape
    // and a non-string value both end as nullopt.
    if (!node || !node->is_string()) return std::nullopt;
    return node->get<std::string>();
}

// The answer text of one streamed event, by provider; nullopt for every other shape.
std::optional<std::string> stream_text(MemoryCloudProvider provider, const Json& v) {
    switch (provider) {
        // Anthropic sends several event types on one stream, and the type is checked before the
        // text is read. For the other two providers the shape alone decides.
        case MemoryCloudProvider::Anthropic: {
            const Json* type = at_path(v, {"type"});
            if (!type || *type != "content_block_delta") return std::nullopt;
            return text_of(at_path(v, {"delta", "text"}));
        }
        case MemoryCloudProvider::OpenAI: return text_of(at_path(v, {"choices", "", "delta", "content"}));
        case MemoryCloudProvider::Google: return text_of(at_path(v, {"candidates", "", "content", "parts", "", "text"}));
    }
    return std::nullopt;
}

// The answer text of one plain response, by provider; nullopt when it is missing or not a string.
std::optional<std::string> plain_text(MemoryCloudProvider provider, const Json& v) {
    // Only the first content block, choice or candidate is read. Google uses the same path here as
    // in a stream, while OpenAI has "message" in place of "delta".
    switch (provider) {
        case MemoryCloudProvider::Anthropic: return text_of(at_path(v, {"content", "", "text"}));
        case MemoryCloudProvider::OpenAI: return text_of(at_path(v, {"choices", "", "message", "content"}));
        case MemoryCloudProvider::Google: return text_of(at_path(v, {"candidates", "", "content", "parts", "", "text"}));
    }
    return std::nullopt;
}

// The format asked for here is the one read_rerank_tags accepts, so the member names must change
// in both places together. The count is only a request to the model; cloud_llm_rerank enforces the
// upper limit.
std::string rerank_prompt(const RerankRequest& request) {
    std::string prompt =
        "Re-rank the following tags by relevance to the query.\n"
        "Return ONLY valid JSON in the format: {\"tags\":[{\"id\":\"...\",\"relevance\":0.9}, ...]}\n"
        "Include exactly " +
        std::to_string(request.count) + " tag IDs, ordered by descending relevance.\n\nQuery: " + request.query +
        "\n\nCandidates:\n";
    for (std::size_t i = 0; i < request.candidates.size(); ++i) {
        const auto& c = request.candidates[i];
        if (i > 0) prompt += "\n\n";
        prompt += "id: " + c.id + "\nname: " + c.name + "\ndescription: " + c.description;
    }
    return prompt;
}

// One malformed tag fails the whole answer instead of being dropped, and the message names the
// field at fault. Further members of a tag are ignored, and an empty array gives an empty list.
Result<std::vector<RerankTag>> read_rerank_tags(std::string_view object) {
    auto parsed = parse_json(object);
    if (!parsed) return fail("parse rerank JSON: " + parsed.error());
    if (!parsed->is_object()) return fail("parse rerank JSON: expected an object, found " + json_type_name(*parsed));
    auto tags = parsed->find("tags");
    if (tags == parsed->end()) return fail("parse rerank JSON: missing field `tags`");
    if (!tags->is_array()) return fail("parse rerank JSON: `tags` must be an array, found " + json_type_name(*tags));
    std::vector<RerankTag> out;
    for (const Json& tag : *tags) {
        if (!tag.is_object()) return fail("parse rerank JSON: a tag must be an object, found " + json_type_name(tag));
        auto id = tag.find("id");
        auto relevance = tag.find("relevance");
        if (id == tag.end()) return fail("parse rerank JSON: missing field `id`");
        if (relevance == tag.end()) return fail("parse rerank JSON: missing field `relevance`");
        if (!id->is_string()) return fail("parse rerank JSON: `id` must be a string, found " + json_type_name(*id));
        if (!relevance->is_number())
            return fail("parse rerank JSON: `relevance` must be a number, found " + json_type_name(*relevance));
        // A relevance of 1.7 becomes 1 and -0.2 becomes 0. The NaN test has to come first, since
        // clamp would hand a NaN through.
        double r = relevance->get<double>();
        // Out-of-range values clamp; a value that is no number at all counts as no relevance.
        float value = std::isnan(r) ? 0.0f : static_cast<float>(std::clamp(r, 0.0, 1.0));
        out.push_back({id->get<std::string>(), value});
    }
    return out;
}

}  // namespace

// Any unknown name, the empty one included, silently means Anthropic. Use cloud_provider_from_name
// where a wrong name must be noticed.
MemoryCloudProvider parse_cloud_provider(std::string_view name) {
    if (name == "openai") return MemoryCloudProvider::OpenAI;
    if (name == "google") return MemoryCloudProvider::Google;
    return MemoryCloudProvider::Anthropic;
}

// These names must stay the ones cloud_provider_from_name accepts, so that a name written out
// reads back as the same provider.
std::string_view cloud_provider_name(MemoryCloudProvider provider) {
    switch (provider) {
        case MemoryCloudProvider::OpenAI: return "openai";
        case MemoryCloudProvider::Google: return "google";
        case MemoryCloudProvider::Anthropic: break;
    }
    return "anthropic";
}

std::optional<MemoryCloudProvider> cloud_provider_from_name(std::string_view name) {
    if (name == "anthropic") return MemoryCloudProvider::Anthropic;
    if (name == "openai") return MemoryCloudProvider::OpenAI;
    if (name == "google") return MemoryCloudProvider::Google;
    return std::nullopt;
}

// Keys are looked up under these account names; with a changed name, a key stored under the old
// one would no longer be found.
std::string_view cloud_key_account(MemoryCloudProvider provider) {
    switch (provider) {
        case MemoryCloudProvider::OpenAI: return "cloud_openai";
        case MemoryCloudProvider::Google: return "cloud_google";
        case MemoryCloudProvider::Anthropic: break;
    }
    return "cloud_anthropic";
}

void set_cloud_client_timing(CloudClientTiming timing) {
    std::lock_guard lock(timing_mutex);
    timing_slot() = std::move(timing);
}

// Returns a copy, so the lock is not held while a request runs. A send already under way keeps the
// timing it started with.
CloudClientTiming cloud_client_timing() {
    std::lock_guard lock(timing_mutex);
    return timing_slot();
}

Result<std::string> read_cloud_api_key(std::string_view account) {
    // Two levels come back: an error when the store itself failed, and an empty optional when it
    // holds no entry for the account. Both become a "get_password" failure here.
    auto stored = keyring_store::credential_store().get(keyring_store::kService, account);
    if (!stored) return fail("get_password: " + stored.error());
    if (!*stored) return fail("get_password: No matching entry found in secure storage");
    return std::move(**stored);
}

// Sends until an answer other than 429 arrives or the attempts run out. Only 429 is retried; a
// transport error or any other status outside 200 to 299 returns at once. Client and request are
// made anew for each attempt.
Result<net::Response> cloud_send_with_retry(const CloudRecipe& recipe, std::function<bool()> abort_when) {
    const CloudClientTiming timing = cloud_client_timing();
    auto delay = kFirstRetryWait;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        net::ClientOptions options;
        options.total_timeout = timing.total_timeout;
        // Copied, not moved, because the next attempt needs the callback again.
        options.abort_when = abort_when;
        auto client = net::HttpClient::create(options);
        if (!client) client = net::HttpClient::create({});
        if (!client) return fail("HTTP send: " + client.error().text());
        net::Request request = QTRY(recipe());
        auto response = (*client)->send(std::move(request));
        if (!response) return fail("HTTP send: " + response.error().text());
        int status = response->status();
        if (status >= 200 && status <= 299) return std::move(*response);
        // The second condition keeps the last attempt from waiting for nothing: attempts 0 to 2
        // wait, while a 429 on attempt 3 falls through and is reported with its body.
        if (status == 429 && attempt + 1 < kMaxAttempts) {
            log::warn(kCloudLlmLog, "Cloud LLM: 429 rate-limited (attempt {}), retrying in {}ms", attempt, delay.count());
            // A wait function in the timing takes the place of the real sleep.
            if (timing.wait)
                timing.wait(delay);
            else
                std::this_thread::sleep_for(delay);
            delay = std::min(delay * 2, kMaxRetryWait);
            continue;
        }
        // If the body cannot be read, the status is still reported, with nothing after the colon.
        auto body = response->read_text();
        return fail("HTTP " + std::to_string(status) + ": " + (body ? *body : std::string()));
    }
    return fail("HTTP send: no attempt made");  // not reached: the last attempt always returns
}

// Tests a provider's stored key with the smallest request: the prompt "hi" and one output token.
// Any 2xx status is a success, and the answer's text is not looked at.
Status memory_cloud_complete(std::string_view provider_name) {
    auto provider = cloud_provider_from_name(provider_name);
    if (!provider) return fail("unknown provider: " + std::string(provider_name));
    // This first read turns a failed lookup into a message that tells the user to set the key;
    // read_sendable_key below then adds the check for control characters.
    if (!read_cloud_api_key(cloud_key_account(*provider)))
        return fail("no API key stored for " + std::string(provider_name) + "; set it first");
    std::string key = QTRY(read_sendable_key(*provider));
    QTRY(send_with_key(recipe_for(*provider, key, "hi", 1, Method::Plain), key));
    return {};
}

Status emit_stream_tokens(const lib::AppHandle& app, std::string_view event_name, std::string_view token, bool done,
                          const std::optional<std::string>& request_id) {
    if (event_name.empty()) return fail("emit token: the event name is empty");
    Json payload;
    payload["token"] = std::string(token);
    payload["done"] = done;
    // requestId is left out, not sent as null, when the caller gave none.
    if (request_id) payload["requestId"] = *request_id;
    app.emit(event_name, payload);
    return {};
}

// Returns the first balanced {...} in the text, so prose or a code fence around the model's JSON
// does no harm. Only braces are balanced; whether the content is valid JSON is left to the parser.
// The result is a view into text, and an object that never closes gives nullopt.
std::optional<std::string_view> extract_json_object(std::string_view text) {
    std::size_t start = text.find('{');
    if (start == std::string_view::npos) return std::nullopt;
    bool in_string = false;
    bool escaped = false;
    int depth = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // Braces inside strings must not count, and an escaped quote must not end the string.
            // Thus {"a":"}"} comes back whole instead of stopping at the inner brace.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            // The scan starts on a brace, so depth is at least 1 whenever a closing one is met,
            // and it cannot fall below zero.
            if (depth == 1) return text.substr(start, i - start + 1);
            --depth;
        }
    }
    return std::nullopt;
}

// Streams one answer as app events, a token at a time, and finishes with an empty token marked
// done. When it fails, no done event goes out; the caller gets the error instead, perhaps after
// some tokens were already sent.
Status cloud_llm_answer(const lib::AppHandle& app, MemoryCloudProvider provider, const std::string& prompt,
                        const std::string& event_name, std::uint32_t max_tokens,
                        const std::optional<std::string>& request_id) {
    std::string key = QTRY(read_sendable_key(provider));
    llm::StreamCall call(request_id);
    // Asked during the request, this ends it when the user cancels the call or the program shuts
    // down.
    auto stop = [flag = call.flag(), &runtime = app.runtime()] { return flag->cancelled() || runtime.stopping(); };
    net::Response response = QTRY(send_with_key(recipe_for(provider, key, prompt, max_tokens, Method::Stream), key, stop));
    // The key is needed until send_with_key returns, both for the request and for cleaning its
    // error text, so this copy can only be overwritten now.
    key.assign(key.size(), '\0');
    bool wrote = false;

    // Lines are cut from decoded text; the decoder holds back a character whose bytes are split
    // between pieces, so it arrives whole.
    net::Utf8Decoder decoder;
    std::string buffer;
    std::string piece;
    // Handles every complete line (and, at the end, the last one without a line feed). Returns
    // true when a "data: [DONE]" line stopped the scan.
    auto scan = [&](bool at_end) -> Result<bool> {
        // Marks the end of the handled lines. The views below point into the buffer, so the buffer
        // is shortened once, after the loop, and not line by line.
        std::size_t from = 0;
        bool stopped = false;
        while (true) {
            std::size_t nl = buffer.find('\n', from);
            std::string_view line;
            if (nl != std::string::npos) {
                line = std::string_view(buffer).substr(from, nl - from);
            } else if (at_end && from < buffer.size()) {
                line = std::string_view(buffer).substr(from);
                // Treats the end of the buffer as the line's end, so from becomes the buffer's
                // size and the next round leaves the loop.
                nl = buffer.size() - 1;
            } else {
                break;
            }
            from = nl + 1;
            while (line.ends_with('\r')) line.remove_suffix(1);
            // Event names, blank separators and other lines without this exact prefix carry no
            // answer text.
            if (!line.starts_with("data: ")) continue;
            std::string_view data = line.substr(6);
            if (data == "[DONE]") {
                stopped = true;
                break;
            }
            auto value = parse_json(data);
            // A data line that is not valid JSON is passed over, so one bad event does not end the
            // answer.
            if (!value) continue;
            auto text = stream_text(provider, *value);
            if (text && !text->empty()) {
                wrote = true;
                QCHECK(emit_stream_tokens(app, event_name, *text, false, request_id));
            }
        }
        // What remains is the start of a line whose end has not arrived; the next piece is
        // appended to it.
        buffer.erase(0, from);
        return stopped;
    };

    bool stopped_by_done = false;
    while (true) {
        auto more = response.next_piece(piece);
        if (!more) {
            const auto& e = more.error();
            // A stop (the user's, or the program's end) keeps what the model wrote; a time-out or
            // a broken connection fails as before, so the answer falls back to the router.
            if (wrote && e.is_cancelled()) {
                // Differs from the normal last event by the cutOff note, and the call counts as a
                // success. A cancellation before any text was sent takes the error path below
                // instead.
                Json end;
                end["token"] = "";
                end["done"] = true;
                end["cutOff"] = llm::cut_off_note(llm::StreamCut::Cancelled);
                if (request_id) end["requestId"] = *request_id;
                app.emit(event_name, end);
                return {};
            }
            return fail("stream chunk: " + e.text());
        }
        if (!*more) break;
        decoder.feed(piece, buffer);
        stopped_by_done = QTRY(scan(false));
        // Whole lines are already gone here, so the limit applies to a single unfinished line, not
        // to the size of a piece or of the answer.
        if (buffer.size() > kMaxStreamLine) return fail("stream chunk: line too long");
    }
    // Must come before the last scan, so that whatever the decoder still holds back is part of the
    // final line.
    decoder.finish(buffer);
    // A last line without a line feed still counts, unless "[DONE]" already ended the stream.
    if (!stopped_by_done) QTRY(scan(true));
    return emit_stream_tokens(app, event_name, "", true, request_id);
}

// Asks for a plain, unstreamed answer, takes the model's text out of the provider's envelope and
// reads the tags from the JSON inside it. The two layers are parsed separately, and their error
// messages tell which one failed.
Result<std::vector<RerankTag>> cloud_llm_rerank(const lib::AppHandle&, MemoryCloudProvider provider,
                                                const RerankRequest& request) {
    std::string key = QTRY(read_sendable_key(provider));
    net::Response response =
        QTRY(send_with_key(recipe_for(provider, key, rerank_prompt(request), kRerankTokens, Method::Plain), key));
    key.assign(key.size(), '\0');

    const std::string name(cloud_provider_name(provider));
    auto body = response.read_text();
    if (!body) return fail(name + " JSON: " + body.error().text());
    auto parsed = parse_json(*body);
    if (!parsed) return fail(name + " JSON: " + parsed.error());
    auto answer = plain_text(provider, *parsed);
    if (!answer) return fail(name + ": unexpected response shape");

    auto object = extract_json_object(*answer);
    // The message quotes only the start of the answer, cut so that no character is split.
    if (!object) return fail("no JSON object in response: " + std::string(net::utf8_prefix(*answer, 200)));
    std::vector<RerankTag> tags = QTRY(read_rerank_tags(*object));
    // The model's order is not relied on. The stable sort keeps it for equal relevance, though, so
    // ties come out the same way for the same answer.
    std::stable_sort(tags.begin(), tags.end(),
                     [](const RerankTag& a, const RerankTag& b) { return a.relevance > b.relevance; });
    // Cuts a surplus but never fills up: with a count of 5, seven tags become five and three stay
    // three. It must follow the sort, so that the least relevant tags are the ones dropped.
    if (tags.size() > request.count) tags.resize(request.count);
    return tags;
}

}  // namespace quorlen::memory
