#include "db/commands/content/records.h"

#include <algorithm>

#include "db/commands/content/sql_util.h"

namespace quorlen::content {

Result<WorkspaceRow> map_workspace_row(const db::Statement& s, int c) {
    WorkspaceRow r;
    r.id = QTRY(col_text(s, c + 0));
    r.name = QTRY(col_text(s, c + 1));
    r.color = QTRY(col_opt_text(s, c + 2));
    r.icon = QTRY(col_opt_text(s, c + 3));
    r.created_at = QTRY(col_text(s, c + 4));
    r.updated_at = QTRY(col_text(s, c + 5));
    r.deleted_at = QTRY(col_opt_text(s, c + 6));
    return r;
}

Result<NoteRow> map_note_row(const db::Statement& s, int c) {
    NoteRow r;
    r.id = QTRY(col_text(s, c + 0));
    r.workspace_id = QTRY(col_text(s, c + 1));
    r.parent_id = QTRY(col_opt_text(s, c + 2));
    r.title = QTRY(col_text(s, c + 3));
    r.sort_order = QTRY(col_i64(s, c + 4));
    r.created_at = QTRY(col_text(s, c + 5));
    r.updated_at = QTRY(col_text(s, c + 6));
    r.deleted_at = QTRY(col_opt_text(s, c + 7));
    r.note_type = QTRY(col_text(s, c + 8));
    r.page_column_count = QTRY(col_opt_i32(s, c + 9));
    return r;
}

Result<ElementRow> map_element_row(const db::Statement& s, int c) {
    ElementRow r;
    r.id = QTRY(col_text(s, c + 0));
    r.owner_note_id = QTRY(col_text(s, c + 1));
    r.element_type = QTRY(col_text(s, c + 2));
    r.source_id = QTRY(col_text(s, c + 3));
    r.created_at = QTRY(col_text(s, c + 4));
    r.updated_at = QTRY(col_text(s, c + 5));
    r.deleted_at = QTRY(col_opt_text(s, c + 6));
    return r;
}

Result<PagePositionRow> map_page_position_row(const db::Statement& s, int c) {
    PagePositionRow r;
    r.id = QTRY(col_text(s, c + 0));
    r.element_id = QTRY(col_text(s, c + 1));
    r.note_id = QTRY(col_text(s, c + 2));
    r.column_index = QTRY(col_i32(s, c + 3));
    r.order_in_column = QTRY(col_i32(s, c + 4));
    r.created_at = QTRY(col_text(s, c + 5));
    r.updated_at = QTRY(col_text(s, c + 6));
    return r;
}

Result<CanvasPositionRow> map_canvas_position_row(const db::Statement& s, int c) {
    CanvasPositionRow r;
    r.id = QTRY(col_text(s, c + 0));
    r.element_id = QTRY(col_text(s, c + 1));
    r.note_id = QTRY(col_text(s, c + 2));
    r.x = QTRY(col_f64(s, c + 3));
    r.y = QTRY(col_f64(s, c + 4));
    r.width = QTRY(col_f64(s, c + 5));
    r.height = QTRY(col_f64(s, c + 6));
    r.z_index = QTRY(col_i64(s, c + 7));
    r.created_at = QTRY(col_text(s, c + 8));
    r.updated_at = QTRY(col_text(s, c + 9));
    return r;
}

Json to_json(const WorkspaceRow& r) {
    return Json{{"id", r.id},
                {"name", r.name},
                {"color", opt_json(r.color)},
                {"icon", opt_json(r.icon)},
                {"createdAt", r.created_at},
                {"updatedAt", r.updated_at},
                {"deletedAt", opt_json(r.deleted_at)}};
}

Json to_json(const NoteRow& r) {
    return Json{{"id", r.id},
                {"workspaceId", r.workspace_id},
                {"parentId", opt_json(r.parent_id)},
                {"title", r.title},
                {"sortOrder", r.sort_order},
                {"createdAt", r.created_at},
                {"updatedAt", r.updated_at},
                {"deletedAt", opt_json(r.deleted_at)},
                {"noteType", r.note_type},
                {"pageColumnCount", opt_json(r.page_column_count)}};
}

Json to_json(const ElementRow& r) {
    return Json{{"id", r.id},
                {"ownerNoteId", r.owner_note_id},
                {"elementType", r.element_type},
                {"sourceId", r.source_id},
                {"createdAt", r.created_at},
                {"updatedAt", r.updated_at},
                {"deletedAt", opt_json(r.deleted_at)}};
}

Json to_json(const PagePositionRow& r) {
    return Json{{"id", r.id},
                {"elementId", r.element_id},
                {"noteId", r.note_id},
                {"columnIndex", r.column_index},
                {"orderInColumn", r.order_in_column},
                {"createdAt", r.created_at},
                {"updatedAt", r.updated_at}};
}

Json to_json(const CanvasPositionRow& r) {
    return Json{{"id", r.id},           {"elementId", r.element_id}, {"noteId", r.note_id},
                {"x", r.x},             {"y", r.y},                  {"width", r.width},
                {"height", r.height},   {"zIndex", r.z_index},       {"createdAt", r.created_at},
                {"updatedAt", r.updated_at}};
}

Json to_json(const ElementTagPair& r) { return Json{{"elementId", r.element_id}, {"tagId", r.tag_id}}; }


}  // namespace quorlen::content

namespace quorlen {


Result<content::CreateWorkspaceInput> JsonConvert<content::CreateWorkspaceInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "CreateWorkspaceInput", {"name", "color", "icon"}));
    content::CreateWorkspaceInput r;
    r.name = QTRY(d.required<std::string>("name"));
    r.color = QTRY(d.optional<std::string>("color"));
    r.icon = QTRY(d.optional<std::string>("icon"));
    return r;
}

Result<content::UpdateWorkspaceInput> JsonConvert<content::UpdateWorkspaceInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "UpdateWorkspaceInput", {"id", "name", "color", "icon"}));
    content::UpdateWorkspaceInput r;
    r.id = QTRY(d.required<std::string>("id"));
    r.name = QTRY(d.optional<std::string>("name"));
    r.color = QTRY(d.optional<std::string>("color"));
    r.icon = QTRY(d.optional<std::string>("icon"));
    return r;
}

Result<content::CreateNoteInput> JsonConvert<content::CreateNoteInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "CreateNoteInput",
                                      {"workspaceId", "parentId", "title", "sortOrder", "noteType", "pageColumnCount"}));
    content::CreateNoteInput r;
    r.workspace_id = QTRY(d.required<std::string>("workspaceId"));
    r.parent_id = QTRY(d.optional<std::string>("parentId"));
    r.title = QTRY(d.required<std::string>("title"));
    r.sort_order = QTRY(d.optional<std::int64_t>("sortOrder"));
    r.note_type = QTRY(d.optional<std::string>("noteType"));
    r.page_column_count = QTRY(d.optional<std::int32_t>("pageColumnCount"));
    return r;
}

Result<content::UpdateNoteInput> JsonConvert<content::UpdateNoteInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "UpdateNoteInput", {"id", "title", "sortOrder", "parentId"}));
    content::UpdateNoteInput r;
    r.id = QTRY(d.required<std::string>("id"));
    r.title = QTRY(d.optional<std::string>("title"));
    r.sort_order = QTRY(d.optional<std::int64_t>("sortOrder"));
    r.parent_id = QTRY(d.optional<std::string>("parentId"));
    return r;
}

Result<content::PagePositionUpdate> JsonConvert<content::PagePositionUpdate>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "PagePositionUpdate", {"id", "columnIndex", "orderInColumn"}));
    content::PagePositionUpdate r;
    r.id = QTRY(d.required<std::string>("id"));
    r.column_index = QTRY(d.required<std::int32_t>("columnIndex"));
    r.order_in_column = QTRY(d.required<std::int32_t>("orderInColumn"));
    return r;
}

Result<content::CreateElementInput> JsonConvert<content::CreateElementInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "CreateElementInput", {"ownerNoteId", "elementType", "sourceId"}));
    content::CreateElementInput r;
    r.owner_note_id = QTRY(d.required<std::string>("ownerNoteId"));
    r.element_type = QTRY(d.required<std::string>("elementType"));
    r.source_id = QTRY(d.required<std::string>("sourceId"));
    return r;
}

Result<content::UpsertCanvasPositionInput> JsonConvert<content::UpsertCanvasPositionInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "UpsertCanvasPositionInput",
                                      {"elementId", "noteId", "x", "y", "width", "height", "zIndex"}));
    content::UpsertCanvasPositionInput r;
    r.element_id = QTRY(d.required<std::string>("elementId"));
    r.note_id = QTRY(d.required<std::string>("noteId"));
    r.x = QTRY(d.required<double>("x"));
    r.y = QTRY(d.required<double>("y"));
    r.width = QTRY(d.required<double>("width"));
    r.height = QTRY(d.required<double>("height"));
    r.z_index = QTRY(d.required<std::int64_t>("zIndex"));
    return r;
}

Result<content::BulkPositionUpdate> JsonConvert<content::BulkPositionUpdate>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "BulkPositionUpdate", {"elementId", "x", "y", "width", "height"}));
    content::BulkPositionUpdate r;
    r.element_id = QTRY(d.required<std::string>("elementId"));
    r.x = QTRY(d.required<double>("x"));
    r.y = QTRY(d.required<double>("y"));
    r.width = QTRY(d.required<double>("width"));
    r.height = QTRY(d.required<double>("height"));
    return r;
}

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
