/*
 * Reads the kernel's IPv4 TCP table to show a test the server's side of its connections. Each
 * query walks /proc/net/tcp afresh and filters the rows, and the waiting functions repeat a query
 * every 5 ms until it holds or time runs out.
 */
#include "support/tcp_state.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "support/event_log.h"

namespace quorlen::testing {
namespace {

constexpr int kEstablished = 0x01;
// The other end has closed and this one has not yet, so the server still holds the connection.
constexpr int kCloseWait = 0x08;
constexpr int kListen = 0x0A;

struct Row {
    std::uint32_t local_addr = 0, remote_addr = 0;
    unsigned local_port = 0, remote_port = 0;
    int state = 0;
    std::size_t rx_queue = 0;
    unsigned long inode = 0;
};

// Calls `each` for every row of /proc/net/tcp. Addresses are printed as the raw 32-bit word
// (network order read as a host integer), ports in host order.
void for_each_row(const std::function<void(const Row&)>& each) {
    std::ifstream file("/proc/net/tcp");
    std::string line;
    std::getline(file, line);  // the column names
    while (std::getline(file, line)) {
        Row r;
        unsigned state = 0, tx = 0, rx = 0;
        // The seven fields up to the receive queue are required; a row without an inode keeps 0.
        // Numbers are hexadecimal, so port 1F90 is 8080.
        if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %8X:%8X %*X:%*X %*X %*u %*d %lu", &r.local_addr,
                        &r.local_port, &r.remote_addr, &r.remote_port, &state, &tx, &rx, &r.inode) < 7)
            continue;
        r.state = static_cast<int>(state);
        r.rx_queue = rx;
        each(r);
    }
}

}  // namespace

std::optional<ServerEnd> server_end(int client_fd) {
    sockaddr_in mine{}, theirs{};
    socklen_t n = sizeof mine, m = sizeof theirs;
    if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &n) != 0 ||
        ::getpeername(client_fd, reinterpret_cast<sockaddr*>(&theirs), &m) != 0)
        return std::nullopt;
    std::optional<ServerEnd> found;
    for_each_row([&](const Row& r) {
        // The server's row mirrors the client's socket: its local end is the client's peer.
        // Addresses compare as raw words, while ports need ntohs because the table prints them in
        // host order.
        if (r.local_addr == theirs.sin_addr.s_addr && r.local_port == ntohs(theirs.sin_port) &&
            r.remote_addr == mine.sin_addr.s_addr && r.remote_port == ntohs(mine.sin_port) &&
            (r.state == kEstablished || r.state == kCloseWait))
            found = ServerEnd{r.state, r.rx_queue};
    });
    return found;
}

bool read_by_server(int client_fd, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            auto end = server_end(client_fd);
            // No matching row counts as read too, so a connection the server has already closed
            // ends the wait.
            return !end || end->unread == 0;
        },
        limit, std::chrono::milliseconds(5));
}

std::size_t held_by_server(std::uint16_t port) {
    std::size_t held = 0;
    for_each_row([&](const Row& r) {
        if (r.local_port == port && (r.state == kEstablished || r.state == kCloseWait)) ++held;
    });
    return held;
}

bool listening_here(std::uint16_t port) {
    std::set<unsigned long> mine;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        // Socket links read like "socket:[12345]"; descriptors of other kinds do not match. The
        // inodes tell this process's listeners from those of other processes in the table.
        if (unsigned long inode = 0; std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) mine.insert(inode);
    }
    bool found = false;
    for_each_row([&](const Row& r) { found |= r.local_port == port && r.state == kListen && mine.contains(r.inode); });
    return found;
}

bool server_holds(std::uint16_t port, std::size_t n, std::chrono::milliseconds limit) {
    // Needs exactly `n`, so waiting for 0 shows that the server has let go of its connections.
    return wait_until([&] { return held_by_server(port) == n; }, limit, std::chrono::milliseconds(5));
}

}  // namespace quorlen::testing
