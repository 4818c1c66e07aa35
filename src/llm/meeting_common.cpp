/*
 * Gives the meeting features their common steps: reading transcript lines and settings from the
 * database, building and sending a routed request, and picking typed values out of a model's JSON
 * answer. Database readers either take a connection the caller has locked or lock it themselves
 * for one read. The largest piece is the call that fits a prompt into the model's context window:
 * it estimates the size, cuts the middle out of the variable part when needed, and tries again
 * with less when the provider refuses. Failures come back as results, except in the setting and
 * member readers, which fall back to a default.
 */
#include "llm/meeting_common.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/time.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "llm/router.h"
#include "llm/router_support.h"
#include "llm/budget.h"
#include "llm/context_fit.h"
#include "llm/routes.h"
#include "llm/text_cut.h"
#include "llm/token_estimator.h"

namespace quorlen::llm {

std::string format_transcript_for_prompt(std::optional<std::int64_t> timestamp_ms, std::string_view speaker,
                                         std::string_view text) {
    // Whole seconds only, so 59999 ms reads 00:59. 3725000 ms gives 3725 seconds and prints as
    // 62:05, as there is no hour field.
    std::int64_t seconds = timestamp_ms && *timestamp_ms > 0 ? *timestamp_ms / 1000 : 0;
    return fmt::format("[{:02}:{:02}] {}: {}", seconds / 60, seconds % 60, speaker, text);
}

Result<std::vector<std::string>> read_transcript_lines(db::Connection& conn, const std::string& meeting_id,
                                                       std::optional<int> limit, std::optional<std::size_t> cut_bytes) {
    std::string sql =
        "SELECT tl.text, tl.timestamp, s.name\n"
        "FROM legacy_transcript_lines tl\n"
        "LEFT JOIN legacy_speakers s ON s.id = tl.speaker_id AND s.meeting_id = tl.meeting_id\n"
        "WHERE tl.meeting_id = ?1\n"
        "ORDER BY tl.timestamp";
    // The limit follows ORDER BY, so it keeps the earliest lines. Rows skipped in the loop below
    // still count towards it, and fewer lines than the limit may come back.
    if (limit) sql += "\nLIMIT " + std::to_string(*limit);
    auto stmt = QTRY(conn.prepare(sql));
    stmt.bind(1, meeting_id);
    std::vector<std::string> lines;
    while (QTRY(stmt.step())) {
        if (stmt.column_type(0) != SQLITE_TEXT) continue;
        // NULL means the left join found no speaker name, and the line is kept under "Speaker". A
        // name of any type other than text drops the line.
        if (!stmt.is_null(2) && stmt.column_type(2) != SQLITE_TEXT) continue;
        // A timestamp that is no integer does not cost the line; it stays empty and prints as
        // 00:00.
        std::optional<std::int64_t> ts;
        if (stmt.column_type(1) == SQLITE_INTEGER) ts = stmt.get_int(1);
        auto text = stmt.get_text(0);
        if (cut_bytes) text = cut_at_char_boundary(text, *cut_bytes);
        lines.push_back(format_transcript_for_prompt(ts, stmt.is_null(2) ? "Speaker" : stmt.get_text(2), text));
    }
    return lines;
}

namespace {

// The value column holds JSON text, so a string setting is stored with its quotes. No database, a
// failed lock, a missing row and unreadable JSON all come back as nothing, and the callers choose
// the default.
std::optional<Json> setting_json(const lib::AppHandle& app, const std::string& key) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return std::nullopt;
    auto conn = db->conn.lock();
    if (!conn) return std::nullopt;
    auto text = (*conn)->query_text("SELECT value FROM app_settings WHERE key = ?1", key);
    if (!text || !*text) return std::nullopt;
    auto value = parse_json(**text);
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace

bool legacy_get_setting(const lib::AppHandle& app, const std::string& key) {
    auto value = setting_json(app, key);
    if (!value) return true;
    if (value->is_boolean()) return value->get<bool>();
    // Strings are compared in lower case, so "No" and "FALSE" both mean no. The bare number 0 is
    // neither a boolean nor a string and falls through to yes, while the string "0" means no.
    if (value->is_string()) {
        auto s = value->get<std::string>();
        for (auto& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return !(s == "false" || s == "0" || s == "no");
    }
    return true;
}

std::optional<std::string> read_string_setting(const lib::AppHandle& app, const std::string& key) {
    auto value = setting_json(app, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

Result<Json> read_answer_object(std::string_view content, std::string_view what) {
    // A reply may wrap its JSON in other text, so the object is cut out first and then parsed. The
    // two failures have different messages: nothing found, or found but not valid.
    auto found = extract_json_from_reply(content);
    if (!found) return fail("Failed to read " + std::string(what) + ": the answer holds no JSON object");
    auto parsed = parse_json(*found);
    if (!parsed) return fail("Failed to read " + std::string(what) + ": " + parsed.error());
    return *parsed;
}

// The fallback replaces a missing member or one of another type. An empty string counts as present
// and is returned as it is.
std::string string_member(const Json& object, const char* key, std::string fallback) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

// The result is an array in every case, so callers can pass it on without a check. Elements that
// are not strings are left out and the others stay.
Json string_array_member(const Json& object, const char* key) {
    Json out = Json::array();
    if (!object.is_object()) return out;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v);
    return out;
}

// The connection stays locked as long as the caller keeps the returned lock. Hold it in a small
// block that ends before any model call.
Result<Guarded<db::Connection>::Lock> lock_meeting_db(const lib::AppHandle& app) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("database not ready");
    return db->conn.lock();
}

// A clock set before 1970 would give a negative time; it is stored as 0.
std::int64_t unix_millis_or_zero() { return std::max<std::int64_t>(0, unix_millis_now()); }

std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

std::vector<std::string> stored_string_list(const std::string& json_text) {
    std::vector<std::string> out;
    auto parsed = parse_json(json_text);
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& v : *parsed) {
        // Also throws away what was collected so far: ["a", 1] gives an empty list, not "a".
        if (!v.is_string()) return {};
        out.push_back(v.get<std::string>());
    }
    return out;
}

RouterRequest meeting_request(RouterTask task, std::string system, std::string prompt, std::uint32_t max_tokens,
                              float temperature, const std::optional<std::string>& voice_override) {
    auto request = one_message_request(task, std::move(system), std::move(prompt), max_tokens, temperature);
    request.voiceOverride = voice_override;
    return request;
}

Result<CompletionResponse> routed_meeting_call(const lib::AppHandle& app, RouterRequest request, std::string_view command,
                                               const std::optional<std::string>& stream_event) {
    auto answer = stream_event ? router_stream_complete(app, std::move(request), *stream_event)
                               : router_complete(app, std::move(request));
    // Failures are logged here, so callers only hand the error on. In routed_call_within_context
    // this logs each refused attempt, even when a shorter one succeeds afterwards.
    if (!answer) log_router_failure(command, answer.error());
    return answer;
}

namespace {

// The context size the local engine is run with.
constexpr std::uint32_t kLocalContextTokens = 4096;
// Room left for what the count does not see (chat markers, a voice preset, the JSON sentence).
constexpr std::uint32_t kContextMargin = 128;
// Below this many tokens a transcript part says too little to be worth another try.
constexpr std::uint32_t kSmallestPart = 64;

// The context window of the model the task is routed to, 0 when not known.
std::pair<std::string, std::uint32_t> routed_model_window(const lib::AppHandle& app, RouterTask task) {
    // A window of 0 switches off the shortening before the first send. The model name is returned
    // even then, because it also selects the tokenizer for the counts.
    auto route = resolve_task_route(app, task);
    if (!route || route->providerId.empty()) return {"", 0};
    if (route->providerId == "local") return {route->modelId, kLocalContextTokens};
    auto catalog = load_cloud_catalog(app);
    if (!catalog) return {route->modelId, 0};
    // The window is capped before it is narrowed to 32 bits, so an oversized catalogue value
    // cannot turn into a small one.
    if (const auto* provider = (*catalog)->find(route->providerId))
        for (const auto& m : provider->models)
            if (m.id == route->modelId && m.contextWindow > 0)
                return {route->modelId, static_cast<std::uint32_t>(std::min<std::int64_t>(m.contextWindow, 0xFFFFFFF))};
    return {route->modelId, 0};
}

}  // namespace

Result<FittedAnswer> routed_call_within_context(const lib::AppHandle& app, RouterRequest request,
                                                const FittedPrompt& prompt, std::string_view command) {
    const auto [model, window] = routed_model_window(app, request.task);
    const auto kind = tokenizer_for_model(model);
    auto count = [kind](std::string_view text) { return count_tokens(kind, text); };
    auto with_part = [&](const std::string& part) {
        return std::vector<Message>{Message{Role::User, prompt.before + part}};
    };
    // The cost of everything that cannot be shortened: the system text and prompt.before, counted
    // with an empty part.
    const std::uint32_t others = estimate_request_tokens(model, request.system, with_part(""));
    // The part's budget when the whole request may take `limit` tokens with the answer's room.
    auto part_budget = [&](std::uint32_t limit) -> std::uint32_t {
        // Summed in 64 bits and compared before subtracting, so a request that is already too
        // large gives 0 and does not wrap. With a window of 4096, 300 tokens for the rest and 1200
        // for the answer, the part may take 4096 - 1628 = 2468.
        auto reserved = std::uint64_t(others) + request.maxTokens + kContextMargin;
        return limit > reserved ? static_cast<std::uint32_t>(limit - reserved) : 0;
    };

    std::string part = prompt.whole;
    bool shortened = false;
    if (window > 0 && others + count(part) + request.maxTokens + kContextMargin > window) {
        part = keep_ends_within(prompt.lines, part_budget(window), count);
        shortened = true;
    }
    for (int attempt = 0;; ++attempt) {
        // Each try works on a copy because the send consumes it and the original is needed for the
        // next. Attempts 0 to 3 make at most four sends.
        auto sent = request;
        sent.messages = with_part(part);
        auto answer = routed_meeting_call(app, std::move(sent), command);
        // The on-device road fits the prompt again by its own, more cautious count and by the
        // engine's, and says when that cut the transcript.
        if (answer) return FittedAnswer{std::move(*answer), shortened || answer->promptShortened};
        // Only an error that reads as a refusal for size leads to another try; every other error
        // goes back at once.
        auto refusal = read_context_refusal(answer.error());
        if (!refusal || attempt == 3) return fail(answer.error());
        // The provider counts with its own tokenizer: its count of this request against ours
        // scales the budget its context size leaves.
        const std::uint32_t part_now = count(part);
        // Halving is the fallback when the refusal does not name both its own count and the
        // context size.
        std::uint32_t budget = part_now / 2;
        if (refusal->promptTokens && refusal->contextTokens && *refusal->promptTokens > 0) {
            // Say our count is 300 + 4000 and the provider's is 5160: the scale is about 0.833, so
            // a context of 4096 is worth 3413 of our tokens. Less 1628 for the rest, the answer
            // and the margin, 1785 remain for the part.
            const double scale = double(others + part_now) / double(*refusal->promptTokens);
            budget = part_budget(static_cast<std::uint32_t>(*refusal->contextTokens * scale));
        }
        // Each retry must be smaller than the last, or the same prompt would be refused again. A
        // budget that is not below the present 1000 tokens becomes 750.
        if (budget >= part_now) budget = part_now - part_now / 4;  // the server knows better than the count
        if (budget < kSmallestPart) return fail(answer.error());
        log::info("quorlen::llm::meetings", "{}: the model refused the prompt for its size; sending a shorter transcript "
                  "({} of {} tokens)", command, budget, part_now);
        // Cut from the full lines each time, not from the part already shortened.
        part = keep_ends_within(prompt.lines, budget, count);
        shortened = true;
    }
}

void emit_llm_complete(const lib::AppHandle& app, const char* key, const Json& value) {
    Json payload = Json::object();
    payload[key] = value;
    app.emit(kLlmCompleteEvent, payload);
}

}  // namespace quorlen::llm
