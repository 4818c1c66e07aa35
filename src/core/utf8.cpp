/*
 * Walks and checks UTF-8 text held in string views. A lenient decoder steps through any bytes and
 * puts U+FFFD where a sequence is broken; trimming and prefix cutting are built on it. A separate
 * strict check measures one sequence at a time and drives whole-text validation. The views
 * returned point into the caller's text, so they live only as long as it does.
 */
#include "core/utf8.h"

#include <algorithm>

namespace quorlen {

std::size_t utf8_lead_length(unsigned char c) {
    if (c >= 0xF0 && c < 0xF8) return 4;
    // F8 to FF also reach this test and count as one byte, as do stray continuation bytes further
    // down.
    if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
    if (c >= 0xC0) return 2;
    return 1;
}

// Requires i < s.size(). It moves i by at least one byte, so loops over malformed text still end.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = utf8_lead_length(b);
    if (i + len > s.size()) len = 1;
    // Keeps the lead byte's payload bits; each later byte adds six. E2 82 AC goes 0x2, 0x82,
    // 0x20AC.
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is decoded
            // afresh by the next call.
            len = 1;
            c = b;
            break;
        }
        c = (c << 6) | (cb & 0x3F);
    }
    if (len == 1 && b >= 0x80) c = 0xFFFD;
    i += len;
    return c;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns the length of the well-formed sequence starting at `at`, or 0 when there is none or `at`
// is past the end.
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
    // at + extra is the index of the last byte needed, so a sequence cut off by the end is
    // refused.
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

std::string_view trim_unicode_white_space(std::string_view s) {
    // These start values cross over, so text that is empty or all white space leaves begin >= end
    // and yields an empty view.
    std::size_t begin = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        if (is_unicode_white_space(next_code_point(s, i))) continue;
        begin = std::min(begin, at);
        // Moves past each non-space character, so inner spaces stay: " a b " ends with begin 1 and
        // end 4, giving "a b".
        end = i;
    }
    return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    // Counts code points, not bytes, so the cut never splits a well-formed sequence; a count
    // beyond the text returns all of it.
    for (std::size_t n = 0; n < count && i < text.size(); ++n) next_code_point(text, i);
    return text.substr(0, i);
}

}  // namespace quorlen
