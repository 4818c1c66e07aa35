#pragma once
// Starting and stopping the sync service, its two persisted settings and its start-up step.
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "sync/state.h"

namespace quorlen::sync {

// Binds and serves, then announces the service (with the port actually bound).
void start_sync_service(const lib::AppHandle* app, SyncServiceState& service, std::shared_ptr<db::DbState> db,
                        std::string device_id, std::string display_name, std::uint16_t port);
// Closes the listener before it returns, so a new start can take the same port at once.
void stop_sync_server(SyncServiceState& service);

Status app_settings_put(db::DbState& db, const std::string& key, const std::string& value);

// "sync.enabled": on only for the bare JSON boolean true.
bool read_enabled_setting(db::Connection& conn);
// "sync.port": a JSON non-negative integer's low 16 bits, else 8765.
std::uint16_t read_port_setting(db::Connection& conn);

// The start-up step: registers SyncServiceState, makes sure of the identity, makes it the
// change-log origin and starts the service when the setting says so. An error stops start-up.
Status setup_sync_service(lib::AppHandle& app);

}  // namespace quorlen::sync
