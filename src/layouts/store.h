#pragma once
// The layouts table and its commands: list, get, create, update, delete, duplicate, mark used,
// export, import and the thumbnail placeholder.
#include <optional>
#include <string>
#include <vector>

#include "core/json_convert.h"
#include "db/db_state.h"
#include "layouts/record.h"
#include "lib/command.h"

namespace quorlen::layouts {

struct CreateLayoutInput {
    std::string name;
    std::optional<std::string> description;
    LayoutKind kind{};
    LayoutScope scope{};
    std::string specJson;
    std::optional<std::string> thumbnail;
    std::optional<std::string> workspaceId;
    std::optional<bool> pinned;
};

struct UpdateLayoutInput {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> specJson;
    std::optional<std::string> thumbnail;
    std::optional<bool> pinned;
};

Result<CreateLayoutInput> read_create_input(const Json& value);
Result<UpdateLayoutInput> read_update_input(const Json& value);

// Each runs on a connection whose lock the caller holds.
Result<LayoutRecord> query_layout_by_id(db::Connection& conn, const std::string& id);
Result<std::vector<LayoutRecord>> list_layouts(db::Connection& conn, const std::string& scope,
                                               const std::optional<std::string>& workspace_id);
Result<LayoutRecord> create_layout(db::Connection& conn, const CreateLayoutInput& input);
Result<LayoutRecord> update_layout(db::Connection& conn, const UpdateLayoutInput& input);
Status delete_layout(db::Connection& conn, const std::string& id);
Result<LayoutRecord> duplicate_layout(db::Connection& conn, const std::string& id, const std::string& new_name);
Status mark_layout_used(db::Connection& conn, const std::string& id);
// The stored text re-printed: every object's keys in byte order, two-space indentation.
Result<std::string> export_layout_json(db::Connection& conn, const std::string& id);
// Reads the file strictly before taking the lock; a bad file stores nothing.
Result<LayoutRecord> import_layout_spec(db::DbState& state, const std::string& json,
                                        const std::optional<std::string>& workspace_id);

// The start-up step: writes the presets before the connection is shared. A poisoned lock is an
// error (start-up stops); a failed insert is logged and start-up goes on.
Status seed_presets_at_startup(db::DbState& state);

void register_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::layouts

namespace quorlen {

template <>
struct JsonConvert<layouts::CreateLayoutInput> {
    static Result<layouts::CreateLayoutInput> from(const Json& v) { return layouts::read_create_input(v); }
};
template <>
struct JsonConvert<layouts::UpdateLayoutInput> {
    static Result<layouts::UpdateLayoutInput> from(const Json& v) { return layouts::read_update_input(v); }
};

}  // namespace quorlen
