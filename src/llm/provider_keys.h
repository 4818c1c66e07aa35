#pragma once
// Provider keys in the credential store (service "quorlen", account "quorlen.<provider>.api_key")
// and provider base URLs in the key/value settings table.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/db_state.h"

namespace quorlen::llm {

// The eleven provider ids a key may be stored for, in order.
const std::vector<std::string>& accepted_provider_ids();
Status validate_provider_id(std::string_view provider_id);
std::string provider_key_account(std::string_view provider_id);

// The stored key, nullopt when there is none. Never logs the key.
Result<std::optional<std::string>> keyring_get_api_key(std::string_view provider_id);
Status keyring_store_api_key(std::string_view provider_id, std::string_view key);
// Deletes the key; deleting a missing key is no error.
Status keyring_delete_api_key(std::string_view provider_id);

std::string base_url_setting_key(std::string_view provider_id);
// The base URL the routers use: only "ollama" and "openai-compat-custom" have one; an empty or
// non-string stored value counts as absent.
Result<std::optional<std::string>> read_provider_base_url(std::string_view provider_id, db::DbState& db);

}  // namespace quorlen::llm
