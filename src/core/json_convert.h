/*
 * Turns a parsed Json value into a C++ value of the requested type, or into an error text saying
 * what was found and what was expected. from_json<T> hands over to the JsonConvert<T>
 * specialisation picked at compile time. Optionals and vectors call the specialisation of their
 * element type in turn, and the first element that fails ends the read with its message unchanged.
 * Strings, booleans and numbers are not converted into one another.
 */
#pragma once
// Typed reads of JSON values with the reader's messages ("invalid type: null, expected a string").
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quorlen {

// Left undefined here, so reading a type that has no specialisation fails to compile instead of
// failing at run time.
template <class T>
struct JsonConvert;  // specialised below: static Result<T> from(const Json&)

// Returns the bare unexpected, which converts to the Result of whichever type the caller is
// reading.
inline std::unexpected<std::string> json_type_error(const Json& v, const char* expected) {
    return fail("invalid type: " + json_type_name(v) + ", expected " + expected);
}

template <>
struct JsonConvert<std::string> {
    static Result<std::string> from(const Json& v) {
        if (!v.is_string()) return json_type_error(v, "a string");
        return v.get<std::string>();
    }
};

template <>
struct JsonConvert<bool> {
    static Result<bool> from(const Json& v) {
        if (!v.is_boolean()) return json_type_error(v, "a boolean");
        return v.get<bool>();
    }
};

template <>
struct JsonConvert<Json> {
    // Any value passes, null included, and comes back as a copy.
    static Result<Json> from(const Json& v) { return v; }
};

namespace detail {
// A type outside this chain, such as std::int8_t, is reported as plain "integer".
template <class T>
const char* int_name() {
    if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else return "integer";
}
}  // namespace detail

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct JsonConvert<T> {
    static Result<T> from(const Json& v) {
        // The parser stores non-negative integers as unsigned. 300 read as u8 exceeds 255 and is
        // refused, while 18446744073709551615 still fits u64.
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return fail("invalid value: integer `" + std::to_string(u) + "`, expected " + detail::int_name<T>());
            return static_cast<T>(u);
        }
        // Reached by negative numbers and by values built in code from signed integers, which may
        // be positive. A float such as 1.0 does not count as an integer and falls through to the
        // type error.
        if (v.is_number_integer()) {
            auto i = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0)
                    return fail("invalid value: integer `" + std::to_string(i) + "`, expected " +
                                detail::int_name<T>());
            }
            // The i > 0 guard matters: cast to unsigned, -1 becomes 18446744073709551615 and would
            // look too large for i32.
            if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
                return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + detail::int_name<T>());
            return static_cast<T>(i);
        }
        return json_type_error(v, detail::int_name<T>());
    }
};

template <class T>
    requires std::is_floating_point_v<T>
struct JsonConvert<T> {
    static Result<T> from(const Json& v) {
        // is_number covers integers too, so 3 reads as 3.0.
        if (!v.is_number()) return json_type_error(v, std::is_same_v<T, float> ? "f32" : "f64");
        return static_cast<T>(v.get<double>());
    }
};

template <class T>
struct JsonConvert<std::optional<T>> {
    static Result<std::optional<T>> from(const Json& v) {
        if (v.is_null()) return std::optional<T>{};
        auto r = JsonConvert<T>::from(v);
        if (!r) return fail(r.error());
        return std::optional<T>(std::move(*r));
    }
};

template <class T>
struct JsonConvert<std::vector<T>> {
    static Result<std::vector<T>> from(const Json& v) {
        // Needs its own test, since is_array is false for a binary value and the read would end in
        // a type error.
        if (v.is_binary()) return from_bytes(v.get_binary());
        if (!v.is_array()) return json_type_error(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            auto r = JsonConvert<T>::from(item);
            if (!r) return fail(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }

    // A byte value (see JsonReadOptions::byte_members) reads as the array of integers it came from.
    static Result<std::vector<T>> from_bytes(const Json::binary_t& bytes) {
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            return std::vector<T>(bytes.begin(), bytes.end());
        } else {
            std::vector<T> out;
            out.reserve(bytes.size());
            for (const std::uint8_t b : bytes) {
                // Wrapping the byte as a number applies the element type's own rules: 7 becomes
                // 7.0 for a double, and a string element gives the usual type error.
                auto r = JsonConvert<T>::from(Json(b));
                if (!r) return fail(r.error());
                out.push_back(std::move(*r));
            }
            return out;
        }
    }
};

template <class T>
Result<T> from_json(const Json& v) {
    return JsonConvert<T>::from(v);
}

}  // namespace quorlen
