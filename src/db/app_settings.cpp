/*
 * Keeps single settings as JSON text in app_settings. Writing wraps the caller's text as a JSON
 * string, so 1 is stored as "1" with its quotes, and reading takes the quotes off again. Reading
 * also accepts bare JSON numbers and booleans, which the writer here does not produce.
 */
#include "db/app_settings.h"

#include "core/json.h"
#include "core/time.h"
#include "core/utf8.h"

namespace quorlen::db {

std::string encode_json_string(std::string_view value) { return dump_json(Json(std::string(value))); }

std::string get_app_setting(Connection& conn, std::string_view key, std::string_view default_value) {
    const std::string fallback(default_value);
    auto stmt = conn.prepare("SELECT value FROM app_settings WHERE key = ?1");
    if (!stmt) return fallback;
    stmt->bind(1, key);
    auto has = stmt->step();
    if (!has || !*has) return fallback;
    // SQLite converts an INTEGER cell to text when asked for text, and its digits would then pass
    // as JSON, so the stored type is tested first.
    if (stmt->column_type(0) != SQLITE_TEXT) return fallback;
    const std::string text = stmt->get_text(0);
    if (!is_valid_utf8(text)) return fallback;
    auto parsed = parse_json(text, JsonReadOptions{.allow_bom = false});
    if (!parsed) return fallback;
    const Json& v = *parsed;
    switch (v.type()) {
        case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        // Kept apart from the signed case because 18446744073709551615 fits here and not in an
        // int64.
        case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case Json::value_t::number_float: return format_json_number(v.get<double>());
        case Json::value_t::string: return v.get<std::string>();
        default: return fallback;
    }
}

Status set_app_setting(Connection& conn, std::string_view key, std::string_view value) {
    auto stmt = QTRY(conn.prepare("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES (?1, ?2, ?3)"));
    stmt.bind(1, key).bind(2, encode_json_string(value)).bind(3, now_rfc3339());
    QTRY(stmt.run());
    return {};
}

}  // namespace quorlen::db
