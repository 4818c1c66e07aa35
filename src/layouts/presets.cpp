/*
 * Builds the built-in layouts as database rows and writes them to canvas_layouts. Each preset
 * function describes one layout with a Preset header and a list of Lane values made by the small
 * JSON helpers; build turns the lanes into JSON with numbered ids, preset_spec_json serialises the
 * whole document, and preset_record puts that text into a row. Ids come from the slug and times
 * from one constant, so every run yields the same rows, and seed_presets can replace them in place
 * by id. A changed slug would therefore add a new row and leave the old one behind.
 */
#include "layouts/presets.h"

#include <array>
#include <initializer_list>

#include "core/uuid.h"

namespace quorlen::layouts {
namespace {

constexpr const char* kPresetTime = "2026-01-01T00:00:00Z";

// The presets are free-form JSON values; their stored text lists every object's keys in byte
// order, so the order in which they are built here does not matter.
Json object(std::initializer_list<std::pair<const char*, Json>> members) {
    Json out = Json::object();
    // Assigning by key means that a repeated key keeps its last value.
    for (const auto& [key, value] : members) out[key] = value;
    return out;
}

Json words(std::initializer_list<const char*> list) {
    Json out = Json::array();
    for (const char* w : list) out.push_back(w);
    return out;
}

Json any_condition() { return object({{"kind", "any"}}); }
Json type_condition(std::initializer_list<const char*> types) {
    return object({{"kind", "type"}, {"values", words(types)}});
}
// The window has to be one of the RelativeWindow words, such as "this_week"; it is passed on as
// plain text, so a misspelt word would still compile.
Json window_condition(const char* window) {
    return object({{"kind", "date"}, {"field", "createdAt"}, {"relative", object({{"window", window}})}});
}
Json match(const char* combinator, Json condition) {
    Json conditions = Json::array();
    conditions.push_back(std::move(condition));
    return object({{"combinator", combinator}, {"conditions", std::move(conditions)}});
}

Json size_auto() { return object({{"mode", "auto"}}); }
Json size_fill() { return object({{"mode", "fill"}}); }
Json size_fill(int min) { return object({{"mode", "fill"}, {"min", min}}); }
Json size_fixed(int value) { return object({{"mode", "fixed"}, {"value", value}}); }

// Width and height are Json because an item size may be a word or a number, such as "preserve" or
// 260. The columns key is added only when a value is passed, so the stack, flow and single presets
// carry none.
Json arrangement(const char* kind, int gap, int padding, Json width, Json height, const char* density,
                 std::optional<Json> columns = std::nullopt) {
    Json out = object({{"kind", kind},
                       {"itemGap", gap},
                       {"itemPadding", padding},
                       {"itemWidth", std::move(width)},
                       {"itemHeight", std::move(height)},
                       {"density", density}});
    if (columns) out["columns"] = std::move(*columns);
    return out;
}
Json stack_fit(int gap, int padding, const char* density = "comfortable") {
    return arrangement("stack", gap, padding, "fit-lane", "preserve", density);
}

Json sort(const char* key, const char* direction) { return object({{"key", key}, {"direction", direction}}); }

// The label is a borrowed literal; the other members are finished JSON that build moves out, so a
// Lane is spent once it has been built.
struct Lane {
    const char* label;
    Json match;
    Json size;
    Json arrangement;
    Json sort;
};

Json skip_fallback() { return object({{"kind", "skip"}}); }
Json top_left_origin() { return object({{"kind", "viewport-top-left"}}); }

// The index is used unchecked, so it must be 0, 1 or 2. The order has to match the first three
// LayoutScope values, because preset_record casts the same number to that enum: 2 gives "both" in
// the spec and Both in the row.
const char* scope_of(int index) {
    static constexpr std::array<const char*, 3> scopes{"canvas", "note", "both"};
    return scopes[static_cast<std::size_t>(index)];
}

struct Preset {
    // Source of the layout id and of all its lane ids, so renaming it changes them all, while a
    // new name or description changes none.
    const char* slug;
    const char* name;
    const char* description;
    int scope;  // 0 canvas, 1 note, 2 both
    const char* direction;
    int canvas_padding;
    int lane_gap;
};

std::string preset_spec_json(const Preset& p, const Json& lanes, const Json& fallback, const Json& origin) {
    Json spec = object({{"id", uuid_v5_dns(p.slug)},
                        {"name", p.name},
                        {"description", p.description},
                        {"kind", "preset"},
                        {"scope", scope_of(p.scope)},
                        {"direction", p.direction},
                        {"canvasPadding", p.canvas_padding},
                        {"laneGap", p.lane_gap},
                        {"lanes", lanes},
                        {"fallback", fallback},
                        {"origin", origin},
                        {"version", 1},
                        {"createdAt", kPresetTime},
                        {"updatedAt", kPresetTime}});
    return dump_json(sorted_json(spec));
}

// thumbnail, workspace_id and last_used_at are not set, so they stay empty; having no workspace, a
// preset is listed by list_layouts for every workspace.
LayoutRecord preset_record(const Preset& p, std::string spec_json) {
    LayoutRecord row;
    row.id = uuid_v5_dns(p.slug);
    row.name = p.name;
    row.description = p.description;
    row.kind = LayoutKind::Preset;
    row.scope = static_cast<LayoutScope>(p.scope);
    row.spec_json = std::move(spec_json);
    row.pinned = false;
    row.created_at = kPresetTime;
    row.updated_at = kPresetTime;
    return row;
}

// Lane ids follow position: the first lane of tidy-grid is hashed from "tidy-grid/lane/0", and a
// second would use 1. Inserting or moving a lane shifts the ids of those after it, while one added
// at the end leaves the others alone. Presets that pass no fallback or origin get skip and the
// top-left viewport corner.
LayoutRecord build(const Preset& p, std::vector<Lane> lanes, Json fallback = skip_fallback(),
                   Json origin = top_left_origin()) {
    Json list = Json::array();
    int n = 0;
    for (auto& lane : lanes) {
        list.push_back(object({{"id", preset_lane_id(p.slug, n++)},
                               {"label", lane.label},
                               {"match", std::move(lane.match)},
                               {"size", std::move(lane.size)},
                               {"arrangement", std::move(lane.arrangement)},
                               {"sort", std::move(lane.sort)}}));
    }
    return preset_record(p, preset_spec_json(p, list, fallback, origin));
}

LayoutRecord preset_tidy_grid() {
    return build({"tidy-grid", "Tidy Grid", "Uniform rows and columns", 2, "horizontal", 48, 0},
                 {{"All", match("OR", any_condition()), size_auto(),
                   arrangement("grid", 24, 24, "preserve", "preserve", "comfortable", Json("auto")),
                   sort("manual", "asc")}});
}

LayoutRecord preset_columns_by_type() {
    const Json shared = stack_fit(16, 24);
    return build({"columns-by-type", "Columns by Type", "Notes, meetings, and documents in separate columns", 0,
                  "horizontal", 48, 24},
                 {{"Notes", match("OR", type_condition({"note"})), size_fill(280), shared, sort("updatedAt", "desc")},
                  {"Meetings", match("OR", type_condition({"meeting"})), size_fill(280), shared,
                   sort("updatedAt", "desc")},
                  {"Documents", match("OR", type_condition({"document"})), size_fill(280), shared,
                   sort("updatedAt", "desc")}});
}

// The first lane's JSON names no meeting: its rule is any, and only the label singles it out.
// preset_source_sorted uses the same label, so a change to the spelling has to be made in both.
LayoutRecord preset_meeting_rollup() {
    const Json shared = stack_fit(16, 24);
    return build({"meeting-rollup", "Meeting Rollup", "One lane per meeting, plus unsourced notes and documents", 0,
                  "horizontal", 48, 16},
                 {{"__dynamic_meeting_rollup__", match("OR", any_condition()), size_fixed(320), shared,
                   sort("createdAt", "asc")},
                  {"Unsourced notes", match("AND", type_condition({"note"})), size_fixed(320), shared,
                   sort("updatedAt", "desc")},
                  {"Documents", match("OR", type_condition({"document"})), size_fixed(280), shared,
                   sort("updatedAt", "desc")}});
}

LayoutRecord preset_cascade_stack() {
    return build({"cascade-stack", "Cascade Stack", "Diagonal stagger by creation order", 2, "horizontal", 48, 0},
                 {{"All", match("OR", any_condition()), size_auto(),
                   arrangement("stack", 32, 64, "preserve", "preserve", "spacious"), sort("createdAt", "asc")}});
}

// The one preset laid out as "vertical". It splits the same three types as preset_columns_by_type,
// but each lane is a grid sized "auto" instead of a filling stack.
LayoutRecord preset_type_clusters() {
    const Json shared = arrangement("grid", 24, 24, "preserve", "preserve", "comfortable", Json("auto"));
    return build({"type-clusters", "Type Clusters", "Grouped by type, each cluster a grid", 2, "vertical", 48, 24},
                 {{"Notes", match("OR", type_condition({"note"})), size_auto(), shared, sort("updatedAt", "desc")},
                  {"Meetings", match("OR", type_condition({"meeting"})), size_auto(), shared, sort("updatedAt", "desc")},
                  {"Documents", match("OR", type_condition({"document"})), size_auto(), shared,
                   sort("updatedAt", "desc")}});
}

LayoutRecord preset_priority_stack() {
    const Json shared = stack_fit(16, 24);
    return build(
        {"priority-stack", "Priority Stack", "Action items first, priority tags next, rest last", 0, "horizontal", 48,
         24},
        {{"Action items", match("AND", object({{"kind", "content"}, {"field", "has_actions"}, {"value", true}})),
          size_fill(280), shared, sort("updatedAt", "desc")},
         {"Priority", match("OR", object({{"kind", "tag"}, {"tagIds", Json::array()}, {"mode", "any"}})),
          size_fill(280), shared, sort("updatedAt", "desc")},
         {"Everything else", match("OR", any_condition()), size_fill(280), shared, sort("updatedAt", "desc")}});
}

LayoutRecord preset_timeline() {
    std::vector<Lane> lanes;
    // std::pair with two literals deduces const char* for both members, whatever the literal
    // lengths, so the list has a single element type. The pairs run from the newest window to the
    // oldest, which fixes the lane numbers: Today is 0 and Older is 3.
    for (auto [label, window] : {std::pair{"Today", "today"}, std::pair{"This week", "this_week"},
                                 std::pair{"This month", "this_month"}, std::pair{"Older", "older"}})
        lanes.push_back({label, match("AND", window_condition(window)), size_fill(260), stack_fit(16, 24),
                         sort("createdAt", "desc")});
    return build({"timeline", "Timeline", "Chronological columns", 0, "horizontal", 48, 16}, std::move(lanes));
}

LayoutRecord preset_kanban_by_status() {
    return build({"kanban-by-status", "Kanban by Status Tag", "Columns by tag in a status group", 0, "horizontal", 48,
                  16},
                 {{"__dynamic_tag_group__:status", match("OR", any_condition()), size_fill(260), stack_fit(16, 24),
                   sort("updatedAt", "desc")}});
}

// Default arguments are positional, so the skip fallback has to be written out here in order to
// pass a different origin.
LayoutRecord preset_focus() {
    return build({"focus", "Focus", "Single centred item", 0, "horizontal", 48, 0},
                 {{"Focus", match("OR", any_condition()), size_fill(),
                   arrangement("single", 0, 0, "preserve", "preserve", "comfortable"), sort("updatedAt", "desc")}},
                 skip_fallback(), object({{"kind", "viewport-centre"}}));
}

// Columns is the number 4, the count side of ArrangementColumns, where the other grids pass
// "auto". The item sizes are numbers as well, 260 wide and 180 high.
LayoutRecord preset_storyboard() {
    return build({"storyboard", "Storyboard", "Four-wide grid of all items", 0, "horizontal", 48, 0},
                 {{"Storyboard", match("OR", any_condition()), size_auto(),
                   arrangement("grid", 16, 16, 260, 180, "comfortable", Json(4)), sort("createdAt", "asc")}});
}

// Scope 1 makes this a note layout, and its type words name elements of a note, such as "text" and
// "image", instead of the "note", "meeting" and "document" that the canvas presets match.
LayoutRecord preset_reading_layout() {
    return build({"reading-layout", "Reading Layout", "Text left, images and links right", 1, "horizontal", 32, 16},
                 {{"Reading", match("OR", type_condition({"text", "transcription"})), size_fill(320),
                   stack_fit(16, 24), sort("createdAt", "asc")},
                  {"Images", match("OR", type_condition({"image"})), size_fixed(320),
                   arrangement("flow", 12, 16, "preserve", "preserve", "comfortable"), sort("createdAt", "asc")},
                  {"Links", match("OR", type_condition({"event_link", "file_link"})), size_fixed(240),
                   stack_fit(12, 16, "compact"), sort("createdAt", "asc")}});
}

LayoutRecord preset_transcript_first() {
    return build({"transcript-first", "Transcript First", "Transcription wide, rest narrow", 1, "horizontal", 32, 16},
                 {{"Transcript", match("OR", type_condition({"transcription"})), size_fill(360), stack_fit(16, 24),
                   sort("createdAt", "asc")},
                  {"Other", match("OR", any_condition()), size_fixed(280),
                   arrangement("flow", 12, 16, "preserve", "preserve", "comfortable"), sort("createdAt", "asc")}});
}

LayoutRecord preset_gallery() {
    return build({"gallery", "Gallery", "Photo-forward", 1, "horizontal", 32, 16},
                 {{"Images", match("OR", type_condition({"image"})), size_fill(360),
                   arrangement("flow", 12, 16, "preserve", "preserve", "comfortable"), sort("createdAt", "asc")},
                  {"Notes", match("OR", type_condition({"text"})), size_fixed(280), stack_fit(12, 16),
                   sort("createdAt", "asc")}});
}

// The one preset with a fallback other than skip: append_lane, labelled "Manual". The origin is
// left out, so the top-left default still applies.
LayoutRecord preset_source_sorted() {
    return build({"source-sorted", "Source Sorted", "One lane per source meeting", 1, "horizontal", 32, 16},
                 {{"__dynamic_meeting_rollup__", match("OR", any_condition()), size_fixed(300), stack_fit(12, 16),
                   sort("createdAt", "asc")}},
                 object({{"kind", "append_lane"}, {"laneLabel", "Manual"}}));
}

// Each type word gets its own filling lane with a minimum of 200. A pair added at the end becomes
// lane 5 and leaves the ids of lanes 0 to 4 unchanged.
LayoutRecord preset_columns_by_type_note() {
    std::vector<Lane> lanes;
    for (auto [label, type] : {std::pair{"Text", "text"}, std::pair{"Transcription", "transcription"},
                               std::pair{"Images", "image"}, std::pair{"Events", "event_link"},
                               std::pair{"Files", "file_link"}})
        lanes.push_back({label, match("OR", type_condition({type})), size_fill(200), stack_fit(12, 16),
                         sort("createdAt", "asc")});
    return build({"columns-by-type-note", "Columns by Type (Note)", "Five narrow lanes, one per element type", 1,
                  "horizontal", 32, 16},
                 std::move(lanes));
}

}  // namespace

// Hashes the slug and position together: slug "focus" and n 0 give the id of "focus/lane/0". The
// suffix keeps lane ids apart from the layout's own id, which is hashed from the slug alone.
std::string preset_lane_id(std::string_view slug, int n) {
    return uuid_v5_dns(std::string(slug) + "/lane/" + std::to_string(n));
}

std::vector<LayoutRecord> build_layout_presets() {
    std::vector<LayoutRecord> rows;
    rows.reserve(15);
    rows.push_back(preset_tidy_grid());
    rows.push_back(preset_columns_by_type());
    rows.push_back(preset_meeting_rollup());
    rows.push_back(preset_cascade_stack());
    rows.push_back(preset_type_clusters());
    rows.push_back(preset_priority_stack());
    rows.push_back(preset_timeline());
    rows.push_back(preset_kanban_by_status());
    rows.push_back(preset_focus());
    rows.push_back(preset_storyboard());
    rows.push_back(preset_reading_layout());
    rows.push_back(preset_transcript_first());
    rows.push_back(preset_gallery());
    rows.push_back(preset_source_sorted());
    rows.push_back(preset_columns_by_type_note());
    return rows;
}

Status seed_presets(db::Connection& conn) {
    // One commit for all the rows; a refused row stops the seeding and keeps the rows before it.
    auto tx = QTRY(db::Transaction::begin(conn));
    // The column names come from kLayoutColumns, so the twelve values bound below must keep its
    // order.
    const std::string insert = std::string("INSERT OR REPLACE INTO canvas_layouts (") + kLayoutColumns +
                               ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
    // Starts as success and is overwritten by the first insert that fails. It is returned only
    // after the commit, so a failed commit is reported instead of the insert error.
    Status outcome;
    for (const auto& row : build_layout_presets()) {
        // The nulls and the 0 stand for thumbnail, workspace_id, pinned and last_used_at. REPLACE
        // puts in a whole new row, so these columns return to their defaults for a preset each
        // time it is seeded.
        auto written = conn.execute(insert, row.id, row.name, row.description, kind_word(row.kind),
                                    scope_word(row.scope), row.spec_json, nullptr, nullptr, 0, nullptr, row.created_at,
                                    row.updated_at);
        if (!written) {
            outcome = fail("seed_presets: insert " + written.error());
            break;
        }
    }
    QCHECK(tx.commit());
    return outcome;
}

}  // namespace quorlen::layouts
