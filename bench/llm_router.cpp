// The router's own cost: router_complete (route read, estimate, budget, key, base URL, ledger
// row) against bare dispatcher_complete on one loopback OpenAI-compatible fake, in the same run;
// and extract_json_from_reply on a 100 KB reply full of stray braces with the object last.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "command_shell.h"
#include "db/connection.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "llm/cloud_registry.h"
#include "llm/dispatcher.h"
#include "llm/router.h"
#include "llm/routes.h"

using namespace quorlen;

namespace {

struct Bench : bench::AppShell {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::filesystem::path home;
    std::shared_ptr<llm::LlmDispatcher> dispatcher;

    Bench() {
        server.Post("/chat/completions", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"id":"r","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
                            R"("usage":{"prompt_tokens":12,"completion_tokens":3}})",
                            "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // The resources the build copies beside the program.
        auto exe = std::filesystem::read_symlink("/proc/self/exe");
        llm::set_resource_root(exe.parent_path().parent_path() / "src" / "bin");
        home = std::filesystem::temp_directory_path() / ("quorlen-bench-router-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home);
        auto opened = db::open_and_migrate(home);
        if (!opened) throw std::runtime_error(opened.error());
        auto db = std::make_shared<db::DbState>(std::move(opened->conn));
        {
            auto conn = *db->conn.lock();
            (void)conn->execute("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES "
                                "('provider.openai-compat-custom.base_url', ?1, datetime('now'))",
                                "\"" + base_url() + "\"");
            (void)llm::upsert_task_route(*conn, llm::TaskRoute{llm::RouterTask::Summarization, "openai-compat-custom",
                                                               "bench-model", std::nullopt, false, {}});
        }
        states.manage(db);
        dispatcher = *llm::build_adapter_http_clients();
        states.manage(dispatcher);
    }
    ~Bench() {
        server.stop();
        thread.join();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

Bench& bench() {
    static Bench b;
    return b;
}

llm::RouterRequest routed() {
    llm::RouterRequest r;
    r.task = llm::RouterTask::Summarization;
    r.system = "Be brief.";
    r.messages = {llm::Message{llm::Role::User, "Summarise the meeting about the quarterly roadmap."}};
    r.maxTokens = 200;
    r.temperature = 0.3f;
    return r;
}

void BM_RouterComplete(benchmark::State& state) {
    auto& b = bench();
    for (auto _ : state) {
        auto r = llm::router_complete(b.app, routed());
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RouterComplete)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the provider call alone, same fake, same request.
void BM_BareDispatcherComplete(benchmark::State& state) {
    auto& b = bench();
    auto catalog = *llm::load_cloud_catalog();
    llm::CompletionRequest req;
    req.model = "bench-model";
    req.system = "Be brief.";
    req.messages = routed().messages;
    req.maxTokens = 200;
    req.temperature = 0.3f;
    req.baseUrlOverride = b.base_url();
    for (auto _ : state) {
        auto r = llm::dispatcher_complete(*b.dispatcher, *catalog, "openai-compat-custom", req);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_BareDispatcherComplete)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string noisy_reply() {
    std::string out;
    out.reserve(110 * 1024);
    // Stray braces of every kind the extractor must pass over: a group that is not JSON, one
    // with a brace inside a string, a close at depth 0 and a close in quoted prose. An open
    // brace the prose never closes would be a cut-off answer, which has no object to find.
    while (out.size() < 100 * 1024)
        out += "Some prose {not json} and {\"unclosed\": [1, 2 and a \"{\" } stray close } then \"quoted }\" text. ";
    out += R"({"tldr":"The object comes last","keyPoints":["a","b"],"nested":{"x":[1,2,{"y":"}"}]}})";
    return out;
}

void BM_ExtractJsonFromReply100KB(benchmark::State& state) {
    auto reply = noisy_reply();
    for (auto _ : state) {
        auto found = llm::extract_json_from_reply(reply);
        if (!found) state.SkipWithError("no object found");
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ExtractJsonFromReply100KB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
