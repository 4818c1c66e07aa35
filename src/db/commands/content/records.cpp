/*
 * Converts the content records between SQL rows, command arguments and Json by means of one field
 * table per record. Each Record specialisation pairs external names with member pointers; the map
 * functions, to_json overloads and JsonConvert readers further down hand the type to generic code
 * that works from that table. The specialisations stand before those functions because C++
 * requires them ahead of the first use that would instantiate the general template. The last part
 * produces Json text with sorted keys.
 */
#include "db/commands/content/records.h"

#include <algorithm>

#include "db/commands/content/sql_util.h"
#include "db/row_fields.h"

template <>
struct quorlen::fields::Record<quorlen::content::WorkspaceRow> {
    using R = quorlen::content::WorkspaceRow;
    static constexpr const char* name = "WorkspaceRow";
    // The entries hold no column numbers and the reader is given just a start column, so their
    // order has to agree with the column list of the SELECT. The same holds for the other row
    // records.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("name", &R::name), optional("color", &R::color), optional("icon", &R::icon),
        required("createdAt", &R::created_at), required("updatedAt", &R::updated_at),
        optional("deletedAt", &R::deleted_at)};
};

template <>
struct quorlen::fields::Record<quorlen::content::NoteRow> {
    using R = quorlen::content::NoteRow;
    static constexpr const char* name = "NoteRow";
    // parentId is empty for a note without a parent, and change_page_column_count treats an empty
    // pageColumnCount as 0. noteType is required here although the create input may omit it,
    // because create_note fills in a default.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("workspaceId", &R::workspace_id), optional("parentId", &R::parent_id),
        required("title", &R::title), required("sortOrder", &R::sort_order), required("createdAt", &R::created_at),
        required("updatedAt", &R::updated_at), optional("deletedAt", &R::deleted_at),
        required("noteType", &R::note_type), optional("pageColumnCount", &R::page_column_count)};
};

template <>
struct quorlen::fields::Record<quorlen::content::ElementRow> {
    using R = quorlen::content::ElementRow;
    static constexpr const char* name = "ElementRow";
    // elementType and sourceId belong together: the type says what kind of content it is, the
    // source id which item. A note card, for example, has the type "note_card" and the card's id.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("ownerNoteId", &R::owner_note_id),
        required("elementType", &R::element_type), required("sourceId", &R::source_id),
        required("createdAt", &R::created_at), required("updatedAt", &R::updated_at),
        optional("deletedAt", &R::deleted_at)};
};

template <>
struct quorlen::fields::Record<quorlen::content::PagePositionRow> {
    using R = quorlen::content::PagePositionRow;
    static constexpr const char* name = "PagePositionRow";
    // There is no deletedAt, in line with delete_page_position, which removes the row itself.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("elementId", &R::element_id), required("noteId", &R::note_id),
        required("columnIndex", &R::column_index), required("orderInColumn", &R::order_in_column),
        required("createdAt", &R::created_at), required("updatedAt", &R::updated_at)};
};

template <>
struct quorlen::fields::Record<quorlen::content::CanvasPositionRow> {
    using R = quorlen::content::CanvasPositionRow;
    static constexpr const char* name = "CanvasPositionRow";
    // Belongs to one element on one note, so an element shown on two notes has two of these, with
    // separate places and sizes.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("elementId", &R::element_id), required("noteId", &R::note_id),
        required("x", &R::x), required("y", &R::y), required("width", &R::width), required("height", &R::height),
        required("zIndex", &R::z_index), required("createdAt", &R::created_at),
        required("updatedAt", &R::updated_at)};
};

// Goes outward only in this file: it has a to_json overload but neither a map function nor an
// argument reader.
template <>
struct quorlen::fields::Record<quorlen::content::ElementTagPair> {
    using R = quorlen::content::ElementTagPair;
    static constexpr const char* name = "ElementTagPair";
    static constexpr auto list = std::tuple{
        required("elementId", &R::element_id), required("tagId", &R::tag_id)};
};

// ---- input records ----

template <>
struct quorlen::fields::Record<quorlen::content::CreateWorkspaceInput> {
    using R = quorlen::content::CreateWorkspaceInput;
    static constexpr const char* name = "CreateWorkspaceInput";
    // The id and timestamps are not accepted from the caller, and the name is the one value that
    // must be sent.
    static constexpr auto list = std::tuple{
        required("name", &R::name), optional("color", &R::color), optional("icon", &R::icon)};
};

template <>
struct quorlen::fields::Record<quorlen::content::UpdateWorkspaceInput> {
    using R = quorlen::content::UpdateWorkspaceInput;
    static constexpr const char* name = "UpdateWorkspaceInput";
    // Just the id is required, so a caller can send the fields it wants to change and leave out
    // the rest.
    static constexpr auto list = std::tuple{
        required("id", &R::id), optional("name", &R::name), optional("color", &R::color), optional("icon", &R::icon)};
};

template <>
struct quorlen::fields::Record<quorlen::content::CreateNoteInput> {
    using R = quorlen::content::CreateNoteInput;
    static constexpr const char* name = "CreateNoteInput";
    // The last three have their defaults applied in create_note, not here, which lets the command
    // see whether they were sent.
    static constexpr auto list = std::tuple{
        required("workspaceId", &R::workspace_id), optional("parentId", &R::parent_id), required("title", &R::title),
        optional("sortOrder", &R::sort_order), optional("noteType", &R::note_type),
        optional("pageColumnCount", &R::page_column_count)};
};

template <>
struct quorlen::fields::Record<quorlen::content::UpdateNoteInput> {
    using R = quorlen::content::UpdateNoteInput;
    static constexpr const char* name = "UpdateNoteInput";
    // Leaves out noteType and pageColumnCount: those change through update_note_layout and
    // change_page_column_count.
    static constexpr auto list = std::tuple{
        required("id", &R::id), optional("title", &R::title), optional("sortOrder", &R::sort_order),
        optional("parentId", &R::parent_id)};
};

template <>
struct quorlen::fields::Record<quorlen::content::PagePositionUpdate> {
    using R = quorlen::content::PagePositionUpdate;
    static constexpr const char* name = "PagePositionUpdate";
    // Both coordinates are required because repo_update_page_position overwrites both.
    // compute_column_fold builds the same record by position, so the member order of the struct
    // matters as well.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("columnIndex", &R::column_index),
        required("orderInColumn", &R::order_in_column)};
};

template <>
struct quorlen::fields::Record<quorlen::content::CreateElementInput> {
    using R = quorlen::content::CreateElementInput;
    static constexpr const char* name = "CreateElementInput";
    // insert_element makes the id and timestamps itself, so they are absent from the input.
    static constexpr auto list = std::tuple{
        required("ownerNoteId", &R::owner_note_id), required("elementType", &R::element_type),
        required("sourceId", &R::source_id)};
};

template <>
struct quorlen::fields::Record<quorlen::content::UpsertCanvasPositionInput> {
    using R = quorlen::content::UpsertCanvasPositionInput;
    static constexpr const char* name = "UpsertCanvasPositionInput";
    // Everything is required, since upsert_canvas_position replaces all of these values when the
    // element is already on the note.
    static constexpr auto list = std::tuple{
        required("elementId", &R::element_id), required("noteId", &R::note_id), required("x", &R::x),
        required("y", &R::y), required("width", &R::width), required("height", &R::height),
        required("zIndex", &R::z_index)};
};

template <>
struct quorlen::fields::Record<quorlen::content::BulkPositionUpdate> {
    using R = quorlen::content::BulkPositionUpdate;
    static constexpr const char* name = "BulkPositionUpdate";
    // Names an element but no note and carries no zIndex, so a command using it has to get the
    // note from elsewhere.
    static constexpr auto list = std::tuple{
        required("elementId", &R::element_id), required("x", &R::x), required("y", &R::y),
        required("width", &R::width), required("height", &R::height)};
};

namespace quorlen::content {

// `c` is the column where the record begins, which lets a record be read from the middle of a
// wider joined row. read_one passes 0.
Result<WorkspaceRow> map_workspace_row(const db::Statement& s, int c) { return db::rows::read<WorkspaceRow>(s, c); }
Result<NoteRow> map_note_row(const db::Statement& s, int c) { return db::rows::read<NoteRow>(s, c); }
Result<ElementRow> map_element_row(const db::Statement& s, int c) { return db::rows::read<ElementRow>(s, c); }
Result<PagePositionRow> map_page_position_row(const db::Statement& s, int c) {
    return db::rows::read<PagePositionRow>(s, c);
}
Result<CanvasPositionRow> map_canvas_position_row(const db::Statement& s, int c) {
    return db::rows::read<CanvasPositionRow>(s, c);
}

Json to_json(const WorkspaceRow& r) { return db::rows::to_json(r); }
Json to_json(const NoteRow& r) { return db::rows::to_json(r); }
Json to_json(const ElementRow& r) { return db::rows::to_json(r); }
Json to_json(const PagePositionRow& r) { return db::rows::to_json(r); }
Json to_json(const CanvasPositionRow& r) { return db::rows::to_json(r); }
Json to_json(const ElementTagPair& r) { return db::rows::to_json(r); }

}  // namespace quorlen::content

namespace quorlen {

// For CreateNoteInput this defines JsonConvert<content::CreateNoteInput>::from, which reads the
// argument through that type's Record table. A new input type needs its Record above, the
// specialisation declared in a header and a line here. The definitions sit in namespace quorlen
// because JsonConvert belongs to it.
#define QUORLEN_CONTENT_READ_INPUT(T) \
    Result<content::T> JsonConvert<content::T>::from(const Json& v) { return fields::read_argument<content::T>(v); }
QUORLEN_CONTENT_READ_INPUT(CreateWorkspaceInput)
QUORLEN_CONTENT_READ_INPUT(UpdateWorkspaceInput)
QUORLEN_CONTENT_READ_INPUT(CreateNoteInput)
QUORLEN_CONTENT_READ_INPUT(UpdateNoteInput)
QUORLEN_CONTENT_READ_INPUT(PagePositionUpdate)
QUORLEN_CONTENT_READ_INPUT(CreateElementInput)
QUORLEN_CONTENT_READ_INPUT(UpsertCanvasPositionInput)
QUORLEN_CONTENT_READ_INPUT(BulkPositionUpdate)
#undef QUORLEN_CONTENT_READ_INPUT

}  // namespace quorlen

namespace quorlen::content {

// Rebuilds the value recursively: {"b":1,"a":{"d":2,"c":3}} is inserted as a, with c before d
// inside it, and then b. The input itself is not changed.
Json sort_json_keys(const Json& value) {
    if (value.is_object()) {
        // Pointers avoid copying whole subtrees before the sort; they stay valid because `value`
        // is not modified during the call.
        std::vector<std::pair<std::string, const Json*>> members;
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
        // std::string compares by byte value, independent of locale, so "B" sorts ahead of "a".
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        Json out = Json::object();
        // Inserting in sorted order matters if the object type keeps insertion order.
        for (const auto& [k, v] : members) out[k] = sort_json_keys(*v);
        return out;
    }
    // Elements keep their order, which is part of an array's meaning, but objects inside them are
    // still sorted.
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(sort_json_keys(v));
        return out;
    }
    // Strings, numbers, booleans and null have no keys; the recursion ends here with a copy.
    return value;
}

// Objects that differ just in key order give the same text, so the results can be compared as
// strings.
std::string dump_sorted_json(const Json& value) { return dump_json(sort_json_keys(value)); }

}  // namespace quorlen::content
