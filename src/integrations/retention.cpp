/*
 * Stores requests to hear about an integration in integration_notify and thins that table once a
 * day. The timer runs a pass that looks the database up, holds its lock for the whole prune and
 * turns each failure into a warning, so a failed pass simply waits for the next tick. The two
 * commands write and read the same table under the same lock.
 */
#include "integrations/retention.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "core/log.h"
#include "core/time.h"
#include "db/db_state.h"

namespace quorlen::integrations {

using lib::Invocation;

namespace {

constexpr const char* kRetentionLogTarget = "quorlen_desktop_lib::integrations::retention";
// 63,072,000 seconds. A row stamped exactly that long ago survives, because the comparison in the
// prune is strict.
constexpr std::int64_t kKeepSeconds = 730LL * 86400;

}  // namespace

Result<PruneCounts> prune_notify_requests(db::Connection& conn, std::int64_t now_unix) {
    PruneCounts counts;
    // A row goes when an older one exists for the same integration: times 10, 20 and 30 leave 10.
    // Rows that share the oldest time all stay.
    counts.deduplicated = QTRY(conn.execute(
        "DELETE FROM integration_notify WHERE EXISTS (SELECT 1 FROM integration_notify n2 "
        "WHERE n2.integration_id = integration_notify.integration_id "
        "AND n2.created_at < integration_notify.created_at)"));
    // Runs after the deduplication, so the age that counts is that of the oldest request, and no
    // row is counted twice.
    counts.aged_out = QTRY(conn.execute("DELETE FROM integration_notify WHERE created_at < ?1", now_unix - kKeepSeconds));
    return counts;
}

void notify_retention_pass(lib::AppHandle& app, std::int64_t now_unix) {
    auto* state = app.states().get<db::DbState>();
    if (!state) {
        log::warn(kRetentionLogTarget, "[NotifyRetention] DbState unavailable; skipping scan");
        return;
    }
    auto conn = state->conn.lock();
    if (!conn) {
        log::warn(kRetentionLogTarget, "[NotifyRetention] DB lock poisoned: {}", conn.error());
        return;
    }
    auto counts = prune_notify_requests(**conn, now_unix);
    if (!counts) {
        log::warn(kRetentionLogTarget, "[NotifyRetention] prune failed: {}", counts.error());
        return;
    }
    if (counts->deduplicated > 0 || counts->aged_out > 0)
        log::info(kRetentionLogTarget, "[NotifyRetention] pruned {} dedupe + {} aged-out rows from integration_notify",
                  counts->deduplicated, counts->aged_out);
}

void start_notify_retention(lib::AppHandle& app) {
    // The periodic timer fires once at once; that first tick is let pass so the first pass
    // comes a full day after start.
    auto first = std::make_shared<std::atomic<bool>>(true);
    lib::AppHandle handle = app;
    app.runtime().every(std::chrono::hours(24), MissedTick::Delay, [handle, first]() mutable {
        // exchange returns the old value: true on the first tick, false from then on. The flag
        // sits behind a shared pointer so that copies of the callback see one value.
        if (first->exchange(false)) return;
        notify_retention_pass(handle, unix_seconds_now());
    });
}

void register_notify_commands(lib::CommandRegistry& registry) {
    registry.sync("integration_notify_me", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("integrationId");
        auto conn = QTRY(inv.state<db::DbState>("state").conn.lock());
        // A row that would break a uniqueness rule is skipped without an error.
        QCHECK(conn->execute("INSERT OR IGNORE INTO integration_notify (integration_id) VALUES (?1)", id));
        return Json(nullptr);
    });
    registry.sync("integration_notify_list", [](Invocation& inv) -> Result<Json> {
        auto conn = QTRY(inv.state<db::DbState>("state").conn.lock());
        // DISTINCT because duplicates can stand in the table until the next pass.
        auto stmt = QTRY(conn->prepare("SELECT DISTINCT integration_id FROM integration_notify"));
        Json out = Json::array();
        while (QTRY(stmt.step())) out.push_back(stmt.get_text(0));
        return out;
    });
}

}  // namespace quorlen::integrations
