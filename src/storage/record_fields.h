#pragma once
#include "core/utf8.h"
// Text helpers of the meeting store, and the record decoder it shares with the other areas.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_convert.h"
#include "core/json_record.h"
#include "core/result.h"

namespace quorlen::storage {

using quorlen::first_characters;
using quorlen::is_valid_utf8;
using quorlen::trim_unicode_white_space;

// Compact JSON text with the members of every object in ascending key order.
std::string canonical_json_text(const Json& value);

// One complete JSON document, or nullopt.
std::optional<Json> parse_json_column(std::string_view text);

}  // namespace quorlen::storage
