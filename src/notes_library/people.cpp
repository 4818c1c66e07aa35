// Workspace collaborators and the user's role per workspace.
#include "core/uuid.h"
#include "db/row_fields.h"
#include "notes_library/common.h"
#include "notes_library/records.h"

namespace quorlen::notes_library {
namespace {

// The members have the same order as the columns in the SELECT of nl_get_collaborators. None is
// optional, so the record below marks each of them as required.
struct CollaboratorRow {
    std::string id, workspace_id, name, role, avatar_colour;
    std::int64_t created_at = 0;
};

struct UserRoleRow {
    std::string id, workspace_id, role_title;
    std::int64_t created_at = 0;
};

}  // namespace
}  // namespace quorlen::notes_library

template <>
struct quorlen::fields::Record<quorlen::notes_library::CollaboratorRow> {
    using R = quorlen::notes_library::CollaboratorRow;
    static constexpr const char* name = "CollaboratorRow";
    // Ties each member to the camelCase key the caller sees, for example workspace_id to
    // "workspaceId". nl_add_collaborator writes the same keys by hand, so a change here must be
    // made there too.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("workspaceId", &R::workspace_id), required("name", &R::name),
        required("role", &R::role), required("avatarColour", &R::avatar_colour),
        required("createdAt", &R::created_at)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::UserRoleRow> {
    using R = quorlen::notes_library::UserRoleRow;
    static constexpr const char* name = "UserRoleRow";
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("workspaceId", &R::workspace_id), required("roleTitle", &R::role_title),
        required("createdAt", &R::created_at)};
};

namespace quorlen::notes_library {

namespace {

using content::col_text;

}  // namespace

// Each handler reads its arguments before it locks the connection, and holds the lock until it
// returns because `conn` is a local. QTRY and QCHECK leave the handler at the first failure.
void register_people_commands(lib::CommandRegistry& registry) {
    registry.sync("nl_get_collaborators", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto workspace = inv.arg<std::string>("workspaceId");
        auto conn = QTRY(state.conn.lock());
        // Oldest first. Rows with an equal created_at have no defined order among themselves.
        auto stmt = QTRY(prepare(*conn,
                                 "SELECT id, workspace_id, name, role, avatar_colour, created_at FROM nl_collaborators "
                                 "WHERE workspace_id = ?1 ORDER BY created_at ASC"));
        stmt.bind(1, workspace);
        return collect_strict(stmt, db::rows::read_json<CollaboratorRow>);
    });

    registry.sync("nl_add_collaborator", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<AddCollaboratorInput>("data");
        auto conn = QTRY(state.conn.lock());
        // The identifier and time are taken once, so the stored row and the reply below carry the
        // same values without reading the row back.
        const std::string id = uuid_v4();
        const auto now = now_millis();
        // The default covers a colour that was not given. An empty string counts as given and is
        // stored as it is.
        const std::string colour = input.avatar_colour.value_or("#83658B");
        QCHECK(run(*conn,
                   "INSERT INTO nl_collaborators (id, workspace_id, name, role, avatar_colour, created_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   id, input.workspace_id, input.name, input.role, colour, now));
        return Json{{"id", id},           {"workspaceId", input.workspace_id}, {"name", input.name},
                    {"role", input.role}, {"avatarColour", colour},            {"createdAt", now}};
    });

    registry.sync("nl_remove_collaborator", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        // SQLite does not treat a DELETE that matches no row as an error.
        QCHECK(run(*conn, "DELETE FROM nl_collaborators WHERE id = ?1", id));
        return Json(nullptr);
    });

    registry.sync("nl_get_user_role", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto workspace = inv.arg<std::string>("workspaceId");
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(prepare(*conn,
                                 "SELECT id, workspace_id, role_title, created_at "
                                 "FROM nl_user_roles WHERE workspace_id = ?1 LIMIT 1"));
        stmt.bind(1, workspace);
        // QTRY passes on a failed step first, so null here means that the workspace has no role
        // row.
        if (!QTRY(stmt.step())) return Json(nullptr);
        return db::rows::read_json<UserRoleRow>(stmt);
    });

    registry.sync("nl_set_user_role", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<SetUserRoleInput>("data");
        // The lock spans both the look-up and the write, so no other holder of it can add a row
        // for the workspace in between.
        auto conn = QTRY(state.conn.lock());
        // One row per workspace is kept by reusing the existing row's identifier; a failed
        // look-up only means a new one.
        std::string id;
        if (auto stmt = prepare(*conn, "SELECT id FROM nl_user_roles WHERE workspace_id = ?1 LIMIT 1")) {
            stmt->bind(1, input.workspace_id);
            auto has = stmt->step();
            // `has` can hold an error or a boolean: the first test rules out a failed step, the
            // second an empty result.
            if (has && *has) {
                if (auto existing = col_text(*stmt, 0)) id = *existing;
            }
        }
        // Still empty when there was no row or the look-up failed.
        if (id.empty()) id = uuid_v4();
        const auto now = now_millis();
        // created_at is written anew on each call, so it tells when the role was last set, not
        // when it was first set.
        QCHECK(run(*conn,
                   "INSERT OR REPLACE INTO nl_user_roles (id, workspace_id, role_title, created_at) "
                   "VALUES (?1, ?2, ?3, ?4)",
                   id, input.workspace_id, input.role_title, now));
        // Goes through the same record as nl_get_user_role, so both replies have the same keys.
        return db::rows::to_json(UserRoleRow{id, input.workspace_id, input.role_title, now});
    });
}

}  // namespace quorlen::notes_library
