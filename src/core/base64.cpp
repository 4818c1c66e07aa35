/*
 * Converts between bytes and base64 text by moving six-bit values through an integer. The encoder
 * and the strict decoder work on groups of three bytes and four characters, while the appending
 * decoder keeps a running bit count and so needs no complete groups. Both decoders read characters
 * through standard_value, so neither accepts the two symbols peculiar to the URL alphabet.
 */
#include "core/base64.h"

#include <cstdint>

namespace quorlen {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int standard_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes, Base64Form form) {
    const char* alphabet = form == Base64Form::Standard ? kStandard : kUrl;
    const bool pad = form == Base64Form::Standard;
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte fills two characters, the second ending in four zero bits: M becomes TQ, then == if
    // padded.
    if (rest == 1) {
        std::uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        for (int shift : {18, 12, 6}) out += alphabet[(v >> shift) & 63];
        if (pad) out += '=';
    }
    return out;
}

Result<std::vector<unsigned char>> base64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return fail("invalid length");
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int pad = 0;
        // Padding counts only in the last group; an = anywhere else reaches standard_value and is
        // refused as a symbol.
        if (i + 4 == text.size() && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (k >= 4 - pad) {
                if (c != '=') return fail("invalid padding");
                v <<= 6;
                continue;
            }
            int d = standard_value(c);
            if (d < 0) return fail("invalid symbol");
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // The bits below the last whole byte must be zero: TQ== gives 0x4D0000 and passes, TR==
        // gives 0x4D1000 and fails.
        if (pad == 2 && (v & 0xFFFF) != 0) return fail("invalid last symbol");
        if (pad == 1 && (v & 0xFF) != 0) return fail("invalid last symbol");
        out.push_back(static_cast<unsigned char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<unsigned char>(v >> 8));
        if (pad < 1) out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

bool base64_decode_append(std::string_view text, std::string& out) {
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        int v = standard_value(c);
        if (v < 0) return false;
        // Old bits shifted out at the top do not matter, since at most 12 are pending. Bits left
        // at the end are dropped, and on false the bytes already appended stay in out.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return true;
}

}  // namespace quorlen
