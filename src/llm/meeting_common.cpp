#include "llm/meeting_common.h"

#include <fmt/format.h>

#include "core/time.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "llm/router.h"
#include "llm/router_support.h"
#include "llm/text_cut.h"

namespace quorlen::llm {

std::string format_transcript_for_prompt(std::optional<std::int64_t> timestamp_ms, std::string_view speaker,
                                         std::string_view text) {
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
    if (limit) sql += "\nLIMIT " + std::to_string(*limit);
    auto stmt = QTRY(conn.prepare(sql));
    stmt.bind(1, meeting_id);
    std::vector<std::string> lines;
    while (QTRY(stmt.step())) {
        if (stmt.column_type(0) != SQLITE_TEXT) continue;
        if (!stmt.is_null(2) && stmt.column_type(2) != SQLITE_TEXT) continue;
        std::optional<std::int64_t> ts;
        if (stmt.column_type(1) == SQLITE_INTEGER) ts = stmt.get_int(1);
        auto text = stmt.get_text(0);
        if (cut_bytes) text = cut_at_char_boundary(text, *cut_bytes);
        lines.push_back(format_transcript_for_prompt(ts, stmt.is_null(2) ? "Speaker" : stmt.get_text(2), text));
    }
    return lines;
}

namespace {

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
    auto found = extract_json_from_reply(content);
    if (!found) return fail("Failed to read " + std::string(what) + ": the answer holds no JSON object");
    auto parsed = parse_json(*found);
    if (!parsed) return fail("Failed to read " + std::string(what) + ": " + parsed.error());
    return *parsed;
}

std::string string_member(const Json& object, const char* key, std::string fallback) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

Json string_array_member(const Json& object, const char* key) {
    Json out = Json::array();
    if (!object.is_object()) return out;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v);
    return out;
}

Result<Guarded<db::Connection>::Lock> lock_meeting_db(const lib::AppHandle& app) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("database not ready");
    return db->conn.lock();
}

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
    if (!answer) log_router_failure(command, answer.error());
    return answer;
}

void emit_llm_complete(const lib::AppHandle& app, const char* key, const Json& value) {
    Json payload = Json::object();
    payload[key] = value;
    app.emit(kLlmCompleteEvent, payload);
}

}  // namespace quorlen::llm
