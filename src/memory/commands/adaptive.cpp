// Running the adaptive pass on demand, and reviewing the suggestions it leaves: list, count the
// pending ones, approve (which applies the change) and reject.
#include "memory/adaptive.h"
#include "memory/commands/common.h"
#include "memory/suggestions.h"

namespace quorlen::memory {

// Failures come back to the caller in two forms: most commands here prefix a failed lock with "db
// lock: ", while the pending count passes the lock's error on unchanged.
void register_adaptive_commands(lib::CommandRegistry& registry) {
    using lib::Invocation;

    registry.async("mem_adaptive_run_now", [](Invocation& inv) -> Result<Json> {
        auto result = QTRY(run_adaptive_update(inv.app(), true));
        return to_json(result);
    });

    registry.async("mem_suggestions_list", [](Invocation& inv) -> Result<Json> {
        // A missing status is handed on as an empty optional, so list_suggestions decides what an
        // unfiltered list holds.
        auto status = inv.opt<std::string>("status");
        auto conn = QTRY_CTX("db lock: ", inv.state<db::DbState>("state").conn.lock());
        auto rows = QTRY(list_suggestions(*conn, status));
        Json out = Json::array();
        for (const auto& row : rows) out.push_back(to_json(row));
        return out;
    });

    registry.async("mem_suggestions_pending_count", [](Invocation& inv) -> Result<Json> {
        auto conn = QTRY(inv.state<db::DbState>("state").conn.lock());
        // The reply is a bare number, not an object with a field.
        return Json(QTRY(pending_suggestion_count(*conn)));
    });

    registry.async("mem_suggestion_approve", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        // Called without a lock taken here: apply_suggestion gets the app handle, whereas
        // reject_suggestion below works on a connection this command has already locked.
        QCHECK(apply_suggestion(inv.app(), id));
        return Json(nullptr);
    });

    registry.async("mem_suggestion_reject", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY_CTX("db lock: ", inv.state<db::DbState>("state").conn.lock());
        QCHECK(reject_suggestion(*conn, id));
        return Json(nullptr);
    });
}

}  // namespace quorlen::memory
