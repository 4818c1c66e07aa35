#pragma once
// Requests to be told when a coming integration arrives, and the daily pass that keeps only the
// oldest request per integration and forgets requests after 730 days.
#include <cstdint>

#include "core/result.h"
#include "db/sqlite.h"
#include "lib/app.h"
#include "lib/command.h"

namespace quorlen::integrations {

struct PruneCounts {
    int deduplicated = 0;
    int aged_out = 0;
};

// One pass over the table at `now_unix` (whole seconds).
Result<PruneCounts> prune_notify_requests(db::Connection& conn, std::int64_t now_unix);
// One pass with its log lines, looking the database up through the application handle.
void notify_retention_pass(lib::AppHandle& app, std::int64_t now_unix);
// Starts the daily task; its first pass comes one day after the start.
void start_notify_retention(lib::AppHandle& app);

void register_notify_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::integrations
