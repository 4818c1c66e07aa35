#pragma once
// This desktop's sync identity and the names and address it is known by on the network.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::sync {

struct SyncIdentity {
    std::string device_id;
    std::string display_name;
};

// Reads the single identity row, creating it on first use.
Result<SyncIdentity> ensure_self(db::Connection& conn);

// Lower-case ASCII letters and digits, one "-" for every run of anything else, no "-" at either
// end; `fallback` when nothing is left.
std::string slug(std::string_view text, std::string_view fallback);

// COMPUTERNAME, else HOSTNAME (set and valid UTF-8, an empty value counts), else the kernel's
// host name, else nullopt.
std::optional<std::string> computer_name();

// The IPv4 address of the interface that routes outwards, found without sending a packet;
// nullopt when there is none or it is a loopback address.
std::optional<std::string> local_ip_address();

}  // namespace quorlen::sync
