#pragma once
// The local-network announcement: one DNS-SD service record per running service, handed to a
// responder (Avahi on Linux) behind a small interface so tests can record instead of announce.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace quorlen::sync {

inline constexpr const char* kServiceType = "_quorlen._tcp.local.";
inline constexpr int kProtocolVersion = 1;

struct ServiceRecord {
    std::string service_type;   // "_quorlen._tcp.local."
    std::string instance_name;  // the display name, unchanged
    std::string host_name;      // "{label}.local."
    std::string address;        // dotted IPv4
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;  // in announcement order
    std::uint32_t address_ttl = 120;
    std::uint32_t service_ttl = 4500;

    std::string full_name() const { return instance_name + "." + service_type; }
};

class MdnsResponder {
public:
    virtual ~MdnsResponder() = default;
    // Asks the responder to withdraw its records and stop; does not wait.
    virtual void shutdown() = 0;
};

// Creates a responder and registers `record` with it; an error text when either fails.
using ResponderFactory = std::function<Result<std::unique_ptr<MdnsResponder>>(const ServiceRecord&)>;

// The host's responder (the Avahi daemon through its client library).
ResponderFactory system_responder_factory();

// The computer's name (see computer_name), else "quorlen-desktop", slugged.
std::string host_label();

ServiceRecord make_service_record(const std::string& device_id, const std::string& display_name, std::uint16_t port);

}  // namespace quorlen::sync
