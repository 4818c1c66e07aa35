// Card positions on a workspace's board and the links drawn between cards.
#include "core/uuid.h"
#include "notes_library/common.h"
#include "notes_library/records.h"

namespace quorlen::notes_library {

namespace {

using content::col_f64;
using content::col_i64;
using content::col_opt_text;
using content::col_text;

Result<Json> map_position(const db::Statement& s) {
    Json p;
    p["id"] = QTRY(col_text(s, 0));
    p["workspaceId"] = QTRY(col_text(s, 1));
    p["entityType"] = QTRY(col_text(s, 2));
    p["entityId"] = QTRY(col_text(s, 3));
    p["x"] = QTRY(col_f64(s, 4));
    p["y"] = QTRY(col_f64(s, 5));
    return p;
}

Result<Json> map_link(const db::Statement& s) {
    Json l;
    l["id"] = QTRY(col_text(s, 0));
    l["workspaceId"] = QTRY(col_text(s, 1));
    l["fromType"] = QTRY(col_text(s, 2));
    l["fromId"] = QTRY(col_text(s, 3));
    l["toType"] = QTRY(col_text(s, 4));
    l["toId"] = QTRY(col_text(s, 5));
    l["label"] = opt_json(QTRY(col_opt_text(s, 6)));
    l["createdAt"] = QTRY(col_i64(s, 7));
    return l;
}

constexpr const char* kLinkColumns = "id, workspace_id, from_type, from_id, to_type, to_id, label, created_at";

}  // namespace

void register_board_commands(lib::CommandRegistry& registry) {
    registry.sync("nl_get_card_positions", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto workspace = inv.arg<std::string>("workspaceId");
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(prepare(*conn,
                                 "SELECT id, workspace_id, entity_type, entity_id, x, y\n"
                                 "FROM nl_card_positions WHERE workspace_id = ?1"));
        stmt.bind(1, workspace);
        return collect_strict(stmt, map_position);
    });

    registry.sync("nl_save_card_position", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<SaveCardPositionInput>("data");
        auto conn = QTRY(state.conn.lock());
        const std::string id = uuid_v4();
        QCHECK(run(*conn,
                   "INSERT OR REPLACE INTO nl_card_positions (id, workspace_id, entity_type, entity_id, x, y)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   id, input.workspace_id, input.entity_type, input.entity_id, input.x, input.y));
        return Json{{"id", id},         {"workspaceId", input.workspace_id}, {"entityType", input.entity_type},
                    {"entityId", input.entity_id}, {"x", input.x},           {"y", input.y}};
    });

    registry.sync("nl_get_links", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto workspace = inv.arg<std::string>("workspaceId");
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(prepare(*conn, std::string("SELECT ") + kLinkColumns + "\nFROM nl_links WHERE workspace_id = ?1"));
        stmt.bind(1, workspace);
        return collect_strict(stmt, map_link);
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
        stmt.bind_all(input.workspace_id, input.from_type, input.from_id, input.to_type, input.to_id);
        QCHECK(content::step_row(stmt));
        return map_link(stmt);
    });

    registry.sync("nl_remove_link", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        QCHECK(run(*conn, "DELETE FROM nl_links WHERE id = ?1", id));
        return Json(nullptr);
    });
}

}  // namespace quorlen::notes_library
