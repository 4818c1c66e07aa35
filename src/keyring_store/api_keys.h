#pragma once
// Provider API keys in the credential store (service "quorlen", account
// "quorlen.{provider}.api_key"), and the front end's own secrets commands.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorlen::lib {
class CommandRegistry;
}

namespace quorlen::keyring_store {

inline constexpr const char* kLogTarget = "quorlen_desktop_lib::keyring_store";

// The accepted provider ids, in the order the error text lists them.
inline constexpr const char* kProviderIds[] = {"anthropic", "openai", "google",     "mistral",
                                              "deepseek",  "zai",    "qwen",       "groq",
                                              "openrouter", "ollama", "openai-compat-custom"};

Status validate_provider_id(std::string_view provider);
std::string api_key_account(std::string_view provider);

// nullopt when no key is stored. The key never reaches the log.
Result<std::optional<std::string>> keyring_get_api_key(std::string_view provider);
Status keyring_store_api_key(std::string_view provider, std::string_view key);
// Deleting a key that is not stored succeeds.
Status keyring_delete_api_key(std::string_view provider);

// What is stored for a provider, without handing out the key. Routing asks this of every
// provider on every call: the answer is remembered until a key is stored or deleted here.
enum class StoredKey { None, Empty, Key };
Result<StoredKey> keyring_api_key_stored(std::string_view provider);

// secrets_set and secrets_get, which refuse the accounts of keyring_store/owned_accounts.h.
void register_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::keyring_store
