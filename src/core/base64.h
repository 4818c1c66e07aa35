#pragma once
// Base64 in the forms the program speaks: the standard alphabet with padding (request signatures,
// sealed tokens), the URL alphabet without padding (OAuth's PKCE values), and the lenient reading
// of the vocabulary files, whose tokens end at the first "=".
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quorlen {

enum class Base64Form { Standard, UrlNoPad };

std::string base64_encode(std::span<const unsigned char> bytes, Base64Form form = Base64Form::Standard);

// Standard alphabet, padded to a multiple of four, unused bits zero: anything else is refused,
// so that one value has exactly one spelling.
Result<std::vector<unsigned char>> base64_decode_strict(std::string_view text);

// Appends the decoded bytes of `text` (standard alphabet, reading stops at "="); false on a
// character outside the alphabet.
bool base64_decode_append(std::string_view text, std::string& out);

}  // namespace quorlen
