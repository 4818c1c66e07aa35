#pragma once
// Text helpers of any script, on ICU: one meaning of "lower case" and "a word too common to be a
// topic" for every area that matches what people wrote (the first n characters: core/utf8.h).
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorlen::text {

// Lower case of any script (ICU's root locale), for matching topics, tags and file names.
std::string lower_case(std::string_view text);

// Calls `visit(c, piece)` for each character of UTF-8 text in order: `c` is its code point as
// ICU reads it (negative for a malformed sequence) and `piece` its bytes.
template <class Visit>
void for_each_character(std::string_view text, Visit&& visit) {
    int32_t at = 0;
    const auto size = static_cast<int32_t>(text.size());
    while (at < size) {
        const int32_t start = at;
        UChar32 c;
        U8_NEXT(text.data(), at, size, c);
        visit(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
}

// English words common enough that they never make a meeting topic (lower case).
bool is_topic_stop_word(std::string_view word);

}  // namespace quorlen::text
