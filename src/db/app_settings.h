#pragma once
// One key of the key/value table app_settings, on a connection whose lock the caller holds.
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::db {

// The stored value as plain text: a JSON string's content, true/false, or a number's JSON text.
// Anything missing or unusable (no row, not text, not JSON, null, array, object, any database
// failure) gives `default_value`. Never fails.
std::string get_app_setting(Connection& conn, std::string_view key, std::string_view default_value);

// Stores `value` as a JSON string with updated_at in RFC 3339 UTC, replacing the whole row.
// Errors are the database's message, unchanged.
Status set_app_setting(Connection& conn, std::string_view key, std::string_view value);

// `value` as a JSON string: quotes, backslash and control characters escaped (\b \t \n \f \r
// short, the rest as \u00XX); everything else, non-ASCII included, unchanged.
std::string encode_json_string(std::string_view value);

}  // namespace quorlen::db
