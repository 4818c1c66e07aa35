/*
 * Makes identifiers of versions 4, 5 and 7 as text. Each maker fills 16 bytes, stamps the version
 * into the high half of byte 6 and the variant into the top two bits of byte 8, and hands them to
 * format_uuid. Versions 4 and 7 start from random_bytes, version 5 from sha1 over a namespace and
 * a name. Only uuid_v7 keeps mutable state between calls, under its own mutex.
 */
#include "core/uuid.h"

#include <sys/random.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "core/time.h"

namespace quorlen {

// The kernel's generator (the one the TLS library seeds itself from) rather than the TLS
// library's: asking the latter first loads its configuration and providers, megabytes of memory
// a process that never makes a TLS connection does not need.
void random_bytes(unsigned char* out, std::size_t length) {
    // getrandom may give fewer bytes than asked for, so the loop goes on behind what has arrived.
    // A length of 0 makes no call.
    while (length > 0) {
        ssize_t n = ::getrandom(out, length, 0);
        if (n < 0) {
            // A signal came before any byte was written: the same request is made again. Any other
            // error throws, so uuid_v4 and uuid_v7 can throw too.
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
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
        // hyphens make the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0xF]);
    }
    return out;
}

// SHA-1 (FIPS 180-4) of a short input, for name-based ids only: not for anything that needs a
// secure hash.
std::array<unsigned char, 20> sha1(std::string_view data) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string message(data);
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    // Padding leaves room for the 8-byte bit count at the end of a 64-byte block. 27 bytes become
    // 28 with the 0x80, 56 with zeros and 64 with the count; 56 bytes no longer fit one block and
    // grow to 128.
    message.push_back(static_cast<char>(0x80));
    while (message.size() % 64 != 56) message.push_back('\0');
    for (int i = 7; i >= 0; --i) message.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    // `n` must lie between 1 and 31, since a shift by 32 is undefined; the callers use 1, 5 and
    // 30.
    auto rotl = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    for (std::size_t block = 0; block < message.size(); block += 64) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(message.data() + block + 4 * i);
            // Words are put together byte by byte, most significant first, so the result does not
            // depend on the machine's byte order.
            w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
        }
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::array<unsigned char, 20> out{};
    // Byte 5, for example, is h[1] >> 16, the second byte of the second word.
    for (int i = 0; i < 20; ++i) out[static_cast<std::size_t>(i)] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

}  // namespace

std::string uuid_v5_dns(std::string_view name) {
    // 6ba7b810-9dad-11d1-80b4-00c04fd430c8
    static constexpr unsigned char kDns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                               0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    // The size is passed because the namespace holds a zero byte at index 10, where a C string
    // would end.
    std::string input(reinterpret_cast<const char*>(kDns), sizeof kDns);
    input.append(name);
    const auto hash = sha1(input);
    std::array<unsigned char, 16> b{};
    std::copy_n(hash.begin(), 16, b.begin());
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x50);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return format_uuid(b);
}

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
    // Drawn before the lock is taken, so threads do not wait for each other's system call. Bytes 0
    // to 7 are overwritten below.
    random_bytes(b.data(), b.size());
    std::uint64_t ms;
    std::uint32_t seq;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ms = static_cast<std::uint64_t>(unix_millis_now());
        // Same millisecond, or a clock set back: the time stays at last_ms and the counter tells
        // the ids apart.
        if (ms <= last_ms) {
            ms = last_ms;
            // After 4095 comes 0 in the next millisecond. last_ms may then run ahead of the clock,
            // and later calls count on from it until the clock has passed it.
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
    // Most significant byte first, so that the text sorts by time.
    for (int i = 0; i < 6; ++i) b[static_cast<size_t>(i)] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
    // A counter of 0xABC gives 0x7A here and 0xBC in byte 7.
    b[6] = static_cast<unsigned char>(0x70 | ((seq >> 8) & 0x0F));
    b[7] = static_cast<unsigned char>(seq & 0xFF);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return format_uuid(b);
}

}  // namespace quorlen
