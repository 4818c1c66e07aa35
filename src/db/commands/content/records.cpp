#include "db/commands/content/records.h"

#include <algorithm>

#include "db/commands/content/sql_util.h"
#include "db/row_fields.h"

namespace quorlen::fields {
using namespace quorlen::content;

template <>
struct Record<WorkspaceRow> {
    static constexpr const char* name = "WorkspaceRow";
    static constexpr auto list = std::tuple{
        required("id", &WorkspaceRow::id),          required("name", &WorkspaceRow::name),
        optional("color", &WorkspaceRow::color),    optional("icon", &WorkspaceRow::icon),
        required("createdAt", &WorkspaceRow::created_at), required("updatedAt", &WorkspaceRow::updated_at),
        optional("deletedAt", &WorkspaceRow::deleted_at)};
};

template <>
struct Record<NoteRow> {
    static constexpr const char* name = "NoteRow";
    static constexpr auto list = std::tuple{
        required("id", &NoteRow::id),               required("workspaceId", &NoteRow::workspace_id),
        optional("parentId", &NoteRow::parent_id),  required("title", &NoteRow::title),
        required("sortOrder", &NoteRow::sort_order), required("createdAt", &NoteRow::created_at),
        required("updatedAt", &NoteRow::updated_at), optional("deletedAt", &NoteRow::deleted_at),
        required("noteType", &NoteRow::note_type),  optional("pageColumnCount", &NoteRow::page_column_count)};
};

template <>
struct Record<ElementRow> {
    static constexpr const char* name = "ElementRow";
    static constexpr auto list = std::tuple{
        required("id", &ElementRow::id),                 required("ownerNoteId", &ElementRow::owner_note_id),
        required("elementType", &ElementRow::element_type), required("sourceId", &ElementRow::source_id),
        required("createdAt", &ElementRow::created_at),  required("updatedAt", &ElementRow::updated_at),
        optional("deletedAt", &ElementRow::deleted_at)};
};

template <>
struct Record<PagePositionRow> {
    static constexpr const char* name = "PagePositionRow";
    static constexpr auto list = std::tuple{
        required("id", &PagePositionRow::id),         required("elementId", &PagePositionRow::element_id),
        required("noteId", &PagePositionRow::note_id), required("columnIndex", &PagePositionRow::column_index),
        required("orderInColumn", &PagePositionRow::order_in_column),
        required("createdAt", &PagePositionRow::created_at), required("updatedAt", &PagePositionRow::updated_at)};
};

template <>
struct Record<CanvasPositionRow> {
    static constexpr const char* name = "CanvasPositionRow";
    static constexpr auto list = std::tuple{
        required("id", &CanvasPositionRow::id),         required("elementId", &CanvasPositionRow::element_id),
        required("noteId", &CanvasPositionRow::note_id), required("x", &CanvasPositionRow::x),
        required("y", &CanvasPositionRow::y),           required("width", &CanvasPositionRow::width),
        required("height", &CanvasPositionRow::height), required("zIndex", &CanvasPositionRow::z_index),
        required("createdAt", &CanvasPositionRow::created_at), required("updatedAt", &CanvasPositionRow::updated_at)};
};

template <>
struct Record<ElementTagPair> {
    static constexpr const char* name = "ElementTagPair";
    static constexpr auto list =
        std::tuple{required("elementId", &ElementTagPair::element_id), required("tagId", &ElementTagPair::tag_id)};
};

// ---- input records ----

template <>
struct Record<CreateWorkspaceInput> {
    static constexpr const char* name = "CreateWorkspaceInput";
    static constexpr auto list = std::tuple{required("name", &CreateWorkspaceInput::name),
                                            optional("color", &CreateWorkspaceInput::color),
                                            optional("icon", &CreateWorkspaceInput::icon)};
};

template <>
struct Record<UpdateWorkspaceInput> {
    static constexpr const char* name = "UpdateWorkspaceInput";
    static constexpr auto list =
        std::tuple{required("id", &UpdateWorkspaceInput::id), optional("name", &UpdateWorkspaceInput::name),
                   optional("color", &UpdateWorkspaceInput::color), optional("icon", &UpdateWorkspaceInput::icon)};
};

template <>
struct Record<CreateNoteInput> {
    static constexpr const char* name = "CreateNoteInput";
    static constexpr auto list = std::tuple{
        required("workspaceId", &CreateNoteInput::workspace_id), optional("parentId", &CreateNoteInput::parent_id),
        required("title", &CreateNoteInput::title),              optional("sortOrder", &CreateNoteInput::sort_order),
        optional("noteType", &CreateNoteInput::note_type),
        optional("pageColumnCount", &CreateNoteInput::page_column_count)};
};

template <>
struct Record<UpdateNoteInput> {
    static constexpr const char* name = "UpdateNoteInput";
    static constexpr auto list =
        std::tuple{required("id", &UpdateNoteInput::id), optional("title", &UpdateNoteInput::title),
                   optional("sortOrder", &UpdateNoteInput::sort_order), optional("parentId", &UpdateNoteInput::parent_id)};
};

template <>
struct Record<PagePositionUpdate> {
    static constexpr const char* name = "PagePositionUpdate";
    static constexpr auto list = std::tuple{required("id", &PagePositionUpdate::id),
                                            required("columnIndex", &PagePositionUpdate::column_index),
                                            required("orderInColumn", &PagePositionUpdate::order_in_column)};
};

template <>
struct Record<CreateElementInput> {
    static constexpr const char* name = "CreateElementInput";
    static constexpr auto list = std::tuple{required("ownerNoteId", &CreateElementInput::owner_note_id),
                                            required("elementType", &CreateElementInput::element_type),
                                            required("sourceId", &CreateElementInput::source_id)};
};

template <>
struct Record<UpsertCanvasPositionInput> {
    static constexpr const char* name = "UpsertCanvasPositionInput";
    static constexpr auto list = std::tuple{
        required("elementId", &UpsertCanvasPositionInput::element_id), required("noteId", &UpsertCanvasPositionInput::note_id),
        required("x", &UpsertCanvasPositionInput::x),                  required("y", &UpsertCanvasPositionInput::y),
        required("width", &UpsertCanvasPositionInput::width),          required("height", &UpsertCanvasPositionInput::height),
        required("zIndex", &UpsertCanvasPositionInput::z_index)};
};

template <>
struct Record<BulkPositionUpdate> {
    static constexpr const char* name = "BulkPositionUpdate";
    static constexpr auto list = std::tuple{
        required("elementId", &BulkPositionUpdate::element_id), required("x", &BulkPositionUpdate::x),
        required("y", &BulkPositionUpdate::y), required("width", &BulkPositionUpdate::width),
        required("height", &BulkPositionUpdate::height)};
};

}  // namespace quorlen::fields

namespace quorlen::content {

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

Json sort_json_keys(const Json& value) {
    if (value.is_object()) {
        std::vector<std::pair<std::string, const Json*>> members;
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        Json out = Json::object();
        for (const auto& [k, v] : members) out[k] = sort_json_keys(*v);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(sort_json_keys(v));
        return out;
    }
    return value;
}

std::string dump_sorted_json(const Json& value) { return dump_json(sort_json_keys(value)); }

}  // namespace quorlen::content
