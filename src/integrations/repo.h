#pragma once
// What the user has done with each integration: one row per integration in `integrations`
// (enabled flag, configuration text, seeded version, times), the commands over those rows and
// the removal of an integration's own data.
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "db/db_state.h"
#include "lib/command.h"

namespace quorlen::integrations {

struct InstalledIntegration {
    std::string id;
    bool enabled = false;
    std::optional<std::string> configJson;
    std::optional<std::string> version;
    std::optional<std::string> enabledAt;
    std::optional<std::string> disabledAt;
    std::string createdAt;
    std::string updatedAt;
};

Json installed_to_json(const InstalledIntegration& row);

// Each runs on a connection whose lock the caller holds.
Result<std::optional<InstalledIntegration>> get_integration_row(db::Connection& conn, const std::string& id);
Result<std::vector<InstalledIntegration>> list_integration_rows(db::Connection& conn);
// Disabling an identifier without a row fails with "Integration not found: {id}" and changes nothing.
Result<InstalledIntegration> set_integration_enabled(db::Connection& conn, const std::string& id, bool on);
Status upsert_disabled_default(db::Connection& conn, const std::string& id, const std::string& version);

// Removal handlers by integration identifier (compared byte for byte). A handler runs inside
// the caller's transaction.
using DataRemover = std::function<Status(db::Connection&)>;
const DataRemover* find_data_remover(const std::string& id);
Status remove_task_board_data(db::Connection& conn);
// The handler's deletions and the disabling in one transaction: a failure of either leaves the
// data whole and the integration as it was.
Status remove_integration_data(db::Connection& conn, const std::string& id);

// "https://" or "mailto:" exactly (case-sensitive); anything else is refused before opening.
Status check_external_url(const std::string& url);

// The start-up step: loads the catalogue and gives every entry a disabled row. Logs, never fails.
void seed_integrations(lib::AppHandle& app);

void register_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::integrations
