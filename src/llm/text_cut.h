#pragma once
// Cuts of text that never split a character.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorlen::llm {

// The first n Unicode scalar values (the whole text when shorter); nothing is appended.
std::string truncate_chars(std::string_view text, std::size_t n);

// At most max_bytes bytes, cut back to the start of the character the limit falls in.
std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace quorlen::llm
