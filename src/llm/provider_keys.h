#pragma once
// Provider base URLs in the key/value settings table, and the provider-key operations the
// language-model code uses.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/db_state.h"
#include "keyring_store/api_keys.h"

namespace quorlen::llm {

// Provider keys live in the credential store; one implementation serves every caller.
using keyring_store::keyring_delete_api_key;
using keyring_store::keyring_get_api_key;
using keyring_store::keyring_store_api_key;
using keyring_store::validate_provider_id;

std::string base_url_setting_key(std::string_view provider_id);
// The base URL the routers use: only "ollama" and "openai-compat-custom" have one; an empty or
// non-string stored value counts as absent.
Result<std::optional<std::string>> read_provider_base_url(std::string_view provider_id, db::DbState& db);

}  // namespace quorlen::llm
