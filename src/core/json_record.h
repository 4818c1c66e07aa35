#pragma once
// Decoding of record arguments: a JSON object with camelCase keys, or a JSON array of the
// record's values in field order. Errors use the JSON reader's wording ("missing field `id`").
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_convert.h"
#include "core/result.h"

namespace quorlen {

class JsonRecord {
public:
    // `fields` are the record's keys in field order (the order of the array form).
    static Result<JsonRecord> open(const Json& value, std::string_view struct_name,
                                     std::initializer_list<const char*> fields);

    // A key that must be present and hold a T (null refused unless T accepts it).
    template <class T>
    Result<T> required(const char* key) const {
        const Json* v = find(key);
        if (!v) return fail(std::string("missing field `") + key + "`");
        return from_json<T>(*v);
    }
    // A key whose value may be any JSON value, null included, but must be present.
    Result<Json> required_any(const char* key) const {
        const Json* v = find(key);
        if (!v) return fail(std::string("missing field `") + key + "`");
        return *v;
    }
    // A key that may be missing or null (both absent).
    template <class T>
    Result<std::optional<T>> optional(const char* key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = from_json<T>(*v);
        if (!r) return fail(r.error());
        return std::optional<T>(std::move(*r));
    }

private:
    const Json* find(const char* key) const;
    Json object_;
};

}  // namespace quorlen
