#pragma once
// The strict reader with the extra limits that record formats ask for: a nesting depth, a root
// key that may not repeat where other keys may, and where each container ends (for messages
// about a record that refuses its value). Also the writer's string escaping, for writers that
// build text directly.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/json.h"

namespace quorlen {

// Line and column just past each object's and array's closing bracket, keyed by the address of
// the container's storage, which moving the value keeps.
using JsonPositions = std::unordered_map<const void*, std::pair<std::size_t, std::size_t>>;
const void* json_container_key(const Json& value);

struct StrictJsonOptions {
    JsonReadOptions base;
    int max_nesting = 0;                 // containers nested this deep are refused; 0: the reader's own limit
    std::string_view unique_root_key{};  // a root key refused when repeated, even where duplicates are allowed
    JsonPositions* positions = nullptr;  // filled with the end of every container when set
};

Result<Json> parse_json_strict(std::string_view text, const StrictJsonOptions& options);

// Appends a string as a quoted JSON text with the escapes dump_json uses.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorlen
