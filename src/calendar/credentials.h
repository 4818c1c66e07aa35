#pragma once
// The calendar's credential entries (service "quorlen", account "quorlen-{provider}-{key}"):
// the access token, the refresh token and the account's e-mail address of each provider. A
// provider counts as connected exactly when its access-token entry can be read.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorlen::lib {
class CommandRegistry;
class AppHandle;
}

namespace quorlen::calendar {

// Log target of the calendar connection.
inline constexpr const char* kLogTarget = "quorlen_desktop_lib::calendar";

// nullopt when the entry is absent or cannot be read; never an error.
std::optional<std::string> keyring_get_token(std::string_view provider, std::string_view key);
// The credential store's own message on failure.
Status keyring_set_token(std::string_view provider, std::string_view key, std::string_view value);
// Every failure (an absent entry included) is ignored.
void keyring_delete_token(std::string_view provider, std::string_view key);

// calendar_disconnect, calendar_get_status and calendar_get_connection_status.
void register_credential_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::calendar
