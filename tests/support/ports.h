#pragma once
// Ports a test hands the program. A port that was free a moment ago in the system's ephemeral
// range (/proc/sys/net/ipv4/ip_local_port_range) can be taken meanwhile by any connection's local
// end, so a port the program is to bind comes from outside that range, and a port that must
// refuse connections is held by the test, bound but never listening, for as long as it is used.
#include <cstdint>
#include <functional>
#include <utility>

namespace quorlen::testing {

// The system's ephemeral range, inclusive, as the kernel reads it now.
std::pair<std::uint16_t, std::uint16_t> ephemeral_port_range();

// A loopback port outside the ephemeral range that nothing had bound when it was chosen. Another
// test may still choose it at the same time: hand it to the program through bind_outside_ephemeral
// where the program can say so.
std::uint16_t port_outside_ephemeral();

// Calls `bind_at` with ports outside the ephemeral range until it answers true (the program bound
// it) rather than false (the program reported the port in use); answers the port bound, or 0 when
// every try found its port in use.
std::uint16_t bind_outside_ephemeral(const std::function<bool(std::uint16_t)>& bind_at, int tries = 20);

// A loopback port that refuses connections while this object lives: bound, never listening, so no
// server can take it.
class ClosedPort {
public:
    ClosedPort();
    // Holds `port`, which a server of this process has just let go of, so that connections to it
    // stay refused; port() is 0 when it was taken first.
    explicit ClosedPort(std::uint16_t port);
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace quorlen::testing
