#pragma once
// Small helpers for tests that talk to an HTTP server over a raw loopback socket.
#include <sys/socket.h>

#include <cstddef>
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
