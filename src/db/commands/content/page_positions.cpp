// Page positions: create, move, delete, list and batch-move them, and change a page's column count.
#include <algorithm>

#include "core/time.h"
#include "db/commands/content/commands.h"
#include "db/commands/content/page_layout.h"
#include "db/commands/content/placement.h"

namespace quorlen::content {

std::vector<PagePositionUpdate> compute_column_fold(const std::vector<PagePositionRow>& listing, int old_count,
                                                    int new_count) {
    // Going from 3 columns to 2 with b, c in column 1 at orders 0, 1 and d, e in column 2 at
    // orders 0, 1, the joined list is b, c, d, e. The first two are in place already, so the moves
    // are d to column 1 order 2 and e to column 1 order 3.
    std::vector<PagePositionUpdate> moves;
    // A stored count of 0 never folds, since any accepted new_count is larger. The second test
    // keeps `last` from going negative.
    if (new_count >= old_count || new_count < 1) return moves;
    const int last = new_count - 1;
    // Both lists point into `listing`, which stays unchanged for the whole call.
    std::vector<const PagePositionRow*> remaining, dropped;
    for (const auto& p : listing) {
        // Positions in columns before `last` enter neither list and so keep their place.
        if (p.column_index == last) remaining.push_back(&p);
        else if (p.column_index >= new_count) dropped.push_back(&p);
    }
    // The stable sort leaves positions with equal order_in_column in listing order, so ties fold
    // the same way each time.
    std::stable_sort(remaining.begin(), remaining.end(),
                     [](auto* a, auto* b) { return a->order_in_column < b->order_in_column; });
    // Column comes first: when 3 columns shrink to 1, everything from column 1 lands ahead of
    // everything from column 2.
    std::stable_sort(dropped.begin(), dropped.end(), [](auto* a, auto* b) {
        if (a->column_index != b->column_index) return a->column_index < b->column_index;
        return a->order_in_column < b->order_in_column;
    });
    remaining.insert(remaining.end(), dropped.begin(), dropped.end());
    for (size_t k = 0; k < remaining.size(); ++k) {
        const auto* p = remaining[k];
        const auto order = static_cast<std::int32_t>(k);
        // Gaps are closed too: orders 0 and 2 in the last column become 0 and 1, which makes the
        // second position a move although its column stays.
        if (p->column_index == last && p->order_in_column == order) continue;
        moves.push_back(PagePositionUpdate{p->id, last, order});
    }
    return moves;
}

namespace {

Result<Json> change_page_column_count(db::Connection& conn, const std::string& note_id, std::int32_t n) {
    // Checked before the transaction opens, so a refused count touches no table.
    if (n < 1 || n > 3) return fail("invalid_column_count: " + std::to_string(n));
    auto tx = QTRY(db::Transaction::begin(conn, "DEFERRED"));
    auto note = get_note_by_id(conn, note_id);
    if (!note) return fail("get_note_by_id: " + note.error().chain());
    // The old count has to be read before the UPDATE below replaces it, because the fold compares
    // the two.
    const int old_count = note->page_column_count.value_or(0);
    auto listing = list_page_positions_for_note(conn, note_id);
    if (!listing) return fail("list_page_positions_for_note: " + listing.error().chain());
    Json updated = Json::array();
    // The moves and the new count share one transaction, so no position is committed to a fold
    // without its count. When the page grows or keeps its count, this loop has nothing to do and
    // updatedPositions is an empty array.
    for (const auto& move : compute_column_fold(*listing, old_count, n)) {
        auto row = repo_update_page_position(conn, move);
        // Errors in this function name the failing step and carry the whole chain, where the
        // simpler commands below return just the label.
        if (!row) return fail("update_page_position(" + move.id + "): " + row.error().chain());
        updated.push_back(to_json(*row));
    }
    auto upd = conn.execute("UPDATE notes SET page_column_count = ?2, updated_at = ?3 WHERE id = ?1", note_id,
                            static_cast<std::int64_t>(n), now_rfc3339());
    if (!upd) return fail("update note: " + upd.error());
    // Read again because `note` still holds the old count and timestamp.
    auto after = get_note_by_id(conn, note_id);
    if (!after) return fail("get_note_by_id (after): " + after.error().chain());
    if (auto c = tx.commit(); !c) return fail("commit: " + c.error());
    return Json{{"note", to_json(*after)}, {"updatedPositions", std::move(updated)}};
}

}  // namespace

void register_page_position_commands(lib::CommandRegistry& registry) {
    registry.sync("create_page_position", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto element_id = inv.arg<std::string>("elementId");
        auto note_id = inv.arg<std::string>("noteId");
        auto column = inv.arg<std::int32_t>("columnIndex");
        auto order = inv.arg<std::int32_t>("orderInColumn");
        auto conn = QTRY(state.conn.lock());
        // Runs before the transaction opens, so a note row it creates or restores is kept even if
        // the placement below fails.
        if (auto r = ensure_canvas_board(*conn, note_id); !r) return fail(r.error().label);
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        // Placing an element that already has a position on this note moves that position and adds
        // no second one.
        auto row = insert_page_position(*conn, element_id, note_id, column, order);
        if (!row) return fail(row.error().label);
        QCHECK(tx.commit());
        return to_json(*row);
    });

    registry.sync("update_page_position", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        PagePositionUpdate u{inv.arg<std::string>("id"), inv.arg<std::int32_t>("columnIndex"),
                             inv.arg<std::int32_t>("orderInColumn")};
        auto conn = QTRY(state.conn.lock());
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        auto row = repo_update_page_position(*conn, u);
        if (!row) return fail(row.error().label);
        QCHECK(tx.commit());
        return to_json(*row);
    });

    registry.sync("delete_page_position", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        // The row is removed outright; page positions have no deletedAt. An id that matches
        // nothing still yields null.
        if (!conn->execute("DELETE FROM page_positions WHERE id = ?1", id)) return fail("delete_page_position");
        QCHECK(tx.commit());
        return Json(nullptr);
    });

    registry.sync("list_page_positions", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto note_id = inv.arg<std::string>("noteId");
        auto conn = QTRY(state.conn.lock());
        auto rows = list_page_positions_for_note(*conn, note_id);
        if (!rows) return fail(rows.error().label);
        return to_json(*rows);
    });

    registry.sync("batch_update_page_positions", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto updates = inv.arg<std::vector<PagePositionUpdate>>("updates");
        auto conn = QTRY(state.conn.lock());
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        Json out = Json::array();
        // Updates run in the order given, so a repeated id ends at its last entry. The first
        // failure, such as an unknown id, returns before the commit, so the batch is not stored in
        // part. An empty list returns an empty array.
        for (const auto& u : updates) {
            auto row = repo_update_page_position(*conn, u);
            if (!row) return fail(row.error().label);
            out.push_back(to_json(*row));
        }
        QCHECK(tx.commit());
        return out;
    });

    registry.sync("change_page_column_count", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto note_id = inv.arg<std::string>("noteId");
        auto n = inv.arg<std::int32_t>("newCount");
        auto conn = QTRY(state.conn.lock());
        return change_page_column_count(*conn, note_id, n);
    });
}

}  // namespace quorlen::content
