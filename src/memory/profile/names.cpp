/*
 * Walks UTF-8 text one code point at a time and builds names, display names, word lists and counts
 * from it. The walker hands its callback each code point with its byte range, so callers can copy
 * the source bytes unchanged instead of encoding them again. Case mapping goes through ICU
 * strings, and no state is kept between calls.
 */
#include "memory/profile/names.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/utf8.h"

namespace quorlen::memory::profile {
namespace {

// Digits alone would not be enough: the letter and other number categories let characters such as
// "Ⅳ" and "²" count as part of a name.
bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::string lower_full(std::string_view text) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the context rules (a Greek sigma at a word's end becomes final).
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Returns a string because one code point can become several: "ß" gives "SS".
std::string upper_full(UChar32 c) {
    icu::UnicodeString s(c);
    s.toUpper(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Calls f(code point, start, end) for every character; invalid bytes come as U+FFFD.
template <class F>
void each_char(std::string_view text, F&& f) {
    int32_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT leaves c negative for an ill-formed sequence but still moves i forward, so the
        // loop ends.
        if (c < 0) c = 0xFFFD;
        f(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i));
    }
}

}  // namespace

std::string normalize_name(std::string_view text) {
    const std::string lower = lower_full(text);
    std::string out;
    bool pending_separator = false;
    each_char(lower, [&](UChar32 c, std::size_t start, std::size_t end) {
        if (!is_alphanumeric(c)) {
            // The separator is written just before the next kept character, so "--a--b!" gives
            // "a_b": the leading run finds out empty and the trailing one is not followed by
            // anything.
            pending_separator = !out.empty();
            return;
        }
        if (pending_separator) out.push_back('_');
        pending_separator = false;
        out.append(lower, start, end - start);
    });
    return out;
}

std::string to_display_name(std::string_view text) {
    std::string out;
    bool at_piece_start = true;
    each_char(text, [&](UChar32 c, std::size_t start, std::size_t end) {
        if (u_isUWhiteSpace(c) || c == '-' || c == '_') {
            at_piece_start = true;
            return;
        }
        if (at_piece_start) {
            if (!out.empty()) out.push_back(' ');
            // The rest of a piece keeps its case: "my-API_key" gives "My API Key".
            out += upper_full(c);
            at_piece_start = false;
        } else {
            out.append(text.substr(start, end - start));
        }
    });
    return out;
}

std::vector<std::string> lower_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) words.push_back(lower_full(current));
        current.clear();
    };
    each_char(text, [&](UChar32 c, std::size_t start, std::size_t end) {
        if (is_alphanumeric(c)) current.append(text.substr(start, end - start));
        else flush();
    });
    // The last word has no separator after it to flush it.
    flush();
    return words;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    each_char(text, [&](UChar32, std::size_t, std::size_t) { ++n; });
    return n;
}

}  // namespace quorlen::memory::profile
