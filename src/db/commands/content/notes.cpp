// Note commands: create, read, list, patch, soft-delete notes and switch their layout.
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/content/commands.h"
#include "db/commands/content/placement.h"

namespace quorlen::content {

namespace {

// True when the active note `note_id` is `parent_id` or one of its ancestors (a soft-deleted
// note is not patched, so it cannot gain a parent). The walk stops on a cycle already in the
// data (UNION keeps each id once).
Result<bool> would_become_own_ancestor(db::Connection& conn, const std::string& note_id, const std::string& parent_id) {
    // Climbs from the proposed parent towards the root. With A the parent of B and B the parent of
    // C, moving A under C collects C, B, A; A is the note being moved, so a row comes back. The
    // parent is bound as ?1 and the note as ?2, the reverse of the parameter order.
    auto hit = QTRY(conn.query_int(
        "WITH RECURSIVE up(id) AS (SELECT ?1 UNION SELECT n.parent_id FROM notes n JOIN up ON n.id = up.id "
        "WHERE n.parent_id IS NOT NULL) SELECT 1 FROM up WHERE id = ?2 AND EXISTS (SELECT 1 FROM notes WHERE id = "
        "?2 AND deleted_at IS NULL) LIMIT 1",
        parent_id, note_id));
    // An empty optional means the query gave no row; the selected 1 itself carries no information.
    return hit.has_value();
}

}  // namespace

// Arguments are decoded before the connection is locked, so the lock is held just for database
// work. Commands that write and return a note read it back before they commit.
void register_note_commands(lib::CommandRegistry& registry) {
    registry.sync("create_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<CreateNoteInput>("input");
        auto conn = QTRY(state.conn.lock());
        const std::string id = uuid_v7();
        // One timestamp fills created_at and updated_at, so both are equal on a new note.
        const std::string now = now_rfc3339();
        // Declared after the lock, so the transaction object is destroyed first, while the
        // connection is still held.
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        // Absent options get their defaults here: sort order 0, type "canvas" and a NULL column
        // count.
        auto ins = conn->execute(
            "INSERT INTO notes (id, workspace_id, parent_id, title, sort_order, created_at, updated_at, note_type, "
            "page_column_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8)",
            id, input.workspace_id, input.parent_id, input.title, input.sort_order.value_or(0), now,
            input.note_type.value_or("canvas"),
            input.page_column_count ? std::optional<std::int64_t>(*input.page_column_count) : std::nullopt);
        if (!ins) return fail("insert_note");
        auto row = get_note_by_id(*conn, id);
        if (!row) return fail(row.error().label);
        QCHECK(tx.commit());
        return to_json(*row);
    });

    registry.sync("get_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        // The lookup does not filter on deleted_at, so a soft-deleted note is still returned, with
        // its deletedAt set.
        auto row = get_note_by_id(*conn, id);
        if (!row) return fail(row.error().label);
        return to_json(*row);
    });

    registry.sync("list_notes", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto workspace_id = inv.arg<std::string>("workspaceId");
        auto conn = QTRY(state.conn.lock());
        // julianday() orders by the instant and not by the text, so timestamps written in
        // different SQLite-readable formats still compare correctly. It decides among notes with
        // the same sort_order.
        auto stmt = conn->prepare(std::string("SELECT ") + kNoteColumns +
                                  " FROM notes WHERE workspace_id = ?1 AND deleted_at IS NULL ORDER BY sort_order ASC, "
                                  "julianday(created_at) ASC");
        if (!stmt) return fail("list_notes_in_workspace prepare");
        stmt->bind(1, workspace_id);
        Json out = Json::array();
        while (true) {
            // A step has three outcomes: an error, false when the rows are used up, or true with a
            // row ready to map.
            auto has = stmt->step();
            if (!has) return fail("list_notes_in_workspace collect");
            if (!*has) break;
            auto row = map_note_row(*stmt);
            if (!row) return fail("list_notes_in_workspace collect");
            out.push_back(to_json(*row));
        }
        return out;
    });

    registry.sync("update_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<UpdateNoteInput>("input");
        auto conn = QTRY(state.conn.lock());
        const std::string now = now_rfc3339();
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        // Runs inside the transaction of the update, so the tree that is checked is the tree that
        // is changed. A failed query and a detected cycle give the same error.
        if (input.parent_id) {
            auto cycle = would_become_own_ancestor(*conn, input.id, *input.parent_id);
            if (!cycle || *cycle) return fail("update_note");
        }
        // An absent field is bound as NULL and COALESCE then keeps the stored value; updated_at
        // moves even when no other field was sent.
        auto upd = conn->execute(
            "UPDATE notes SET title = COALESCE(?2, title), sort_order = COALESCE(?3, sort_order), parent_id = "
            "COALESCE(?4, parent_id), updated_at = ?5 WHERE id = ?1 AND deleted_at IS NULL",
            input.id, input.title, input.sort_order, input.parent_id, now);
        if (!upd) return fail("update_note");
        // An UPDATE that matches no row is not an SQL error. An unknown id therefore fails at this
        // read, while a soft-deleted note comes back unchanged.
        auto row = get_note_by_id(*conn, input.id);
        if (!row) return fail(row.error().label);
        QCHECK(tx.commit());
        return to_json(*row);
    });

    registry.sync("delete_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        // The deleted_at filter keeps the first deletion time when the command is repeated. An
        // unknown id matches nothing and the command still succeeds with null.
        auto del = conn->execute(
            "UPDATE notes SET deleted_at = datetime('now'), updated_at = datetime('now') WHERE id = ?1 AND deleted_at "
            "IS NULL",
            id);
        if (!del) return fail("soft_delete_note");
        QCHECK(tx.commit());
        return Json(nullptr);
    });

    registry.sync("update_note_layout", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto note_id = inv.arg<std::string>("noteId");
        auto note_type = inv.arg<std::string>("noteType");
        auto count = inv.opt<std::int32_t>("pageColumnCount");
        auto conn = QTRY(state.conn.lock());
        const std::string now = now_rfc3339();
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        // Both layout values are written as they arrive, without COALESCE, so leaving out the
        // count clears the stored one. Page positions are not touched here;
        // change_page_column_count is the command that folds them.
        auto upd = conn->execute(
            "UPDATE notes SET note_type = ?2, page_column_count = ?3, updated_at = ?4 WHERE id = ?1 AND deleted_at IS "
            "NULL",
            note_id, note_type, count ? std::optional<std::int64_t>(*count) : std::nullopt, now);
        if (!upd) return fail("update_note_layout");
        auto row = get_note_by_id(*conn, note_id);
        if (!row) return fail(row.error().label);
        QCHECK(tx.commit());
        return to_json(*row);
    });
}

}  // namespace quorlen::content
