#pragma once
// Percent-encoding of one address component (a query value, a path segment).
#include <string>
#include <string_view>

namespace quorlen::net {

// Every byte but ASCII letters, digits and "-._~" becomes "%XX" (upper-case hex), so the text can
// never add a parameter or end the address.
std::string percent_encode_component(std::string_view text);

}  // namespace quorlen::net
