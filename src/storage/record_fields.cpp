#include "storage/record_fields.h"

namespace quorlen::storage {

std::string canonical_json_text(const Json& value) { return dump_json(sorted_json(value)); }

std::optional<Json> parse_json_column(std::string_view text) {
    // Only white space may surround the value: a leading byte-order mark makes the text unreadable.
    auto r = parse_json(text, JsonReadOptions{.allow_bom = false});
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace quorlen::storage
