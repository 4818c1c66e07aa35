/*
 * Puts elements on notes: it makes sure the board note exists, inserts the element row and writes
 * its canvas or page position. The usual order is board, element, position, since the element
 * takes the note's id and the position takes the id that the element insert returns. All functions
 * work on the caller's connection and open no transaction, so a caller that wants several steps to
 * stand or fall together must wrap them itself. Failures come back as a StepResult labelled with
 * the step.
 */
#include "db/commands/meeting_records/board_placement.h"

#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"

namespace quorlen::meeting_records {

namespace {
constexpr const char* kLogTarget = "quorlen::page_insert";

// Reports only whether the statement failed. One that runs but changes no row counts as success,
// which is why callers check separately for rows they need.
template <class... Args>
StepResult<void> run(db::Connection& conn, const std::string& label, std::string_view sql, Args&&... args) {
    auto r = conn.execute(sql, std::forward<Args>(args)...);
    if (!r) return step_fail(label, r.error());
    return {};
}

// Binds the two strings to ?1 and ?2 and passes when at least one row comes back; the row's
// content isn't read.
StepResult<void> expect_row(db::Connection& conn, const char* label, std::string_view sql, const std::string& a,
                            const std::string& b) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return step_fail(label, stmt.error());
    stmt->bind_all(a, b);
    auto has = stmt->step();
    if (!has) return step_fail(label, has.error());
    if (!*has) return step_fail(label, "Query returned no rows");
    return {};
}
}  // namespace

StepResult<void> placement_ensure_canvas_board(db::Connection& conn, const std::string& note_id) {
    // SQLite takes '' as an ordinary text value, so without this check a note with an empty id
    // could be inserted below.
    if (note_id.empty()) {
        log::error(kLogTarget, "ensure_canvas_board: board_id is empty");
        return step_fail("ensure_canvas_board: board_id is empty");
    }
    log::debug(kLogTarget, "ensure_canvas_board: enter board_id={}", note_id);
    const std::string now = now_rfc3339();
    // Comes first because the new note refers to the workspace 'unclassified'. An existing row
    // keeps its name and times.
    if (auto r = run(conn, "ensure_canvas_board: seed unclassified workspace",
                     "INSERT OR IGNORE INTO workspaces (id, name, created_at, updated_at) "
                     "VALUES ('unclassified', 'Unclassified', ?1, ?1)",
                     now);
        !r)
        return r;
    if (auto r = run(conn, "ensure_canvas_board: insert notes row for " + note_id,
                     "INSERT OR IGNORE INTO notes (id, workspace_id, title, sort_order, created_at, updated_at) "
                     "VALUES (?1, 'unclassified', 'Canvas Board', 0, ?2, ?2)",
                     note_id, now);
        !r)
        return r;
    // OR IGNORE also skips a row that breaks a NOT NULL or CHECK constraint, not just a duplicate
    // id, so a successful insert doesn't prove the note exists. The count does.
    auto count = conn.query_int("SELECT COUNT(*) FROM notes WHERE id = ?1", note_id);
    if (!count) return step_fail("ensure_canvas_board: verify notes row " + note_id, count.error());
    if (count->value_or(0) == 0)
        return step_fail("ensure_canvas_board: notes row '" + note_id + "' missing after INSERT OR IGNORE");
    // For a live board the WHERE matches nothing and no row is written. A restored board keeps its
    // old updated_at.
    return run(conn, "ensure_canvas_board: un-delete soft-deleted board",
               "UPDATE notes SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL", note_id);
}

StepResult<std::string> placement_insert_element(db::Connection& conn, const std::string& owner_note_id,
                                                 const std::string& element_type, const std::string& source_id) {
    const std::string id = uuid_v7();
    const std::string now = now_rfc3339();
    auto r = conn.execute(
        "INSERT INTO elements (id, owner_note_id, element_type, source_id, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
        id, owner_note_id, element_type, source_id, now);
    if (!r) return step_fail("insert_element", r.error());
    auto back = conn.query_text("SELECT id FROM elements WHERE id = ?1", id);
    if (!back) return step_fail("get_element_by_id", back.error());
    // The outer result tells whether the query ran, the inner optional whether it found a row;
    // both must be checked before the double dereference.
    if (!*back) return step_fail("get_element_by_id", "Query returned no rows");
    return **back;
}

StepResult<void> placement_upsert_canvas_position(db::Connection& conn, const std::string& element_id,
                                                  const std::string& note_id, const CanvasPlacement& at) {
    const std::string now = now_rfc3339();
    // The new uuid is stored only when the pair is new. On a conflict the existing row keeps its
    // id and created_at: an element at x 10, y 20 that is placed at 30, 40 has the same row with
    // the new numbers. SQLite needs a unique index on (element_id, note_id) for this clause.
    if (auto r = run(conn, "upsert_canvas_position",
                     "INSERT INTO canvas_positions (id, element_id, note_id, x, y, width, height, z_index, created_at, "
                     "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9) "
                     "ON CONFLICT(element_id, note_id) DO UPDATE SET x = excluded.x, y = excluded.y, "
                     "width = excluded.width, height = excluded.height, z_index = excluded.z_index, "
                     "updated_at = excluded.updated_at",
                     uuid_v7(), element_id, note_id, at.x, at.y, at.width, at.height, at.z_index, now);
        !r)
        return r;
    // Looks the row up by the pair and not by the generated id, which was never stored if the
    // upsert took the update path.
    return expect_row(conn, "get_canvas_position",
                      "SELECT id FROM canvas_positions WHERE element_id = ?1 AND note_id = ?2", element_id, note_id);
}

StepResult<void> placement_insert_page_position(db::Connection& conn, const std::string& element_id,
                                                const std::string& note_id, std::int32_t column_index,
                                                std::int32_t order_in_column) {
    const std::string now = now_rfc3339();
    // Works like the canvas upsert, but for a column and an order within it. The statement moves
    // no other row, so the caller has to choose an order that fits the elements already in that
    // column.
    if (auto r = run(conn, "insert_page_position",
                     "INSERT INTO page_positions (id, element_id, note_id, column_index, order_in_column, created_at, "
                     "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) "
                     "ON CONFLICT(element_id, note_id) DO UPDATE SET column_index = excluded.column_index, "
                     "order_in_column = excluded.order_in_column, updated_at = excluded.updated_at",
                     uuid_v7(), element_id, note_id, column_index, order_in_column, now);
        !r)
        return r;
    return expect_row(conn, "get_page_position_by_element",
                      "SELECT id FROM page_positions WHERE element_id = ?1 AND note_id = ?2", element_id, note_id);
}

}  // namespace quorlen::meeting_records
