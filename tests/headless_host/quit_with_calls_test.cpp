// The real headless program quits promptly while model calls are in flight on a slow one-slot
// server: one streaming its answer, one waiting for the slot without a byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "bridge_fixture.h"
#include "core/json.h"
#include "support/http_peer.h"

namespace fs = std::filesystem;
using namespace quorlen;
using namespace quorlen::testing;
using namespace std::chrono_literals;

namespace {

// llama-server's stream: a role chunk, then a token every 200 ms for a minute.
ScriptedResponse slow_stream() {
    std::vector<std::string> pieces{
        sse_data(R"({"choices":[{"finish_reason":null,"index":0,"delta":{"role":"assistant","content":null}}]})")};
    for (int i = 0; i < 300; ++i)
        pieces.push_back(sse_data(R"({"choices":[{"finish_reason":null,"index":0,"delta":{"content":"w "}}]})"));
    pieces.push_back(sse_data("[DONE]"));
    auto r = ScriptedResponse::sse(std::move(pieces));
    r.piece_delay = 200ms;
    return r;
}

// Waits for the child to end; its exit status, or nullopt when `limit` passed first.
std::optional<int> exit_within(pid_t pid, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

}  // namespace

class QuitWithCalls : public TempHomeTest {};

TEST_F(QuitWithCalls, ASigtermEndsTheProgramWithinSecondsAndFreesTheServer) {
    HttpPeer server;
    server.set_slots(1);
    server.on("POST", "/chat/completions", [](const RecordedRequest& r) {
        if (r.body.find(R"("stream":true)") != std::string::npos) return slow_stream();
        auto whole = ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"late"}}]})");
        whole.head_delay = 60s;  // a whole answer's head comes when it is written
        return whole;
    });

    const fs::path output = temp_home_.root() / "program-output.txt";
    pid_t pid = start_headless_program(QUORLEN_DESKTOP_BIN, output);
    ASSERT_GT(pid, 0);
    const fs::path bridge_file = temp_home_.data_home() / "Quorlen" / "bridge.json";
    ASSERT_TRUE(wait_for(bridge_file, 30s));
    auto b = read_bridge(bridge_file);
    httplib::Client client(b.host, b.port);
    client.set_read_timeout(120, 0);
    auto invoke = [&](const std::string& command, const Json& args) {
        return client.Post(("/invoke/" + command).c_str(), auth(b.token), dump_json(args), "application/json");
    };
    auto set = invoke("llm_set_provider_base_url", Json{{"providerId", "openai-compat-custom"}, {"baseUrl", server.base_url()}});
    ASSERT_TRUE(set && set->status == 200) << (set ? set->body : "no answer");
    for (const char* task : {"qna", "summarization"}) {
        auto routed = invoke("llm_router_set_routing", Json{{"taskId", task}, {"providerId", "openai-compat-custom"},
                                                            {"modelId", "m"}, {"useRecommendation", false}});
        ASSERT_TRUE(routed && routed->status == 200) << (routed ? routed->body : "no answer");
    }

    // Each call on its own connection; their answers do not matter, only that they end.
    std::thread streaming([&] {
        httplib::Client c(b.host, b.port);
        c.set_read_timeout(120, 0);
        c.Post("/invoke/graph_cluster_query", auth(b.token), R"({"meetingIds":[],"question":"What?","requestId":"q1"})",
               "application/json");
    });
    ASSERT_TRUE(server.wait_until_busy(1, 30s));
    std::thread whole([&] {
        httplib::Client c(b.host, b.port);
        c.set_read_timeout(120, 0);
        c.Post("/invoke/llm_router_complete_for_task", auth(b.token),
               R"({"taskId":"summarization","messages":[{"role":"user","content":"Report"}],"maxTokens":1200,"temperature":0.2})",
               "application/json");
    });
    auto until = std::chrono::steady_clock::now() + 30s;
    while (server.request_count() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.request_count(), 2u) << "both calls reached the server";

    auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    auto status = exit_within(pid, 20s);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    if (!status) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(status) << "still running 20 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(output).value_or("");
    EXPECT_LT(seconds, 5.0) << "quitting waited for a call in flight";
    std::cout << "[ figure ] seconds to exit after SIGTERM with calls in flight: " << seconds << "\n";
    // The streaming call's server side sees its client gone at its next token.
    until = std::chrono::steady_clock::now() + 5s;
    while (server.clients_gone() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_GE(server.clients_gone(), 1u);
    streaming.join();
    whole.join();
}
