/*
 * Defines the in-memory shape of a layout document and the word tables that tie its enums to JSON
 * text. LayoutSpec is the root: it owns its lanes by value, and each lane owns its match rule,
 * size, arrangement and sort, so copying a spec copies the whole tree. Optional members keep an
 * absent field apart from one set to zero, false or an empty string. The Words specialisations at
 * the end list the text of each enum in enumerator order, so an enum and its table have to change
 * together.
 */
#pragma once
// The layout document: the JSON text that describes a canvas layout's lanes, their match
// rules, sizing, arrangement and sorting. One strict reader and one compact canonical writer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_fields.h"
#include "core/result.h"

namespace quorlen::layouts {

enum class LayoutKind { Preset, User };
// The first three values are also reached by number: the presets cast 0, 1 and 2 to Canvas, Note
// and Both, so new scopes belong after them. NoteCanvas is a second way to name a note canvas, and
// store.cpp folds it to Note before inserting a row.
enum class LayoutScope { Canvas, Note, Both, NoteCanvas };
enum class LayoutDirection { Horizontal, Vertical };
enum class FallbackKind { Skip, AppendLane, PrependLane };
enum class OriginKind { ViewportCentre, ViewportTopLeft, Fixed, SelectionBounds };
enum class LaneSizeMode { Fixed, Auto, Fill };
enum class ArrangementKind { Stack, Grid, Flow, Single };
enum class ArrangementDensity { Compact, Comfortable, Spacious };
enum class SortKey { CreatedAt, UpdatedAt, Title, Size, Type, ActionCount, Manual };
enum class SortDirection { Asc, Desc };
enum class LabelPosition { TopLeft, TopCentre, Hidden };
enum class MatchCombinator { And, Or };
enum class TagMatchMode { Any, All, None };
enum class DateField { CreatedAt, UpdatedAt };
// Position counts here: the aliases in the word table point at Last7Days and Last30Days as 2 and
// 3, so a window inserted ahead of them means changing those numbers too.
enum class RelativeWindow { Today, Yesterday, Last7Days, Last30Days, ThisWeek, ThisMonth, Older };
enum class ContentField { HasActions, HasSummary, HasTranscript, HasBody, HasLinkTarget };
enum class TitleOperator { Contains, StartsWith, EndsWith, Regex };
enum class ItemSizeWord { Preserve, FitLane, Auto };

// The stored form of a scope: a note canvas is "note" whichever word named it.
LayoutScope stored_scope(LayoutScope scope);
const char* scope_word(LayoutScope scope);
const char* kind_word(LayoutKind kind);

// An empty alternative that stands for the word "auto" in the columns variant, so no count has to
// be reserved for it. The defaulted comparison is what lets two such variants be compared with ==.
struct AutoColumns {
    bool operator==(const AutoColumns&) const = default;
};
using ArrangementColumns = std::variant<std::uint32_t, AutoColumns>;
using ItemSize = std::variant<ItemSizeWord, double>;

struct TypeCondition {
    std::vector<std::string> values;
};
struct TagCondition {
    std::vector<std::string> tagIds;
    TagMatchMode mode{};
};
struct AbsoluteRange {
    std::optional<std::string> start;
    std::optional<std::string> end;
};
struct RelativeRange {
    RelativeWindow window{};
};
// Absolute and relative are two independent optionals, so the type alone allows both or neither;
// code that uses a condition has to test each before reading it. The timeline preset fills only
// relative.
struct DateCondition {
    DateField field{};
    std::optional<AbsoluteRange> absolute;
    std::optional<RelativeRange> relative;
};
struct ContentCondition {
    ContentField field{};
    bool value = false;
};
struct SourceCondition {
    std::optional<std::string> meetingId;
    std::optional<bool> anyMeeting;
};
struct TitleCondition {
    TitleOperator op{};
    std::string value;
    std::optional<bool> caseSensitive;
};
struct AnyCondition {};

// Tagged by `kind`; the alternatives in the order of the kind words.
using MatchCondition = std::variant<TypeCondition, TagCondition, DateCondition, ContentCondition, SourceCondition,
                                    TitleCondition, AnyCondition>;

struct MatchRule {
    MatchCombinator combinator{};
    std::vector<MatchCondition> conditions;
    std::optional<bool> negate;
};
// In the presets the numbers go with the mode: fixed carries value, fill carries min or nothing,
// auto carries none. The struct does not enforce this pairing, so test each optional before use.
struct LaneSize {
    LaneSizeMode mode{};
    std::optional<double> value;
    std::optional<double> min;
    std::optional<double> max;
};
// The gap and padding are plain numbers, while columns and the item sizes may be absent. Among the
// presets only the grids set columns, to "auto" or a count such as 4. An item size is either a
// word or a number, as in 260 by 180 for the storyboard.
struct ArrangementSpec {
    ArrangementKind kind{};
    std::optional<ArrangementColumns> columns;
    double itemGap = 0;
    double itemPadding = 0;
    std::optional<ItemSize> itemWidth;
    std::optional<ItemSize> itemHeight;
    ArrangementDensity density{};
};
struct SortSpec {
    SortKey key{};
    SortDirection direction{};
};
struct LaneFrame {
    bool show = false;
    std::optional<std::string> colour;
    LabelPosition labelPosition{};
};
struct LaneSpec {
    std::string id;
    std::string label;
    MatchRule match;
    LaneSize size;
    ArrangementSpec arrangement;
    SortSpec sort;
    std::optional<LaneFrame> frame;
};
// laneLabel goes with the kinds that add a lane: the one preset with append_lane supplies
// "Manual", and those with skip leave it out.
struct FallbackSpec {
    FallbackKind kind{};
    std::optional<std::string> laneLabel;
};
struct OriginSpec {
    OriginKind kind{};
    std::optional<double> x;
    std::optional<double> y;
};
// The id and kind here belong to the document, not to the database row. An import gives the row a
// new id and the kind "user", yet writes these two members into the stored text as they were read.
struct LayoutSpec {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    LayoutKind kind{};
    LayoutScope scope{};
    LayoutDirection direction{};
    double canvasPadding = 0;
    double laneGap = 0;
    std::vector<LaneSpec> lanes;
    FallbackSpec fallback;
    OriginSpec origin;
    std::uint32_t version = 0;
    std::string createdAt;
    std::string updatedAt;
};

// Reads exactly one layout document from the whole text; failures end with " at line L column C".
Result<LayoutSpec> read_layout_spec(std::string_view text);
// Compact canonical text: declaration order, absent optional fields left out.
std::string write_layout_spec(const LayoutSpec& spec);

}  // namespace quorlen::layouts

namespace quorlen::fields {

template <>
struct Words<layouts::LayoutKind> {
    static constexpr const char* name = "LayoutKind";
    // The size is spelled out: raising it without adding a word would leave a null pointer in the
    // last slot, and more words than the size do not compile.
    static constexpr std::array<const char*, 2> words{"preset", "user"};
};
template <>
struct Words<layouts::LayoutScope> {
    static constexpr const char* name = "LayoutScope";
    static constexpr std::array<const char*, 4> words{"canvas", "note", "both", "noteCanvas"};
};
template <>
struct Words<layouts::LayoutDirection> {
    static constexpr const char* name = "LayoutDirection";
    static constexpr std::array<const char*, 2> words{"horizontal", "vertical"};
};
template <>
struct Words<layouts::FallbackKind> {
    static constexpr const char* name = "FallbackKind";
    static constexpr std::array<const char*, 3> words{"skip", "append_lane", "prepend_lane"};
};
template <>
struct Words<layouts::OriginKind> {
    static constexpr const char* name = "OriginKind";
    static constexpr std::array<const char*, 4> words{"viewport-centre", "viewport-top-left", "fixed",
                                                      "selection-bounds"};
};
template <>
struct Words<layouts::LaneSizeMode> {
    static constexpr const char* name = "LaneSizeMode";
    static constexpr std::array<const char*, 3> words{"fixed", "auto", "fill"};
};
template <>
struct Words<layouts::ArrangementKind> {
    static constexpr const char* name = "ArrangementKind";
    static constexpr std::array<const char*, 4> words{"stack", "grid", "flow", "single"};
};
template <>
struct Words<layouts::ArrangementDensity> {
    static constexpr const char* name = "ArrangementDensity";
    static constexpr std::array<const char*, 3> words{"compact", "comfortable", "spacious"};
};
template <>
struct Words<layouts::SortKey> {
    static constexpr const char* name = "SortKey";
    static constexpr std::array<const char*, 7> words{"createdAt", "updatedAt", "title", "size",
                                                      "type", "actionCount", "manual"};
};
template <>
struct Words<layouts::SortDirection> {
    static constexpr const char* name = "SortDirection";
    static constexpr std::array<const char*, 2> words{"asc", "desc"};
};
template <>
struct Words<layouts::LabelPosition> {
    static constexpr const char* name = "LabelPosition";
    static constexpr std::array<const char*, 3> words{"top-left", "top-centre", "hidden"};
};
template <>
struct Words<layouts::MatchCombinator> {
    static constexpr const char* name = "MatchCombinator";
    static constexpr std::array<const char*, 2> words{"AND", "OR"};
};
template <>
struct Words<layouts::TagMatchMode> {
    static constexpr const char* name = "TagMatchMode";
    static constexpr std::array<const char*, 3> words{"any", "all", "none"};
};
template <>
struct Words<layouts::DateField> {
    static constexpr const char* name = "DateField";
    static constexpr std::array<const char*, 2> words{"createdAt", "updatedAt"};
};
// Older files spell the two rolling windows without the inner underscore; both read, and the
// writer always uses the underscored words the front end matches on.
template <>
struct Words<layouts::RelativeWindow> {
    static constexpr const char* name = "RelativeWindow";
    static constexpr std::array<const char*, 7> words{"today", "yesterday", "last_7_days", "last_30_days",
                                                      "this_week", "this_month", "older"};
    // Each number is an index into words: "last7_days" gives 2, which is "last_7_days" and
    // Last7Days. Reordering words without changing these indexes would send an old spelling to the
    // wrong window.
    static constexpr std::array<std::pair<const char*, int>, 2> aliases{{{"last7_days", 2}, {"last30_days", 3}}};
};
template <>
struct Words<layouts::ContentField> {
    static constexpr const char* name = "ContentField";
    static constexpr std::array<const char*, 5> words{"has_actions", "has_summary", "has_transcript", "has_body",
                                                      "has_link_target"};
};
template <>
struct Words<layouts::TitleOperator> {
    static constexpr const char* name = "TitleOperator";
    static constexpr std::array<const char*, 4> words{"contains", "starts_with", "ends_with", "regex"};
};
template <>
struct Words<layouts::ItemSizeWord> {
    static constexpr const char* name = "ItemSize";
    static constexpr std::array<const char*, 3> words{"preserve", "fit-lane", "auto"};
};

}  // namespace quorlen::fields
