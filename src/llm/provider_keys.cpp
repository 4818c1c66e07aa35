/*
 * Reads a provider's base URL from the settings table, where it is held as JSON text, so a usable
 * value is a quoted string and not the bare address.
 */
#include "llm/provider_keys.h"


namespace quorlen::llm {
std::string base_url_setting_key(std::string_view provider_id) {
    return "provider." + std::string(provider_id) + ".base_url";
}

Result<std::optional<std::string>> read_provider_base_url(std::string_view provider_id, db::DbState& db) {
    if (provider_id != "ollama" && provider_id != "openai-compat-custom") return std::optional<std::string>{};
    auto conn = QTRY_CTX("Lock poisoned: ", db.conn.lock());
    auto stmt = QTRY(conn->prepare("SELECT value FROM app_settings WHERE key = ?1"));
    stmt.bind(1, base_url_setting_key(provider_id));
    // A missing row is ordinary absence; a failed query or text that doesn't parse as JSON is an
    // error.
    if (!QTRY(stmt.step())) return std::optional<std::string>{};
    if (stmt.column_type(0) != SQLITE_TEXT) return fail("the stored base URL is not text");
    auto value = QTRY(parse_json(stmt.get_text(0)));
    if (value.is_string() && !value.get<std::string>().empty()) return std::optional<std::string>(value.get<std::string>());
    return std::optional<std::string>{};
}

}  // namespace quorlen::llm
