#pragma once
// The credential-store accounts (service "quorlen") the program keeps for itself. Their names
// are defined here and nowhere else: each owner takes its name from this file, and the front
// end's secrets_get / secrets_set refuse every name that kOwnedAccounts covers, so an account
// added here is protected without a second list to keep in step.
#include <string_view>

namespace quorlen::keyring_store {

// Provider API keys: "quorlen.{provider}.api_key".
inline constexpr std::string_view kApiKeyAccountPrefix = "quorlen.";
inline constexpr std::string_view kApiKeyAccountSuffix = ".api_key";

// Secret-bearing keys of the settings record, all below "settings.".
inline constexpr std::string_view kSettingsAccountPrefix = "settings.";
inline constexpr const char* kObsidianApiKeyAccount = "settings.obsidianApiKey";
inline constexpr const char* kGoogleClientSecretAccount = "settings.googleClientSecret";

// Calendar connections: "quorlen-{provider}-{access_token|refresh_token|email}".
inline constexpr std::string_view kCalendarAccountPrefix = "quorlen-";

// The memory's cloud provider keys: "cloud_{provider}".
inline constexpr std::string_view kMemoryCloudAccountPrefix = "cloud_";

// Device sync: the key that seals paired devices' tokens at rest.
inline constexpr std::string_view kSyncAccountPrefix = "sync.";
inline constexpr const char* kSyncTokenSealKeyAccount = "sync.token_seal_key";

// An account is owned when its name starts with `prefix` and ends with `suffix`.
struct OwnedAccounts {
    std::string_view prefix;
    std::string_view suffix;
};
inline constexpr OwnedAccounts kOwnedAccounts[] = {
    {kApiKeyAccountPrefix, kApiKeyAccountSuffix},
    {kSettingsAccountPrefix, ""},
    {kCalendarAccountPrefix, ""},
    {kMemoryCloudAccountPrefix, ""},
    {kSyncAccountPrefix, ""},
};

constexpr bool is_owned_account(std::string_view account) {
    for (const auto& owned : kOwnedAccounts)
        if (account.starts_with(owned.prefix) && account.substr(owned.prefix.size()).ends_with(owned.suffix))
            return true;
    return false;
}

static_assert(is_owned_account(kObsidianApiKeyAccount) && is_owned_account(kGoogleClientSecretAccount) &&
              is_owned_account(kSyncTokenSealKeyAccount));

}  // namespace quorlen::keyring_store
