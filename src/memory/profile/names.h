#pragma once
// Unicode text rules of the vocabulary: the one name normaliser, display names from slugs, the
// white-space trim and the word split of the keyword fallback.
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"

namespace quorlen::memory::profile {

// Full lower case, every character that is neither alphabetic nor numeric becomes "_", and runs
// of "_" collapse with none at either end ("R&D / Ops" -> "r_d_ops").
std::string normalize_name(std::string_view text);

// Pieces split at white space, "-" and "_", each with its first character upper-cased.
std::string to_display_name(std::string_view text);

// Lower-cased words: runs of alphabetic or numeric characters.
std::vector<std::string> lower_words(std::string_view text);

// Number of code points.
std::size_t char_count(std::string_view text);

}  // namespace quorlen::memory::profile
