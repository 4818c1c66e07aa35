#pragma once
// What the kernel shows of a loopback server's side of TCP connections (/proc/net/tcp): whether
// the server has read what a client sent, and which connections it still holds. Tests wait on
// these instead of sleeping while a server gets round to its sockets.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorlen::testing {

struct ServerEnd {
    int state = 0;            // the kernel's TCP state: 1 established, 8 closed by the client only
    std::size_t unread = 0;   // bytes that arrived and the server has not read
};

// The server's end of the IPv4 connection `client_fd` made; nullopt once the server has closed it.
std::optional<ServerEnd> server_end(int client_fd);

// Waits until the server has read every byte sent on `client_fd` (or has closed the connection).
bool read_by_server(int client_fd, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The IPv4 connections a server on `port` still holds: established ones, and those the client
// has closed and the server not yet.
std::size_t held_by_server(std::uint16_t port);

// Whether a socket of this process listens on `port` (IPv4): another program's does not count, so
// a port this process let go of reads as let go even when someone else has taken it since.
bool listening_here(std::uint16_t port);

// Waits until the server on `port` holds exactly `n` connections.
bool server_holds(std::uint16_t port, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quorlen::testing
