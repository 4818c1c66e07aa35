#pragma once
// Text helpers of the memory: words are maximal runs of characters that are not Unicode White_Space.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/crypto.h"

namespace quorlen::memory {

std::size_t count_words(std::string_view text);
std::string_view trim_ws(std::string_view text);
// Number of Unicode scalar values.
std::size_t char_count(std::string_view text);
// Full Unicode lower-casing.
std::string to_lower_unicode(std::string_view text);
// SHA-256 as lower-case hexadecimal.
using quorlen::crypto::sha256_hex;

}  // namespace quorlen::memory
