// Library workspaces and the library's own onboarding flag.
#include "core/log.h"
#include "core/uuid.h"
#include "db/row_fields.h"
#include "notes_library/common.h"
#include "notes_library/records.h"

namespace quorlen::notes_library {
namespace {

// Description and icon are optional because either may be null in a row; the other members are
// required in the record below.
struct LibraryWorkspaceRow {
    std::string id, name;
    std::optional<std::string> description;
    std::string colour;
    std::optional<std::string> icon;
    std::int64_t created_at = 0;
    bool is_active = false;
};

}  // namespace
}  // namespace quorlen::notes_library

template <>
struct quorlen::fields::Record<quorlen::notes_library::LibraryWorkspaceRow> {
    using R = quorlen::notes_library::LibraryWorkspaceRow;
    static constexpr const char* name = "LibraryWorkspaceRow";
    // The entries follow the column order of the SELECT in nl_get_workspaces. nl_create_workspace
    // builds its reply with the same keys by hand, so keep the two in step.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("name", &R::name), optional("description", &R::description),
        required("colour", &R::colour), optional("icon", &R::icon), required("createdAt", &R::created_at),
        required("isActive", &R::is_active)};
};

namespace quorlen::notes_library {

// The fixed identifier 1 makes this a single-row table in use. OR IGNORE leaves a row that already
// has this identifier alone, so seeding again does not reset a finished onboarding.
Status seed_onboarding_row(db::Connection& conn) {
    return run(conn, "INSERT OR IGNORE INTO nl_onboarding (id, completed, completed_at) VALUES (1, 0, NULL)");
}

void seed_library_onboarding(db::DbState& state) {
    auto conn = state.conn.lock();
    // Folds a failed lock and a failed insert into one status. The double dereference goes through
    // the result first and then the lock handle.
    auto seeded = conn ? seed_onboarding_row(**conn) : Status(fail(conn.error()));
    // The function returns nothing, so the log entry is the only trace of a failure.
    if (!seeded) log::warn(kLog, "could not add the library's onboarding row: {}", seeded.error());
}

void register_workspace_commands(lib::CommandRegistry& registry) {
    registry.sync("nl_get_workspaces", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(prepare(*conn,
                                 "SELECT id, name, description, colour, icon, created_at, is_active FROM nl_workspaces "
                                 "ORDER BY created_at ASC"));
        return collect_strict(stmt, db::rows::read_json<LibraryWorkspaceRow>);
    });

    registry.sync("nl_create_workspace", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<CreateWorkspaceInput>("data");
        auto conn = QTRY(state.conn.lock());
        const std::string id = uuid_v4();
        const auto now = now_millis();
        // Colour and icon get defaults when not given, while the description has none and is
        // stored as null.
        const std::string colour = input.colour.value_or("#705278");
        const std::string icon = input.icon.value_or("briefcase");
        // The literal 1 marks a new workspace as active. The statement does not change the flag of
        // other workspaces.
        QCHECK(run(*conn,
                   "INSERT INTO nl_workspaces (id, name, description, colour, icon, created_at, is_active) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1)",
                   id, input.name, input.description, colour, icon, now));
        return Json{{"id", id},         {"name", input.name},   {"description", opt_json(input.description)},
                    {"colour", colour}, {"icon", icon},         {"createdAt", now},
                    {"isActive", true}};
    });

    registry.sync("nl_update_workspace", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<UpdateWorkspaceInput>("data");
        auto conn = QTRY(state.conn.lock());
        // Each given field has its own UPDATE, so columns that were not given keep their values.
        // QCHECK returns at the first failure and the fields after it are not tried.
        if (input.name) QCHECK(run(*conn, "UPDATE nl_workspaces SET name = ?1 WHERE id = ?2", *input.name, input.id));
        if (input.description)
            QCHECK(run(*conn, "UPDATE nl_workspaces SET description = ?1 WHERE id = ?2", *input.description, input.id));
        if (input.colour)
            QCHECK(run(*conn, "UPDATE nl_workspaces SET colour = ?1 WHERE id = ?2", *input.colour, input.id));
        if (input.icon) QCHECK(run(*conn, "UPDATE nl_workspaces SET icon = ?1 WHERE id = ?2", *input.icon, input.id));
        // Tests whether a value was given, not the value itself, so isActive false still runs the
        // update and writes 0.
        if (input.is_active)
            QCHECK(run(*conn, "UPDATE nl_workspaces SET is_active = ?1 WHERE id = ?2",
                       static_cast<std::int64_t>(*input.is_active ? 1 : 0), input.id));
        return Json(nullptr);
    });

    registry.sync("nl_delete_workspace", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        // The statement names only nl_workspaces. Rows elsewhere that carry this identifier change
        // only through foreign keys or triggers in the schema.
        QCHECK(run(*conn, "DELETE FROM nl_workspaces WHERE id = ?1", id));
        return Json(nullptr);
    });

    registry.sync("nl_onboarding_status", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto conn = QTRY(state.conn.lock());
        // Reads the row that seed_onboarding_row adds under identifier 1.
        auto stmt = QTRY(prepare(*conn, "SELECT completed, completed_at FROM nl_onboarding WHERE id = 1"));
        // The statement must stand on a row before its columns are read below.
        QCHECK(content::step_row(stmt));
        // Only a non-zero integer counts as completed; a null or text value gives false. The
        // freshly seeded row (0, NULL) therefore yields completed false and completedAt null.
        const bool completed = stmt.column_type(0) == SQLITE_INTEGER && stmt.get_int(0) != 0;
        auto completed_at = QTRY(content::col_opt_i64(stmt, 1));
        return Json{{"completed", completed}, {"completedAt", opt_json(completed_at)}};
    });

    registry.sync("nl_complete_onboarding", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto conn = QTRY(state.conn.lock());
        // This is a plain UPDATE, so it changes nothing unless the row was seeded first. Calling
        // it again replaces completed_at with the later time.
        QCHECK(run(*conn, "UPDATE nl_onboarding SET completed = 1, completed_at = ?1 WHERE id = 1", now_millis()));
        return Json(nullptr);
    });
}

}  // namespace quorlen::notes_library
