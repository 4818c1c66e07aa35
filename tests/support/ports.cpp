/*
 * Chooses loopback ports for tests and holds those that must refuse connections. A choice reads
 * the kernel's ephemeral range, draws at random from the ports around it and tries each draw with
 * a brief bind. ClosedPort keeps its socket bound for its whole life instead.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace quorlen::testing {

namespace {

// The lowest port a test chooses: below it lie the ports services are known by.
constexpr std::uint16_t kLowest = 10000;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// The socket is closed again at once, so the answer holds only for that moment. A failure to
// create the socket counts as not bindable.
bool bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    auto addr = loopback(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> ephemeral_port_range() {
    // Linux's default when the file cannot be read.
    unsigned low = 32768, high = 60999;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    // Both numbers must parse, be in order and fit a port; otherwise the defaults stay.
    if (unsigned a = 0, b = 0; in >> a >> b && a <= b && b <= 65535) low = a, high = b;
    return {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
}

std::uint16_t port_outside_ephemeral() {
    const auto [low, high] = ephemeral_port_range();
    // The ports outside the range, below it first, then above it.
    std::vector<std::pair<unsigned, unsigned>> spans;
    if (low > kLowest) spans.emplace_back(kLowest, low - 1u);
    // The maximum keeps the span at kLowest or above even when the ephemeral range ends below it.
    if (high < 65535) spans.emplace_back(std::max<unsigned>(high + 1u, kLowest), 65535u);
    unsigned total = 0;
    for (auto [a, b] : spans) total += b - a + 1;
    if (total == 0) throw std::runtime_error("the ephemeral port range leaves no port for a test to choose");
    std::random_device seed;
    std::mt19937 pick(seed());
    for (int i = 0; i < 200; ++i) {
        // Draws an offset into the spans laid end to end. With the range 32768 to 60999 they are
        // 10000-32767 (22768 ports) and 61000-65535 (4536), so `total` is 27304. An offset of
        // 22770 lies past the first span, becomes 2 after the subtraction and gives port 61002.
        unsigned n = std::uniform_int_distribution<unsigned>(0, total - 1)(pick);
        for (auto [a, b] : spans) {
            if (n <= b - a) {
                const auto port = static_cast<std::uint16_t>(a + n);
                if (bindable(port)) return port;
                break;
            }
            n -= b - a + 1;
        }
    }
    throw std::runtime_error("no free loopback port outside the ephemeral range");
}

std::uint16_t bind_outside_ephemeral(const std::function<bool(std::uint16_t)>& bind_at, int tries) {
    for (int i = 0; i < tries; ++i)
        if (const auto port = port_outside_ephemeral(); bind_at(port)) return port;
    return 0;
}

ClosedPort::ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back into `addr`.
    auto addr = loopback(0);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    port_ = ntohs(addr.sin_port);
}

ClosedPort::ClosedPort(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The connections the server closed may wait out their time on the port; they refuse nothing.
    const int reuse = 1;
    auto addr = loopback(port);
    if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0 &&
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        port_ = port;
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorlen::testing
