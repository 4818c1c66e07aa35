// Manual notes: cards the user writes by hand, per workspace.
#include "core/uuid.h"
#include "notes_library/common.h"
#include "notes_library/records.h"

namespace quorlen::notes_library {

namespace {

using content::col_i64;
using content::col_opt_text;
using content::col_text;

Json manual_note(const std::string& id, const std::string& workspace, const std::string& title, const OptText& body,
                 std::int64_t created, std::int64_t updated) {
    return Json{{"id", id},     {"workspaceId", workspace}, {"title", title}, {"body", opt_json(body)},
                {"createdAt", created}, {"updatedAt", updated}};
}

Result<Json> map_manual_note(const db::Statement& s) {
    return manual_note(QTRY(col_text(s, 0)), QTRY(col_text(s, 1)), QTRY(col_text(s, 2)), QTRY(col_opt_text(s, 3)),
                       QTRY(col_i64(s, 4)), QTRY(col_i64(s, 5)));
}

}  // namespace

void register_manual_note_commands(lib::CommandRegistry& registry) {
    registry.sync("nl_get_manual_notes", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto workspace = inv.arg<std::string>("workspaceId");
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(prepare(*conn,
                                 "SELECT id, workspace_id, title, body, created_at, updated_at FROM nl_manual_notes "
                                 "WHERE workspace_id = ?1 ORDER BY updated_at DESC"));
        stmt.bind(1, workspace);
        return collect_strict(stmt, map_manual_note);
    });

    registry.sync("nl_create_manual_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<CreateManualNoteInput>("data");
        auto conn = QTRY(state.conn.lock());
        const std::string id = uuid_v4();
        const auto now = now_millis();
        QCHECK(run(*conn,
                   "INSERT INTO nl_manual_notes (id, workspace_id, title, body, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   id, input.workspace_id, input.title, input.body, now, now));
        return manual_note(id, input.workspace_id, input.title, input.body, now, now);
    });

    registry.sync("nl_update_manual_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<UpdateManualNoteInput>("data");
        auto conn = QTRY(state.conn.lock());
        const auto now = now_millis();
        if (input.title)
            QCHECK(run(*conn, "UPDATE nl_manual_notes SET title = ?1, updated_at = ?2 WHERE id = ?3", *input.title, now,
                       input.id));
        if (input.body)
            QCHECK(run(*conn, "UPDATE nl_manual_notes SET body = ?1, updated_at = ?2 WHERE id = ?3", *input.body, now,
                       input.id));
        return Json(nullptr);
    });

    registry.sync("nl_delete_manual_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        QCHECK(run(*conn, "DELETE FROM nl_manual_notes WHERE id = ?1", id));
        return Json(nullptr);
    });
}

}  // namespace quorlen::notes_library
