#pragma once
// Records described once: a record type lists its fields (key, member, presence) in declaration
// order, and that one list yields the strict reader (object or array form), the compact
// canonical text writer and the JSON value writer.
//
//   template <> struct quorlen::fields::Record<Rating> {
//       static constexpr const char* name = "IntegrationRating";
//       static constexpr auto list = std::tuple{required("average", &Rating::average), ...};
//   };
//
// Word lists (closed enumerations written as JSON strings) describe themselves through
// Words<E>: the words in declaration order, numbered from 0.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/json_convert.h"
#include "core/json_record.h"
#include "core/json_strict.h"
#include "core/result.h"

namespace quorlen::fields {

enum class Presence {
    Required,   // missing fails the record
    Optional,   // missing or null: none (the member is a std::optional)
    Defaulted,  // missing: the member's default value; null is a value of the wrong type
};

template <class R, class M>
struct Field {
    const char* name;
    M R::*member;
    Presence presence;
};

template <class R, class M>
constexpr Field<R, M> required(const char* name, M R::*member) { return {name, member, Presence::Required}; }
template <class R, class M>
constexpr Field<R, M> optional(const char* name, M R::*member) { return {name, member, Presence::Optional}; }
template <class R, class M>
constexpr Field<R, M> defaulted(const char* name, M R::*member) { return {name, member, Presence::Defaulted}; }

// Specialised per record type: `name` and `list` (a tuple of Field).
template <class R>
struct Record;

// Specialised per word type: `name`, `words` (declaration order) and optionally `aliases`
// (extra spellings read as a word, {text, index}).
template <class E>
struct Words;

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Record<T>::list)>> : std::true_type {};

template <class T, class = void>
struct is_word : std::false_type {};
template <class T>
struct is_word<T, std::void_t<decltype(Words<T>::words)>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Where a read failed: the innermost container that refused, when the document's positions
// were recorded while parsing.
struct ReadContext {
    const JsonPositions* positions = nullptr;
    std::optional<std::pair<std::size_t, std::size_t>> where;

    void at(const Json& container) {
        if (where || !positions) return;
        auto it = positions->find(json_container_key(container));
        if (it != positions->end()) where = it->second;
    }
};

template <class Tuple, class F>
void for_each_field(const Tuple& list, F&& f) {
    std::apply([&](const auto&... field) {
        std::size_t index = 0;
        (f(field, index++), ...);
    }, list);
}

template <class E>
std::string word_list_text() {
    const auto& words = Words<E>::words;
    std::string out;
    if (words.size() == 2) return std::string("`") + words[0] + "` or `" + words[1] + "`";
    out = "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ", ";
        out += std::string("`") + words[i] + "`";
    }
    return out;
}

// Codec<T>: read(value, ctx), append(out, value) for the canonical text, to_json(value).
template <class T, class = void>
struct Codec {
    static Result<T> read(const Json& v, ReadContext&) { return from_json<T>(v); }
    static void append(std::string& out, const T& value) {
        if constexpr (std::is_same_v<T, std::string>) append_json_string(out, value);
        else if constexpr (std::is_same_v<T, bool>) out += value ? "true" : "false";
        else if constexpr (std::is_floating_point_v<T>) out += format_json_number(static_cast<double>(value));
        else out += std::to_string(value);
    }
    static Json to_json(const T& value) { return Json(value); }
};

// Single precision: every JSON number, rounded to nearest; beyond the range an infinity,
// written back as null.
template <>
struct Codec<float> {
    static Result<float> read(const Json& v, ReadContext&) {
        if (!v.is_number()) return json_type_error(v, "f32");
        double d = v.get<double>();
        if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
            return d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        return static_cast<float>(d);
    }
    static void append(std::string& out, float value) { out += format_json_number(json_f32(value)); }
    static Json to_json(float value) {
        if (!std::isfinite(value)) return Json(nullptr);
        return Json(json_f32(value));
    }
};

template <class E>
struct Codec<E, std::enable_if_t<is_word<E>::value>> {
    static Result<E> match(std::string_view text) {
        const auto& words = Words<E>::words;
        for (std::size_t i = 0; i < words.size(); ++i)
            if (text == words[i]) return static_cast<E>(i);
        if constexpr (requires { Words<E>::aliases; }) {
            for (const auto& [alias, index] : Words<E>::aliases)
                if (text == alias) return static_cast<E>(index);
        }
        return fail("unknown variant `" + std::string(text) + "`, expected " + word_list_text<E>());
    }
    static Result<E> read(const Json& v, ReadContext& ctx) {
        if (v.is_string()) return match(v.get_ref<const std::string&>());
        // The one-key object form, {"word": null}.
        if (v.is_object() && v.size() == 1) {
            const auto& inner = v.begin().value();
            if (inner.is_null() || (inner.is_object() && inner.empty())) {
                auto r = match(v.begin().key());
                if (!r) ctx.at(v);
                return r;
            }
        }
        return fail("invalid type: " + json_type_name(v) + ", expected enum " + Words<E>::name);
    }
    static const char* word(E value) { return Words<E>::words[static_cast<std::size_t>(value)]; }
    static void append(std::string& out, E value) { append_json_string(out, word(value)); }
    static Json to_json(E value) { return Json(word(value)); }
};

template <class T>
struct Codec<std::vector<T>> {
    static Result<std::vector<T>> read(const Json& v, ReadContext& ctx) {
        if (!v.is_array()) return json_type_error(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            auto r = Codec<T>::read(item, ctx);
            if (!r) {
                ctx.at(v);
                return fail(r.error());
            }
            out.push_back(std::move(*r));
        }
        return out;
    }
    static void append(std::string& out, const std::vector<T>& list) {
        out.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out.push_back(',');
            Codec<T>::append(out, list[i]);
        }
        out.push_back(']');
    }
    static Json to_json(const std::vector<T>& list) {
        Json out = Json::array();
        for (const auto& item : list) out.push_back(Codec<T>::to_json(item));
        return out;
    }
};

// Reads one field's value by its presence rule.
template <class M>
Result<M> read_member(const Json& v, Presence presence, ReadContext& ctx) {
    if constexpr (is_optional<M>::value) {
        using Inner = typename M::value_type;
        if (v.is_null()) return M{};
        auto r = Codec<Inner>::read(v, ctx);
        if (!r) return fail(r.error());
        return M(std::move(*r));
    } else {
        return Codec<M>::read(v, ctx);
    }
}

template <class R>
struct Codec<R, std::enable_if_t<is_record<R>::value>> {
    static constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(Record<R>::list)>>;

    // `skip` names a key that the caller has already taken (the tag of a variant record).
    static Result<R> read(const Json& v, ReadContext& ctx, const char* skip = nullptr) {
        if (v.is_object()) return read_object(v, ctx, skip);
        if (v.is_array()) return read_array(v, 0, ctx);
        return fail("invalid type: " + json_type_name(v) + ", expected struct " + Record<R>::name);
    }

    static Result<R> read_object(const Json& v, ReadContext& ctx, const char* skip) {
        R record{};
        std::array<bool, count> seen{};
        std::optional<std::string> error;
        for (auto it = v.begin(); it != v.end() && !error; ++it) {
            const std::string& key = it.key();
            if (skip && key == skip) continue;
            bool matched = false;
            for_each_field(Record<R>::list, [&](const auto& field, std::size_t index) {
                if (matched || key != field.name) return;
                matched = true;
                if (seen[index]) {
                    error = std::string("duplicate field `") + field.name + "`";
                    return;
                }
                seen[index] = true;
                using M = std::decay_t<decltype(record.*(field.member))>;
                auto r = read_member<M>(it.value(), field.presence, ctx);
                if (!r) error = std::move(r.error());
                else record.*(field.member) = std::move(*r);
            });
        }
        if (!error) {
            for_each_field(Record<R>::list, [&](const auto& field, std::size_t index) {
                if (!error && !seen[index] && field.presence == Presence::Required)
                    error = std::string("missing field `") + field.name + "`";
            });
        }
        if (error) {
            ctx.at(v);
            return fail(std::move(*error));
        }
        return record;
    }

    // The array form: the field values in declaration order from `first` on; trailing fields
    // that are not required may be left out.
    static Result<R> read_array(const Json& v, std::size_t first, ReadContext& ctx) {
        const std::size_t given = v.size() - first;
        if (given > count) {
            ctx.at(v);
            return fail("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
        }
        R record{};
        std::optional<std::string> error;
        for_each_field(Record<R>::list, [&](const auto& field, std::size_t index) {
            if (error) return;
            if (index >= given) {
                if (field.presence == Presence::Required)
                    error = "invalid length " + std::to_string(given) + ", expected struct " + Record<R>::name +
                            " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
                return;
            }
            using M = std::decay_t<decltype(record.*(field.member))>;
            auto r = read_member<M>(v[first + index], field.presence, ctx);
            if (!r) error = std::move(r.error());
            else record.*(field.member) = std::move(*r);
        });
        if (error) {
            ctx.at(v);
            return fail(std::move(*error));
        }
        return record;
    }

    // Present fields in declaration order; absent optional fields are left out.
    static void append_fields(std::string& out, const R& record, bool first) {
        for_each_field(Record<R>::list, [&](const auto& field, std::size_t) {
            const auto& value = record.*(field.member);
            using M = std::decay_t<decltype(value)>;
            if constexpr (is_optional<M>::value) {
                if (!value) return;
            }
            if (!first) out.push_back(',');
            first = false;
            append_json_string(out, field.name);
            out.push_back(':');
            if constexpr (is_optional<M>::value) Codec<typename M::value_type>::append(out, *value);
            else Codec<M>::append(out, value);
        });
    }

    static void append(std::string& out, const R& record) {
        out.push_back('{');
        append_fields(out, record, true);
        out.push_back('}');
    }

    // Every field in declaration order, absent optional fields as null. The keys are distinct,
    // so members are appended without the look-up of operator[] (lists of many rows use this).
    static Json to_json(const R& record) {
        Json out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        members.reserve(count);
        for_each_field(Record<R>::list, [&](const auto& field, std::size_t) {
            const auto& value = record.*(field.member);
            using M = std::decay_t<decltype(value)>;
            if constexpr (is_optional<M>::value) {
                using Inner = typename M::value_type;
                members.emplace_back(field.name, value ? Codec<Inner>::to_json(*value) : Json(nullptr));
            } else {
                members.emplace_back(field.name, Codec<M>::to_json(value));
            }
        });
        return out;
    }
};

// A command argument read the way JsonRecord reads one: an object, or an array of exactly the
// record's field count in list order. Required fields must be present (a Json member takes any
// value, null too); optional ones may be missing or null. Unlike Codec<R>::read, this keeps
// JsonRecord's texts, which the argument decoders answer with.
template <class R>
Result<R> read_argument(const Json& v) {
    auto record = std::apply(
        [&](const auto&... field) { return JsonRecord::open(v, Record<R>::name, {field.name...}); },
        Record<R>::list);
    if (!record) return fail(record.error());
    R out{};
    std::optional<std::string> error;
    for_each_field(Record<R>::list, [&](const auto& field, std::size_t) {
        if (error) return;
        using M = std::decay_t<decltype(out.*(field.member))>;
        if constexpr (is_optional<M>::value) {
            auto r = record->template optional<typename M::value_type>(field.name);
            if (!r) error = std::move(r.error());
            else out.*(field.member) = std::move(*r);
        } else {
            auto r = record->template required<M>(field.name);
            if (!r) error = std::move(r.error());
            else out.*(field.member) = std::move(*r);
        }
    });
    if (error) return fail(std::move(*error));
    return out;
}

}  // namespace quorlen::fields

// The JsonConvert of a command argument record (at namespace scope): fields::read_argument.
#define QUORLEN_ARGUMENT_RECORD(T)                                                                     \
    template <>                                                                                       \
    struct quorlen::JsonConvert<T> {                                                                  \
        static quorlen::Result<T> from(const quorlen::Json& v) { return quorlen::fields::read_argument<T>(v); } \
    };
