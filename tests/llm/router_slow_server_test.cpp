// The router against a stand-in that behaves like a CPU model server: tokens come slowly, it has
// few slots, a request past them waits without a byte. What arrived before a time limit is kept,
// a server that took a request and ran late is not taken for one that is away, a stop frees the
// server's slot, and answers streamed side by side stay apart.
#include <future>

#include "llm/cloud_queue.h"
#include "llm/commands.h"
#include "llm/local_runner.h"
#include "llm/stream_calls.h"
#include "router_test_util.h"
#include "support/event_log.h"
#include "support/ports.h"

using namespace quorlen::llm;
using namespace quorlen::llm::testing;
using quorlen::Json;
using quorlen::testing::wait_until;
using namespace std::chrono_literals;

namespace {

// The notes a cut answer ends with, as the user reads them.
const std::string kTimedOutNote = "[Answer cut off: the model did not finish within its time limit.]";
const std::string kStoppedNote = "[Answer stopped before the end.]";

std::shared_ptr<LlmDispatcher> dispatcher_with_total(std::chrono::milliseconds total) {
    quorlen::net::ClientOptions o{total, 500ms, 5s};
    return *build_adapter_http_clients(AdapterClientOptions{o, o, o, o});
}

std::vector<std::string> words(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + " ");
    return out;
}

class SlowServer : public RouterTest {
protected:
    explicit SlowServer(std::chrono::milliseconds total) : RouterTest(dispatcher_with_total(total)) {
        register_commands(registry);
        exec("INSERT INTO legacy_meetings (id, title) VALUES ('m1', 'Roadmap sync')");
        custom_provider_at_peer(RouterTask::Qna);
        custom_provider_at_peer(RouterTask::Summarization);
        peer.set_slots(1);
    }
    ~SlowServer() override { peer.set_slots(0); }

    Json chat(const std::string& request_id) {
        return Json{{"meetingId", "m1"}, {"message", "What next?"}, {"history", Json::array()}, {"requestId", request_id}};
    }
    // The text of the token events of one request, and whether any event lacked its id.
    std::string streamed(const std::string& event, const std::string& request_id, bool* foreign = nullptr) {
        std::string out;
        for (const auto& e : events_named(event)) {
            if (!e.contains("requestId") && foreign) *foreign = true;
            if (e.value("requestId", "") != request_id) continue;
            out += e.value("token", "");
        }
        return out;
    }
};

// The streams' time limit, shortened: a stream outlives it.
class CutOffServer : public SlowServer {
protected:
    CutOffServer() : SlowServer(1500ms) {}
};

// A limit far beyond the answers: only a stop ends them early.
class PatientServer : public SlowServer {
protected:
    PatientServer() : SlowServer(60s) {}
};

}  // namespace

TEST_F(CutOffServer, AStreamCutByTheTimeLimitKeepsWhatCameStoredAndMarked) {
    peer.on("POST", "/chat/completions", llama_server_stream(words("w", 60), 100ms));
    auto r = call("llm_chat_routed", chat("chat-1"));
    ASSERT_TRUE(r) << r.error();

    const std::string kept = streamed("llm:chat_progress", "chat-1");
    ASSERT_FALSE(kept.empty());
    ASSERT_TRUE(kept.starts_with("w0 w1 ")) << kept;
    const std::string note = kTimedOutNote;
    const std::string answer = kept.substr(0, kept.size() - 1) + "\n\n" + note;
    EXPECT_EQ((*r)["response"], answer);
    EXPECT_EQ((*r)["cutOff"], note);
    EXPECT_EQ(text("SELECT content FROM legacy_chat_messages WHERE role = 'assistant'"), answer)
        << "the partial answer is stored, marked";
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_chat_messages WHERE role = 'user'"), 1);

    auto events = events_named("llm:chat_progress");
    const Json& end = events.back();
    EXPECT_EQ(end["done"], true);
    EXPECT_EQ(end["cutOff"], note);
    EXPECT_FALSE(end.contains("error")) << "a kept answer is no failure";
    for (const auto& e : events) EXPECT_EQ(e["requestId"], "chat-1") << quorlen::dump_json(e);
    std::cout << "[ figure ] tokens kept of a cut stream: " << std::count(kept.begin(), kept.end(), ' ') << "\n";
}

TEST_F(CutOffServer, FeaturesThatParseTheAnswerStillFailOnACut) {
    peer.on("POST", "/chat/completions", llama_server_stream(words("w", 60), 100ms));
    auto r = router_stream_complete(app, ask(RouterTask::Qna), "llm:chat_progress");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Streaming error: Stream read error: ")) << r.error();
    EXPECT_EQ(events_named("llm:chat_progress").back().value("error", ""), r.error().substr(17));
}

TEST_F(CutOffServer, ATimeOutAfterTheServerTookTheCallIsNotQueuedNorSentAgain) {
    // llama-server sends a whole answer's head only once the answer is written.
    auto late = openai_answer("a long report");
    late.head_delay = 3s;
    peer.on("POST", "/chat/completions", late);
    auto r = router_complete(app, ask(RouterTask::Summarization));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().starts_with(kOfflineFailurePrefix)) << r.error();
    EXPECT_NE(r.error().find(quorlen::net::kTimedOutAfterSend), std::string::npos) << r.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 0);

    // A server that is away is still an outage, queued for later.
    const quorlen::testing::ClosedPort closed;
    const auto closed_port = closed.port();
    exec("UPDATE app_settings SET value = '\"http://127.0.0.1:" + std::to_string(closed_port) +
         "\"' WHERE key = 'provider.openai-compat-custom.base_url'");
    auto away = router_complete(app, ask(RouterTask::Summarization));
    ASSERT_FALSE(away);
    EXPECT_TRUE(away.error().starts_with(kOfflineFailurePrefix)) << away.error();
    ASSERT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 1);
    exec("DELETE FROM pending_cloud_calls");

    // Queued while the server said it was unavailable; back, but too slow for the call: one
    // try, then it leaves the queue. The late answer holds the server's one slot after its client
    // left: the next call waits for it to let go, not for a time.
    ASSERT_TRUE(peer.wait_until_idle(20s)) << "the server's slot is free again";
    custom_provider_at_peer(RouterTask::Summarization);
    peer.on("POST", "/chat/completions", ScriptedResponse::json(503, R"({"error":{"message":"Loading model"}})"));
    const auto loading = router_complete(app, ask(RouterTask::Summarization));
    ASSERT_FALSE(loading);
    ASSERT_TRUE(loading.error().starts_with(kOfflineFailurePrefix)) << loading.error();
    peer.on("POST", "/chat/completions", late);
    peer.clear_requests();
    ASSERT_TRUE(retry_pending_cloud_calls(app, RetryOptions{.every_row = true}));
    ASSERT_TRUE(retry_pending_cloud_calls(app, RetryOptions{.every_row = true}));
    EXPECT_EQ(peer.request_count(), 1u) << "re-sends of a timed-out call";
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 0);
}

// Every call that reached the server leaves one ledger row saying how it ended, whole or
// streamed; a call that found no server leaves none.
TEST_F(CutOffServer, EveryCallTheServerGotIsCountedOnceWithItsOutcome) {
    auto late = openai_answer("a long report");
    late.head_delay = 3s;  // past the 1.5 s limit: llama-server sends a whole answer's head at its end
    const auto refused = ScriptedResponse::json(400, R"({"error":{"message":"bad request"}})");
    struct Case {
        const char* what;
        ScriptedResponse response;
        bool streamed;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"a whole answer", openai_answer("fine", 7, 3), false, "success"},
        {"a whole call past its time limit", late, false, "timeout"},
        {"a whole call refused", refused, false, "error"},
        {"a stream cut by its time limit", llama_server_stream(words("w", 60), 100ms), true, "timeout"},
        {"a stream refused", refused, true, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The server's one slot is free again: a late answer still holds it after its client left.
        ASSERT_TRUE(peer.wait_until_idle(20s));
        exec("DELETE FROM cloud_usage_ledger");
        peer.on("POST", "/chat/completions", c.response);
        if (c.streamed) (void)call("llm_chat_routed", chat("ledger"));
        else (void)router_complete(app, ask(RouterTask::Summarization));
        EXPECT_EQ(text("SELECT group_concat(outcome || ':' || task_id || ':' || model_id, '|') FROM cloud_usage_ledger"),
                  std::string(c.outcome) + (c.streamed ? ":qna" : ":summarization") + ":custom-model");
        if (c.outcome == std::string("timeout")) {
            EXPECT_GE(count("SELECT MIN(duration_ms) FROM cloud_usage_ledger"), 1000) << "the call's wall time";
        }
    }
    // The history the settings show carries the words.
    ASSERT_TRUE(peer.wait_until_idle(20s));
    exec("DELETE FROM cloud_usage_ledger");
    peer.on("POST", "/chat/completions", late);
    (void)router_complete(app, ask(RouterTask::Summarization));
    auto history = call("budget_get_usage_history", Json{{"limit", 10}});
    ASSERT_TRUE(history) << history.error();
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0]["outcome"], "timeout");
    EXPECT_EQ((*history)[0]["inputTokens"], 0) << "no usage was reported, none is made up";

    // A server that is away got nothing: neither call is counted.
    exec("DELETE FROM cloud_usage_ledger");
    const quorlen::testing::ClosedPort closed;
    const auto closed_port = closed.port();
    exec("UPDATE app_settings SET value = '\"http://127.0.0.1:" + std::to_string(closed_port) +
         "\"' WHERE key = 'provider.openai-compat-custom.base_url'");
    EXPECT_FALSE(router_complete(app, ask(RouterTask::Summarization)));
    EXPECT_FALSE(call("llm_chat_routed", chat("away")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_usage_ledger"), 0);
}

// The server's one slot is held by the program's own summary (it writes its answer's head only
// when the whole answer is done): a chat behind it times out, and says what held the server.
TEST_F(CutOffServer, AChatThatTimedOutBehindOurOwnSummarySaysSo) {
    peer.on("POST", "/chat/completions", [](const RecordedRequest& r) {
        if (r.body.find("Summarise this meeting") == std::string::npos) return llama_server_stream(words("w", 3), 10ms);
        auto late = openai_answer(R"({"tldr":"Late","keyPoints":[],"actionItems":[],"decisions":[]})");
        late.head_delay = 5s;
        return late;
    });
    exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES ('t1', 'm1', 'We ship in May.', 1000)");
    ASSERT_TRUE(peer.wait_until_idle(20s)) << "the server's slot is free when the summary comes";
    auto summary = std::async(std::launch::async, [&] { return call("llm_summarise_routed", Json{{"meetingId", "m1"}}); });
    ASSERT_TRUE(peer.wait_until_busy(1, 20s));
    auto r = call("llm_chat_routed", chat("behind"));
    ASSERT_FALSE(r) << quorlen::dump_json(*r);
    const std::string cause = "the model server was busy with this program's own summary";
    EXPECT_NE(r.error().find(quorlen::net::kTimedOutAfterSend), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(cause), std::string::npos) << r.error();
    EXPECT_NE(events_named("llm:chat_progress").back().value("error", "").find(cause), std::string::npos)
        << "the view's end event says it too";
    auto first = summary.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().find("busy with this program's own"), std::string::npos)
        << "the summary had the server to itself: " << first.error();
}

TEST_F(PatientServer, AStopEndsTheTransferAndFreesTheServersSlot) {
    peer.on("POST", "/chat/completions", llama_server_stream(words("w", 300), 100ms));
    auto answer = std::async(std::launch::async, [&] { return call("llm_chat_routed", chat("chat-2")); });
    ASSERT_TRUE(wait_until([&] { return !streamed("llm:chat_progress", "chat-2").empty(); }, 20s, 5ms));

    auto cancelled_at = std::chrono::steady_clock::now();
    auto stopped = call("llm_cancel_stream", Json{{"requestId", "chat-2"}});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, true);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the call ends soon after the stop";
    auto r = answer.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE((*r)["response"].get<std::string>().ends_with(kStoppedNote)) << (*r)["response"];
    EXPECT_TRUE(peer.wait_until_idle(5s)) << "the server's slot is free again";
    EXPECT_GE(peer.clients_gone(), 1u) << "the server saw its client go";
    std::cout << "[ figure ] seconds the server stays busy after a stop: "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelled_at).count() << "\n";

    // Nothing is running under that id any more.
    EXPECT_EQ(*call("llm_cancel_stream", Json{{"requestId", "chat-2"}}), false);
    EXPECT_EQ(text("SELECT group_concat(outcome) FROM cloud_usage_ledger"), "cancelled") << "the stopped call is counted";
}

TEST_F(PatientServer, AStopEndsALocalRunAndKeepsWhatItWroteAsCut) {
    local_engine_standin("gemma-4-E4B-it-Q4_K_M.gguf");
    pin(RouterTask::Qna, "local", "gemma-4-e4b-q4-k-m");
    auto script = temp_home_.root() / "script.txt";
    ASSERT_TRUE(quorlen::write_file_atomic(script, "We ship \n@exec-sleep 60\n"));
    ::setenv("LLAMA_STANDIN_SCRIPT", script.c_str(), 1);
    auto answer = std::async(std::launch::async, [&] { return call("llm_chat_routed", chat("local-1")); });
    ASSERT_TRUE(wait_until([&] { return !streamed("llm:chat_progress", "local-1").empty(); }, 20s, 5ms));

    EXPECT_EQ(*call("llm_cancel_stream", Json{{"requestId", "local-1"}}), true);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the engine is ended soon after the stop";
    auto r = answer.get();
    ::unsetenv("LLAMA_STANDIN_SCRIPT");
    ASSERT_TRUE(r) << r.error();
    const std::string kept = "We ship\n\n" + kStoppedNote;
    EXPECT_EQ((*r)["response"], kept);
    EXPECT_EQ((*r)["cutOff"], kStoppedNote);
    EXPECT_EQ(text("SELECT content FROM legacy_chat_messages WHERE role = 'assistant'"), kept)
        << "the stored answer says it is not whole";
    auto last = events_named("llm:chat_progress").back();
    EXPECT_EQ(last["done"], true);
    EXPECT_EQ(last["cutOff"], kStoppedNote);

    // A question waiting for the local slot (another run holds it) stops as soon, with no answer.
    auto held = std::make_unique<LocalRunSlot>(wait_for_local_run_slot(*llm_state, 600));
    auto waiting = std::async(std::launch::async, [&] { return call("llm_chat_routed", chat("local-2")); });
    ASSERT_TRUE(wait_until([&] { return llm_state->user_runs_waiting.load() == 1; }, 20s, 5ms));
    EXPECT_EQ(*call("llm_cancel_stream", Json{{"requestId", "local-2"}}), true);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the wait ends at the stop";
    EXPECT_FALSE(waiting.get()) << "nothing came, so nothing is kept";
    held.reset();
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_chat_messages"), 2) << "only the first turn is stored";
}

TEST_F(PatientServer, AStopWhileWaitingForASlotEndsTheWait) {
    peer.on("POST", "/chat/completions", llama_server_stream(words("w", 300), 100ms));
    auto first = std::async(std::launch::async, [&] { return call("llm_chat_routed", chat("busy")); });
    ASSERT_TRUE(peer.wait_until_busy(1, 20s));
    auto second = std::async(std::launch::async, [&] { return call("llm_chat_routed", chat("waiting")); });
    ASSERT_TRUE(wait_until([&] { return peer.request_count() == 2; }, 20s, 5ms));
    // The view hears that the question waits for the other one, before any token of its own.
    auto told_waiting = [&](const std::string& id) {
        for (const auto& e : events_named("llm:chat_progress"))
            if (e.value("requestId", "") == id && e.value("waiting", false)) return true;
        return false;
    };
    EXPECT_TRUE(told_waiting("waiting"));
    EXPECT_FALSE(told_waiting("busy")) << "the first question had the server to itself";
    EXPECT_EQ(streamed("llm:chat_progress", "waiting"), "");
    EXPECT_EQ(*call("llm_cancel_stream", Json{{"requestId", "waiting"}}), true);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(second.get()) << "nothing came, so nothing is kept";

    // The first answer has text to keep once it is stopped.
    ASSERT_TRUE(wait_until([&] { return !streamed("llm:chat_progress", "busy").empty(); }, 20s, 5ms));
    EXPECT_EQ(*call("llm_cancel_stream", Json{{"requestId", "busy"}}), true);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(peer.wait_until_idle(5s));
}

TEST_F(PatientServer, TwoAnswersAtOnceKeepTheirTokensApart) {
    peer.set_slots(2);
    peer.on("POST", "/chat/completions", [](const RecordedRequest& r) {
        bool alpha = r.body.find("alpha") != std::string::npos;
        return llama_server_stream(words(alpha ? "a" : "b", 20), 20ms);
    });
    auto run = [&](const std::string& word, const std::string& id) {
        return router_stream_complete(app, ask(RouterTask::Qna, word), StreamTarget{"llm:chat_progress", id, true});
    };
    auto a = std::async(std::launch::async, run, "alpha", "req-a");
    auto b = std::async(std::launch::async, run, "beta", "req-b");
    EXPECT_TRUE(peer.wait_until_busy(2, 20s)) << "both streams ran side by side";
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra && rb);

    bool foreign = false;
    std::string joined_a, joined_b;
    for (const auto& w : words("a", 20)) joined_a += w;
    for (const auto& w : words("b", 20)) joined_b += w;
    EXPECT_EQ(streamed("llm:chat_progress", "req-a", &foreign), joined_a);
    EXPECT_EQ(streamed("llm:chat_progress", "req-b"), joined_b);
    EXPECT_EQ(ra->content, joined_a);
    EXPECT_EQ(rb->content, joined_b);
    EXPECT_FALSE(foreign) << "every token event names its request";
    int ends = 0;
    for (const auto& e : events_named("llm:chat_progress")) ends += e["done"] == true;
    EXPECT_EQ(ends, 2);
}

TEST_F(PatientServer, AnErrorRecordMidStreamKeepsWhatCameWithTheServersReason) {
    // llama-server ends such an answer with an SSE error record, Ollama with an NDJSON error line,
    // Anthropic with an "error" event.
    struct Server {
        const char* name;
        const char* provider;
        const char* path;
        ScriptedResponse (*failing)(const std::vector<std::string>&, std::chrono::milliseconds, const std::string&);
        std::string reason;
        std::string note;
        const char* key = nullptr;  // a cloud service's, stored for the run
    };
    const Server servers[] = {
        {"llama-server", "openai-compat-custom", "/chat/completions", llama_server_stream_failing,
         "Context size has been exceeded.",
         "[Answer cut off: the model server stopped it with an error (Context size has been exceeded).]"},
        {"Ollama", "ollama", "/api/chat", ollama_stream_failing, "an error was encountered while running the model: unexpected EOF",
         "[Answer cut off: the model server stopped it with an error (an error was encountered while running the model: "
         "unexpected EOF).]"},
        {"Anthropic", "anthropic", "/v1/messages", anthropic_stream_failing, "Overloaded",
         "[Answer cut off: the model server stopped it with an error (Overloaded).]", "sk-ant-test"},
    };
    for (const auto& server : servers) {
        SCOPED_TRACE(server.name);
        if (server.key) {
            ASSERT_TRUE(keyring_store_api_key(server.provider, server.key));
        }
        server_at_peer(server.provider, RouterTask::Qna, "m");
        exec("DELETE FROM legacy_chat_messages");
        peer.on("POST", server.path, server.failing(words("w", 3), 10ms, server.reason));
        const std::string& note = server.note;

        // The meeting chat: the partial answer is the reply, stored with the note.
        auto r = call("llm_chat_routed", chat(std::string("chat-") + server.provider));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["response"], "w0 w1 w2\n\n" + note);
        EXPECT_EQ((*r)["cutOff"], note);
        EXPECT_EQ(text("SELECT content FROM legacy_chat_messages WHERE role = 'assistant'"), "w0 w1 w2\n\n" + note);
        auto end = events_named("llm:chat_progress").back();
        EXPECT_EQ(end["cutOff"], note);
        EXPECT_FALSE(end.contains("error")) << "a kept answer is no failure";

        // The memory's answer goes the same road: kept, the end event carrying the note.
        auto memory = router_stream_complete(app, ask(RouterTask::Qna), StreamTarget{"mem:answer_token", "ask-e", true});
        ASSERT_TRUE(memory) << memory.error();
        EXPECT_EQ(memory->content, "w0 w1 w2 ");
        EXPECT_EQ(memory->cut, StreamCut::ServerError);
        EXPECT_EQ(memory->cutReason, server.reason);
        EXPECT_EQ(events_named("mem:answer_token").back()["cutOff"], note);

        // Before any text there is nothing to keep: the server's reason is the failure.
        peer.on("POST", server.path, server.failing({}, 0ms, server.reason));
        auto nothing = router_stream_complete(app, ask(RouterTask::Qna), StreamTarget{"mem:answer_token", "ask-f", true});
        ASSERT_FALSE(nothing);
        EXPECT_EQ(nothing.error(), "Streaming error: " + server.reason);
        if (server.key) {
            ASSERT_TRUE(keyring_delete_api_key(server.provider));
        }
    }
}
