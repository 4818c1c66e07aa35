#pragma once
// Stand-in service addresses for tests and console tools: an environment variable may point a
// client at a peer on this machine, never anywhere else. Header-only, so console tools that do not
// link the network area (agenda_probe) apply the same rule.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen::net {

// True for http://127.0.0.1:PORT, http://localhost:PORT and http://[::1]:PORT, optionally with a
// path. The rest of the authority must be the port alone (no user part that would move the host).
inline bool is_loopback_base(std::string_view base) {
    for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
        if (!base.starts_with(prefix)) continue;
        std::string_view rest = base.substr(prefix.size());
        std::string_view port = rest.substr(0, rest.find_first_of("/?#"));
        return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
    }
    return false;
}

// The variable's loopback base without a trailing slash, or nullopt when it is unset, empty or
// not a loopback address.
inline std::optional<std::string> loopback_base_override(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !*value || !is_loopback_base(value)) return std::nullopt;
    std::string base(value);
    while (base.ends_with('/')) base.pop_back();
    return base;
}

}  // namespace quorlen::net
