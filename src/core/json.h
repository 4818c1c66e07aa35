#pragma once
// One JSON value type for the whole program (objects keep their insertion order, so records
// are written in the field order their owners give), one writer and one strict reader.
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorlen {

using Json = nlohmann::ordered_json;

// Compact form (no spaces) or the indented form (two spaces, "key": value).
// Floats use the shortest form that reads back to the same value, ".0" on whole values and an
// exponent ("1e20", "1e-7") far from 1; a non-finite float is written as null.
std::string dump_json(const Json& value, bool pretty = false);

// Writes a 32-bit float so that it prints in its own shortest form (0.3, not 0.30000001192...).
double json_f32(float value);

// Formats one double the way dump_json does.
std::string format_json_number(double value);

struct JsonReadOptions {
    bool allow_bom = true;             // a leading UTF-8 byte-order mark is skipped, else refused
    bool allow_duplicate_keys = true;  // later keys win, else refused
    // Members named here, of the root object or, when `byte_members_of` names a root member, of
    // that member's object, are read as one byte value (Json::binary) when they hold an array of
    // integers 0..255. A 32 KiB audio slice is otherwise 32,768 Json values to build and free.
    // Any other value there is read as usual, so whoever reads it reports it as before. A byte
    // value is written back as the array it was read from.
    std::span<const std::string> byte_members = {};
    std::string_view byte_members_of = {};
};

// Strict reader: errors name what was wrong and where ("... at line L column C").
Result<Json> parse_json(std::string_view text, JsonReadOptions options = {});

// A copy whose objects list their keys in byte order, at every depth (for canonical texts).
Json sorted_json(const Json& value);

// Name of a value's JSON type as the reader's messages use it ("a string", "null", ...).
std::string json_type_name(const Json& value);

// An optional value as its JSON value, or null.
template <class T>
Json json_or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace quorlen
