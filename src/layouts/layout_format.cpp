/*
 * Turns a layout document from JSON text into a LayoutSpec and back. The Record tables tie JSON
 * keys to struct members, Words gives the condition kinds their words, and three handwritten
 * codecs cover the variants, whose form depends on the value. read_layout_spec parses strictly and
 * hands the tree to Codec<LayoutSpec>; if that refuses, a second pass finds the line and column
 * for the error. write_layout_spec appends the text directly, without building a tree. The
 * specialisations must stand before the functions that use them, because a codec cannot be
 * specialised once it has been instantiated.
 */
#include "layouts/layout_format.h"

namespace quorlen::layouts {
namespace {

// The order is a contract with the words below and with the alternatives of MatchCondition:
// reading turns a kind into a variant index, and writing casts the index back to a kind. Date is
// 2, so "date" must be the third word and the date condition the third alternative. A new kind
// goes at the same place in all three; otherwise a condition is read or written under another
// one's name.
enum class ConditionKind { Type, Tag, Date, Content, Source, Title, Any };

}  // namespace
}  // namespace quorlen::layouts

namespace quorlen::fields {

using namespace quorlen::layouts;

template <>
struct Words<ConditionKind> {
    static constexpr const char* name = "MatchCondition";
    static constexpr std::array<const char*, 7> words{"type", "tag", "date", "content", "source", "title", "any"};
};

// In this table and those that follow, the string is the key in the document and the pointer is
// the member it belongs to. The two are independent: a member can be renamed freely, but a changed
// key no longer matches documents already written. A new struct member needs an entry here to be
// read and written.
template <>
struct Record<TypeCondition> {
    static constexpr const char* name = "TypeCondition";
    static constexpr auto list = std::tuple{required("values", &TypeCondition::values)};
};
template <>
struct Record<TagCondition> {
    static constexpr const char* name = "TagCondition";
    static constexpr auto list = std::tuple{required("tagIds", &TagCondition::tagIds), required("mode", &TagCondition::mode)};
};
template <>
struct Record<AbsoluteRange> {
    static constexpr const char* name = "AbsoluteRange";
    // Either bound may be missing, or both.
    static constexpr auto list = std::tuple{optional("start", &AbsoluteRange::start), optional("end", &AbsoluteRange::end)};
};
template <>
struct Record<RelativeRange> {
    static constexpr const char* name = "RelativeRange";
    static constexpr auto list = std::tuple{required("window", &RelativeRange::window)};
};
template <>
struct Record<DateCondition> {
    static constexpr const char* name = "DateCondition";
    // Both ranges are optional entries, so this table does not by itself demand that one of them
    // is given.
    static constexpr auto list = std::tuple{required("field", &DateCondition::field),
                                            optional("absolute", &DateCondition::absolute),
                                            optional("relative", &DateCondition::relative)};
};
template <>
struct Record<ContentCondition> {
    static constexpr const char* name = "ContentCondition";
    static constexpr auto list = std::tuple{required("field", &ContentCondition::field),
                                            required("value", &ContentCondition::value)};
};
template <>
struct Record<SourceCondition> {
    static constexpr const char* name = "SourceCondition";
    static constexpr auto list = std::tuple{optional("meetingId", &SourceCondition::meetingId),
                                            optional("anyMeeting", &SourceCondition::anyMeeting)};
};
template <>
struct Record<TitleCondition> {
    static constexpr const char* name = "TitleCondition";
    // The key is "operator", which is a C++ keyword, so the member has to have another name.
    static constexpr auto list = std::tuple{required("operator", &TitleCondition::op),
                                            required("value", &TitleCondition::value),
                                            optional("caseSensitive", &TitleCondition::caseSensitive)};
};
template <>
struct Record<AnyCondition> {
    static constexpr const char* name = "AnyCondition";
    // This condition has no keys of its own; its whole object form is {"kind":"any"}.
    static constexpr auto list = std::tuple<>{};
};
template <>
struct Record<MatchRule> {
    static constexpr const char* name = "MatchRule";
    static constexpr auto list = std::tuple{required("combinator", &MatchRule::combinator),
                                            required("conditions", &MatchRule::conditions),
                                            optional("negate", &MatchRule::negate)};
};
template <>
struct Record<LaneSize> {
    static constexpr const char* name = "LaneSize";
    static constexpr auto list = std::tuple{required("mode", &LaneSize::mode), optional("value", &LaneSize::value),
                                            optional("min", &LaneSize::min), optional("max", &LaneSize::max)};
};
template <>
struct Record<ArrangementSpec> {
    static constexpr const char* name = "ArrangementSpec";
    static constexpr auto list = std::tuple{
        required("kind", &ArrangementSpec::kind),           optional("columns", &ArrangementSpec::columns),
        required("itemGap", &ArrangementSpec::itemGap),     required("itemPadding", &ArrangementSpec::itemPadding),
        optional("itemWidth", &ArrangementSpec::itemWidth), optional("itemHeight", &ArrangementSpec::itemHeight),
        required("density", &ArrangementSpec::density)};
};
template <>
struct Record<SortSpec> {
    static constexpr const char* name = "SortSpec";
    static constexpr auto list = std::tuple{required("key", &SortSpec::key), required("direction", &SortSpec::direction)};
};
template <>
struct Record<LaneFrame> {
    static constexpr const char* name = "LaneFrame";
    static constexpr auto list = std::tuple{required("show", &LaneFrame::show), optional("colour", &LaneFrame::colour),
                                            required("labelPosition", &LaneFrame::labelPosition)};
};
template <>
struct Record<LaneSpec> {
    static constexpr const char* name = "LaneSpec";
    static constexpr auto list = std::tuple{
        required("id", &LaneSpec::id),       required("label", &LaneSpec::label),
        required("match", &LaneSpec::match), required("size", &LaneSpec::size),
        required("arrangement", &LaneSpec::arrangement), required("sort", &LaneSpec::sort),
        optional("frame", &LaneSpec::frame)};
};
template <>
struct Record<FallbackSpec> {
    static constexpr const char* name = "FallbackSpec";
    static constexpr auto list = std::tuple{required("kind", &FallbackSpec::kind),
                                            optional("laneLabel", &FallbackSpec::laneLabel)};
};
template <>
struct Record<OriginSpec> {
    static constexpr const char* name = "OriginSpec";
    static constexpr auto list = std::tuple{required("kind", &OriginSpec::kind), optional("x", &OriginSpec::x),
                                            optional("y", &OriginSpec::y)};
};
template <>
struct Record<LayoutSpec> {
    static constexpr const char* name = "LayoutSpec";
    // The description is the only entry that may be left out; a document without any of the others
    // is refused.
    static constexpr auto list = std::tuple{
        required("id", &LayoutSpec::id),
        required("name", &LayoutSpec::name),
        optional("description", &LayoutSpec::description),
        required("kind", &LayoutSpec::kind),
        required("scope", &LayoutSpec::scope),
        required("direction", &LayoutSpec::direction),
        required("canvasPadding", &LayoutSpec::canvasPadding),
        required("laneGap", &LayoutSpec::laneGap),
        required("lanes", &LayoutSpec::lanes),
        required("fallback", &LayoutSpec::fallback),
        required("origin", &LayoutSpec::origin),
        required("version", &LayoutSpec::version),
        required("createdAt", &LayoutSpec::createdAt),
        required("updatedAt", &LayoutSpec::updatedAt)};
};

// A count first, then the word "auto".
template <>
struct Codec<ArrangementColumns> {
    static Result<ArrangementColumns> read(const Json& v, ReadContext&) {
        // The range is checked on the 64-bit value before it is narrowed: 4294967295 is accepted,
        // while 4294967296 is refused instead of wrapping to 0. Negative and fractional numbers
        // are not unsigned, so they fall through to the failure below. Zero passes.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
            return ArrangementColumns(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
        // The word is accepted bare or as an object with that single key and a null value,
        // {"auto":null}. Writing always gives the bare word, so the object form does not survive a
        // round trip.
        const bool auto_word = (v.is_string() && v.get_ref<const std::string&>() == "auto") ||
                               (v.is_object() && v.size() == 1 && v.begin().key() == "auto" && v.begin().value().is_null());
        if (auto_word) return ArrangementColumns(AutoColumns{});
        return fail("data did not match any variant of untagged enum ArrangementColumns");
    }
    static void append(std::string& out, const ArrangementColumns& value) {
        // The variant holds either a count or AutoColumns, so whatever is not a count is written
        // as the word.
        if (auto count = std::get_if<std::uint32_t>(&value)) out += std::to_string(*count);
        else out += "\"auto\"";
    }
    static Json to_json(const ArrangementColumns& value) {
        if (auto count = std::get_if<std::uint32_t>(&value)) return Json(*count);
        return Json("auto");
    }
};

// A word first, then any number.
template <>
struct Codec<ItemSize> {
    static Result<ItemSize> read(const Json& v, ReadContext& ctx) {
        if (v.is_string() || v.is_object()) {
            // The attempt gets a context of its own, so a word that does not match leaves no
            // position in the caller's context. Its message is dropped too, and the failure below
            // speaks for the variant as a whole.
            ReadContext quiet;
            if (auto word = Codec<ItemSizeWord>::read(v, quiet)) return ItemSize(*word);
        } else if (v.is_number()) {
            // Integers are taken as well and become doubles; neither sign nor range is checked
            // here.
            return ItemSize(v.get<double>());
        }
        return fail("data did not match any variant of untagged enum ItemSize");
    }
    static void append(std::string& out, const ItemSize& value) {
        if (auto word = std::get_if<ItemSizeWord>(&value)) Codec<ItemSizeWord>::append(out, *word);
        else out += format_json_number(std::get<double>(value));
    }
    static Json to_json(const ItemSize& value) {
        if (auto word = std::get_if<ItemSizeWord>(&value)) return Codec<ItemSizeWord>::to_json(*word);
        return Json(std::get<double>(value));
    }
};

// Tagged internally by `kind`, which may stand anywhere in the object; the variant's own keys
// are read once the kind is known. The array form starts with the kind word.
template <>
struct Codec<MatchCondition> {
    // Turns the kind, known only at run time, into the compile-time index that names the
    // alternative's type. It counts up from 0 until the two agree: for "date", kind 2, read_as<0>
    // and read_as<1> pass the call on and read_as<2> reads the date condition. The constexpr test
    // also ends the recursion for the compiler; its else branch is reached only by a kind beyond
    // the last alternative.
    template <std::size_t I = 0>
    static Result<MatchCondition> read_as(std::size_t kind, const Json& v, ReadContext& ctx) {
        if constexpr (I < std::variant_size_v<MatchCondition>) {
            if (kind != I) return read_as<I + 1>(kind, v, ctx);
            using Alt = std::variant_alternative_t<I, MatchCondition>;
            // In the array form element 0 is the kind word, so the variant's fields start at index
            // 1. In the object form the name of the tag is passed along, because "kind" stands
            // among the variant's keys without being one of them.
            auto r = v.is_array() ? Codec<Alt>::read_array(v, 1, ctx) : Codec<Alt>::read_object(v, ctx, "kind");
            if (!r) return fail(r.error());
            return MatchCondition(std::in_place_index<I>, std::move(*r));
        } else {
            return fail("unknown condition");
        }
    }

    static Result<MatchCondition> read(const Json& v, ReadContext& ctx) {
        // Points into `v` and copies nothing; both forms set it or return before it is used.
        const Json* tag = nullptr;
        if (v.is_object()) {
            auto it = v.find("kind");
            if (it == v.end()) {
                // Notes this container as the place of the failure, for the line and column in the
                // final message. The other refusals of an object or array in this function do the
                // same before they return.
                ctx.at(v);
                return fail("missing field `kind`");
            }
            tag = &*it;
        } else if (v.is_array()) {
            if (v.empty()) {
                ctx.at(v);
                return fail("invalid length 0, expected tuple variant MatchCondition");
            }
            tag = &v[0];
        } else {
            // A value that is neither object nor array is no container, so there is no position of
            // its own to note.
            return fail("invalid type: " + json_type_name(v) + ", expected internally tagged enum MatchCondition");
        }
        if (!tag->is_string()) {
            ctx.at(v);
            return fail("invalid type: " + json_type_name(*tag) + ", expected variant identifier");
        }
        auto kind = Codec<ConditionKind>::match(tag->get_ref<const std::string&>());
        if (!kind) {
            ctx.at(v);
            return fail(kind.error());
        }
        // The cast holds only while ConditionKind lists the kinds in the order of the variant's
        // alternatives.
        return read_as(static_cast<std::size_t>(*kind), v, ctx);
    }

    static void append(std::string& out, const MatchCondition& condition) {
        std::visit([&](const auto& alt) {
            using Alt = std::decay_t<decltype(alt)>;
            out += "{\"kind\":";
            // The kind is not stored in the condition: it is derived from which alternative the
            // variant holds, so the two cannot disagree.
            Codec<ConditionKind>::append(out, static_cast<ConditionKind>(condition.index()));
            // The kind is already in the object, so append_fields is told that its fields are not
            // the first.
            Codec<Alt>::append_fields(out, alt, false);
            out.push_back('}');
        }, condition);
    }

    static Json to_json(const MatchCondition& condition) {
        return std::visit([&](const auto& alt) {
            using Alt = std::decay_t<decltype(alt)>;
            Json out = Json::object();
            out["kind"] = Codec<ConditionKind>::to_json(static_cast<ConditionKind>(condition.index()));
            for (auto& [k, val] : Codec<Alt>::to_json(alt).items())
                if (!val.is_null()) out[k] = val;
            return out;
        }, condition);
    }
};

}  // namespace quorlen::fields

namespace quorlen::layouts {
namespace {

// Line and column of the last character of the document, for failures that no container holds.
std::pair<std::size_t, std::size_t> end_position(std::string_view text) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    end = end == std::string_view::npos ? 0 : end + 1;
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            // Counts bytes, so a character of two bytes in UTF-8 moves the column by two. The
            // first byte of a line is column 1, since a newline sets the count to 0.
            ++column;
        }
    }
    return {line, column};
}

}  // namespace

// Folds NoteCanvas into Note and leaves the other scopes as they are, so a caller that compares
// stored scopes has to pass its own through here first.
LayoutScope stored_scope(LayoutScope scope) { return scope == LayoutScope::NoteCanvas ? LayoutScope::Note : scope; }

const char* scope_word(LayoutScope scope) { return fields::Codec<LayoutScope>::word(scope); }

const char* kind_word(LayoutKind kind) { return fields::Codec<LayoutKind>::word(kind); }

Result<LayoutSpec> read_layout_spec(std::string_view text) {
    // A byte order mark and repeated keys are refused, so no key can silently override an earlier
    // one, and the nesting limit bounds how deep a document may go.
    StrictJsonOptions options;
    options.base.allow_bom = false;
    options.base.allow_duplicate_keys = false;
    options.max_nesting = 128;
    // Text that is not valid JSON returns here with the parser's own error; the search for a
    // position below concerns only documents that parse but do not fit the layout.
    auto document = QTRY(parse_json_strict(text, options));
    fields::ReadContext ctx;
    auto spec = fields::Codec<LayoutSpec>::read(document, ctx);
    if (spec) return spec;
    // Only a refused document pays for the positions of its containers: it is parsed again with
    // them recorded, and the same read names the innermost container that refused.
    JsonPositions positions;
    // The other options stay as they were, so the second parse accepts the same text and the
    // second read meets the same refusal.
    options.positions = &positions;
    auto located = parse_json_strict(text, options);
    fields::ReadContext where{&positions, std::nullopt};
    // The result is dropped on purpose: this read runs only to fill `where`, and the message comes
    // from the first one.
    if (located) (void)fields::Codec<LayoutSpec>::read(*located, where);
    auto [line, column] = where.where ? *where.where : end_position(text);
    return fail(spec.error() + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

std::string write_layout_spec(const LayoutSpec& spec) {
    std::string out;
    // Only a starting capacity that saves early reallocations; longer layouts grow the string as
    // usual.
    out.reserve(1024);
    fields::Codec<LayoutSpec>::append(out, spec);
    return out;
}

}  // namespace quorlen::layouts
