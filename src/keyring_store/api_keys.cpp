#include "keyring_store/api_keys.h"

#include "core/log.h"
#include "keyring_store/credential_store.h"
#include "keyring_store/owned_accounts.h"
#include "lib/command.h"

namespace quorlen::keyring_store {
namespace {

// Events carry the provider id as a field; never the key.
void event(log::Level level, std::string_view provider, std::string_view message) {
    if (log::enabled(kLogTarget, level)) log::write(kLogTarget, level, fmt::format("{} provider={}", message, provider));
}

std::string refused_account_text(std::string_view account) {
    return "The key '" + std::string(account) +
           "' is reserved for credentials the program manages itself; use the command made for it";
}

}  // namespace

Status validate_provider_id(std::string_view provider) {
    for (const char* id : kProviderIds)
        if (provider == id) return {};
    std::string text = "Unknown provider '" + std::string(provider) + "'. Valid providers: ";
    bool first = true;
    for (const char* id : kProviderIds) {
        if (!first) text += ", ";
        first = false;
        text += id;
    }
    return fail(std::move(text));
}

std::string api_key_account(std::string_view provider) {
    return std::string(kApiKeyAccountPrefix) + std::string(provider) + std::string(kApiKeyAccountSuffix);
}

Result<std::optional<std::string>> keyring_get_api_key(std::string_view provider) {
    QCHECK(validate_provider_id(provider));
    auto stored = credential_store().get(kService, api_key_account(provider));
    if (!stored) {
        event(log::Level::Error, provider, "keyring: get_password error: " + stored.error());
        return fail(stored.error());
    }
    if (stored->has_value()) event(log::Level::Info, provider, "keyring: API key retrieved");
    return std::move(*stored);
}

Status keyring_store_api_key(std::string_view provider, std::string_view key) {
    QCHECK(validate_provider_id(provider));
    auto stored = credential_store().set(kService, api_key_account(provider), key);
    if (!stored) {
        event(log::Level::Error, provider, "keyring: failed to set password: " + stored.error());
        return fail(stored.error());
    }
    event(log::Level::Info, provider, "keyring: API key stored");
    return {};
}

Status keyring_delete_api_key(std::string_view provider) {
    QCHECK(validate_provider_id(provider));
    auto removed = credential_store().remove(kService, api_key_account(provider));
    if (!removed) {
        event(log::Level::Error, provider, "keyring: delete_credential error: " + removed.error());
        return fail(removed.error());
    }
    if (*removed) event(log::Level::Info, provider, "keyring: API key deleted");
    return {};
}

void register_commands(lib::CommandRegistry& registry) {
    // Both wait on the Secret Service (and on its unlock prompt when the keyring is locked), so
    // they run off the main thread.
    registry.async("secrets_set", [](lib::Invocation& inv) -> Result<Json> {
        auto key = inv.arg<std::string>("key");
        auto value = inv.arg<std::string>("value");
        if (is_owned_account(key)) return fail(refused_account_text(key));
        QCHECK(credential_store().set(kService, key, value));
        return nullptr;
    });
    registry.async("secrets_get", [](lib::Invocation& inv) -> Result<Json> {
        auto key = inv.arg<std::string>("key");
        if (is_owned_account(key)) return fail(refused_account_text(key));
        auto stored = QTRY(credential_store().get(kService, key));
        if (!stored) return nullptr;
        return Json(std::move(*stored));
    });
}

}  // namespace quorlen::keyring_store
