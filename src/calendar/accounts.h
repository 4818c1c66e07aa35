#pragma once
// Where the calendar connection's addresses and credential entries come from. Header-only, so
// that agenda_probe, a console tool outside the program, reads the same entry by the same name
// and trusts the same stand-in addresses as the program does.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "keyring_store/owned_accounts.h"
#include "net/loopback.h"

namespace quorlen::calendar {

// Credential-store account of one calendar entry: "quorlen-{provider}-{key}", built with no
// other change, since the console tool reads the Google access token by exactly this name.
inline std::string token_account(std::string_view provider, std::string_view key) {
    std::string account(keyring_store::kCalendarAccountPrefix);
    account.append(provider).append("-").append(key);
    return account;
}

// Tests and the console tool point every provider address at one peer on this machine with
// this variable. Only a loopback address with a plain port counts, so the variable can never
// send a token to another host.
inline constexpr const char* kApiBaseVariable = "QUORLEN_CALENDAR_API_BASE";

inline bool is_loopback_base(std::string_view base) { return net::is_loopback_base(base); }

// The stand-in base without a trailing slash, or nullopt when the variable is unset, empty or
// not a loopback address.
inline std::optional<std::string> api_base_override() { return net::loopback_base_override(kApiBaseVariable); }

}  // namespace quorlen::calendar
