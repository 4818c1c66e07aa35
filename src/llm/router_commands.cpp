// The commands of the router: task routes, the budget and its ledger, the queued cloud calls,
// and one routed completion.
#include <cmath>

#include "db/db_state.h"
#include "lib/command.h"
#include "llm/budget.h"
#include "llm/cloud_queue.h"
#include "llm/commands.h"
#include "llm/router.h"
#include "llm/router_json.h"
#include "llm/routes.h"

namespace quorlen::llm {
namespace {

// Locks the shared connection and turns a failed lock into the same text the rest of the router
// uses. The returned lock keeps the connection held until the handler's `conn` goes out of scope,
// so a handler must not call anything that locks the database itself while it has one.
Result<Guarded<db::Connection>::Lock> lock_db(lib::Invocation& inv) {
    auto& db = inv.state<db::DbState>("state");
    auto conn = db.conn.lock();
    if (!conn) return fail(lock_poisoned_text(conn.error()));
    return std::move(*conn);
}

}  // namespace

// Handlers that work on the tables directly take the lock here. Those that go through
// resolve_task_route, check_budget, router_complete or retry_pending_cloud_calls pass inv.app()
// and take none; resolve_task_route, for one, locks the same connection itself.
void register_router_commands(lib::CommandRegistry& registry) {
    using lib::Invocation;

    registry.async("llm_router_get_routing", [](Invocation& inv) -> Result<Json> {
        auto conn = QTRY(lock_db(inv));
        // Starts as an array so that an empty table is sent as [] and not as null.
        Json out = Json::array();
        for (const auto& r : QTRY(list_task_routes(*conn))) out.push_back(task_route_to_json(r));
        return out;
    });

    // With useRecommendation false and both ids filled, resolve_task_route returns this row as it
    // stands; with true, the ids are just a cached result that the next resolve may replace.
    // updatedAt is left unset because the upsert stamps the time itself.
    registry.async("llm_router_set_routing", [](Invocation& inv) -> Result<Json> {
        TaskRoute route;
        route.taskId = inv.arg<RouterTask>("taskId");
        route.providerId = inv.arg<std::string>("providerId");
        route.modelId = inv.arg<std::string>("modelId");
        route.baseUrlOverride = inv.opt<std::string>("baseUrlOverride");
        route.useRecommendation = inv.arg<bool>("useRecommendation");
        auto conn = QTRY(lock_db(inv));
        QCHECK(upsert_task_route(*conn, route));
        return Json(nullptr);
    });

    registry.async("llm_router_reset_routing", [](Invocation& inv) -> Result<Json> {
        auto conn = QTRY(lock_db(inv));
        // No WHERE: every task goes back to recommendations. The ids stay in the rows until a
        // later resolve overwrites them, and an address override survives that too.
        QTRY(conn->execute("UPDATE task_routing SET use_recommendation = 1, updated_at = datetime('now')"));
        return Json(nullptr);
    });

    registry.async("llm_router_recommend_for_task", [](Invocation& inv) -> Result<Json> {
        auto task = inv.arg<RouterTask>("taskId");
        // Not a pure read: resolving also writes the recommendation into the task's row. When no
        // model is found the answer is still a success, with empty ids and the reason.
        return route_recommendation_to_json(QTRY(resolve_task_route(inv.app(), task)));
    });

    registry.async("llm_router_complete_for_task", [](Invocation& inv) -> Result<Json> {
        RouterRequest request;
        request.task = inv.arg<RouterTask>("taskId");
        request.system = inv.opt<std::string>("system");
        request.messages = inv.arg<std::vector<Message>>("messages");
        request.maxTokens = inv.arg<std::uint32_t>("maxTokens");
        request.temperature = inv.arg<float>("temperature");
        request.responseFormat = inv.opt<ResponseFormat>("responseFormat");
        // A missing flag counts as not confirmed.
        request.userConfirmedOverWarn = inv.opt<bool>("userConfirmedOverWarn").value_or(false);
        request.voiceOverride = inv.opt<std::string>("voiceOverride");
        return completion_response_to_json(QTRY(router_complete(inv.app(), std::move(request))));
    });

    registry.async("budget_get_settings", [](Invocation& inv) -> Result<Json> {
        auto conn = QTRY(lock_db(inv));
        return budget_settings_to_json(QTRY(get_budget_settings(*conn)));
    });

    registry.async("budget_set_settings", [](Invocation& inv) -> Result<Json> {
        auto cap = inv.arg<double>("monthlyCapUsd");
        auto warn = inv.arg<double>("warnThresholdPercent");
        auto enforced = inv.arg<bool>("enforced");
        if (cap < 0) return fail("monthly_cap_usd cannot be negative");
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // as well; 0 and 100 are accepted.
        if (!(warn >= 0 && warn <= 100)) return fail("warn_threshold_percent must be between 0 and 100");
        auto conn = QTRY(lock_db(inv));
        // An UPDATE and not an upsert: it relies on the 'default' row that start-up seeds.
        QTRY(conn->execute("UPDATE budget_settings SET monthly_cap_usd = ?1, warn_threshold_percent = ?2, enforced = ?3, "
                           "updated_at = datetime('now') WHERE id = 'default'",
                           cap, warn, static_cast<std::int64_t>(enforced ? 1 : 0)));
        return Json(nullptr);
    });

    registry.async("budget_get_current_month_spend", [](Invocation& inv) -> Result<Json> {
        auto conn = QTRY(lock_db(inv));
        return Json(QTRY(month_to_date_spend(*conn)));
    });

    registry.async("budget_get_usage_history", [](Invocation& inv) -> Result<Json> {
        auto limit = inv.arg<std::uint32_t>("limit");
        auto days_back = inv.opt<std::uint32_t>("daysBack");
        auto conn = QTRY(lock_db(inv));
        Json out = Json::array();
        for (const auto& e : QTRY(usage_history(*conn, limit, days_back))) out.push_back(usage_ledger_entry_to_json(e));
        return out;
    });

    registry.async("llm_router_check_budget_for_task", [](Invocation& inv) -> Result<Json> {
        auto task = inv.arg<RouterTask>("taskId");
        auto input = inv.arg<std::uint32_t>("estimatedInputTokens");
        auto output = inv.arg<std::uint32_t>("maxOutputTokens");
        auto route = QTRY(resolve_task_route(inv.app(), task));
        // An empty provider is how resolve_task_route says that no model was found. There is
        // nothing to price then, so its reason becomes the error.
        if (route.providerId.empty()) return fail("No model available for task: " + route.reason);
        return budget_check_to_json(QTRY(check_budget(inv.app(), route.providerId, route.modelId, input, output)));
    });

    registry.async("pending_cloud_calls_list", [](Invocation& inv) -> Result<Json> {
        auto conn = QTRY(lock_db(inv));
        Json out = Json::array();
        for (const auto& c : QTRY(list_pending_cloud_calls(*conn))) out.push_back(pending_cloud_call_to_json(c));
        return out;
    });

    registry.async("pending_cloud_calls_cancel", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::int64_t>("id");
        auto conn = QTRY(lock_db(inv));
        QCHECK(delete_pending_cloud_call(*conn, id));
        return Json(nullptr);
    });

    registry.async("pending_cloud_calls_retry_now", [](Invocation& inv) -> Result<Json> {
        // every_row is set here, while the background loop leaves the options at their defaults.
        QCHECK(retry_pending_cloud_calls(inv.app(), RetryOptions{.every_row = true}));
        return Json(nullptr);
    });
}

}  // namespace quorlen::llm
