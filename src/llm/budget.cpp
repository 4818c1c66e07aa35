/*
 * Prices cloud calls, holds them against a monthly cap and keeps the ledger that the spend is
 * summed from. Before a call, check_budget takes the price from the catalogue and the month's
 * spend and settings from the database, and leaves the verdict to decide_budget. After a call,
 * usage_or_estimate fills in missing counts, usage_entry prices them into a row and record_usage
 * stores it, so the next check can see it. The Record specialisations come first because a
 * template must be specialised before the code that first uses it.
 */
#include "llm/budget.h"

#include <date/date.h>
#include <fmt/format.h>

#include <cmath>

#include "core/log.h"
#include "db/db_state.h"
#include "db/row_fields.h"
#include "lib/app.h"
#include "llm/token_estimator.h"
#include "net/http_client.h"

// One field list serves both ways: get_budget_settings fills the struct from a row through it, and
// budget_settings_to_json writes it out. The SELECT there names its columns in this same order, so
// add or move a field in both places.
template <>
struct quorlen::fields::Record<quorlen::llm::BudgetSettings> {
    using R = quorlen::llm::BudgetSettings;
    static constexpr const char* name = "BudgetSettings";
    static constexpr auto list = std::tuple{
        required("monthlyCapUsd", &R::monthlyCapUsd), required("warnThresholdPercent", &R::warnThresholdPercent),
        required("enforced", &R::enforced), required("updatedAt", &R::updatedAt)};
};

// taskId is the one optional field, matching its std::optional member. Keep the order in step with
// the columns of kLedgerColumns.
template <>
struct quorlen::fields::Record<quorlen::llm::UsageLedgerEntry> {
    using R = quorlen::llm::UsageLedgerEntry;
    static constexpr const char* name = "UsageLedgerEntry";
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("occurredAt", &R::occurredAt), required("providerId", &R::providerId),
        required("modelId", &R::modelId), optional("taskId", &R::taskId), required("inputTokens", &R::inputTokens),
        required("outputTokens", &R::outputTokens), required("cacheReadTokens", &R::cacheReadTokens),
        required("cacheWriteTokens", &R::cacheWriteTokens), required("estimatedCostUsd", &R::estimatedCostUsd),
        required("durationMs", &R::durationMs), required("outcome", &R::outcome)};
};

// The fields of a verdict record are merged into the object that already holds "kind", so no
// verdict record may have a field of that name: it would overwrite the word.
template <>
struct quorlen::fields::Record<quorlen::llm::BudgetAllowed> {
    using R = quorlen::llm::BudgetAllowed;
    static constexpr const char* name = "BudgetAllowed";
    static constexpr auto list = std::tuple{
        required("estimated_cost_usd", &R::estimated_cost_usd),
        required("current_month_spend_usd", &R::current_month_spend_usd), required("cap_usd", &R::cap_usd)};
};

template <>
struct quorlen::fields::Record<quorlen::llm::BudgetWarnUser> {
    using R = quorlen::llm::BudgetWarnUser;
    static constexpr const char* name = "BudgetWarnUser";
    static constexpr auto list = std::tuple{
        required("estimated_cost_usd", &R::estimated_cost_usd),
        required("current_month_spend_usd", &R::current_month_spend_usd),
        required("projected_after_call_usd", &R::projected_after_call_usd), required("cap_usd", &R::cap_usd),
        required("warn_threshold_usd", &R::warn_threshold_usd), required("message", &R::message)};
};

template <>
struct quorlen::fields::Record<quorlen::llm::BudgetBlockedAtCap> {
    using R = quorlen::llm::BudgetBlockedAtCap;
    static constexpr const char* name = "BudgetBlockedAtCap";
    static constexpr auto list = std::tuple{
        required("estimated_cost_usd", &R::estimated_cost_usd),
        required("current_month_spend_usd", &R::current_month_spend_usd),
        required("projected_after_call_usd", &R::projected_after_call_usd), required("cap_usd", &R::cap_usd),
        required("message", &R::message)};
};

namespace quorlen::llm {
namespace {

constexpr const char* kBudgetLog = "quorlen::llm::budget";

std::string dollars(double v) { return fmt::format("{:.2f}", v); }

// Stops before any WHERE or ORDER BY so that usage_history can append either of its endings, each
// of which starts with a space.
constexpr const char* kLedgerColumns =
    "SELECT id, occurred_at, provider_id, model_id, task_id, input_tokens, output_tokens, cache_read_tokens, "
    "cache_write_tokens, estimated_cost_usd, duration_ms, outcome FROM cloud_usage_ledger";

Result<UsageLedgerEntry> ledger_from_row(const db::Statement& row) { return db::rows::read<UsageLedgerEntry>(row); }

}  // namespace

Json budget_settings_to_json(const BudgetSettings& s) { return db::rows::to_json(s); }

Json usage_ledger_entry_to_json(const UsageLedgerEntry& e) { return db::rows::to_json(e); }

// The word is picked by the variant's index, so kKinds must follow the order of the alternatives
// in BudgetCheck: index 2 is BudgetBlockedAtCap and gives "blockedAtCap".
Json budget_check_to_json(const BudgetCheck& check) {
    // The decision's kind first, then the fields of its record.
    static constexpr const char* kKinds[] = {"allowed", "warnUser", "blockedAtCap"};
    Json j = Json::object();
    j["kind"] = kKinds[check.index()];
    std::visit([&](const auto& decision) { j.update(db::rows::to_json(decision)); }, check);
    return j;
}

// Cuts the time down to its UTC day, then swaps the day for 1: 2025-03-17 14:05 becomes
// 2025-03-17, then 2025-03-01 at midnight.
std::string month_start_text(SysTime t) {
    auto ymd = date::year_month_day(date::floor<date::days>(t));
    auto first = date::sys_days(ymd.year() / ymd.month() / date::day(1));
    return format_rfc3339(SysTime(first));
}

// OR IGNORE drops the insert when it would clash with an existing unique key, rather than
// replacing the row that is there. The seeded cap of 0 sets no limit, since decide_budget only
// applies a cap above 0.
Status seed_default_budget_settings(db::Connection& conn) {
    QCHECK(conn.exec(
        "INSERT OR IGNORE INTO budget_settings (id, monthly_cap_usd, warn_threshold_percent, enforced, updated_at) "
        "VALUES ('default', 0.0, 80.0, 1, datetime('now'))"));
    return {};
}

Result<BudgetSettings> get_budget_settings(db::Connection& conn) {
    auto stmt = QTRY(conn.prepare(
        "SELECT monthly_cap_usd, warn_threshold_percent, enforced, updated_at FROM budget_settings WHERE id = 'default'"));
    // Without a row the caller gets the same cap, threshold and enforced flag that the seed
    // writes, so a missing row is not an error and blocks nothing.
    if (!QTRY(stmt.step())) return BudgetSettings{0.0, 80.0, true, now_rfc3339()};
    return db::rows::read<BudgetSettings>(stmt);
}

// Months compare as text, which works because "YYYY-MM" is zero-padded: "2025-09" sorts before
// "2025-10". SUM over no rows is NULL, and COALESCE turns that into 0 for a month without calls.
Result<double> month_to_date_spend(db::Connection& conn, SysTime now_time) {
    // The ledger's times are RFC 3339 in UTC, so a row's month is its first seven characters; the
    // totals are kept per month by the database as ledger rows are written.
    auto stmt = QTRY(conn.prepare(
        "SELECT COALESCE(SUM(total_usd), 0.0) FROM cloud_usage_month_totals WHERE month >= substr(?1, 1, 7)"));
    stmt.bind(1, month_start_text(now_time));
    if (!QTRY(stmt.step())) return 0.0;
    return stmt.get_double(0);
}

Result<double> month_spend_for_state(const lib::AppHandle& app) {
    auto conn = QTRY(lock_app_db(app));
    return month_to_date_spend(*conn);
}

// e.id is left out, so the database numbers the row. The values are bound by position and must
// stay in the order of the column list.
Status insert_usage_ledger(db::Connection& conn, const UsageLedgerEntry& e) {
    QTRY(conn.execute(
        "INSERT INTO cloud_usage_ledger (occurred_at, provider_id, model_id, task_id, input_tokens, output_tokens, "
        "cache_read_tokens, cache_write_tokens, estimated_cost_usd, duration_ms, outcome) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        e.occurredAt, e.providerId, e.modelId, e.taskId, e.inputTokens, e.outputTokens, e.cacheReadTokens,
        e.cacheWriteTokens, e.estimatedCostUsd, e.durationMs, e.outcome));
    return {};
}

Result<std::vector<UsageLedgerEntry>> usage_history(db::Connection& conn, std::uint32_t limit,
                                                    std::optional<std::uint32_t> days_back) {
    std::optional<std::string> since;
    if (days_back) {
        // Far enough back that the clock cannot write the date means no time limit at all.
        auto now_s = std::chrono::floor<std::chrono::seconds>(now()).time_since_epoch().count();
        // The earliest second SysTime can hold, plus one day of margin.
        auto earliest_s = std::chrono::duration_cast<std::chrono::seconds>(SysTime::duration::min()).count() + 86400;
        // Widened before multiplying: in 32 bits the product would wrap from 49711 days on, while
        // the largest days_back gives about 3.7e14 seconds, which fits easily.
        std::int64_t back_s = static_cast<std::int64_t>(*days_back) * 86400;
        if (now_s - back_s > earliest_s) since = format_rfc3339(now() - std::chrono::seconds(back_s));
    }
    // The limit is ?2 when there is a start time and ?1 when there is none, so the binding below
    // branches the same way. Comparing occurred_at as text follows time order because both sides
    // are RFC 3339 in UTC.
    auto stmt = since ? QTRY(conn.prepare(std::string(kLedgerColumns) +
                                          " WHERE occurred_at >= ?1 ORDER BY occurred_at DESC LIMIT ?2"))
                      : QTRY(conn.prepare(std::string(kLedgerColumns) + " ORDER BY occurred_at DESC LIMIT ?1"));
    if (since) stmt.bind_all(*since, static_cast<std::int64_t>(limit));
    else stmt.bind(1, static_cast<std::int64_t>(limit));
    // A row that cannot be read fails the whole call; the rows gathered before it are not
    // returned.
    std::vector<UsageLedgerEntry> out;
    while (QTRY(stmt.step())) out.push_back(QTRY(ledger_from_row(stmt)));
    return out;
}

// Prices are per million tokens: 200,000 in at 3.00 and 10,000 out at 15.00 cost 0.60 + 0.15 =
// 0.75. A null catalogue, an unknown provider or model and a missing price all give 0, so a caller
// cannot tell these from a free call.
double priced_cost(const CloudProviderCatalog* catalog, std::string_view provider_id, std::string_view model_id,
                   std::uint64_t input_tokens, std::uint64_t output_tokens) {
    if (!catalog) return 0.0;
    const CloudProvider* p = catalog->find(provider_id);
    if (!p) return 0.0;
    for (const auto& m : p->models)
        if (m.id == model_id) {
            if (!m.pricing) return 0.0;
            return (static_cast<double>(input_tokens) / 1000000.0) * m.pricing->input +
                   (static_cast<double>(output_tokens) / 1000000.0) * m.pricing->output;
        }
    return 0.0;
}

// A system text of 10 tokens with messages of 20 and 30 gives 16 + 25 + 35 = 76; without the
// system text it is 2 + 25 + 35 = 62. A system text that is present but empty still takes the + 6
// branch.
std::uint32_t estimate_request_tokens(std::string_view model_id, const std::optional<std::string>& system,
                                      const std::vector<Message>& messages) {
    auto kind = tokenizer_for_model(model_id);
    std::uint32_t total = system ? count_tokens(kind, *system) + 6 : 2;
    for (const auto& m : messages) total += count_tokens(kind, m.content) + 5;
    return total;
}

// Only the provider must be in the catalogue; the model id goes to the tokenizer choice unchecked.
Result<std::uint32_t> estimate_input_tokens(const lib::AppHandle& app, const RouteRecommendation& route,
                                            const RouterRequest& request) {
    auto catalog = QTRY(load_cloud_catalog(app));
    if (!catalog->find(route.providerId)) return fail("Unknown provider id: " + route.providerId);
    return estimate_request_tokens(route.modelId, request.system, request.messages);
}

// With a cap of 50 and a threshold of 80 the warning line is 40. Spend 39 plus cost 2 makes 41 and
// warns; spend 41 plus 2 makes 43 and is allowed, the line being already behind; spend 49 plus 2
// makes 51 and is blocked. Landing exactly on the cap still passes.
BudgetCheck decide_budget(double cost, double spend, const BudgetSettings& s) {
    double projected = cost + spend;
    double cap = s.monthlyCapUsd;
    if (s.enforced && cap > 0) {
        // Tested before the warning, because a call can pass both lines at once: spend 30 plus
        // cost 25 crosses 40 and 50, and must be blocked.
        if (projected > cap)
            return BudgetBlockedAtCap{cost, spend, projected, cap,
                                      "This request would push your cloud spend to $" + dollars(projected) + ", over your $" +
                                          dollars(cap) +
                                          " monthly cap. Adjust the cap in Settings → AI → Budget, or pick a free local model."};
        double warn = (s.warnThresholdPercent / 100.0) * cap;
        // The second condition limits the warning to a call that would cross the line, so later
        // calls in the month do not repeat it once the recorded spend is above.
        if (projected > warn && spend <= warn)
            return BudgetWarnUser{cost, spend, projected, cap, warn,
                                  "This request will bring you to $" + dollars(projected) + " of your $" + dollars(cap) +
                                      " monthly cap. We only estimate to within ~20%; actual cost may differ."};
    }
    return BudgetAllowed{cost, spend, cap};
}

Result<BudgetCheck> check_budget(const lib::AppHandle& app, std::string_view provider_id, std::string_view model_id,
                                 std::uint32_t input_tokens, std::uint32_t output_tokens) {
    // Answered before the catalogue or database is touched, so a local call does not depend on
    // either.
    if (provider_id == "local") return BudgetAllowed{0.0, 0.0, 0.0};
    auto catalog = QTRY(load_cloud_catalog(app));
    const CloudModel* model = nullptr;
    if (const CloudProvider* p = catalog->find(provider_id))
        for (const auto& m : p->models)
            if (m.id == model_id) {
                model = &m;
                break;
            }
    // Without a price there is nothing to hold against the cap, so the call is allowed and a
    // failed spend lookup just shows as 0. For a priced model the same failure fails the check.
    if (!model || !model->pricing) return BudgetAllowed{0.0, month_spend_for_state(app).value_or(0.0), 0.0};
    double cost = priced_cost(catalog.get(), provider_id, model_id, input_tokens, output_tokens);
    double spend = QTRY(month_spend_for_state(app));
    // Declared outside the block so that the database lock is released before the decision is
    // made.
    BudgetSettings settings;
    {
        auto conn = QTRY(lock_app_db(app));
        settings = QTRY(get_budget_settings(*conn));
    }
    return decide_budget(cost, spend, settings);
}

// A count of 0 is taken as not reported. With 0 in, 120 out and an estimate of 900, the result is
// 900 in and 120 out. An empty answer keeps its 0 output tokens, and the cache counts pass through
// unchanged.
TokenUsage usage_or_estimate(TokenUsage usage, std::string_view model_id, std::uint32_t input_estimate,
                             std::string_view answer_text) {
    if (usage.inputTokens == 0) usage.inputTokens = input_estimate;
    if (usage.outputTokens == 0 && !answer_text.empty())
        usage.outputTokens = count_tokens(tokenizer_for_model(model_id), answer_text);
    return usage;
}

// These words are stored in ledger rows, so changing one leaves older rows with the old spelling.
// The return after the switch covers a value outside the enum.
const char* call_outcome_word(CallOutcome outcome) {
    switch (outcome) {
        case CallOutcome::Success: return "success";
        case CallOutcome::Error: return "error";
        case CallOutcome::Timeout: return "timeout";
        case CallOutcome::Cancelled: return "cancelled";
    }
    return "error";
}

// Looks for the network layer's phrases anywhere in the text, so a prefix added on the way does no
// harm. A text with none of them counts as Error and still gets a row.
std::optional<CallOutcome> sent_call_outcome(std::string_view text) {
    auto has = [&](std::string_view words) { return text.find(words) != std::string_view::npos; };
    // Checked first, so a text that also holds a timeout or cancel phrase still counts as never
    // sent.
    if (has(net::kConnectFailed) || has(net::kTimedOutConnecting) || has(net::kBuilderError))
        return std::nullopt;
    if (has(net::kTimedOutAfterSend)) return CallOutcome::Timeout;
    if (has(net::kRequestCancelled)) return CallOutcome::Cancelled;
    return CallOutcome::Error;
}

// Gives an outcome in every case, unlike sent_call_outcome: a stream that began had reached a
// server.
CallOutcome stream_cut_outcome(StreamCut cut) {
    if (cut == StreamCut::TimedOut) return CallOutcome::Timeout;
    if (cut == StreamCut::Cancelled) return CallOutcome::Cancelled;
    return CallOutcome::Error;
}

UsageLedgerEntry usage_entry(const lib::AppHandle& app, std::string_view provider_id, std::string_view model_id,
                             std::optional<std::string> task_id, const TokenUsage& usage, std::int64_t duration_ms,
                             CallOutcome outcome) {
    // A catalogue that fails to load does not stop the row: it is priced at 0 and keeps its token
    // counts.
    auto catalog = load_cloud_catalog(app);
    UsageLedgerEntry e;
    // The time the row is built, not when the call started, decides the month it counts in.
    e.occurredAt = now_rfc3339();
    e.providerId = std::string(provider_id);
    e.modelId = std::string(model_id);
    e.taskId = std::move(task_id);
    e.inputTokens = usage.inputTokens;
    e.outputTokens = usage.outputTokens;
    e.cacheReadTokens = usage.cacheReadTokens.value_or(0);
    e.cacheWriteTokens = usage.cacheWriteTokens.value_or(0);
    // Only input and output tokens are priced; the cache counts are stored for the record.
    e.estimatedCostUsd = priced_cost(catalog ? catalog->get() : nullptr, provider_id, model_id, usage.inputTokens,
                                     usage.outputTokens);
    e.durationMs = duration_ms;
    e.outcome = call_outcome_word(outcome);
    return e;
}

// Returns nothing, so trouble with the ledger cannot turn a finished call into a failed one.
void record_usage(const lib::AppHandle& app, const UsageLedgerEntry& entry, std::string_view warn_prefix) {
    auto conn = lock_app_db(app);
    if (!conn) return;
    if (auto w = insert_usage_ledger(**conn, entry); !w) log::warn(kBudgetLog, "{}{}", warn_prefix, w.error());
}

// A text with kTimedOutAfterSend leaves a "timeout" row with its duration and zero tokens; one
// with kConnectFailed leaves no row.
void record_failed_call(const lib::AppHandle& app, std::string_view provider_id, std::string_view model_id,
                        std::optional<std::string> task_id, std::string_view error_text, std::int64_t duration_ms,
                        std::string_view warn_prefix) {
    auto outcome = sent_call_outcome(error_text);
    if (!outcome) return;
    record_usage(app, usage_entry(app, provider_id, model_id, std::move(task_id), TokenUsage{}, duration_ms, *outcome),
                 warn_prefix);
}

}  // namespace quorlen::llm
