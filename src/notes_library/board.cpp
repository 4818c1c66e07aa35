// Card positions on a workspace's board and the links drawn between cards.
#include "core/uuid.h"
#include "db/row_fields.h"
#include "notes_library/common.h"
#include "notes_library/records.h"

namespace quorlen::notes_library {
namespace {

// One stored card position. The entity type and id together name the card, and x and y are its
// place on the board.
struct CardPositionRow {
    std::string id, workspace_id, entity_type, entity_id;
    double x = 0, y = 0;
};

// One stored link. It has a direction: the from and to ends are separate columns, so A to B and B
// to A are different links to the look-up in nl_add_link.
struct CardLinkRow {
    std::string id, workspace_id, from_type, from_id, to_type, to_id;
    std::optional<std::string> label;
    std::int64_t created_at = 0;
};

}  // namespace
}  // namespace quorlen::notes_library

// The surrounding namespace is closed first because an explicit specialisation must stand in a
// namespace that encloses the template, and notes_library does not enclose quorlen::fields.
template <>
struct quorlen::fields::Record<quorlen::notes_library::CardPositionRow> {
    using R = quorlen::notes_library::CardPositionRow;
    static constexpr const char* name = "CardPositionRow";
    // The entries follow the column order of the SELECT in nl_get_card_positions; a column added
    // or moved there needs the same change here.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("workspaceId", &R::workspace_id), required("entityType", &R::entity_type),
        required("entityId", &R::entity_id), required("x", &R::x), required("y", &R::y)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::CardLinkRow> {
    using R = quorlen::notes_library::CardLinkRow;
    static constexpr const char* name = "CardLinkRow";
    // The entries follow the order of kLinkColumns. Only the label is optional, matching its
    // std::optional member, so a link without a label still reads.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("workspaceId", &R::workspace_id), required("fromType", &R::from_type),
        required("fromId", &R::from_id), required("toType", &R::to_type), required("toId", &R::to_id),
        optional("label", &R::label), required("createdAt", &R::created_at)};
};

namespace quorlen::notes_library {

namespace {

// Shared by nl_get_links and nl_add_link so that both fill CardLinkRow from the same columns in
// the same order.
constexpr const char* kLinkColumns = "id, workspace_id, from_type, from_id, to_type, to_id, label, created_at";

}  // namespace

// Each handler reads its arguments first, then locks the connection and holds it until it returns.
// QTRY and QCHECK leave the handler early with the error.
void register_board_commands(lib::CommandRegistry& registry) {
    registry.sync("nl_get_card_positions", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto workspace = inv.arg<std::string>("workspaceId");
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(prepare(*conn,
                                 "SELECT id, workspace_id, entity_type, entity_id, x, y\n"
                                 "FROM nl_card_positions WHERE workspace_id = ?1"));
        stmt.bind(1, workspace);
        // Strict reading: one row that cannot be read fails the whole call instead of silently
        // leaving a card off the board.
        return collect_strict(stmt, db::rows::read_json<CardPositionRow>);
    });

    registry.sync("nl_save_card_position", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<SaveCardPositionInput>("data");
        auto conn = QTRY(state.conn.lock());
        const std::string id = uuid_v4();
        // OR REPLACE deletes a row that conflicts with the new one under a unique constraint and
        // then inserts. The identifier is fresh on every save, so a card that replaces its earlier
        // position also changes its row id.
        QCHECK(run(*conn,
                   "INSERT OR REPLACE INTO nl_card_positions (id, workspace_id, entity_type, entity_id, x, y)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   id, input.workspace_id, input.entity_type, input.entity_id, input.x, input.y));
        // Built from the input without reading the row back. The keys are the same as those
        // CardPositionRow produces, so a saved position and a listed one look alike.
        return Json{{"id", id},         {"workspaceId", input.workspace_id}, {"entityType", input.entity_type},
                    {"entityId", input.entity_id}, {"x", input.x},           {"y", input.y}};
    });

    registry.sync("nl_get_links", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto workspace = inv.arg<std::string>("workspaceId");
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(prepare(*conn, std::string("SELECT ") + kLinkColumns + "\nFROM nl_links WHERE workspace_id = ?1"));
        stmt.bind(1, workspace);
        return collect_strict(stmt, db::rows::read_json<CardLinkRow>);
    });

    registry.sync("nl_add_link", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<AddLinkInput>("data");
        auto conn = QTRY(state.conn.lock());
        const std::string id = uuid_v4();
        const auto now = now_millis();
        QCHECK(run(*conn,
                   "INSERT OR IGNORE INTO nl_links (id, workspace_id, from_type, from_id, to_type, to_id, label, "
                   "created_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   id, input.workspace_id, input.from_type, input.from_id, input.to_type, input.to_id, input.label,
                   now));
        // An existing link between the same cards stays as it was; answering it (not an
        // identifier that was never stored) keeps a later remove working.
        auto stmt = QTRY(prepare(*conn, std::string("SELECT ") + kLinkColumns +
                                            " FROM nl_links WHERE workspace_id = ?1 AND from_type = ?2 AND "
                                            "from_id = ?3 AND to_type = ?4 AND to_id = ?5"));
        // The values go to ?1 to ?5 in order: workspace, from end, to end. The label is left out
        // because it does not identify a link, so the answer carries the stored label, which can
        // differ from the one just sent.
        stmt.bind_all(input.workspace_id, input.from_type, input.from_id, input.to_type, input.to_id);
        // The statement must stand on its row before read_json can read the columns.
        QCHECK(content::step_row(stmt));
        return db::rows::read_json<CardLinkRow>(stmt);
    });

    registry.sync("nl_remove_link", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        // The number of deleted rows is not looked at, so an id that matches nothing also answers
        // null.
        QCHECK(run(*conn, "DELETE FROM nl_links WHERE id = ?1", id));
        return Json(nullptr);
    });
}

}  // namespace quorlen::notes_library
