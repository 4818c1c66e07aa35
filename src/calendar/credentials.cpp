/*
 * Reads, writes and removes the per-provider entries in the credential store and answers the
 * connection commands from them. Connection state is not cached: each status call looks the access
 * token up again, so a changed entry shows at once. Disconnecting removes the entries first and
 * then clears the e-mail address kept in the settings, under the settings lock.
 */
#include "calendar/credentials.h"

#include "calendar/accounts.h"
#include "keyring_store/credential_store.h"
#include "lib/command.h"
#include "settings/settings.h"

namespace quorlen::calendar {

std::optional<std::string> keyring_get_token(std::string_view provider, std::string_view key) {
    auto secret = keyring_store::credential_store().get(keyring_store::kService, token_account(provider, key));
    // The outer test catches a failed read and the inner one a missing entry; callers cannot tell
    // the two apart.
    if (!secret || !*secret) return std::nullopt;
    return std::move(**secret);
}

Status keyring_set_token(std::string_view provider, std::string_view key, std::string_view value) {
    return keyring_store::credential_store().set(keyring_store::kService, token_account(provider, key), value);
}

void keyring_delete_token(std::string_view provider, std::string_view key) {
    (void)keyring_store::credential_store().remove(keyring_store::kService, token_account(provider, key));
}

namespace {

using lib::Invocation;

Json calendar_disconnect(Invocation& inv) {
    auto provider = inv.arg<std::string>("provider");
    // Each removal ignores its own failure, so a missing refresh token does not keep the e-mail
    // entry from being removed. From here on the command returns null even if the settings cannot
    // be reached.
    for (const char* key : {"access_token", "refresh_token", "email"}) keyring_delete_token(provider, key);
    auto* state = inv.app().states().get<settings::SettingsState>();
    if (!state) return nullptr;
    auto lock = state->settings.lock();
    if (!lock) return nullptr;
    // Copied before the reset, because save_settings takes both the new settings and the previous
    // ones.
    settings::Settings previous = **lock;
    if (provider == "google") (*lock)->googleCalendarEmail.reset();
    if (provider == "microsoft") (*lock)->microsoftCalendarEmail.reset();
    // Written for every word, as the settings view expects the file to follow each disconnect.
    (void)settings::save_settings(**lock, previous);
    return nullptr;
}

}  // namespace

void register_credential_commands(lib::CommandRegistry& registry) {
    registry.sync("calendar_disconnect", [](Invocation& inv) -> Result<Json> { return calendar_disconnect(inv); });
    registry.sync("calendar_get_status", [](Invocation&) -> Result<Json> {
        Json out = Json::object();
        out["google"] = keyring_get_token("google", "access_token").has_value();
        out["microsoft"] = keyring_get_token("microsoft", "access_token").has_value();
        out["apple"] = false;
        return out;
    });
    registry.sync("calendar_get_connection_status", [](Invocation& inv) -> Result<Json> {
        auto provider = inv.arg<std::string>("provider");
        bool connected = keyring_get_token(provider, "access_token").has_value();
        std::optional<std::string> email;
        // Looked up only when connected, so an address left behind without an access token is not
        // reported as an account.
        if (connected) email = keyring_get_token(provider, "email");
        Json out = Json::object();
        out["isConnected"] = connected;
        out["accountEmail"] = email ? Json(*email) : Json(nullptr);
        out["lastSyncedAt"] = nullptr;
        return out;
    });
}

}  // namespace quorlen::calendar
