/*
 * Writes and reads the rows that tie content to notes: the note and its workspace, the element,
 * and its position on a page or a canvas. The inserts and the position update write first and then
 * fetch the stored row through read_one, so callers get what the database holds. Failures carry a
 * label for the step and, where there is one, the underlying error. Apart from
 * link_element_to_note_tx, which locks and opens its own transaction, the functions leave locking
 * and committing to the caller.
 */
#include "db/commands/content/placement.h"

#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"

namespace quorlen::content {

namespace {

// Prepares, binds, steps once and maps one row. The mapper starts at column 0, so the SQL has to
// select exactly the column list that mapper expects. Further rows would be ignored; the queries
// here look up one id or one element and note pair.
template <class T>
RepoResult<T> read_one(db::Connection& conn, const std::string& sql, const char* label,
                       Result<T> (*mapper)(const db::Statement&, int), std::string_view a,
                       std::optional<std::string_view> b = std::nullopt) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return repo_fail(label, stmt.error());
    stmt->bind(1, a);
    // `b` is given just for queries that contain a ?2.
    if (b) stmt->bind(2, *b);
    auto has = stmt->step();
    if (!has) return repo_fail(label, has.error());
    // A missing row is a failure here, told apart from an SQL error by the kNoRows text.
    if (!*has) return repo_fail(label, kNoRows);
    auto row = mapper(*stmt, 0);
    if (!row) return repo_fail(label, row.error());
    return std::move(*row);
}

}  // namespace

RepoResult<void> ensure_canvas_board(db::Connection& conn, std::string_view board_id) {
    // Without this test an empty id would go on to create a note row whose id is the empty string.
    if (board_id.empty()) {
        log::error(kPlacementLogTarget, "ensure_canvas_board: board_id is empty");
        return repo_fail("ensure_canvas_board: board_id is empty");
    }
    log::debug(kPlacementLogTarget, "ensure_canvas_board: enter board_id={}", board_id);
    const std::string now = now_rfc3339();
    const std::string id(board_id);
    // Comes before the notes insert because the new note names this workspace. An existing
    // "unclassified" row is left as it is.
    auto seed = conn.execute(
        "INSERT OR IGNORE INTO workspaces (id, name, created_at, updated_at) VALUES ('unclassified', "
        "'Unclassified', ?1, ?1)",
        now);
    if (!seed) return repo_fail("ensure_canvas_board: seed unclassified workspace", seed.error());
    // When the note exists the insert is skipped, so its title, workspace and timestamps survive.
    auto ins = conn.execute(
        "INSERT OR IGNORE INTO notes (id, workspace_id, title, sort_order, created_at, updated_at) VALUES (?1, "
        "'unclassified', 'Canvas Board', 0, ?2, ?2)",
        id, now);
    if (!ins) return repo_fail("ensure_canvas_board: insert notes row for " + id, ins.error());
    // INSERT OR IGNORE also skips a row silently on other constraint violations, such as NOT NULL,
    // so success above does not prove that the note exists.
    auto count = conn.query_int("SELECT COUNT(*) FROM notes WHERE id = ?1", id);
    // The outer result is empty when the query failed, the inner optional when it gave no row; the
    // order of the tests keeps the dereference valid.
    if (!count || !*count) {
        return repo_fail("ensure_canvas_board: verify notes row " + id, count ? std::string(kNoRows) : count.error());
    }
    if (**count == 0) return repo_fail("ensure_canvas_board: notes row '" + id + "' missing after INSERT OR IGNORE");
    // Resets just deleted_at, leaving updated_at alone, and matches nothing when the note is
    // already active.
    auto undelete = conn.execute("UPDATE notes SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL", id);
    if (!undelete) return repo_fail("ensure_canvas_board: un-delete soft-deleted board", undelete.error());
    return {};
}

// Creates the element without placing it; it gets a spot on a note through insert_page_position or
// upsert_canvas_position.
RepoResult<ElementRow> insert_element(db::Connection& conn, const CreateElementInput& input) {
    const std::string id = uuid_v7();
    const std::string now = now_rfc3339();
    auto ins = conn.execute(
        "INSERT INTO elements (id, owner_note_id, element_type, source_id, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
        id, input.owner_note_id, input.element_type, input.source_id, now);
    if (!ins) return repo_fail("insert_element", ins.error());
    return read_one<ElementRow>(conn, std::string("SELECT ") + kElementColumns + " FROM elements WHERE id = ?1",
                                "get_element_by_id", map_element_row, id);
}

// One element has at most one page position per note. Placing E on N at column 0, order 2 and
// later at column 1, order 0 leaves a single row at column 1, order 0, with its first id and
// created_at.
RepoResult<PagePositionRow> insert_page_position(db::Connection& conn, std::string_view element_id,
                                                 std::string_view note_id, std::int32_t column_index,
                                                 std::int32_t order_in_column) {
    const std::string id = uuid_v7();
    const std::string now = now_rfc3339();
    auto ins = conn.execute(
        "INSERT INTO page_positions (id, element_id, note_id, column_index, order_in_column, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT(element_id, note_id) DO UPDATE SET "
        "column_index = excluded.column_index, order_in_column = excluded.order_in_column, updated_at = "
        "excluded.updated_at",
        id, element_id, note_id, static_cast<std::int64_t>(column_index), static_cast<std::int64_t>(order_in_column),
        now);
    if (!ins) return repo_fail("insert_page_position", ins.error());
    // Looked up by the pair and not by `id`: after a conflict the new id was never stored, so a
    // search for it would find nothing.
    return read_one<PagePositionRow>(
        conn, std::string("SELECT ") + kPagePositionColumns + " FROM page_positions WHERE element_id = ?1 AND note_id = ?2",
        "get_page_position_by_element", map_page_position_row, element_id, note_id);
}

// Follows the same insert-or-move pattern for the canvas. On conflict the position, size and
// z_index are all replaced, so the caller has to pass the full set even to change one of them.
RepoResult<CanvasPositionRow> upsert_canvas_position(db::Connection& conn, const UpsertCanvasPositionInput& in) {
    const std::string id = uuid_v7();
    const std::string now = now_rfc3339();
    auto ins = conn.execute(
        "INSERT INTO canvas_positions (id, element_id, note_id, x, y, width, height, z_index, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9) ON CONFLICT(element_id, note_id) DO UPDATE "
        "SET x = excluded.x, y = excluded.y, width = excluded.width, height = excluded.height, z_index = "
        "excluded.z_index, updated_at = excluded.updated_at",
        id, in.element_id, in.note_id, in.x, in.y, in.width, in.height, in.z_index, now);
    if (!ins) return repo_fail("upsert_canvas_position", ins.error());
    // Again read by the pair, since an existing row keeps its own id.
    return read_one<CanvasPositionRow>(
        conn,
        std::string("SELECT ") + kCanvasPositionColumns + " FROM canvas_positions WHERE element_id = ?1 AND note_id = ?2",
        "get_canvas_position", map_canvas_position_row, in.element_id, in.note_id);
}

// Sets one row and does not renumber its neighbours; compute_column_fold, for one, works out every
// affected position beforehand.
RepoResult<PagePositionRow> repo_update_page_position(db::Connection& conn, const PagePositionUpdate& u) {
    const std::string now = now_rfc3339();
    auto upd = conn.execute(
        "UPDATE page_positions SET column_index = ?2, order_in_column = ?3, updated_at = ?4 WHERE id = ?1", u.id,
        static_cast<std::int64_t>(u.column_index), static_cast<std::int64_t>(u.order_in_column), now);
    if (!upd) return repo_fail("update_page_position", upd.error());
    // The UPDATE does not fail on an unknown id; this read does, with kNoRows.
    return read_one<PagePositionRow>(conn,
                                     std::string("SELECT ") + kPagePositionColumns + " FROM page_positions WHERE id = ?1",
                                     "get_page_position_by_id", map_page_position_row, u.id);
}

// Returns soft-deleted notes as well, so callers that need an active note have to look at
// deleted_at.
RepoResult<NoteRow> get_note_by_id(db::Connection& conn, std::string_view note_id) {
    return read_one<NoteRow>(conn, std::string("SELECT ") + kNoteColumns + " FROM notes WHERE id = ?1",
                             "get_note_by_id", map_note_row, note_id);
}

RepoResult<WorkspaceRow> get_workspace_by_id(db::Connection& conn, std::string_view workspace_id) {
    return read_one<WorkspaceRow>(conn, std::string("SELECT ") + kWorkspaceColumns + " FROM workspaces WHERE id = ?1",
                                  "get_workspace_by_id", map_workspace_row, workspace_id);
}

RepoResult<std::vector<PagePositionRow>> list_page_positions_for_note(db::Connection& conn, std::string_view note_id) {
    // This ordering is the one compute_column_fold expects of its listing.
    auto stmt = conn.prepare(std::string("SELECT ") + kPagePositionColumns +
                             " FROM page_positions WHERE note_id = ?1 ORDER BY column_index ASC, order_in_column ASC");
    if (!stmt) return repo_fail("list_page_positions_for_note prepare", stmt.error());
    stmt->bind(1, note_id);
    // A note without positions gives an empty vector, not a failure.
    std::vector<PagePositionRow> rows;
    // Lets an error on the first step be labelled as a query failure and later ones as failures
    // while collecting.
    bool first = true;
    while (true) {
        auto has = stmt->step();
        // A binding failure shows up at the first step.
        if (!has) return repo_fail(first ? "list_page_positions_for_note query" : "list_page_positions_for_note collect",
                                   has.error());
        first = false;
        if (!*has) break;
        auto row = map_page_position_row(*stmt, 0);
        if (!row) return repo_fail("list_page_positions_for_note collect", row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

Status link_element_to_note_tx(db::DbState& state, const std::string& element_id, const std::string& note_id,
                               double x, double y, double width, double height, std::int64_t z_index) {
    auto conn = QTRY(state.conn.lock());
    if (auto r = ensure_canvas_board(*conn, note_id); !r) return fail(r.error().label);
    auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
    // Filled by position: x, y, width and height are all doubles, so a swapped pair would still
    // compile.
    UpsertCanvasPositionInput in{element_id, note_id, x, y, width, height, z_index};
    if (auto r = upsert_canvas_position(*conn, in); !r) return fail(r.error().label);
    QCHECK(tx.commit());
    return {};
}

}  // namespace quorlen::content
