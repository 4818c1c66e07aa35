#pragma once
// Cuts of text that never split a character, and the trimming of ASCII white space.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorlen::llm {

// At most max_bytes bytes, cut back to the start of the character the limit falls in.
std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Without the ASCII white space (space, tab, line feed, carriage return, form feed, vertical tab)
// at either end.
std::string_view trim_ascii_space(std::string_view text);
bool is_ascii_blank(std::string_view text);

}  // namespace quorlen::llm
