#include "storage/record_fields.h"

#include <algorithm>
#include <map>

namespace quorlen::storage {

std::string_view first_characters(std::string_view text, size_t count) {
    size_t i = 0;
    for (size_t n = 0; n < count && i < text.size(); ++n) {
        size_t len = utf8_lead_length(static_cast<unsigned char>(text[i]));
        i = std::min(text.size(), i + len);
    }
    return text.substr(0, i);
}

std::string canonical_json_text(const Json& value) { return dump_json(sorted_json(value)); }

std::optional<Json> parse_json_column(std::string_view text) {
    // Only white space may surround the value: a leading byte-order mark makes the text unreadable.
    auto r = parse_json(text, JsonReadOptions{.allow_bom = false});
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace quorlen::storage
