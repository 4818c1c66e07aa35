#pragma once
#include <cstddef>
#include <string_view>

namespace quorlen {

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at `text[at]`, or 0 when
// the bytes there are not one: an overlong form, an encoded surrogate, a code point above
// U+10FFFF, a stray continuation byte or a sequence cut short. Every check of outside text
// (the JSON reader included) goes through here, so there is one meaning of "valid".
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// The length a lead byte announces (1 for a stray byte), without checking what follows: for
// walking text by characters where malformed bytes only need to be stepped over.
std::size_t utf8_lead_length(unsigned char lead);

// Strict UTF-8 check: every sequence as utf8_sequence_length accepts it.
bool is_valid_utf8(std::string_view text);

// Decodes the character at `at` and moves `at` past it. Bytes that do not form a sequence read as
// U+FFFD, one byte each, so walking malformed text never swallows the character after them.
char32_t next_code_point(std::string_view text, std::size_t& at);

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without Unicode White_Space characters at either end.
std::string_view trim_unicode_white_space(std::string_view text);

// True when `text` holds nothing but Unicode White_Space (or nothing at all).
inline bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// The first `count` characters (code points) of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count);

}  // namespace quorlen
