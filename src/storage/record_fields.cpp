#include "storage/record_fields.h"

#include <algorithm>
#include <map>

namespace quorlen::storage {



namespace {
// Length of the UTF-8 sequence starting with `c` (1 for a stray byte).
size_t sequence_length(unsigned char c) {
    if (c >= 0xF0 && c < 0xF8) return 4;
    if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
    if (c >= 0xC0) return 2;
    return 1;
}

char32_t decode_at(std::string_view s, size_t i, size_t& len) {
    len = sequence_length(static_cast<unsigned char>(s[i]));
    if (i + len > s.size()) len = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (len == 1) return c;
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len = 1;
        if (!is_white_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    size_t end = begin;
    for (size_t i = begin; i < s.size();) {
        size_t len = 1;
        bool ws = is_white_space(decode_at(s, i, len));
        i += len;
        if (!ws) end = i;
    }
    return s.substr(begin, end - begin);
}

std::string_view first_characters(std::string_view text, size_t count) {
    size_t i = 0;
    for (size_t n = 0; n < count && i < text.size(); ++n) {
        size_t len = sequence_length(static_cast<unsigned char>(text[i]));
        i = std::min(text.size(), i + len);
    }
    return text.substr(0, i);
}

std::string canonical_json_text(const Json& value) { return dump_json(sorted_json(value)); }

std::optional<Json> parse_json_column(std::string_view text) {
    // Only white space may surround the value: a leading byte-order mark makes the text unreadable.
    auto r = parse_json(text, JsonReadOptions{.allow_bom = false});
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace quorlen::storage
