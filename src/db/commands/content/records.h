/*
 * Declares the plain structs that carry rows and command arguments between SQLite, C++ and JSON. A
 * SELECT built from one of the column lists feeds the matching row reader, and the resulting
 * struct goes out through to_json. In the other direction, a JsonConvert specialization turns a
 * JSON value into an input struct. Column list and reader are tied only by position, so a column
 * added or moved in one has to be changed in the other as well.
 */
#pragma once
// The row records of the content store, their JSON forms and row readers, and the input
// records the record commands decode from their arguments.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/json_convert.h"
#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::content {

// An absent value becomes an explicit JSON null, so the key stays in the object instead of
// disappearing.
inline Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
template <class T>
Json opt_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

struct WorkspaceRow {
    std::string id, name;
    std::optional<std::string> color, icon;
    std::string created_at, updated_at;
    // Unset while the workspace is live. delete_workspace stamps it instead of removing the row,
    // and the list and update queries filter on it.
    std::optional<std::string> deleted_at;
};

struct NoteRow {
    std::string id, workspace_id;
    std::optional<std::string> parent_id;
    std::string title;
    std::int64_t sort_order = 0;
    std::string created_at, updated_at;
    std::optional<std::string> deleted_at;
    std::string note_type;
    std::optional<std::int32_t> page_column_count;
};

// An element is stored apart from its place: page and canvas position rows point to it by
// element_id, so one element can have positions on several notes.
struct ElementRow {
    std::string id, owner_note_id, element_type, source_id, created_at, updated_at;
    std::optional<std::string> deleted_at;
};

// The upserts that write page and canvas positions conflict on (element_id, note_id), so an
// element has at most one row of each kind per note.
struct PagePositionRow {
    std::string id, element_id, note_id;
    std::int32_t column_index = 0, order_in_column = 0;
    std::string created_at, updated_at;
};

struct CanvasPositionRow {
    std::string id, element_id, note_id;
    double x = 0, y = 0, width = 0, height = 0;
    std::int64_t z_index = 0;
    std::string created_at, updated_at;
};

struct ElementTagPair {
    std::string element_id, tag_id;
};

// Column lists in record order, for SELECTs that feed the row readers.
inline constexpr const char* kWorkspaceColumns = "id, name, color, icon, created_at, updated_at, deleted_at";
// The names carry no table prefix. In a join where two tables have an id column SQLite rejects
// them as ambiguous, so such a query must spell out qualified columns in this same order.
inline constexpr const char* kNoteColumns =
    "id, workspace_id, parent_id, title, sort_order, created_at, updated_at, deleted_at, note_type, page_column_count";
inline constexpr const char* kElementColumns =
    "id, owner_note_id, element_type, source_id, created_at, updated_at, deleted_at";
inline constexpr const char* kPagePositionColumns =
    "id, element_id, note_id, column_index, order_in_column, created_at, updated_at";
inline constexpr const char* kCanvasPositionColumns =
    "id, element_id, note_id, x, y, width, height, z_index, created_at, updated_at";

// Row readers: columns from `first` on, in record order.
Result<WorkspaceRow> map_workspace_row(const db::Statement& s, int first = 0);
// In a join, `first` skips the columns in front: with the seven element columns selected first,
// pass 7, and title, at offset 3 in the note list, is read from column 10.
Result<NoteRow> map_note_row(const db::Statement& s, int first = 0);
Result<ElementRow> map_element_row(const db::Statement& s, int first = 0);
Result<PagePositionRow> map_page_position_row(const db::Statement& s, int first = 0);
Result<CanvasPositionRow> map_canvas_position_row(const db::Statement& s, int first = 0);

Json to_json(const WorkspaceRow& r);
Json to_json(const NoteRow& r);
Json to_json(const ElementRow& r);
Json to_json(const PagePositionRow& r);
Json to_json(const CanvasPositionRow& r);
Json to_json(const ElementTagPair& r);
template <class T>
Json to_json(const std::vector<T>& rows) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(to_json(r));
    return out;
}

// ---- input records ----

struct CreateWorkspaceInput {
    std::string name;
    std::optional<std::string> color, icon;
};
// An unset field means "keep the stored value", because update_workspace passes each one through
// COALESCE.
struct UpdateWorkspaceInput {
    std::string id;
    std::optional<std::string> name, color, icon;
};
struct CreateNoteInput {
    std::string workspace_id;
    std::optional<std::string> parent_id;
    std::string title;
    std::optional<std::int64_t> sort_order;
    std::optional<std::string> note_type;
    std::optional<std::int32_t> page_column_count;
};
struct UpdateNoteInput {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::int64_t> sort_order;
    std::optional<std::string> parent_id;
};
struct PagePositionUpdate {
    std::string id;
    std::int32_t column_index = 0, order_in_column = 0;
};
struct CreateElementInput {
    std::string owner_note_id, element_type, source_id;
};
struct UpsertCanvasPositionInput {
    std::string element_id, note_id;
    double x = 0, y = 0, width = 0, height = 0;
    std::int64_t z_index = 0;
};
// Unlike the upsert record this has no note_id and no z_index, so the code applying it must get
// the note from elsewhere and has no new z_index to write.
struct BulkPositionUpdate {
    std::string element_id;
    double x = 0, y = 0, width = 0, height = 0;
};

}  // namespace quorlen::content

namespace quorlen {
// Only declares the specialization; from() is defined out of line. Each use must come after the
// struct and before anything instantiates JsonConvert for that type.
#define QUORLEN_CONTENT_INPUT(T)              \
    template <>                               \
    struct JsonConvert<content::T> {          \
        static Result<content::T> from(const Json& v); \
    };
QUORLEN_CONTENT_INPUT(CreateWorkspaceInput)
QUORLEN_CONTENT_INPUT(UpdateWorkspaceInput)
QUORLEN_CONTENT_INPUT(CreateNoteInput)
QUORLEN_CONTENT_INPUT(UpdateNoteInput)
QUORLEN_CONTENT_INPUT(PagePositionUpdate)
QUORLEN_CONTENT_INPUT(CreateElementInput)
QUORLEN_CONTENT_INPUT(UpsertCanvasPositionInput)
QUORLEN_CONTENT_INPUT(BulkPositionUpdate)
}  // namespace quorlen

namespace quorlen::content {
// The value with the members of every object, at every depth, in ascending byte order of keys.
Json sort_json_keys(const Json& value);
// Compact JSON text with sorted keys (the stored form of payloads and setting values).
std::string dump_sorted_json(const Json& value);
}  // namespace quorlen::content
