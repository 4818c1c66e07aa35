#include "core/uuid.h"

#include <sys/random.h>

#include <cerrno>

#include <array>
#include <mutex>
#include <stdexcept>

#include "core/time.h"

namespace quorlen {

// The kernel's generator (the one the TLS library seeds itself from) rather than the TLS
// library's: asking the latter first loads its configuration and providers, megabytes of memory
// a process that never makes a TLS connection does not need.
void random_bytes(unsigned char* out, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::getrandom(out, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("random source failed");
        }
        out += n;
        length -= static_cast<std::size_t>(n);
    }
}

namespace {

std::string format_uuid(const std::array<unsigned char, 16>& b) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0xF]);
    }
    return out;
}

}  // namespace

std::string uuid_v4() {
    std::array<unsigned char, 16> b{};
    random_bytes(b.data(), b.size());
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return format_uuid(b);
}

std::string uuid_v7() {
    // 48-bit millisecond time, then a 12-bit counter that keeps ids of one millisecond ordered.
    static std::mutex mutex;
    static std::uint64_t last_ms = 0;
    static std::uint32_t counter = 0;
    std::array<unsigned char, 16> b{};
    random_bytes(b.data(), b.size());
    std::uint64_t ms;
    std::uint32_t seq;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ms = static_cast<std::uint64_t>(unix_millis_now());
        if (ms <= last_ms) {
            ms = last_ms;
            if (++counter > 0xFFF) {  // counter exhausted: borrow the next millisecond
                ++ms;
                counter = 0;
            }
        } else {
            counter = 0;
        }
        last_ms = ms;
        seq = counter;
    }
    for (int i = 0; i < 6; ++i) b[static_cast<size_t>(i)] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
    b[6] = static_cast<unsigned char>(0x70 | ((seq >> 8) & 0x0F));
    b[7] = static_cast<unsigned char>(seq & 0xFF);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return format_uuid(b);
}

}  // namespace quorlen
