#include "llm/provider_keys.h"

#include "core/log.h"
#include "keyring_store/credential_store.h"

namespace quorlen::llm {
namespace {

constexpr const char* kLogTarget = "quorlen::llm::keyring";

}  // namespace

const std::vector<std::string>& accepted_provider_ids() {
    static const std::vector<std::string> ids = {"anthropic", "openai", "google", "mistral", "deepseek", "zai",
                                                 "qwen", "groq", "openrouter", "ollama", "openai-compat-custom"};
    return ids;
}

Status validate_provider_id(std::string_view provider_id) {
    for (const auto& id : accepted_provider_ids())
        if (id == provider_id) return {};
    std::string list;
    for (const auto& id : accepted_provider_ids()) list += (list.empty() ? "" : ", ") + id;
    return fail("Unknown provider '" + std::string(provider_id) + "'. Valid providers: " + list);
}

std::string provider_key_account(std::string_view provider_id) {
    return "quorlen." + std::string(provider_id) + ".api_key";
}

Result<std::optional<std::string>> keyring_get_api_key(std::string_view provider_id) {
    QCHECK(validate_provider_id(provider_id));
    auto got = keyring_store::credential_store().get(keyring_store::kService, provider_key_account(provider_id));
    if (!got) {
        log::error(kLogTarget, "keyring: get_password error: {} provider={}", got.error(), provider_id);
        return fail(got.error());
    }
    if (*got) log::info(kLogTarget, "keyring: API key retrieved provider={}", provider_id);
    return *got;
}

Status keyring_store_api_key(std::string_view provider_id, std::string_view key) {
    QCHECK(validate_provider_id(provider_id));
    auto stored = keyring_store::credential_store().set(keyring_store::kService, provider_key_account(provider_id), key);
    if (!stored) {
        log::error(kLogTarget, "keyring: failed to set password: {} provider={}", stored.error(), provider_id);
        return fail(stored.error());
    }
    log::info(kLogTarget, "keyring: API key stored provider={}", provider_id);
    return {};
}

Status keyring_delete_api_key(std::string_view provider_id) {
    QCHECK(validate_provider_id(provider_id));
    auto removed = keyring_store::credential_store().remove(keyring_store::kService, provider_key_account(provider_id));
    if (!removed) {
        log::error(kLogTarget, "keyring: delete_credential error: {} provider={}", removed.error(), provider_id);
        return fail(removed.error());
    }
    if (*removed) log::info(kLogTarget, "keyring: API key deleted provider={}", provider_id);
    return {};
}

std::string base_url_setting_key(std::string_view provider_id) {
    return "provider." + std::string(provider_id) + ".base_url";
}

Result<std::optional<std::string>> read_provider_base_url(std::string_view provider_id, db::DbState& db) {
    if (provider_id != "ollama" && provider_id != "openai-compat-custom") return std::optional<std::string>{};
    auto conn = QTRY_CTX("Lock poisoned: ", db.conn.lock());
    auto stmt = QTRY(conn->prepare("SELECT value FROM app_settings WHERE key = ?1"));
    stmt.bind(1, base_url_setting_key(provider_id));
    if (!QTRY(stmt.step())) return std::optional<std::string>{};
    if (stmt.column_type(0) != SQLITE_TEXT) return fail("the stored base URL is not text");
    auto value = QTRY(parse_json(stmt.get_text(0)));
    if (value.is_string() && !value.get<std::string>().empty()) return std::optional<std::string>(value.get<std::string>());
    return std::optional<std::string>{};
}

}  // namespace quorlen::llm
