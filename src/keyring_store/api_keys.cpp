#include "keyring_store/api_keys.h"

#include <chrono>
#include <map>
#include <mutex>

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

// What the store holds for each provider, as last read or written here. API key accounts are
// written only by this file (the generic secrets commands refuse them), so an entry stands until
// the next store or delete; `version` keeps a lookup that began before one from writing back what
// it read earlier.
//
// A store that could not be reached (no session bus: where a display is set, each look-up even
// starts dbus-launch) is not asked again by routing for a while, nor is its failure logged again;
// any read, store or delete that reaches it ends that.
constexpr std::chrono::seconds kAskUnreachableAgainAfter{30};

struct KnownKeys {
    std::mutex mutex;
    std::uint64_t generation = 0;  // of the credential store the entries were read from
    std::uint64_t version = 0;
    std::map<std::string, StoredKey, std::less<>> stored;
    std::optional<std::string> unreachable;  // the error of the last failed look-up
    std::chrono::steady_clock::time_point ask_again_at;

    // Forgets everything when another store was installed; the lock is held.
    void check_store() {
        const auto now = credential_store_generation();
        if (now == generation) return;
        generation = now;
        stored.clear();
        unreachable.reset();
        ++version;
    }
};

KnownKeys& known_keys() {
    static KnownKeys k;
    return k;
}

std::uint64_t known_version() {
    auto& k = known_keys();
    std::lock_guard lock(k.mutex);
    k.check_store();
    return k.version;
}

// Records what the store holds (nullopt: unknown), unless a write came between `read_at` and now.
void remember(std::string_view provider, std::optional<StoredKey> what, std::optional<std::uint64_t> read_at = {}) {
    auto& k = known_keys();
    std::lock_guard lock(k.mutex);
    k.check_store();
    if (read_at && *read_at != k.version) return;
    if (!read_at) ++k.version;
    if (what) k.stored.insert_or_assign(std::string(provider), *what);
    else if (auto it = k.stored.find(provider); it != k.stored.end()) k.stored.erase(it);
}

// A look-up failed (`error`) or the store answered (nullopt).
void note_reached(std::optional<std::string> error) {
    auto& k = known_keys();
    std::lock_guard lock(k.mutex);
    k.check_store();
    k.unreachable = std::move(error);
    if (k.unreachable) k.ask_again_at = std::chrono::steady_clock::now() + kAskUnreachableAgainAfter;
}

StoredKey stored_kind(const std::optional<std::string>& key) {
    if (!key) return StoredKey::None;
    return key->empty() ? StoredKey::Empty : StoredKey::Key;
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

namespace {

// Reads the provider's entry from the store, and notes what it found (or that it was not reached).
Result<std::optional<std::string>> read_stored_key(std::string_view provider) {
    const auto read_at = known_version();
    auto stored = credential_store().get(kService, api_key_account(provider));
    if (!stored) {
        note_reached(stored.error());
        event(log::Level::Error, provider, "keyring: get_password error: " + stored.error());
        return fail(stored.error());
    }
    note_reached(std::nullopt);
    remember(provider, stored_kind(*stored), read_at);
    return stored;
}

}  // namespace

Result<std::optional<std::string>> keyring_get_api_key(std::string_view provider) {
    QCHECK(validate_provider_id(provider));
    auto stored = QTRY(read_stored_key(provider));
    if (stored.has_value()) event(log::Level::Info, provider, "keyring: API key retrieved");
    return stored;
}

Result<StoredKey> keyring_api_key_stored(std::string_view provider) {
    QCHECK(validate_provider_id(provider));
    {
        auto& k = known_keys();
        std::lock_guard lock(k.mutex);
        k.check_store();
        if (auto it = k.stored.find(provider); it != k.stored.end()) return it->second;
        if (k.unreachable && std::chrono::steady_clock::now() < k.ask_again_at) return fail(*k.unreachable);
    }
    return stored_kind(QTRY(read_stored_key(provider)));
}

Status keyring_store_api_key(std::string_view provider, std::string_view key) {
    QCHECK(validate_provider_id(provider));
    auto stored = credential_store().set(kService, api_key_account(provider), key);
    if (!stored) {
        remember(provider, std::nullopt);
        event(log::Level::Error, provider, "keyring: failed to set password: " + stored.error());
        return fail(stored.error());
    }
    note_reached(std::nullopt);
    remember(provider, key.empty() ? StoredKey::Empty : StoredKey::Key);
    event(log::Level::Info, provider, "keyring: API key stored");
    return {};
}

Status keyring_delete_api_key(std::string_view provider) {
    QCHECK(validate_provider_id(provider));
    auto removed = credential_store().remove(kService, api_key_account(provider));
    if (!removed) {
        remember(provider, std::nullopt);
        event(log::Level::Error, provider, "keyring: delete_credential error: " + removed.error());
        return fail(removed.error());
    }
    note_reached(std::nullopt);
    remember(provider, StoredKey::None);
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
