#include "llm/router_setup.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "core/log.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "llm/budget.h"
#include "llm/cloud_queue.h"
#include "llm/routes.h"

namespace quorlen::llm {
namespace {
constexpr const char* kRouterSetupLog = "quorlen::llm::router";
}

void seed_router_tables(db::DbState& db) {
    auto conn = db.conn.lock();
    if (!conn) {
        log::warn(kRouterSetupLog, "task_routing seed: db lock poisoned");
        return;
    }
    if (auto r = seed_default_task_routes(**conn); !r)
        log::warn(kRouterSetupLog, "Failed to seed default task routes: {}", r.error());
    if (auto r = seed_default_budget_settings(**conn); !r)
        log::warn(kRouterSetupLog, "Failed to seed default budget settings: {}", r.error());
}

void run_cloud_retry_loop(lib::AppHandle& app) {
    // A run waits on providers, so it goes to the blocking pool; a tick that finds the previous
    // run still going is skipped rather than queued behind it.
    auto busy = std::make_shared<std::atomic<bool>>(false);
    lib::AppHandle* handle = &app;
    app.runtime().every(std::chrono::seconds(60), MissedTick::Delay, [handle, busy] {
        if (busy->exchange(true)) return;
        bool started = handle->runtime().spawn_blocking([handle, busy] {
            if (auto r = retry_pending_cloud_calls(*handle); !r)
                log::warn(kRouterSetupLog, "retry_loop iteration failed: {}", r.error());
            busy->store(false);
        });
        if (!started) busy->store(false);
    });
}

}  // namespace quorlen::llm
