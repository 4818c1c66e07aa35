#pragma once
// The router's test bench: one loopback provider for the whole process, a cloud catalogue whose
// providers all point at it (the catalogue is read once per process), the shipped local
// catalogue, a migrated database and the language-model states.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "db/app_settings.h"
#include "keyring_store/credential_store.h"
#include "llm/cloud_registry.h"
#include "llm/context_fit.h"
#include "llm/dispatcher.h"
#include "llm/llm_log.h"
#include "llm/local_catalog.h"
#include "llm/provider_keys.h"
#include "llm/router.h"
#include "llm/routes.h"
#include "platform/paths.h"
#include "llm_test_util.h"
#include "support/command_db_test.h"

namespace quorlen::llm::testing {

// A distinctive key that must never leave the credential store in clear.
inline constexpr const char* kSecretKey = "sk-QRLN-distinctive-7f3a9c";

inline HttpPeer& shared_peer() {
    static HttpPeer* peer = new HttpPeer();  // lives for the whole process
    return *peer;
}

// Resources with every cloud provider pointed at the shared peer, written once.
inline const std::filesystem::path& router_resources() {
    static std::filesystem::path root = [] {
        auto dir = quorlen::testing::make_temp_dir("quorlen-router-res");
        std::filesystem::create_directories(dir / "resources");
        auto src = std::filesystem::path(QUORLEN_SOURCE_DIR) / "resources";
        auto cloud = *parse_json(*read_file(src / "cloud_providers.json"));
        for (auto& p : cloud["providers"]) p["baseUrl"] = shared_peer().base_url();
        EXPECT_TRUE(write_file_atomic(dir / "resources" / "cloud_providers.json", dump_json(cloud, true)));
        std::filesystem::copy_file(src / "local_models.json", dir / "resources" / "local_models.json");
        return dir;
    }();
    return root;
}

inline std::shared_ptr<LlmDispatcher> fast_dispatcher() {
    net::ClientOptions o{std::chrono::seconds(5), std::chrono::milliseconds(500), std::chrono::seconds(5)};
    return *build_adapter_http_clients(AdapterClientOptions{o, o, o, o});
}

// A streamed answer as llama-server sends it: the role chunk, one content chunk per token (each
// after `delay`, as a CPU server writes 3-5 tokens a second), the stop chunk with its timings,
// then [DONE].
inline ScriptedResponse llama_server_stream(const std::vector<std::string>& tokens, std::chrono::milliseconds delay) {
    std::vector<std::string> pieces;
    pieces.push_back(sse_data(R"({"choices":[{"finish_reason":null,"index":0,"delta":{"role":"assistant","content":null}}],)"
                              R"("object":"chat.completion.chunk"})"));
    for (const auto& t : tokens)
        pieces.push_back(sse_data(R"({"choices":[{"finish_reason":null,"index":0,"delta":{"content":)" + dump_json(Json(t)) +
                                  R"(}}],"object":"chat.completion.chunk"})"));
    pieces.push_back(sse_data(R"({"choices":[{"finish_reason":"stop","index":0,"delta":{}}],"object":"chat.completion.chunk",)"
                              R"("timings":{"prompt_n":12,"predicted_n":)" + std::to_string(tokens.size()) + "}}"));
    pieces.push_back(sse_data("[DONE]"));
    auto r = ScriptedResponse::sse(std::move(pieces));
    r.piece_delay = delay;
    return r;
}

// llama-server ending an answer it had begun with an error record of its own (as when a context
// shift fails): the tokens, then that record in place of the stop chunk, and no [DONE].
inline ScriptedResponse llama_server_stream_failing(const std::vector<std::string>& tokens, std::chrono::milliseconds delay,
                                                    const std::string& message) {
    auto r = llama_server_stream(tokens, delay);
    r.pieces.resize(r.pieces.size() - 2);
    r.pieces.push_back(sse_data(R"({"error":{"code":500,"message":)" + dump_json(Json(message)) + R"(,"type":"server_error"}})"));
    return r;
}

// Ollama ending an answer it had begun with an error line of its own (as when its runner fails):
// one NDJSON line per token, then that line in place of the "done" one.
inline ScriptedResponse ollama_stream_failing(const std::vector<std::string>& tokens, std::chrono::milliseconds delay,
                                              const std::string& message) {
    std::vector<std::string> lines;
    for (const auto& t : tokens)
        lines.push_back(R"({"model":"m","message":{"role":"assistant","content":)" + dump_json(Json(t)) + R"(},"done":false})" "\n");
    lines.push_back(R"({"error":)" + dump_json(Json(message)) + "}\n");
    auto r = ScriptedResponse::ndjson(std::move(lines));
    r.piece_delay = delay;
    return r;
}

// Anthropic ending an answer it had begun with an "error" event (as when it is overloaded).
inline ScriptedResponse anthropic_stream_failing(const std::vector<std::string>& tokens, std::chrono::milliseconds delay,
                                                 const std::string& message) {
    std::vector<std::string> pieces{
        sse_named("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":3,"output_tokens":1}}})")};
    for (const auto& t : tokens)
        pieces.push_back(sse_named("content_block_delta",
                                   R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
                                       dump_json(Json(t)) + "}}"));
    pieces.push_back(sse_named("error", R"({"type":"error","error":{"type":"overloaded_error","message":)" +
                                            dump_json(Json(message)) + "}}"));
    auto r = ScriptedResponse::sse(std::move(pieces));
    r.piece_delay = delay;
    return r;
}

// A whole OpenAI-compatible answer.
inline ScriptedResponse openai_answer(const std::string& content, int in = 10, int out = 5) {
    Json body = Json::object();
    body["id"] = "resp-1";
    body["choices"] = Json::array({Json{{"index", 0}, {"message", Json{{"role", "assistant"}, {"content", content}}},
                                        {"finish_reason", "stop"}}});
    body["usage"] = Json{{"prompt_tokens", in}, {"completion_tokens", out}};
    return ScriptedResponse::json(200, dump_json(body));
}

class RouterTest : public quorlen::testing::CommandDbTest {
protected:
    explicit RouterTest(std::shared_ptr<LlmDispatcher> dispatcher = fast_dispatcher()) : peer(shared_peer()) {
        // Tests run side by side: each keeps its keys to itself instead of sharing the session's keyring.
        quorlen::keyring_store::install_credential_store(std::make_shared<quorlen::keyring_store::MemoryCredentialStore>());
        set_resource_root(router_resources());
        forget_local_catalog();
        peer.clear_requests();
        peer.set_slots(0);
        peer.otherwise(ScriptedResponse::json(404, R"({"error":{"message":"no route"}})"));
        llm_state = &states.emplace<LlmState>();
        states.manage<LlmDispatcher>(std::move(dispatcher));
        events.add_listener([this](const std::string& name, const Json& payload) {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.emplace_back(name, payload);
        });
        exec("INSERT OR IGNORE INTO budget_settings (id) VALUES ('default')");
    }
    ~RouterTest() override {
        if (!path_before_standin.empty()) ::setenv("PATH", path_before_standin.c_str(), 1);
        ::unsetenv("LLAMA_STANDIN_PROMPT");
        ::unsetenv("LLAMA_STANDIN_ARGV");
        set_memory_context_hook(nullptr);
        quorlen::keyring_store::install_credential_store(nullptr);
    }

    // Pins a task to a provider and model.
    void pin(RouterTask task, const std::string& provider, const std::string& model) {
        auto conn = db_.lock();
        ASSERT_TRUE(upsert_task_route(*conn, TaskRoute{task, provider, model, std::nullopt, false, {}}));
    }
    // Points a provider with a base-URL setting (a user's own server) at the peer.
    void server_at_peer(const std::string& provider, RouterTask task, const std::string& model) {
        exec("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES ('provider." + provider + ".base_url', '\"" +
             peer.base_url() + "\"', datetime('now'))");
        pin(task, provider, model);
    }
    void custom_provider_at_peer(RouterTask task, const std::string& model = "custom-model") {
        server_at_peer("openai-compat-custom", task, model);
    }
    // The llama.cpp stand-in (tests/fixtures/llama) as the local engine, a downloaded catalogue
    // model file under `file_name`, and the prompt of each run copied to the file returned.
    std::filesystem::path local_engine_standin(const std::string& file_name) {
        path_before_standin = std::getenv("PATH") ? std::getenv("PATH") : "";
        auto bin = temp_home_.root() / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(quorlen::testing::fixtures_dir() / "llama" / "llama-completion", bin / "llama-completion",
                                   std::filesystem::copy_options::overwrite_existing);
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        auto prompt_file = temp_home_.root() / "prompt.txt";
        ::setenv("LLAMA_STANDIN_PROMPT", prompt_file.c_str(), 1);
        auto models = *quorlen::platform::app_data_dir() / "models";
        std::filesystem::create_directories(models);
        EXPECT_TRUE(quorlen::write_file_atomic(models / file_name, "GGUF"));
        return prompt_file;
    }
    // The stand-in engine's runs since the last look (its argument log, which ends each run with
    // a line "--"); the first look starts the log.
    std::size_t engine_runs() {
        auto log = temp_home_.root() / "argv.txt";
        ::setenv("LLAMA_STANDIN_ARGV", log.c_str(), 1);
        std::size_t n = 0;
        for (const auto& line : quorlen::llm::split_lines(quorlen::read_file(log).value_or(""))) n += line == "--";
        std::filesystem::remove(log);
        return n;
    }
    void cap(double usd, double warn = 80.0) {
        exec("UPDATE budget_settings SET monthly_cap_usd = " + std::to_string(usd) +
             ", warn_threshold_percent = " + std::to_string(warn) + ", enforced = 1 WHERE id = 'default'");
    }

    std::vector<Json> events_named(const std::string& name) {
        std::lock_guard<std::mutex> lock(seen_mutex);
        std::vector<Json> out;
        for (const auto& [n, p] : seen)
            if (n == name) out.push_back(p);
        return out;
    }
    // Every event and every stored text of the queue and the ledger, to look for secrets in.
    std::string everything_said() {
        std::string all;
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            for (const auto& [n, p] : seen) all += n + dump_json(p) + "\n";
        }
        auto conn = db_.lock();
        auto stmt = *conn->prepare("SELECT COALESCE(request_json,'') || COALESCE(last_error,'') FROM pending_cloud_calls");
        while (*stmt.step()) all += stmt.get_text(0) + "\n";
        return all;
    }

    static RouterRequest ask(RouterTask task, const std::string& text = "Hello", std::uint32_t max_tokens = 100) {
        RouterRequest r;
        r.task = task;
        r.system = "Be brief.";
        r.messages = {Message{Role::User, text}};
        r.maxTokens = max_tokens;
        r.temperature = 0.2f;
        return r;
    }

    HttpPeer& peer;
    LlmState* llm_state = nullptr;
    std::string path_before_standin;
    std::mutex seen_mutex;
    std::vector<std::pair<std::string, Json>> seen;
};

}  // namespace quorlen::llm::testing
