#pragma once
// Rows of records described once. A record's fields::Record<R> list (core/json_fields.h) gives
// its JSON keys and members in JSON order; the same list reads a row: field i reads column
// `first + i`, or `first + columns[i]` where the Record also lists `columns` (for a record whose
// JSON order is not its column order; kNoColumn marks a field the caller fills in itself). The
// storage class a column must hold follows from the member's C++ type:
//
//   std::string               TEXT
//   std::optional<T>          NULL (absent) or what T wants
//   std::int64_t, bool        INTEGER (bool: non-zero is true)
//   std::int32_t              INTEGER within the 32-bit range
//   double, float             REAL or INTEGER
//
// A column of another class fails the row with Statement::invalid_column_type(col), the text
// the callers and their tests see. A policy other than Strict may add checks (Utf8Text), check
// nothing (Loose) or read extra member types (it derives from one and handles its types first).
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json_fields.h"
#include "core/result.h"
#include "core/utf8.h"
#include "db/sqlite.h"

namespace quorlen::db::rows {

// The storage classes each member type accepts, strictly.
struct Strict {
    template <class T>
    static Result<T> read(const Statement& s, int col) {
        if constexpr (fields::is_optional<T>::value) {
            if (s.is_null(col)) return T{};
            auto inner = read_plain<typename T::value_type>(s, col);
            if (!inner) return fail(inner.error());
            return T(std::move(*inner));
        } else {
            return read_plain<T>(s, col);
        }
    }

    template <class T>
    static Result<T> read_plain(const Statement& s, int col) {
        const int type = s.column_type(col);
        if constexpr (std::is_same_v<T, std::string>) {
            if (type != SQLITE_TEXT) return fail(s.invalid_column_type(col));
            return s.get_text(col);
        } else if constexpr (std::is_same_v<T, bool>) {
            if (type != SQLITE_INTEGER) return fail(s.invalid_column_type(col));
            return s.get_int(col) != 0;
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
            if (type != SQLITE_INTEGER) return fail(s.invalid_column_type(col));
            const std::int64_t v = s.get_int(col);
            if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
                return fail("Integral value out of range at index " + std::to_string(col) + ": " + std::to_string(v));
            return static_cast<std::int32_t>(v);
        } else if constexpr (std::is_integral_v<T>) {
            if (type != SQLITE_INTEGER) return fail(s.invalid_column_type(col));
            return static_cast<T>(s.get_int(col));
        } else if constexpr (std::is_floating_point_v<T>) {
            if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(s.invalid_column_type(col));
            return static_cast<T>(s.get_double(col));
        } else {
            static_assert(sizeof(T) == 0, "no column reading for this member type: give the policy one");
        }
    }
};

// Strict, and text must also be valid UTF-8 (the meeting store's rows).
struct Utf8Text : Strict {
    template <class T>
    static Result<T> read(const Statement& s, int col) {
        auto value = Strict::read<T>(s, col);
        if constexpr (std::is_same_v<T, std::string>) {
            if (value && !is_valid_utf8(*value)) return fail("invalid UTF-8 at index: " + std::to_string(col));
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (value && *value && !is_valid_utf8(**value))
                return fail("invalid UTF-8 at index: " + std::to_string(col));
        }
        return value;
    }
};

// No check: each column converted the way SQLite converts (NULL text reads as "", NULL numbers
// as 0), for readers that have always trusted their table's types. Never fails.
struct Loose {
    template <class T>
    static Result<T> read(const Statement& s, int col) {
        if constexpr (fields::is_optional<T>::value) {
            if (s.is_null(col)) return T{};
            return T(*read<typename T::value_type>(s, col));
        } else if constexpr (std::is_same_v<T, std::string>) {
            return s.get_text(col);
        } else if constexpr (std::is_same_v<T, bool>) {
            return s.get_int(col) != 0;
        } else if constexpr (std::is_integral_v<T>) {
            return static_cast<T>(s.get_int(col));
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(s.get_double(col));
        } else {
            static_assert(sizeof(T) == 0, "no column reading for this member type: give the policy one");
        }
    }
};

// In a Record's `columns`: the field is not read from the row.
inline constexpr int kNoColumn = -1;

// The column each field reads, relative to the first: the Record's `columns` where it lists them.
template <class R>
constexpr int column_of(std::size_t index) {
    if constexpr (requires { fields::Record<R>::columns; }) return fields::Record<R>::columns[index];
    else return static_cast<int>(index);
}

// One row into a record, columns from `first` on; the first column that does not fit fails it.
// The field index is a constant here so that fields without a column need no column reading.
template <class R, class Policy = Strict>
Result<R> read(const Statement& s, int first = 0) {
    constexpr auto& list = fields::Record<R>::list;
    R record{};
    std::optional<std::string> error;
    auto read_field = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
        constexpr int column = column_of<R>(I);
        if constexpr (column != kNoColumn) {
            if (error) return;
            const auto& field = std::get<I>(list);
            using M = std::decay_t<decltype(record.*(field.member))>;
            auto value = Policy::template read<M>(s, first + column);
            if (!value) error = std::move(value.error());
            else record.*(field.member) = std::move(*value);
        }
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (read_field(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(list)>>>{});
    if (error) return fail(std::move(*error));
    return record;
}

// A row into a record whose field list lives with another area: its members in column order,
// from `first` on, each read as its type asks.
template <class R, class Policy = Strict, class... M>
Result<R> read_members(const Statement& s, int first, M R::*... members) {
    R record{};
    std::optional<std::string> error;
    int column = first;
    auto read_one = [&](auto member) {
        using T = std::decay_t<decltype(record.*member)>;
        if (!error) {
            auto value = Policy::template read<T>(s, column);
            if (!value) error = std::move(value.error());
            else record.*member = std::move(*value);
        }
        ++column;
    };
    (read_one(members), ...);
    if (error) return fail(std::move(*error));
    return record;
}

// The record's JSON object: every field in list order, absent optional fields as null.
template <class R>
Json to_json(const R& record) {
    return fields::Codec<R>::to_json(record);
}

// One row (from its first column) straight to the record's JSON object, for readers that answer
// with the row as it is. One parameter only, so that it can be handed on as a row mapper.
template <class R, class Policy = Strict>
Result<Json> read_json(const Statement& s) {
    auto record = read<R, Policy>(s);
    if (!record) return fail(std::move(record.error()));
    return to_json(*record);
}

}  // namespace quorlen::db::rows
