// The address a user gives a provider (an Ollama server, a custom OpenAI-compatible server) is
// where every call of that provider goes: routed tasks pinned to it the way the first run pins
// them, and the notes chat. The catalogue's default host (the shared peer here) must hear nothing.
#include "llm/commands.h"
#include "router_test_util.h"

using namespace quorlen::llm;
using namespace quorlen::llm::testing;
using quorlen::Json;

namespace {

ScriptedResponse ollama_answer(const std::string& content) {
    Json body = Json::object();
    body["model"] = "m";
    body["message"] = Json{{"role", "assistant"}, {"content", content}};
    body["done"] = true;
    body["prompt_eval_count"] = 20;
    body["eval_count"] = 4;
    return ScriptedResponse::json(200, quorlen::dump_json(body));
}

class ProviderAddresses : public RouterTest {
protected:
    ProviderAddresses() {
        register_commands(registry);
        peer.on("POST", "/api/chat", ollama_answer("from the default host"));
        peer.on("POST", "/chat/completions", openai_answer("from the default host"));
        exec("INSERT INTO meetings (id, title, started_at) VALUES ('m1', 'Standup', '2026-01-01')");
        exec("INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms) VALUES ('t1', 'm1', 'We ship in May.', 1, 2)");
    }
    void at(const std::string& provider, const HttpPeer& server) {
        ok("llm_set_provider_base_url", Json{{"providerId", provider}, {"baseUrl", server.base_url() + "/"}});
    }
};

}  // namespace

TEST_F(ProviderAddresses, TasksPinnedToAnOllamaModelAreAnsweredByTheServerAtItsAddress) {
    HttpPeer ollama;
    const auto summary = R"({"tldr":"Ship in May","keyPoints":["May"],"actionItems":[],"decisions":[]})";
    ollama.on("POST", "/api/chat", ollama_answer(summary));
    at("ollama", ollama);
    for (const auto& task : router_task_ids())
        ok("llm_router_set_routing", Json{{"taskId", task}, {"providerId", "ollama"}, {"modelId", "qwen2.5:0.5b"}, {"useRecommendation", false}});

    for (const auto& task : router_task_ids())
        EXPECT_EQ(ok("llm_router_recommend_for_task", Json{{"taskId", task}}),
                  (Json{{"providerId", "ollama"}, {"modelId", "qwen2.5:0.5b"}, {"reason", kExplicitRouteReason}}))
            << task;
    exec("INSERT INTO legacy_meetings (id, title) VALUES ('lm', 'Roadmap')");
    exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES ('l1', 'lm', 'We ship in May.', 1000)");
    auto r = call("llm_summarise_routed", Json{{"meetingId", "lm"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["tldr"], "Ship in May");
    ASSERT_EQ(ollama.request_count(), 1u);
    EXPECT_EQ(body_json(ollama.last())["model"], "qwen2.5:0.5b");
    EXPECT_EQ(peer.request_count(), 0u) << "nothing goes to the default host";
}

TEST_F(ProviderAddresses, NotesChatUsesTheConfiguredAddressAndKey) {
    struct Case {
        const char* provider;
        const char* path;
        ScriptedResponse answer;
    } cases[] = {
        {"openai-compat-custom", "/chat/completions", openai_answer("from my server")},
        {"ollama", "/api/chat", ollama_answer("from my server")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        HttpPeer own;
        own.on("POST", c.path, c.answer);
        at(c.provider, own);
        ASSERT_TRUE(keyring_store_api_key(c.provider, kSecretKey));
        peer.clear_requests();
        auto reply = call("llm_chat_notes", Json{{"noteIds", Json::array()}, {"meetingIds", {"m1"}}, {"message", "When?"},
                                                 {"history", Json::array()}, {"provider", c.provider}, {"modelId", "m"}});
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["response"], "from my server");
        ASSERT_EQ(own.request_count(), 1u);
        EXPECT_NE(own.last().body.find("We ship in May."), std::string::npos) << "the notes go to the configured server";
        if (std::string(c.provider) == "openai-compat-custom") {
            EXPECT_EQ(own.last().header("authorization"), "Bearer " + std::string(kSecretKey));
        }
        EXPECT_EQ(peer.request_count(), 0u) << "neither the notes nor the key go to the default host";
    }
}

TEST_F(ProviderAddresses, NotesChatFailuresNeverShowTheKey) {
    HttpPeer own;
    own.on("POST", "/chat/completions",
           ScriptedResponse::json(401, R"({"error":{"message":"bad key )" + std::string(kSecretKey) + R"("}})"));
    at("openai-compat-custom", own);
    ASSERT_TRUE(keyring_store_api_key("openai-compat-custom", kSecretKey));
    auto e = err("llm_chat_notes", Json{{"noteIds", Json::array()}, {"meetingIds", {"m1"}}, {"message", "When?"},
                                        {"history", Json::array()}, {"provider", "openai-compat-custom"}, {"modelId", "m"}});
    EXPECT_NE(e.find("bad key"), std::string::npos) << e;
    EXPECT_EQ(e.find(kSecretKey), std::string::npos) << e;
}

TEST_F(ProviderAddresses, NotesChatSpendsFromTheMonthlyBudget) {
    ASSERT_TRUE(keyring_store_api_key("openai", kSecretKey));
    peer.on("POST", "/chat/completions", openai_answer("In May.", 40, 3));
    Json ask = {{"noteIds", Json::array()}, {"meetingIds", {"m1"}}, {"message", "When?"}, {"history", Json::array()},
                {"provider", "openai"}, {"modelId", "gpt-4o-mini"}};
    EXPECT_EQ(ok("llm_chat_notes", ask)["response"], "In May.");
    EXPECT_EQ(text("SELECT provider_id || '|' || model_id || '|' || task_id || '|' || input_tokens || '|' || output_tokens "
                   "FROM cloud_usage_ledger"),
              "openai|gpt-4o-mini|qna|40|3");
    EXPECT_GT(std::stod(text("SELECT estimated_cost_usd FROM cloud_usage_ledger").value()), 0.0);

    cap(0.000001);
    peer.clear_requests();
    auto e = err("llm_chat_notes", ask);
    EXPECT_TRUE(e.starts_with("BUDGET_BLOCKED: ")) << e;
    EXPECT_EQ(peer.request_count(), 0u) << "a call over the cap is not sent";
}

TEST_F(ProviderAddresses, AHomeWithEmptyRoutesUsesTheProviderItsFirstRunChose) {
    // Set up before the first run pinned its choice to the tasks: the routes are the empty seeds.
    {
        auto conn = db_.lock();
        ASSERT_TRUE(seed_default_task_routes(*conn));
    }
    HttpPeer ollama;
    ollama.on("POST", "/api/chat", ollama_answer(R"({"tldr":"Ship in May","keyPoints":[],"actionItems":[],"decisions":[]})"));
    at("ollama", ollama);
    exec("UPDATE settings SET llm_provider = 'ollama', llm_model = 'qwen2.5:0.5b' WHERE id = 'default'");

    EXPECT_EQ(ok("llm_router_recommend_for_task", Json{{"taskId", "summarization"}}),
              (Json{{"providerId", "ollama"}, {"modelId", "qwen2.5:0.5b"}, {"reason", kChosenModelReason}}));
    exec("INSERT INTO legacy_meetings (id, title) VALUES ('lm', 'Roadmap')");
    exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES ('l1', 'lm', 'We ship in May.', 1000)");
    auto r = call("llm_summarise_routed", Json{{"meetingId", "lm"}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(ollama.request_count(), 1u);
    EXPECT_EQ(body_json(ollama.last())["model"], "qwen2.5:0.5b");

    // A choice of the on-device engine (or none) still leaves the task without a model here.
    exec("UPDATE settings SET llm_provider = 'local', llm_model = NULL WHERE id = 'default'");
    EXPECT_EQ(ok("llm_router_recommend_for_task", Json{{"taskId", "qna"}})["providerId"], "");

    // A chosen provider that is not set up is never recommended: the task says it has no model.
    exec("DELETE FROM app_settings WHERE key LIKE 'provider.%'");
    struct Case {
        const char* what;
        const char* provider;
        const char* key;      // stored for the provider when set
        const char* address;  // stored for the provider when set
        bool chosen;
    } cases[] = {
        {"a cloud provider without a key", "anthropic", nullptr, nullptr, false},
        {"a cloud provider with its key", "anthropic", "sk-ant-test", nullptr, true},
        {"a custom server without an address", "openai-compat-custom", nullptr, nullptr, false},
        {"a custom server with its address", "openai-compat-custom", nullptr, "http://127.0.0.1:9", true},
        {"Ollama at its usual address on this computer", "ollama", nullptr, nullptr, true},
    };
    for (const auto& c : cases) {
        exec(std::string("UPDATE settings SET llm_provider = '") + c.provider + "', llm_model = 'm1' WHERE id = 'default'");
        if (c.key) {
            ASSERT_TRUE(keyring_store_api_key(c.provider, c.key));
        }
        if (c.address)
            exec(std::string("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES ('provider.") + c.provider +
                 ".base_url', '\"" + c.address + "\"', datetime('now'))");
        auto rec = ok("llm_router_recommend_for_task", Json{{"taskId", "qna"}});
        EXPECT_EQ(rec["providerId"], c.chosen ? c.provider : "") << c.what;
        if (!c.chosen) {
            EXPECT_EQ(rec["reason"], kNoModelReason) << c.what;
        }
        ASSERT_TRUE(keyring_delete_api_key(c.provider));
        exec("DELETE FROM app_settings WHERE key LIKE 'provider.%'");
    }
}
