#pragma once
// Small helpers for tests that talk to an HTTP server over a raw loopback socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorlen::testing {

// Sends all of `data`; false when the peer went away.
inline bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A socket connected to 127.0.0.1:`port`, or -1. A read waits 20 s at the most.
inline int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status code and body of one answer with a declared length, "200 body" ("" when none came),
// read from a connection that may stay open.
inline std::string read_answer(int fd) {
    std::string raw;
    char buffer[16384];
    for (;;) {
        auto head_end = raw.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            auto cl = raw.find("Content-Length: ");
            std::size_t length = cl < head_end ? std::stoull(raw.substr(cl + 16)) : 0;
            if (raw.size() >= head_end + 4 + length) return raw.substr(9, 3) + " " + raw.substr(head_end + 4, length);
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return "";
        raw.append(buffer, static_cast<std::size_t>(n));
    }
}

// Descriptors of this process open on files in `folder`, unnamed ones included.
inline std::size_t files_open_in(const std::filesystem::path& folder) {
    std::size_t n = 0;
    const std::string prefix = folder.string() + "/";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().starts_with(prefix)) ++n;
    }
    return n;
}

}  // namespace quorlen::testing
