// Elements and their canvas positions.
#include "core/log.h"
#include "core/time.h"
#include "db/commands/content/commands.h"
#include "db/commands/content/placement.h"

namespace quorlen::content {

namespace {

constexpr const char* kElementsLogTarget = "quorlen_desktop_lib::db::commands::elements";

// Inserts the element and its position in one transaction, so neither is committed without the
// other. The position is taken by value because its element_id is filled in here.
Result<Json> create_element_with_position(db::Connection& conn, const CreateElementInput& element,
                                          UpsertCanvasPositionInput position) {
    log::debug(kElementsLogTarget,
               "create_element_with_position: starting owner_note_id={} position_note_id={} element_type={} "
               "source_id={}",
               element.owner_note_id, position.note_id, element.element_type, element.source_id);
    // Both boards are ensured before the transaction begins, so what these calls write is not
    // undone by it when a later step fails. The owner and the position may name different notes;
    // the prefix in the error tells which one failed.
    if (auto r = ensure_canvas_board(conn, element.owner_note_id); !r)
        return fail("ensure_canvas_board(owner): " + r.error().chain());
    if (auto r = ensure_canvas_board(conn, position.note_id); !r)
        return fail("ensure_canvas_board(position): " + r.error().chain());
    auto tx = QTRY(db::Transaction::begin(conn, "DEFERRED"));
    auto row = insert_element(conn, element);
    if (!row) return fail("insert_element: " + row.error().chain());
    // The id is known once the insert has returned its row, so the insert must come first.
    // Whatever element_id the caller sent is overwritten.
    position.element_id = row->id;
    if (auto p = upsert_canvas_position(conn, position); !p)
        return fail("upsert_canvas_position: " + p.error().chain());
    if (auto c = tx.commit(); !c) return fail("commit: " + c.error());
    return to_json(*row);
}

// Reads all rows of a statement through `mapper`, with the three list labels.
template <class T>
Result<Json> collect_list(db::Connection& conn, const std::string& sql, const std::string& note_id,
                          Result<T> (*mapper)(const db::Statement&, int), const std::string& label) {
    // The label replaces the database's own message: a failed prepare gives "list_elements_on_note
    // prepare", while a failed step or a row the mapper rejects gives "list_elements_on_note
    // collect".
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(label + " prepare");
    stmt->bind(1, note_id);
    // Starts as an array so that a note without rows gives [] and not null. One bad row fails the
    // whole list; no partial list is returned.
    Json out = Json::array();
    while (true) {
        auto has = stmt->step();
        if (!has) return fail(label + " collect");
        if (!*has) break;
        auto row = mapper(*stmt, 0);
        if (!row) return fail(label + " collect");
        out.push_back(to_json(*row));
    }
    return out;
}

// Expects the caller to hold the connection's lock. The board is ensured ahead of the transaction,
// as in create_element_with_position, but errors from the two helpers are cut down to their label,
// without the chain of causes.
Status move_position(db::Connection& conn, const UpsertCanvasPositionInput& position) {
    if (auto r = ensure_canvas_board(conn, position.note_id); !r) return fail(r.error().label);
    auto tx = QTRY(db::Transaction::begin(conn, "DEFERRED"));
    if (auto r = upsert_canvas_position(conn, position); !r) return fail(r.error().label);
    QCHECK(tx.commit());
    return {};
}

}  // namespace

// The handlers read their arguments before they lock the connection, and the lock lasts until the
// handler returns. A transaction is declared after the lock, so it is destroyed first, while the
// connection is still held. link_element_to_note differs: it takes no lock here.
void register_element_commands(lib::CommandRegistry& registry) {
    registry.sync("create_element_with_position", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto element = inv.arg<CreateElementInput>("element");
        auto position = inv.arg<UpsertCanvasPositionInput>("position");
        auto conn = QTRY(state.conn.lock());
        return create_element_with_position(*conn, element, std::move(position));
    });

    registry.sync("list_elements_on_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto note_id = inv.arg<std::string>("noteId");
        auto conn = QTRY(state.conn.lock());
        // Membership comes from canvas_positions, not from owner_note_id, so an element owned by
        // another note is listed when it is placed on this one. Ties in z_index go by julianday,
        // which compares moments and not text: on the same day "10:00" written after a space would
        // sort as text before "09:00" written after a T.
        return collect_list<ElementRow>(
            *conn,
            "SELECT e.id, e.owner_note_id, e.element_type, e.source_id, e.created_at, e.updated_at, e.deleted_at "
            "FROM elements e JOIN canvas_positions cp ON cp.element_id = e.id WHERE cp.note_id = ?1 AND "
            "e.deleted_at IS NULL ORDER BY cp.z_index ASC, julianday(cp.created_at) ASC",
            note_id, map_element_row, "list_elements_on_note");
    });

    registry.sync("list_canvas_positions", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto note_id = inv.arg<std::string>("noteId");
        auto conn = QTRY(state.conn.lock());
        // Reads positions without looking at elements, so a position whose element is soft-deleted
        // still appears here although list_elements_on_note leaves that element out. Errors carry
        // the label list_canvas_positions_for_note, which is not the command's name.
        return collect_list<CanvasPositionRow>(
            *conn,
            std::string("SELECT ") + kCanvasPositionColumns +
                " FROM canvas_positions WHERE note_id = ?1 ORDER BY z_index ASC, julianday(created_at) ASC",
            note_id, map_canvas_position_row, "list_canvas_positions_for_note");
    });

    registry.sync("element_update_source", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto source = inv.arg<std::string>("newSourceId");
        auto conn = QTRY(state.conn.lock());
        // The arguments follow the parameter numbers, not their order in the SQL: id is ?1 and
        // source is ?2. An unknown or soft-deleted id matches no row, and the command still
        // answers null as for a success.
        if (!conn->execute("UPDATE elements SET source_id = ?2, updated_at = datetime('now') WHERE id = ?1 AND "
                           "deleted_at IS NULL",
                           id, source))
            return fail("update_source");
        return Json(nullptr);
    });

    registry.sync("delete_element", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        // Marks the row and keeps it; this statement leaves the element's canvas positions alone.
        // The deleted_at test makes a second delete match nothing, so the time of the first one
        // stays.
        if (!conn->execute("UPDATE elements SET deleted_at = datetime('now'), updated_at = datetime('now') WHERE id = "
                           "?1 AND deleted_at IS NULL",
                           id))
            return fail("soft_delete_element");
        QCHECK(tx.commit());
        return Json(nullptr);
    });

    registry.sync("move_element", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto position = inv.arg<UpsertCanvasPositionInput>("position");
        auto conn = QTRY(state.conn.lock());
        QCHECK(move_position(*conn, position));
        return Json(nullptr);
    });

    registry.sync("link_element_to_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto element_id = inv.arg<std::string>("elementId");
        auto note_id = inv.arg<std::string>("noteId");
        auto x = inv.arg<double>("x");
        auto y = inv.arg<double>("y");
        auto width = inv.arg<double>("width");
        auto height = inv.arg<double>("height");
        auto z = inv.arg<std::int64_t>("zIndex");
        // Hands over the whole state instead of a locked connection, unlike the other handlers
        // here.
        QCHECK(link_element_to_note_tx(state, element_id, note_id, x, y, width, height, z));
        return Json(nullptr);
    });

    registry.sync("unlink_element_from_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto element_id = inv.arg<std::string>("elementId");
        auto note_id = inv.arg<std::string>("noteId");
        auto conn = QTRY(state.conn.lock());
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        // Removes the placement on this one note for good, while the elements row and its
        // placements on other notes stay. A pair that does not exist deletes nothing and is no
        // error.
        if (!conn->execute("DELETE FROM canvas_positions WHERE element_id = ?1 AND note_id = ?2", element_id, note_id))
            return fail("delete_canvas_position");
        QCHECK(tx.commit());
        return Json(nullptr);
    });

    registry.sync("bulk_save_positions", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto note_id = inv.arg<std::string>("noteId");
        auto positions = inv.arg<std::vector<BulkPositionUpdate>>("positions");
        auto conn = QTRY(state.conn.lock());
        if (auto r = ensure_canvas_board(*conn, note_id); !r) return fail(r.error().label);
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        // Prepared once and run for each update. It changes existing rows and never inserts, so an
        // element with no position on this note is passed over silently. note_id comes from the
        // command, which keeps the whole batch on one note, and z_index is left as it was.
        auto stmt = QTRY(conn->prepare(
            "UPDATE canvas_positions SET x = ?1, y = ?2, width = ?3, height = ?4, updated_at = ?5 WHERE element_id = "
            "?6 AND note_id = ?7"));
        // Taken once, so that all rows of the batch get the same updated_at.
        const std::string now = now_rfc3339();
        for (const auto& p : positions) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset. A
            // failure at any row returns before the commit, so a batch of ten that fails at the
            // fourth commits none; an empty batch commits no change.
            QCHECK(stmt.reset());
            stmt.bind_all(p.x, p.y, p.width, p.height, now, p.element_id, note_id);
            QTRY(stmt.run());
        }
        QCHECK(tx.commit());
        return Json(nullptr);
    });

    registry.sync("list_element_tags_on_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto note_id = inv.arg<std::string>("noteId");
        auto conn = QTRY(state.conn.lock());
        // Gives one pair per tag: an element with three tags yields three pairs and an untagged
        // one yields none. deleted_at is not tested, so tags of soft-deleted elements that still
        // have a position are included, and without ORDER BY callers cannot rely on the order.
        auto stmt = QTRY(conn->prepare(
            "SELECT et.element_id, et.tag_id FROM element_tags et JOIN canvas_positions cp ON cp.element_id = "
            "et.element_id WHERE cp.note_id = ?1"));
        stmt.bind(1, note_id);
        Json out = Json::array();
        while (QTRY(stmt.step())) {
            auto element_id = QTRY(col_text(stmt, 0));
            auto tag_id = QTRY(col_text(stmt, 1));
            ElementTagPair pair{std::move(element_id), std::move(tag_id)};
            out.push_back(to_json(pair));
        }
        return out;
    });
}

}  // namespace quorlen::content
