// Workspace commands: create, read, list, patch and soft-delete workspaces.
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/content/commands.h"
#include "db/commands/content/placement.h"

namespace quorlen::content {

namespace {

// Returns the live workspaces, most recently updated first. julianday() turns both time forms into
// numbers, which plain text order would mix up: on the same day, 12:00 written after a space sorts
// below 09:00 written after a "T", because the space is the lower byte.
Result<Json> list_workspaces(db::Connection& conn) {
    // Ordered by the instant: the column holds both stored time forms.
    auto stmt = conn.prepare(std::string("SELECT ") + kWorkspaceColumns +
                             " FROM workspaces WHERE deleted_at IS NULL ORDER BY julianday(updated_at) DESC");
    if (!stmt) return fail("list_workspaces prepare");
    Json out = Json::array();
    while (true) {
        auto has = stmt->step();
        if (!has) return fail("list_workspaces collect");
        if (!*has) break;
        auto row = map_workspace_row(*stmt);
        // A single unreadable row fails the whole list, so callers never get a partial one.
        if (!row) return fail("list_workspaces collect");
        out.push_back(to_json(*row));
    }
    return out;
}

}  // namespace

void register_workspace_commands(lib::CommandRegistry& registry) {
    registry.sync("create_workspace", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<CreateWorkspaceInput>("input");
        auto conn = QTRY(state.conn.lock());
        const std::string id = uuid_v7();
        const std::string now = now_rfc3339();
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        auto ins = conn->execute(
            "INSERT INTO workspaces (id, name, color, icon, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
            id, input.name, input.color, input.icon, now);
        if (!ins) return fail("insert_workspace");
        // Read back before the commit so the reply shows the row as stored, including columns the
        // INSERT left to their defaults. If the read fails, the function returns without
        // committing.
        auto row = get_workspace_by_id(*conn, id);
        // Only the label reaches the caller; the cause held in the RepoError is dropped.
        if (!row) return fail(row.error().label);
        QCHECK(tx.commit());
        return to_json(*row);
    });

    registry.sync("get_workspace", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        auto row = get_workspace_by_id(*conn, id);
        if (!row) return fail(row.error().label);
        return to_json(*row);
    });

    registry.sync("list_workspaces", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto conn = QTRY(state.conn.lock());
        return list_workspaces(*conn);
    });

    registry.sync("update_workspace", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<UpdateWorkspaceInput>("input");
        auto conn = QTRY(state.conn.lock());
        const std::string now = now_rfc3339();
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        // An unset field binds NULL, and COALESCE then keeps the old value: with name "Work" and
        // color "red" stored, an input of only name "Home" leaves the color red. For the same
        // reason this command can't set color or icon back to NULL, while an empty string is not
        // NULL and is stored.
        auto upd = conn->execute(
            "UPDATE workspaces SET name = COALESCE(?2, name), color = COALESCE(?3, color), icon = COALESCE(?4, "
            "icon), updated_at = ?5 WHERE id = ?1 AND deleted_at IS NULL",
            input.id, input.name, input.color, input.icon, now);
        if (!upd) return fail("update_workspace");
        // An id that matches no live row makes the UPDATE change nothing without an error, so the
        // outcome then depends on this read.
        auto row = get_workspace_by_id(*conn, input.id);
        if (!row) return fail(row.error().label);
        QCHECK(tx.commit());
        return to_json(*row);
    });

    registry.sync("delete_workspace", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        // Marks the row instead of removing it. The deleted_at check keeps the first deletion
        // time: a repeated call changes nothing and still answers null, as does an unknown id.
        // Both datetime('now') calls yield the same value within one statement, in the form with a
        // space that the list order has to allow for.
        auto del = conn->execute(
            "UPDATE workspaces SET deleted_at = datetime('now'), updated_at = datetime('now') WHERE id = ?1 AND "
            "deleted_at IS NULL",
            id);
        if (!del) return fail("soft_delete_workspace");
        QCHECK(tx.commit());
        return Json(nullptr);
    });
}

}  // namespace quorlen::content
