/*
 * Decodes escapes in one left-to-right pass, so decoded bytes are never decoded again, and the
 * result need not be valid UTF-8.
 */
#include "core/percent_decode.h"

namespace quorlen {

namespace {

int percent_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, PercentPlus plus, PercentEscapes escapes) {
    const bool strict = escapes == PercentEscapes::Strict;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text, so "%4" at its end counts as malformed.
            int hi = i + 2 < text.size() ? percent_hex_digit(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? percent_hex_digit(text[i + 2]) : -1;
            bool whole = hi >= 0 && lo >= 0;
            if (strict && (!whole || (hi == 0 && lo == 0))) return std::nullopt;
            if (whole) {
                // "%2B" gives 2 * 16 + 11 = 43, a "+" appended directly, so the plus rule cannot
                // turn it into a space.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        } else if (c == '+' && plus == PercentPlus::Space) {
            c = ' ';
        }
        out += c;
    }
    return out;
}

}  // namespace quorlen
