/*
 * Reads text as a stream of code points to count words and characters and to find where the
 * surrounding white space ends. Those walks share one loop that hands a callback the code point
 * and its byte range, while lower-casing goes through an ICU string instead.
 */
#include "memory/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quorlen::memory {

namespace {

// Walks the code points of valid or invalid UTF-8 (invalid bytes count as one character each).
template <class F>
void for_each_code_point(std::string_view text, F f) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (!f(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i))) return;
    }
}

// U8_NEXT yields a negative value for ill-formed bytes; these count as non-space, so they become
// part of a word.
bool is_ws(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::size_t count_words(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for_each_code_point(text, [&](UChar32 c, std::size_t, std::size_t) {
        if (is_ws(c)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++words;
        }
        return true;
    });
    return words;
}

std::string_view trim_ws(std::string_view text) {
    // While first equals text.size(), no visible character has been found. For "  a b " the walk
    // ends with first 2 and last 5, giving "a b" as a view into the caller's bytes.
    std::size_t first = text.size(), last = 0;
    for_each_code_point(text, [&](UChar32 c, std::size_t start, std::size_t end) {
        if (!is_ws(c)) {
            if (first == text.size()) first = start;
            last = end;
        }
        return true;
    });
    if (first == text.size()) return text.substr(0, 0);
    return text.substr(first, last - first);
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for_each_code_point(text, [&](UChar32, std::size_t, std::size_t) {
        ++n;
        return true;
    });
    return n;
}

std::string to_lower_unicode(std::string_view text) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the machine's language settings.
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace quorlen::memory
