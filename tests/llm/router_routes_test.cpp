// Route resolution: the recommendation table, the stored routes and their cache, the budget
// decision, the usage sums and the input estimate.
#include <date/date.h>

#include "core/time.h"
#include "keyring_store/api_keys.h"
#include "keyring_store/credential_store.h"
#include "llm/budget.h"
#include "llm/local_state.h"
#include "platform/paths.h"
#include "router_test_util.h"
#include "support/counting_credential_store.h"
#include "support/temp_home.h"

using namespace quorlen::llm;
using namespace quorlen::llm::testing;
using quorlen::Json;
using quorlen::dump_json;

namespace {

LocalModelListing local(const std::string& id, ModelTier tier, bool downloaded) {
    LocalModelListing l;
    l.entry.id = id;
    l.entry.tier = tier;
    l.entry.plainLabel = "L-" + id;
    l.state.modelId = id;
    l.state.downloadStatus = downloaded ? DownloadStatus::Downloaded : DownloadStatus::NotDownloaded;
    return l;
}

CloudModel model(const std::string& id, std::optional<double> input_price, std::vector<std::string> tasks) {
    CloudModel m;
    m.id = id;
    m.displayName = "M " + id;
    if (input_price) m.pricing = ModelPricing{*input_price, *input_price * 2};
    m.recommendedFor = std::move(tasks);
    return m;
}

using CountingStore = quorlen::testing::CountingCredentialStore;

CloudProvider provider(const std::string& id, std::vector<CloudModel> models) {
    CloudProvider p;
    p.id = id;
    p.name = "N " + id;
    p.models = std::move(models);
    return p;
}

}  // namespace

TEST(RouteRecommendation, FollowsEachTaskTable) {
    const std::vector<CloudProvider> cloud = {
        provider("openai", {model("gpt-big", 5.0, {"summarization", "noteExpansion"}),
                            model("gpt-small", 0.15, {"tagging", "qna", "memoryRetrieval"})}),
        provider("anthropic", {model("claude", 3.0, {"summarization"}), model("haiku", 0.15, {"tagging"})}),
        provider("groq", {model("unpriced", std::nullopt, {"tagging", "summarization", "memoryRetrieval"}),
                          model("cheap", 0.05, {"qna"})}),
        provider("ollama", {model("llama", 0.0, {"tagging"})}),
    };
    const auto light = local("light-1", ModelTier::Light, true);
    const auto standard = local("std-1", ModelTier::Standard, true);
    const auto pro = local("pro-1", ModelTier::Pro, true);
    const auto legacy = local("old-1", ModelTier::Legacy, true);
    const auto std_missing = local("std-0", ModelTier::Standard, false);
    using Set = std::set<std::string>;
    struct Case {
        const char* what;
        RouterTask task;
        std::vector<LocalModelListing> local;
        Set connected;
        RouteRecommendation expected;
    } cases[] = {
        {"nothing at all", RouterTask::Qna, {std_missing}, {}, {"", "", kNoModelReason}},
        {"tagging: standard beats light", RouterTask::Tagging, {light, standard}, {"openai"},
         {"local", "std-1", "L-std-1 runs on your computer. No cost, no latency, runs constantly during note edits."}},
        {"tagging: light alone", RouterTask::Tagging, {light}, {"openai"},
         {"local", "light-1", "L-light-1 is the only local model downloaded. Fast and free."}},
        {"tagging: cheapest priced cloud, earliest on a tie, unpriced never", RouterTask::Tagging, {pro},
         {"openai", "anthropic", "groq"},
         {"openai", "gpt-small", "M gpt-small via N openai — cheapest option suitable for this task."}},
        {"tagging: no priced cloud falls to any local", RouterTask::Tagging, {pro}, {"groq"},
         {"local", "pro-1", "L-pro-1 is the only model available."}},
        {"summarization: best rank wins whatever the price", RouterTask::Summarization, {pro}, {"openai", "anthropic"},
         {"anthropic", "claude", "M claude via N anthropic — best quality among your connected providers."}},
        {"summarization: an unpriced model can be the best", RouterTask::Summarization, {}, {"groq"},
         {"groq", "unpriced", "M unpriced via N groq — best quality among your connected providers."}},
        {"summarization: local pro without cloud", RouterTask::Summarization, {standard, pro}, {},
         {"local", "pro-1", "L-pro-1 gives you the highest-quality summaries available locally."}},
        {"summarization: local standard", RouterTask::Summarization, {standard}, {},
         {"local", "std-1", "L-std-1 runs on your computer and handles meeting summaries well."}},
        {"qna: standard first", RouterTask::Qna, {pro, standard}, {"groq"},
         {"local", "std-1", "L-std-1 runs on your computer with low latency for interactive Q&A."}},
        {"qna: pro next", RouterTask::Qna, {pro}, {"groq"},
         {"local", "pro-1", "L-pro-1 is the highest-quality model installed locally."}},
        {"qna: cheapest cloud", RouterTask::Qna, {light}, {"groq", "openai"},
         {"groq", "cheap", "M cheap via N groq — cheapest option suitable for this task."}},
        {"memoryRetrieval: light first", RouterTask::MemoryRetrieval, {standard, light}, {},
         {"local", "light-1", "L-light-1 is lightweight enough for memory retrieval and free."}},
        {"memoryRetrieval: standard next", RouterTask::MemoryRetrieval, {standard}, {},
         {"local", "std-1", "L-std-1 works for memory retrieval, though it's heavier than ideal."}},
        {"memoryRetrieval: pro only, cloud connected", RouterTask::MemoryRetrieval, {pro}, {"openai"},
         {"openai", "gpt-small", "M gpt-small via N openai — cheapest option suitable for this task."}},
        {"memoryRetrieval: pro only, no cloud", RouterTask::MemoryRetrieval, {pro}, {},
         {"local", "pro-1", "L-pro-1 is the only model available."}},
        {"noteExpansion: best cloud", RouterTask::NoteExpansion, {pro}, {"openai"},
         {"openai", "gpt-big", "M gpt-big via N openai — best quality among your connected providers."}},
        {"noteExpansion: local pro", RouterTask::NoteExpansion, {pro}, {},
         {"local", "pro-1", "L-pro-1 expands your notes into prose with higher quality than smaller models."}},
        {"noteExpansion: local standard", RouterTask::NoteExpansion, {standard}, {},
         {"local", "std-1", "L-std-1 expands notes into prose well enough for most use."}},
        {"a legacy model only as the last step", RouterTask::NoteExpansion, {legacy}, {},
         {"local", "old-1", "L-old-1 is the only model available."}},
        {"ollama without a key is never chosen", RouterTask::Tagging, {}, {}, {"", "", kNoModelReason}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recommend_route(c.task, c.local, cloud, c.connected), c.expected) << c.what;
    EXPECT_EQ(provider_quality_rank("anthropic"), 0);
    EXPECT_EQ(provider_quality_rank("ollama"), 10);
    EXPECT_GT(provider_quality_rank("Anthropic"), 10) << "ids compare exactly";
}

class StoredRoutes : public RouterTest {};

TEST_F(StoredRoutes, ExplicitRoutesWinAndRecommendationsAreCached) {
    {
        auto conn = db_.lock();
        ASSERT_TRUE(seed_default_task_routes(*conn));
        ASSERT_TRUE(seed_default_task_routes(*conn)) << "seeding twice keeps the rows";
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_routing"), 5);

    // Nothing downloaded, nothing connected: the reason, and the row stays empty.
    auto none = resolve_task_route(app, RouterTask::Qna);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, (RouteRecommendation{"", "", kNoModelReason}));
    EXPECT_EQ(text("SELECT provider_id || '|' || use_recommendation FROM task_routing WHERE task_id = 'qna'"), "|1");

    // An explicit route is returned as stored, unchecked.
    pin(RouterTask::Qna, "openai", "my-own-model");
    EXPECT_EQ(*resolve_task_route(app, RouterTask::Qna),
              (RouteRecommendation{"openai", "my-own-model", kExplicitRouteReason}));

    // A pinned route without a model asks the recommender; a result is stored with the flag set back.
    exec("INSERT OR REPLACE INTO local_model_state (model_id, download_status, bytes_downloaded, bytes_total, "
         "sha256_verified) VALUES ('gemma-4-e4b-q4-k-m', 'downloaded', 1, 1, 1)");
    pin(RouterTask::Tagging, "local", "");
    exec("UPDATE task_routing SET base_url_override = 'http://kept' WHERE task_id = 'tagging'");
    // Without an engine to run it, a downloaded model is not recommended.
    EXPECT_EQ(resolve_task_route(app, RouterTask::Tagging)->providerId, "");
    auto engine = *quorlen::platform::app_data_dir() / "native" / "llm" / "bin";
    std::filesystem::create_directories(engine);
    std::filesystem::copy_file(quorlen::testing::fixtures_dir() / "llama" / "llama-completion", engine / "llama-completion");
    auto rec = resolve_task_route(app, RouterTask::Tagging);
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(rec->providerId, "local");
    EXPECT_EQ(rec->modelId, "gemma-4-e4b-q4-k-m");
    EXPECT_EQ(text("SELECT provider_id || '|' || model_id || '|' || base_url_override || '|' || use_recommendation "
                   "FROM task_routing WHERE task_id = 'tagging'"),
              "local|gemma-4-e4b-q4-k-m|http://kept|1");

    // A deleted row is made again on demand.
    exec("DELETE FROM task_routing WHERE task_id = 'noteExpansion'");
    ASSERT_TRUE(resolve_task_route(app, RouterTask::NoteExpansion));
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_routing WHERE task_id = 'noteExpansion'"), 1);

}

// Every routed call asks which providers have a key, and each look-up is a round trip to the
// Secret Service: the store is asked once per provider, and what the program itself stores or
// deletes is seen by the next call.
TEST_F(StoredRoutes, KeysAreLookedUpOnceAndTheProgramsOwnChangesAreSeenAtOnce) {
    using namespace quorlen::keyring_store;
    auto store = std::make_shared<CountingStore>();
    install_credential_store(store);

    EXPECT_EQ(resolve_task_route(app, RouterTask::Qna)->providerId, "");
    const int first = store->gets.load();
    EXPECT_GE(first, 1);
    EXPECT_EQ(resolve_task_route(app, RouterTask::Qna)->providerId, "");
    EXPECT_EQ(store->gets.load(), first) << "the second call asked the store again";

    ASSERT_TRUE(keyring_store_api_key("openai", "sk-test"));
    EXPECT_EQ(resolve_task_route(app, RouterTask::Qna)->providerId, "openai") << "a stored key is seen at once";
    ASSERT_TRUE(keyring_delete_api_key("openai"));
    EXPECT_EQ(resolve_task_route(app, RouterTask::Qna)->providerId, "") << "a deleted key is seen at once";
    EXPECT_EQ(store->gets.load(), first);

    // Another store knows nothing of what was learnt of this one.
    auto other = std::make_shared<CountingStore>();
    ASSERT_TRUE(other->kept.set(kService, api_key_account("openai"), "sk-other"));
    install_credential_store(other);
    EXPECT_EQ(resolve_task_route(app, RouterTask::Qna)->providerId, "openai");
}

// A store that cannot be reached is asked once, not for every provider of every call, and the
// program's own store of a key (which reaches it) ends that.
TEST_F(StoredRoutes, AnUnreachableStoreIsNotAskedForEveryProvider) {
    using namespace quorlen::keyring_store;
    auto store = std::make_shared<CountingStore>();
    store->reachable = false;
    install_credential_store(store);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(resolve_task_route(app, RouterTask::Qna)->providerId, "");
    EXPECT_EQ(store->gets.load(), 1);

    store->reachable = true;
    ASSERT_TRUE(keyring_store_api_key("openai", "sk-test"));
    EXPECT_EQ(resolve_task_route(app, RouterTask::Qna)->providerId, "openai");
    EXPECT_GT(store->gets.load(), 1) << "the other providers are asked once the store answers";
}

TEST(BudgetDecision, CapWarnLineAndEnforcement) {
    struct Case {
        const char* what;
        double cost, spend, cap, warn;
        bool enforced;
        std::string kind;
    } cases[] = {
        {"no cap", 5, 100, 0, 80, true, "allowed"},
        {"not enforced over the cap", 5, 100, 10, 80, false, "allowed"},
        {"crossing the warn line", 1.5, 7, 10, 80, true, "warnUser"},
        {"already over the warn line", 0.5, 8.2, 10, 80, true, "allowed"},
        {"exactly at the cap", 2, 8, 10, 80, true, "warnUser"},
        {"over the cap", 2.01, 8, 10, 80, true, "blockedAtCap"},
        {"NaN spend never blocks", 1, std::nan(""), 10, 80, true, "allowed"},
    };
    for (const auto& c : cases) {
        auto j = budget_check_to_json(decide_budget(c.cost, c.spend, BudgetSettings{c.cap, c.warn, c.enforced, ""}));
        EXPECT_EQ(j["kind"], c.kind) << c.what;
    }
    auto warn = budget_check_to_json(decide_budget(1.5, 7, BudgetSettings{10, 80, true, ""}));
    EXPECT_EQ(dump_json(warn),
              R"({"kind":"warnUser","estimated_cost_usd":1.5,"current_month_spend_usd":7.0,"projected_after_call_usd":8.5,)"
              R"("cap_usd":10.0,"warn_threshold_usd":8.0,"message":"This request will bring you to $8.50 of your $10.00 )"
              R"(monthly cap. We only estimate to within ~20%; actual cost may differ."})");
    auto blocked = std::get<BudgetBlockedAtCap>(decide_budget(12.5, 0, BudgetSettings{10, 80, true, ""}));
    EXPECT_EQ(blocked.message,
              "This request would push your cloud spend to $12.50, over your $10.00 monthly cap. Adjust the cap in "
              "Settings → AI → Budget, or pick a free local model.");
}

TEST_F(StoredRoutes, BudgetCheckPricesFromTheCatalogue) {
    cap(10);
    exec("INSERT INTO cloud_usage_ledger (occurred_at, provider_id, model_id, task_id, input_tokens, output_tokens, "
         "estimated_cost_usd) VALUES ('" + quorlen::now_rfc3339() + "', 'openai', 'gpt-4o', 'qna', 1, 1, 7.0)");
    // gpt-4o: $2.50 in, $10 out per million tokens.
    auto warned = check_budget(app, "openai", "gpt-4o", 200000, 100000);
    ASSERT_TRUE(warned) << warned.error();
    EXPECT_EQ(budget_check_to_json(*warned)["kind"], "warnUser");
    EXPECT_DOUBLE_EQ(budget_check_to_json(*warned)["estimated_cost_usd"].get<double>(), 1.5);
    auto local = budget_check_to_json(*check_budget(app, "local", "x", 1u << 30, 1u << 30));
    EXPECT_EQ(dump_json(local), R"({"kind":"allowed","estimated_cost_usd":0.0,"current_month_spend_usd":0.0,"cap_usd":0.0})");
    auto unpriced = budget_check_to_json(*check_budget(app, "openai", "not-listed", 1000000, 1000000));
    EXPECT_EQ(unpriced["cap_usd"], 0.0) << "an unpriced model reports no cap";
    EXPECT_EQ(unpriced["current_month_spend_usd"], 7.0);
}

TEST_F(StoredRoutes, MonthSpendStartsAtTheUtcMonth) {
    using namespace date;
    auto march_first = quorlen::SysTime(sys_days(2025_y / March / 1));
    EXPECT_EQ(month_start_text(march_first + std::chrono::hours(13)), "2025-03-01T00:00:00+00:00");
    exec("INSERT INTO cloud_usage_ledger (occurred_at, provider_id, model_id, input_tokens, output_tokens, "
         "estimated_cost_usd) VALUES ('2025-02-28T23:30:00+00:00', 'p', 'm', 1, 1, 2.0), "
         "('2025-03-01T00:00:00+00:00', 'p', 'm', 1, 1, 0.25), ('2025-03-14T09:26:53.5+00:00', 'p', 'm', 1, 1, 0.5)");
    auto conn = db_.lock();
    EXPECT_DOUBLE_EQ(*month_to_date_spend(*conn, march_first + std::chrono::hours(1)), 0.75);
    EXPECT_DOUBLE_EQ(*month_to_date_spend(*conn, march_first - std::chrono::minutes(1)), 2.75);
    EXPECT_DOUBLE_EQ(*month_to_date_spend(*conn, quorlen::SysTime(sys_days(2024_y / January / 5))), 2.75);
}

TEST_F(StoredRoutes, MonthSpendFollowsLedgerRowsChangedByAnyRoad) {
    using namespace date;
    auto march_first = quorlen::SysTime(sys_days(2025_y / March / 1));
    exec("INSERT INTO cloud_usage_ledger (occurred_at, provider_id, model_id, input_tokens, output_tokens, "
         "estimated_cost_usd) VALUES ('2025-02-28T23:30:00+00:00', 'p', 'm', 1, 1, 2.0), "
         "('2025-03-01T00:00:00+00:00', 'p', 'm', 1, 1, 0.25), ('2025-03-14T09:26:53.5+00:00', 'p', 'm', 1, 1, 0.5)");
    // A repair or a sync rewrites and removes rows with plain SQL, not through the router.
    exec("UPDATE cloud_usage_ledger SET estimated_cost_usd = 1.0 WHERE occurred_at LIKE '2025-03-14%'");
    exec("UPDATE cloud_usage_ledger SET occurred_at = '2025-03-02T10:00:00+00:00' WHERE occurred_at LIKE '2025-02-28%'");
    exec("DELETE FROM cloud_usage_ledger WHERE occurred_at = '2025-03-01T00:00:00+00:00'");
    auto conn = db_.lock();
    EXPECT_DOUBLE_EQ(*month_to_date_spend(*conn, march_first + std::chrono::hours(1)), 3.0);
    EXPECT_DOUBLE_EQ(*month_to_date_spend(*conn, march_first - std::chrono::minutes(1)), 3.0)
        << "February lost its only row to March";
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM cloud_usage_month_totals WHERE month = '2025-02'")->value_or(-1), 0);
}

TEST(InputEstimate, CountsSystemAndMessages) {
    EXPECT_EQ(estimate_request_tokens("any", std::nullopt, {}), 2u);
    EXPECT_EQ(estimate_request_tokens("any", std::string(), {Message{Role::User, ""}}), 11u);
    // Character estimate: 8 characters are 2 tokens, the role does not count.
    EXPECT_EQ(estimate_request_tokens("mistral-small", std::string("12345678"),
                                      {Message{Role::Assistant, "abcd"}, Message{Role::User, "é"}}),
              2u + 6 + 1 + 5 + 1 + 5);
}
