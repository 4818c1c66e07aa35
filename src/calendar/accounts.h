#pragma once
// Where the calendar connection's addresses and credential entries come from. Header-only, so
// that agenda_probe, a console tool outside the program, reads the same entry by the same name
// and trusts the same stand-in addresses as the program does.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "keyring_store/owned_accounts.h"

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

inline bool is_loopback_base(std::string_view base) {
    for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
        if (!base.starts_with(prefix)) continue;
        // The rest of the authority must be the port alone (no user part that would move the host).
        std::string_view rest = base.substr(prefix.size());
        std::string_view port = rest.substr(0, rest.find_first_of("/?#"));
        return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
    }
    return false;
}

// The stand-in base without a trailing slash, or nullopt when the variable is unset, empty or
// not a loopback address.
inline std::optional<std::string> api_base_override() {
    const char* value = std::getenv(kApiBaseVariable);
    if (!value || !*value || !is_loopback_base(value)) return std::nullopt;
    std::string base(value);
    while (base.ends_with('/')) base.pop_back();
    return base;
}

}  // namespace quorlen::calendar
