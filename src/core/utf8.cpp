#include "core/utf8.h"

namespace quorlen {

std::size_t utf8_sequence_length(std::string_view s, std::size_t at) {
    const std::size_t n = s.size();
    if (at >= n) return 0;
    unsigned char c = static_cast<unsigned char>(s[at]);
    if (c < 0x80) return 1;
    std::size_t extra;
    // The second byte's range is what rules out overlong forms (E0, F0), surrogates (ED) and
    // code points past U+10FFFF (F4); C0, C1 and F5..FF never start a sequence.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (at + extra >= n) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[at + 1]);
    if (c1 < lo || c1 > hi) return 0;
    for (std::size_t k = 2; k <= extra; ++k) {
        unsigned char ck = static_cast<unsigned char>(s[at + k]);
        if ((ck & 0xC0) != 0x80) return 0;
    }
    return extra + 1;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = utf8_sequence_length(s, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace quorlen
