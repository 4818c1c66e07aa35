// The folder and note tree of a workspace.
#include "core/uuid.h"
#include "db/row_fields.h"
#include "notes_library/common.h"
#include "notes_library/records.h"

namespace quorlen::notes_library {
namespace {

// A workspace's whole tree is read at once and may hold thousands of nodes: the record's JSON
// form lays each object's members out in storage reserved once.
struct NodeRow {
    // Members, field list and the select in nl_get_nodes all keep the same order. A new column has
    // to be added to all three.
    std::string id, workspace_id;
    // None for a node at the top of the tree.
    std::optional<std::string> parent_id;
    std::string name;
    std::int64_t level = 0;
    std::optional<std::string> description;
    std::string colour;
    std::optional<std::string> icon;
    std::int64_t sort_order = 0, created_at = 0;
};

}  // namespace
}  // namespace quorlen::notes_library

// Stands at global scope, as a specialisation must be declared in a namespace that encloses its
// template.
template <>
struct quorlen::fields::Record<quorlen::notes_library::NodeRow> {
    using R = quorlen::notes_library::NodeRow;
    static constexpr const char* name = "NodeRow";
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("workspaceId", &R::workspace_id), optional("parentId", &R::parent_id),
        required("name", &R::name), required("level", &R::level), optional("description", &R::description),
        required("colour", &R::colour), optional("icon", &R::icon), required("sortOrder", &R::sort_order),
        required("createdAt", &R::created_at)};
};

namespace quorlen::notes_library {

namespace {

constexpr const char* kMoveIntoOwnSubtree = "A node cannot be moved under itself or one of its descendants";

// Other code walks a node's descendants recursively, so a move that would close a loop in the
// parent links is refused before anything of the call is written. UNION (not UNION ALL) keeps
// the walk finite even on a database that already holds a loop.
Status check_move(db::Connection& conn, const std::string& id, const std::string& new_parent) {
    // The walk below starts with the children, so the node itself is normally not in its result
    // and has to be compared separately.
    if (new_parent == id) return fail(kMoveIntoOwnSubtree);
    // Collects everything below the moved node and looks for the new parent in it. With A over B
    // over C, moving A under C finds C among B and C and is refused; moving C under A finds
    // nothing below C and is allowed.
    auto stmt = QTRY(prepare(conn,
                             "WITH RECURSIVE below(id) AS (SELECT id FROM nl_nodes WHERE parent_id = ?1 "
                             "UNION SELECT n.id FROM nl_nodes n JOIN below b ON n.parent_id = b.id) "
                             "SELECT 1 FROM below WHERE id = ?2 LIMIT 1"));
    // ?1 is the node being moved, ?2 its new parent.
    stmt.bind_all(id, new_parent);
    // One row is enough for a refusal; an error while stepping is passed on and also stops the
    // move.
    if (QTRY(stmt.step())) return fail(kMoveIntoOwnSubtree);
    return {};
}

}  // namespace

// Registers the commands over nl_nodes. The tree is stored as parent links and sent as a flat
// list, so the receiver builds it from parentId.
void register_node_commands(lib::CommandRegistry& registry) {
    registry.sync("nl_get_nodes", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto workspace = inv.arg<std::string>("workspaceId");
        auto conn = QTRY(state.conn.lock());
        // Siblings follow their sort order, and nodes with equal values, such as new ones with the
        // default 0, follow their creation time.
        auto stmt = QTRY(prepare(*conn,
                                 "SELECT id, workspace_id, parent_id, name, level, description, colour, icon, "
                                 "sort_order, created_at FROM nl_nodes WHERE workspace_id = ?1 "
                                 "ORDER BY sort_order ASC, created_at ASC"));
        stmt.bind(1, workspace);
        return collect_strict(stmt, db::rows::read_json<NodeRow>);
    });

    registry.sync("nl_create_node", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<CreateNodeInput>("data");
        auto conn = QTRY(state.conn.lock());
        const std::string id = uuid_v4();
        const auto now = now_millis();
        // Missing inputs are replaced before the insert, so the row and the reply carry the same
        // values. The level is the caller's number or 1; it isn't worked out from the parent.
        const std::int64_t level = input.level.value_or(1);
        const std::string colour = input.colour.value_or("#705278");
        const std::string icon = input.icon.value_or("folder");
        const std::int64_t sort_order = input.sort_order.value_or(0);
        QCHECK(run(*conn,
                   "INSERT INTO nl_nodes (id, workspace_id, parent_id, name, level, description, colour, icon, "
                   "sort_order, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                   id, input.workspace_id, input.parent_id, input.name, level, input.description, colour, icon,
                   sort_order, now));
        // The same keys in the same order as the record's field list, so a created node looks like
        // a listed one. A missing parent or description is sent as null.
        Json n;
        n["id"] = id;
        n["workspaceId"] = input.workspace_id;
        n["parentId"] = opt_json(input.parent_id);
        n["name"] = input.name;
        n["level"] = level;
        n["description"] = opt_json(input.description);
        n["colour"] = colour;
        n["icon"] = icon;
        n["sortOrder"] = sort_order;
        n["createdAt"] = now;
        return n;
    });

    // Writes only the fields that are present, each with its own statement. The parent has three
    // cases: absent leaves it alone, null moves the node to the top, and a value moves it under
    // that node.
    registry.sync("nl_update_node", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<UpdateNodeInput>("data");
        auto conn = QTRY(state.conn.lock());
        // Runs before any of the updates, so a refused move leaves name, colour and the rest
        // unchanged as well. A null parent can't close a loop and needs no check.
        if (input.parent_id && *input.parent_id) QCHECK(check_move(*conn, input.id, **input.parent_id));
        if (input.name) QCHECK(run(*conn, "UPDATE nl_nodes SET name = ?1 WHERE id = ?2", *input.name, input.id));
        if (input.description)
            QCHECK(run(*conn, "UPDATE nl_nodes SET description = ?1 WHERE id = ?2", *input.description, input.id));
        if (input.colour) QCHECK(run(*conn, "UPDATE nl_nodes SET colour = ?1 WHERE id = ?2", *input.colour, input.id));
        if (input.sort_order)
            QCHECK(run(*conn, "UPDATE nl_nodes SET sort_order = ?1 WHERE id = ?2", *input.sort_order, input.id));
        // Tests only the outer optional, so that an explicit null gets through and clears the
        // parent.
        if (input.parent_id)
            QCHECK(run(*conn, "UPDATE nl_nodes SET parent_id = ?1 WHERE id = ?2", *input.parent_id, input.id));
        return Json(nullptr);
    });

    registry.sync("nl_delete_node", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        // An error here ends the command, so the canvas note is touched only after the node's
        // delete has succeeded.
        QCHECK(run(*conn, "DELETE FROM nl_nodes WHERE id = ?1", id));
        // The canvas note that shares the node's identifier is the same note; its removal is
        // best effort, the node itself is gone either way.
        (void)run(*conn, "UPDATE notes SET deleted_at = datetime('now') WHERE id = ?1", id);
        return Json(nullptr);
    });

    // Makes the position in the list the new sort order: for b, a the node b gets 0 and a gets 1.
    // Nodes that aren't in the list keep their old value, so a caller should send all siblings to
    // get a complete order.
    registry.sync("nl_reorder_nodes", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto ids = inv.arg<std::vector<std::string>>("ids");
        auto conn = QTRY(state.conn.lock());
        for (std::size_t i = 0; i < ids.size(); ++i)
            QCHECK(run(*conn, "UPDATE nl_nodes SET sort_order = ?1 WHERE id = ?2", static_cast<std::int64_t>(i), ids[i]));
        return Json(nullptr);
    });
}

}  // namespace quorlen::notes_library
