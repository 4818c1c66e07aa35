#pragma once
// The monthly cloud budget (budget_settings), the usage ledger (cloud_usage_ledger), the input
// token estimate of a routed request and the budget decision before a cloud call.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "db/sqlite.h"
#include "llm/cloud_registry.h"
#include "llm/routes.h"
#include "llm/types.h"

namespace quorlen::lib {
class AppHandle;
}

namespace quorlen::llm {

struct BudgetSettings {
    double monthlyCapUsd = 0.0;
    double warnThresholdPercent = 80.0;
    bool enforced = true;
    std::string updatedAt;
};
Json budget_settings_to_json(const BudgetSettings& settings);

struct UsageLedgerEntry {
    std::int64_t id = 0;
    std::string occurredAt;
    std::string providerId;
    std::string modelId;
    std::optional<std::string> taskId;
    std::int64_t inputTokens = 0;
    std::int64_t outputTokens = 0;
    std::int64_t cacheReadTokens = 0;
    std::int64_t cacheWriteTokens = 0;
    double estimatedCostUsd = 0.0;
    std::int64_t durationMs = 0;
    std::string outcome = "success";  // one of the call outcome words below
};
Json usage_ledger_entry_to_json(const UsageLedgerEntry& entry);

// What became of a call the program sent, as its ledger row says: "success", "error",
// "timeout" or "cancelled".
enum class CallOutcome { Success, Error, Timeout, Cancelled };
const char* call_outcome_word(CallOutcome outcome);

// The outcome of a call that failed with this error text; nullopt when the call never reached a
// server (no connection could be made, or the request could not be built), so a queue retrying
// through an outage does not fill the ledger with calls nobody received.
std::optional<CallOutcome> sent_call_outcome(std::string_view error_text);

// The same for a stream that ended with an error after it began.
CallOutcome stream_cut_outcome(StreamCut cut);

struct BudgetAllowed {
    double estimated_cost_usd = 0, current_month_spend_usd = 0, cap_usd = 0;
};
struct BudgetWarnUser {
    double estimated_cost_usd = 0, current_month_spend_usd = 0, projected_after_call_usd = 0, cap_usd = 0,
           warn_threshold_usd = 0;
    std::string message;
};
struct BudgetBlockedAtCap {
    double estimated_cost_usd = 0, current_month_spend_usd = 0, projected_after_call_usd = 0, cap_usd = 0;
    std::string message;
};
using BudgetCheck = std::variant<BudgetAllowed, BudgetWarnUser, BudgetBlockedAtCap>;
Json budget_check_to_json(const BudgetCheck& check);

// The first instant of `t`'s UTC month in the ledger's time form ("2025-03-01T00:00:00+00:00").
std::string month_start_text(SysTime t);

Status seed_default_budget_settings(db::Connection& conn);
Result<BudgetSettings> get_budget_settings(db::Connection& conn);
Result<double> month_to_date_spend(db::Connection& conn, SysTime now_time = now());
Result<double> month_spend_for_state(const lib::AppHandle& app);
Status insert_usage_ledger(db::Connection& conn, const UsageLedgerEntry& entry);
Result<std::vector<UsageLedgerEntry>> usage_history(db::Connection& conn, std::uint32_t limit,
                                                    std::optional<std::uint32_t> days_back);

// The cost in US dollars of a call by the catalogue's prices; 0 without a price.
double priced_cost(const CloudProviderCatalog* catalog, std::string_view provider_id, std::string_view model_id,
                   std::uint64_t input_tokens, std::uint64_t output_tokens);

// 2, or the system text's tokens + 6; + each message's tokens + 5. Counted by the model's tokenizer.
std::uint32_t estimate_request_tokens(std::string_view model_id, const std::optional<std::string>& system,
                                      const std::vector<Message>& messages);
Result<std::uint32_t> estimate_input_tokens(const lib::AppHandle& app, const RouteRecommendation& route,
                                            const RouterRequest& request);

// The decision of the budget settings for a call at this spend; pure.
BudgetCheck decide_budget(double estimated_cost, double current_spend, const BudgetSettings& settings);
Result<BudgetCheck> check_budget(const lib::AppHandle& app, std::string_view provider_id, std::string_view model_id,
                                 std::uint32_t input_tokens, std::uint32_t output_tokens);

// The usage of an answer for the ledger: what the provider reported, and where it reported no
// count (a stream without a usage record, a server that leaves it out), the estimate: the
// request's input estimate and the answer's text counted by the model's tokenizer.
TokenUsage usage_or_estimate(TokenUsage usage, std::string_view model_id, std::uint32_t input_estimate,
                             std::string_view answer_text);

// The ledger row of one cloud call, priced by the catalogue from the usage given.
UsageLedgerEntry usage_entry(const lib::AppHandle& app, std::string_view provider_id, std::string_view model_id,
                             std::optional<std::string> task_id, const TokenUsage& usage, std::int64_t duration_ms,
                             CallOutcome outcome = CallOutcome::Success);

// Writes one ledger row under the database lock; a poisoned lock skips it, a failed write logs
// `warn_prefix` and the error.
void record_usage(const lib::AppHandle& app, const UsageLedgerEntry& entry, std::string_view warn_prefix);

// Writes the ledger row of a call that failed with `error_text`, when the call reached a server:
// no usage was reported, so it counts no tokens and costs nothing.
void record_failed_call(const lib::AppHandle& app, std::string_view provider_id, std::string_view model_id,
                        std::optional<std::string> task_id, std::string_view error_text, std::int64_t duration_ms,
                        std::string_view warn_prefix);

}  // namespace quorlen::llm
