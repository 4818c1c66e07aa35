// Manual notes: cards the user writes by hand, per workspace.
#include "core/uuid.h"
#include "db/row_fields.h"
#include "notes_library/common.h"
#include "notes_library/records.h"

namespace quorlen::notes_library {
namespace {

// Stores and serves the handwritten notes of a workspace in nl_manual_notes. Each command takes
// its arguments, locks the shared connection and runs its statements, and a failing step ends the
// command with that error. Listing and creating both produce their JSON through ManualNoteRow and
// its field list, so a new note comes back in the same shape as a listed one. Updating and
// deleting answer with null.
struct ManualNoteRow {
    std::string id, workspace_id, title;
    std::optional<std::string> body;
    std::int64_t created_at = 0, updated_at = 0;
};

}  // namespace
}  // namespace quorlen::notes_library

// Placed outside notes_library because a specialisation has to stand in a namespace enclosing its
// template.
template <>
struct quorlen::fields::Record<quorlen::notes_library::ManualNoteRow> {
    using R = quorlen::notes_library::ManualNoteRow;
    static constexpr const char* name = "ManualNoteRow";
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("workspaceId", &R::workspace_id), required("title", &R::title),
        optional("body", &R::body), required("createdAt", &R::created_at), required("updatedAt", &R::updated_at)};
};

namespace quorlen::notes_library {

void register_manual_note_commands(lib::CommandRegistry& registry) {
    registry.sync("nl_get_manual_notes", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto workspace = inv.arg<std::string>("workspaceId");
        auto conn = QTRY(state.conn.lock());
        // The columns stand in the order of the record's field list; a field added to one needs
        // its counterpart in the other. The most recently changed note comes first.
        auto stmt = QTRY(prepare(*conn,
                                 "SELECT id, workspace_id, title, body, created_at, updated_at FROM nl_manual_notes "
                                 "WHERE workspace_id = ?1 ORDER BY updated_at DESC"));
        stmt.bind(1, workspace);
        return collect_strict(stmt, db::rows::read_json<ManualNoteRow>);
    });

    registry.sync("nl_create_manual_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<CreateManualNoteInput>("data");
        auto conn = QTRY(state.conn.lock());
        const std::string id = uuid_v4();
        const auto now = now_millis();
        // A new note starts with equal created and updated times, and the reply below repeats the
        // bound values instead of reading the row back.
        QCHECK(run(*conn,
                   "INSERT INTO nl_manual_notes (id, workspace_id, title, body, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   id, input.workspace_id, input.title, input.body, now, now));
        return db::rows::to_json(ManualNoteRow{id, input.workspace_id, input.title, input.body, now, now});
    });

    registry.sync("nl_update_manual_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<UpdateManualNoteInput>("data");
        auto conn = QTRY(state.conn.lock());
        const auto now = now_millis();
        // Each field has its own statement and an absent one leaves its column alone. Both use the
        // same timestamp; with neither field present nothing is written and updated_at stays as it
        // was, so the note keeps its place in the list.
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
