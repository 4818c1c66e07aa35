#pragma once
// One percent-decoder for every place that reads text out of an address. The places differ in
// two rules, so each names its own: whether "+" stands for a space (an HTML form's query value)
// and what a malformed escape does (fails the whole text, or stays as it is).
#include <optional>
#include <string>
#include <string_view>

namespace quorlen {

enum class PercentPlus {
    Literal,  // a path segment: "+" is itself
    Space,    // a query component: "+" is a space
};

enum class PercentEscapes {
    Strict,   // a "%" without two hex digits after it, or an escaped NUL, fails the text
    Lenient,  // such a "%" and what follows it stay as they are; never fails
};

std::optional<std::string> percent_decode(std::string_view text, PercentPlus plus, PercentEscapes escapes);

}  // namespace quorlen
