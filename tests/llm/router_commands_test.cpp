// The routing, budget and queue commands: argument rules, stored forms and their error texts.
#include "core/time.h"
#include "llm/commands.h"
#include "router_test_util.h"

using namespace quorlen::llm;
using namespace quorlen::llm::testing;
using quorlen::Json;
using quorlen::dump_json;

namespace {

// Registering in the constructor means the commands are in `registry` before a test body calls one
// by name.
class RouterCommands : public RouterTest {
protected:
    RouterCommands() { register_commands(registry); }
};

}  // namespace

TEST_F(RouterCommands, RoutesCanBeSetReadAndReset) {
    // The seeded row has a base URL override, so the next call has to replace a stored route
    // rather than write a first one.
    exec("INSERT INTO task_routing (task_id, provider_id, model_id, base_url_override) VALUES ('qna', 'old', 'm', 'http://x')");
    // A task id may also come as an object with the variant as its only key and null as its value;
    // `{"qna":null}` means the same as `"qna"`.
    EXPECT_EQ(ok("llm_router_set_routing", Json{{"taskId", Json{{"qna", nullptr}}}, {"providerId", "local"},
                                                {"modelId", "not-downloaded"}, {"useRecommendation", false}}),
              Json(nullptr));
    auto routes = ok("llm_router_get_routing");
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(keys_of(routes[0]), (std::vector<std::string>{"taskId", "providerId", "modelId", "useRecommendation", "updatedAt"}))
        << "a missing base URL is left out, and setting without one clears it";
    // With useRecommendation false the pinned pair comes back as it stands, even for a model that
    // was never downloaded. The comparison is on dumped text, so key order counts too.
    EXPECT_EQ(dump_json(ok("llm_router_recommend_for_task", Json{{"taskId", "qna"}})),
              R"({"providerId":"local","modelId":"not-downloaded","reason":"Explicit user choice in Settings → AI → Tasks."})");
    ok("llm_router_reset_routing");
    // A reset keeps the row and its provider and only turns use_recommendation back to 1. Deleting
    // the row would fail here.
    EXPECT_EQ(text("SELECT provider_id || '|' || use_recommendation FROM task_routing"), "local|1");

    // The first three cases fail while the arguments are read, and their text names both the
    // argument and the command. The last one has valid arguments and gets as far as routing, where
    // noteExpansion has no route. Variant names are case-sensitive: `QNA` and `Assistant` are
    // refused. The routing error spells the task `NoteExpansion`, unlike the argument form.
    struct Case {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"llm_router_set_routing",
         Json{{"taskId", "QNA"}, {"providerId", "p"}, {"modelId", "m"}, {"useRecommendation", true}},
         "invalid args `taskId` for command `llm_router_set_routing`: unknown variant `QNA`, expected `tagging`, "
         "`summarization`, `qna`, `memoryRetrieval` or `noteExpansion`"},
        {"llm_router_complete_for_task",
         Json{{"taskId", "qna"}, {"messages", Json::array()}, {"maxTokens", 512.5}, {"temperature", 0.1}},
         "invalid args `maxTokens` for command `llm_router_complete_for_task`: invalid type: floating point `512.5`, expected u32"},
        {"llm_router_complete_for_task",
         Json{{"taskId", "qna"}, {"messages", Json::array({Json{{"role", "Assistant"}, {"content", "x"}}})}, {"maxTokens", 5},
              {"temperature", 0.1}},
         "invalid args `messages` for command `llm_router_complete_for_task`: unknown variant `Assistant`, expected "
         "`system`, `user` or `assistant`"},
        {"llm_router_complete_for_task",
         Json{{"taskId", "noteExpansion"}, {"messages", Json::array()}, {"maxTokens", 5}, {"temperature", 0.1}},
         std::string("No model available for task NoteExpansion: ") + kNoModelReason},
    };
    for (const auto& c : cases) EXPECT_EQ(err(c.command, c.args), c.error) << dump_json(c.args);
}

TEST_F(RouterCommands, BudgetSettingsAndHistory) {
    // In the second case both values are out of range and the cap's message wins, so the cap is
    // checked before the threshold. 100.5 shows that the upper limit applies to fractions as well.
    struct Case {
        double cap, warn;
        std::string error;
    } cases[] = {
        {-0.01, 50, "monthly_cap_usd cannot be negative"},
        {-1, 101, "monthly_cap_usd cannot be negative"},
        {5, 100.5, "warn_threshold_percent must be between 0 and 100"},
        {5, -1, "warn_threshold_percent must be between 0 and 100"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(err("budget_set_settings", Json{{"monthlyCapUsd", c.cap}, {"warnThresholdPercent", c.warn}, {"enforced", true}}),
                  c.error);
    // Both values sit on the edge of what is allowed: a cap of 0 is not negative, and 100 still
    // belongs to the threshold's range.
    ok("budget_set_settings", Json{{"monthlyCapUsd", 0}, {"warnThresholdPercent", 100}, {"enforced", false}});
    auto settings = ok("budget_get_settings");
    EXPECT_EQ(settings["warnThresholdPercent"], 100.0);
    EXPECT_EQ(settings["enforced"], false);
    // `2025-01-01 00:00:00` has 19 characters; an RFC 3339 form with a zone mark would be longer.
    EXPECT_EQ(settings["updatedAt"].get<std::string>().size(), 19u) << "the database's own datetime form";

    auto now = quorlen::now();
    // The rows are one minute, two days and forty days old, the last two plus a minute. Only the
    // newest has a NULL task, which is how the order check below recognises it.
    for (int days : {0, 2, 40})
        exec("INSERT INTO cloud_usage_ledger (occurred_at, provider_id, model_id, task_id, input_tokens, output_tokens, "
             "estimated_cost_usd, duration_ms) VALUES ('" +
             quorlen::format_rfc3339(now - std::chrono::hours(24 * days) - std::chrono::minutes(1)) + "', 'openai', 'gpt', " +
             (days ? "'qna'" : "NULL") + ", 1, 2, 0.5, 3)");
    // Thirty days back takes in the first two rows and leaves out the forty-day-old one.
    auto history = ok("budget_get_usage_history", Json{{"limit", 10}, {"daysBack", 30}});
    ASSERT_EQ(history.size(), 2u);
    EXPECT_TRUE(history[0]["taskId"].is_null()) << "newest first";
    // 4294967295 is the largest u32; that many days is over eleven million years, so the start
    // cannot simply be subtracted from the present time.
    EXPECT_EQ(ok("budget_get_usage_history", Json{{"limit", 10}, {"daysBack", 4294967295u}}).size(), 3u)
        << "a start before the clock's range means no limit";
    EXPECT_EQ(ok("budget_get_usage_history", Json{{"limit", 10}, {"daysBack", nullptr}}).size(), 3u);
    // daysBack may be missing altogether, and a limit of 0 means no rows, not an unlimited list.
    EXPECT_EQ(ok("budget_get_usage_history", Json{{"limit", 0}}).size(), 0u);
    // Whether the two-day-old row falls in the current month depends on the day the test runs, so
    // the sum is held to a lower bound and not to an exact value.
    EXPECT_GE(ok("budget_get_current_month_spend").get<double>(), 0.5);

    // The ledger already holds spend at this point, yet the answer shows 0.0 for it: a local route
    // is allowed with zeros in place of the month's real figures.
    pin(RouterTask::Tagging, "local", "some-model");
    EXPECT_EQ(dump_json(ok("llm_router_check_budget_for_task",
                           Json{{"taskId", "tagging"}, {"estimatedInputTokens", 100}, {"maxOutputTokens", 100}})),
              R"({"kind":"allowed","estimated_cost_usd":0.0,"current_month_spend_usd":0.0,"cap_usd":0.0})");
}

TEST_F(RouterCommands, QueueListCancelAndRetryNow) {
    // The later call is inserted first, so insertion order and queue order differ and the list has
    // to sort by queued_at. The 7 checks that a flag other than 0 reads as true.
    exec("INSERT INTO pending_cloud_calls (queued_at, task_id, provider_id, model_id, request_json, user_confirmed_over_warn) "
         "VALUES ('2025-01-02 00:00:00', NULL, 'p', 'm', '{}', 7), ('2025-01-01 00:00:00', 'qna', 'p', 'm', '{}', 0)");
    auto list = ok("pending_cloud_calls_list");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(keys_of(list[0]), (std::vector<std::string>{"id", "queuedAt", "taskId", "providerId", "modelId", "requestJson",
                                                          "userConfirmedOverWarn", "lastError", "retryCount", "lastAttemptedAt"}));
    EXPECT_EQ(list[0]["queuedAt"], "2025-01-01 00:00:00");
    EXPECT_EQ(list[1]["userConfirmedOverWarn"], true);
    // Cancelling an id that is not in the queue is a success, not an error.
    EXPECT_EQ(ok("pending_cloud_calls_cancel", Json{{"id", 999}}), Json(nullptr));
    ok("pending_cloud_calls_cancel", Json{{"id", list[0]["id"]}});
    // The row left over holds `{}`, which is valid JSON but not a complete request. The command
    // itself succeeds; the failure is written to the row, which stays queued with its retry count
    // raised from 0 to 1.
    ok("pending_cloud_calls_retry_now");
    auto left = ok("pending_cloud_calls_list");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["retryCount"], 1);
    EXPECT_TRUE(left[0]["lastError"].get<std::string>().starts_with("Failed to deserialize queued request: missing field `model`"));
}
