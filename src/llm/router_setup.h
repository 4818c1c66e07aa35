#pragma once
// Start-up of the router: the default rows of its tables and the background retry of queued
// cloud calls.
#include "lib/fwd.h"

namespace quorlen::db {
struct DbState;
}

namespace quorlen::llm {

// The five task routes and the budget row; failures are logged, never fatal.
void seed_router_tables(db::DbState& db);

// Retries queued cloud calls now and then every 60 seconds, one run at a time.
void run_cloud_retry_loop(lib::AppHandle& app);

}  // namespace quorlen::llm
