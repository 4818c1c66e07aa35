// Saved boards: named views over the one list of tasks. The back end stores their filter and
// column layout as the front end wrote them and never reads inside.
#include "core/json_record.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "integrations/task_board/repo.h"
#include "lib/command.h"

namespace quorlen::task_board {

// Absent and null alike leave a column unchanged.
struct BoardPatch {
    // Since null means "unchanged", a patch can replace a workspace or a filter but cannot set the
    // column back to NULL.
    std::optional<std::string> name, workspaceId, filterJson, columnOrderJson;
    std::optional<std::int64_t> sortOrder;
};

}  // namespace quorlen::task_board

namespace quorlen {
// Has to stand in a namespace that encloses the primary template, and before task_board_update
// asks for a BoardPatch argument.
template <>
struct JsonConvert<task_board::BoardPatch> {
    static Result<task_board::BoardPatch> from(const Json& v) {
        if (!v.is_object()) return fail("invalid type: " + json_type_name(v) + ", expected struct BoardPatch");
        auto f = QTRY(JsonRecord::open(v, "BoardPatch", {}));
        task_board::BoardPatch p;
        p.name = QTRY(f.optional<std::string>("name"));
        p.workspaceId = QTRY(f.optional<std::string>("workspaceId"));
        p.filterJson = QTRY(f.optional<std::string>("filterJson"));
        p.columnOrderJson = QTRY(f.optional<std::string>("columnOrderJson"));
        p.sortOrder = QTRY(f.optional<std::int64_t>("sortOrder"));
        return p;
    }
};
}  // namespace quorlen

namespace quorlen::task_board {

using lib::Invocation;

namespace {

using db::db_of;

Result<Json> task_board_list(Invocation& inv) {
    auto workspace = inv.opt<std::string>("workspaceId");
    auto conn = QTRY(db_of(inv).conn.lock());
    std::string sql = kBoardRowQuery;
    // With a workspace given, its own boards are listed together with the system boards, whichever
    // workspace those carry. Deleted boards are left out in both cases.
    sql += workspace ? " WHERE deleted_at IS NULL AND (workspace_id = ?1 OR is_system = 1)" : " WHERE deleted_at IS NULL";
    sql += " ORDER BY is_system DESC, sort_order, created_at";
    auto stmt = QTRY(conn->prepare(sql));
    // Bound only when the text above contains ?1; the other form of the query has no parameter to
    // bind.
    if (workspace) stmt.bind(1, *workspace);
    Json out = Json::array();
    while (QTRY(stmt.step())) out.push_back(board_to_json(QTRY(map_board_row(stmt))));
    return out;
}

Result<Json> task_board_get(Invocation& inv) {
    auto id = inv.arg<std::string>("id");
    auto conn = QTRY(db_of(inv).conn.lock());
    // The lookup goes by identifier alone, so a deleted board is still returned, with its
    // deletedAt set. An unknown identifier gives null, not an error.
    auto board = QTRY(get_task_board(*conn, id));
    return board ? board_to_json(*board) : Json(nullptr);
}

Result<Json> task_board_create(Invocation& inv) {
    auto name = inv.arg<std::string>("name");
    auto workspace = inv.opt<std::string>("workspaceId");
    auto filter = inv.opt<std::string>("filterJson");
    auto conn = QTRY(db_of(inv).conn.lock());
    const std::string id = uuid_v7();
    // is_system is 0, so a board made here can be deleted later. ?5 is used twice, which makes
    // both times identical.
    QTRY(conn->execute("INSERT INTO task_boards (id, name, workspace_id, filter_json, is_default, is_system, "
                       "sort_order, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 0, 0, 0, ?5, ?5)",
                       id, name, workspace, filter, now_rfc3339()));
    // Read back so that the reply shows the stored row, including columns the insert leaves out.
    auto board = QTRY(get_task_board(*conn, id));
    if (!board) return fail("Query returned no rows");
    return board_to_json(*board);
}

Result<Json> task_board_update(Invocation& inv) {
    auto id = inv.arg<std::string>("id");
    auto patch = inv.arg<BoardPatch>("patch");
    auto conn = QTRY(db_of(inv).conn.lock());
    // Column names come from this fixed list only; every value is bound.
    std::vector<std::string> sets;
    // Must grow in step with `sets`: bare "?" marks are numbered from left to right. A patch of
    // name and sortOrder gives "name = ?, sort_order = ?, updated_at = datetime('now') WHERE id =
    // ?", with the name bound at 1, the order at 2 and the identifier at 3.
    std::vector<Json> params;
    if (patch.name) sets.emplace_back("name = ?"), params.emplace_back(*patch.name);
    if (patch.workspaceId) sets.emplace_back("workspace_id = ?"), params.emplace_back(*patch.workspaceId);
    if (patch.filterJson) sets.emplace_back("filter_json = ?"), params.emplace_back(*patch.filterJson);
    if (patch.columnOrderJson) sets.emplace_back("column_order_json = ?"), params.emplace_back(*patch.columnOrderJson);
    if (patch.sortOrder) sets.emplace_back("sort_order = ?"), params.emplace_back(*patch.sortOrder);
    // An empty patch writes nothing, so updated_at stays as it was and the current board is
    // returned.
    if (!sets.empty()) {
        std::string sql = "UPDATE task_boards SET ";
        // The trailing comma is always right, because updated_at follows as the last assignment.
        for (const auto& s : sets) sql += s + ", ";
        sql += "updated_at = datetime('now') WHERE id = ?";
        auto stmt = QTRY(conn->prepare(sql));
        int i = 1;
        for (const auto& p : params) stmt.bind_json(i++, p);
        stmt.bind(i, id);
        QTRY(stmt.run());
    }
    auto board = QTRY(get_task_board(*conn, id));
    // An UPDATE that matches no row is no error in SQLite, so an unknown identifier shows up only
    // here.
    if (!board) return fail("Query returned no rows");
    return board_to_json(*board);
}

Result<Json> task_board_delete(Invocation& inv) {
    auto id = inv.arg<std::string>("id");
    auto conn = QTRY(db_of(inv).conn.lock());
    auto board = QTRY(get_task_board(*conn, id));
    if (!board) return fail("board " + id + " not found");
    // Checked under the same lock as the update below, so the flag cannot change in between
    // through this connection.
    if (board->isSystem) return fail("cannot delete system board: " + id);
    // The row is only marked; task_board_list hides it from then on. Tasks are not touched.
    QTRY(conn->execute("UPDATE task_boards SET deleted_at = datetime('now'), updated_at = datetime('now') WHERE id = ?1",
                       id));
    return Json(nullptr);
}

}  // namespace

void register_board_commands(lib::CommandRegistry& registry) {
    registry.sync("task_board_list", task_board_list);
    registry.sync("task_board_get", task_board_get);
    registry.sync("task_board_create", task_board_create);
    registry.sync("task_board_update", task_board_update);
    registry.sync("task_board_delete", task_board_delete);
}

// The one entry point for the task board's commands: tasks, boards and exports.
void register_commands(lib::CommandRegistry& registry) {
    register_task_commands(registry);
    register_board_commands(registry);
    register_export_commands(registry);
}

}  // namespace quorlen::task_board
