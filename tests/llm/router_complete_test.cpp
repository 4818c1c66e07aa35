// Routed calls against a loopback OpenAI-compatible provider: the ledger, the budget gate, the
// outage queue and its retry run, streaming events, and the key that must appear nowhere.
#include <future>

#include "core/log.h"
#include "platform/paths.h"
#include "llm/budget.h"
#include "llm/cloud_queue.h"
#include "llm/router_support.h"
#include "llm/token_estimator.h"
#include "router_test_util.h"

using namespace quorlen::llm;
using namespace quorlen::llm::testing;
using quorlen::Json;
using quorlen::dump_json;
using namespace std::chrono_literals;

namespace {

class RoutedCalls : public RouterTest {
protected:
    // Gives each ledger row as `provider|model|task|input|output|outcome`, joined by `;`.
    // group_concat over no rows yields NULL, which becomes an empty string here. A row with a NULL
    // task would drop out, since `||` with NULL gives NULL.
    std::string ledger() {
        return text("SELECT group_concat(provider_id || '|' || model_id || '|' || task_id || '|' || input_tokens || '|' || "
                    "output_tokens || '|' || outcome, ';') FROM cloud_usage_ledger")
            .value_or("");
    }
};

}  // namespace

TEST_F(RoutedCalls, SuccessWritesOneLedgerRowWithTheReportedTokens) {
    custom_provider_at_peer(RouterTask::Summarization);
    // The two numbers are the input and output tokens the provider reports, and they come back as
    // `0|7` in the ledger line.
    peer.on("POST", "/chat/completions", openai_answer("the answer", 0, 7));
    auto r = router_complete(app, ask(RouterTask::Summarization));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->content, "the answer");
    EXPECT_EQ(r->rawResponseId, "resp-1");
    EXPECT_EQ(ledger(), "openai-compat-custom|custom-model|summarization|0|7|success") << "reported 0 stays 0 here";
    auto body = body_json(peer.last());
    EXPECT_EQ(body["model"], "custom-model");
    // The request's system text travels as the first entry of `messages`.
    EXPECT_EQ(body["messages"][0]["content"], "Be brief.");
}

TEST_F(RoutedCalls, NoRouteAndBudgetStopsSendNothing) {
    // Without a route the call ends before the peer is contacted, and the error names the task and
    // the reason.
    auto none = router_complete(app, ask(RouterTask::Qna));
    EXPECT_EQ(none.error(), std::string("No model available for task Qna: ") + kNoModelReason);

    pin(RouterTask::Qna, "openai", "gpt-4o");
    // 100000 output tokens at this model's price come to about $1.00, a thousand times the cap of
    // $0.001.
    cap(0.001, 1);
    auto blocked = router_complete(app, ask(RouterTask::Qna, "hi", 100000));
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("BUDGET_BLOCKED: This request would push your cloud spend to $1.00"))
        << blocked.error();
    auto confirmed = ask(RouterTask::Qna, "hi", 100000);
    // The flag only answers a warning. The same request with it set must still stop at the cap.
    confirmed.userConfirmedOverWarn = true;
    EXPECT_TRUE(router_complete(app, confirmed).error().starts_with("BUDGET_BLOCKED: ")) << "a cap is never confirmed away";

    cap(10, 1);  // 1 % of $10: the call crosses the warn line
    // 10000 output tokens cost about $0.10, which is already the whole 1 % of $10, and the
    // prompt's own tokens come on top. The cap itself is far off, so this is a warning and not a
    // block.
    auto warned = router_complete(app, ask(RouterTask::Qna, "hi", 10000));
    EXPECT_TRUE(warned.error().starts_with("BUDGET_WARN: This request will bring you to $0.10 of your $10.00")) << warned.error();
    EXPECT_EQ(peer.request_count(), 0u);
    // Counts cannot be negative, so a sum of 0 proves both tables empty: a call stopped by the
    // budget is neither queued nor recorded.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls") + count("SELECT COUNT(*) FROM cloud_usage_ledger"), 0);

    peer.on("POST", "/chat/completions", openai_answer("fine"));
    // The request that was just warned about goes through once confirmed, and exactly one reaches
    // the peer.
    auto warned_ok = ask(RouterTask::Qna, "hi", 10000);
    warned_ok.userConfirmedOverWarn = true;
    ASSERT_TRUE(router_complete(app, warned_ok));
    EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(RoutedCalls, OutagesAreQueuedAndRefusalsAreNot) {
    ASSERT_TRUE(keyring_store_api_key("openai-compat-custom", kSecretKey));
    custom_provider_at_peer(RouterTask::Tagging, "gpt-4o-mini");
    // The provider echoes the key in its refusal; the caller must not see it.
    peer.on("POST", "/chat/completions",
            ScriptedResponse::json(401, std::string(R"({"error":{"message":"Incorrect API key provided: )") + kSecretKey + R"("}})"));
    auto refused = router_complete(app, ask(RouterTask::Tagging));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Provider returned 401 Unauthorized: Incorrect API key provided: [redacted]");
    // The real key did go out in the header, so the redaction above touches the error text and not
    // the request.
    EXPECT_EQ(peer.last().header("authorization"), std::string("Bearer ") + kSecretKey);

    peer.on("POST", "/chat/completions",
            ScriptedResponse::json(500, std::string(R"({"error":{"message":"down for )") + kSecretKey + R"("}})"));
    // Same route and same request as before; only the status changed from 401 to 500, and that
    // decides between a plain error and a queued call.
    auto queued = router_complete(app, ask(RouterTask::Tagging));
    ASSERT_FALSE(queued);
    ASSERT_TRUE(queued.error().starts_with("OFFLINE_FAILURE:{\"queuedId\":")) << queued.error();
    // `OFFLINE_FAILURE:` is 16 characters long, and what follows it must parse as JSON on its own.
    auto notice = *quorlen::parse_json(queued.error().substr(16));
    EXPECT_EQ(keys_of(notice), (std::vector<std::string>{"queuedId", "providerId", "modelId", "originalError", "localFallback"}));
    EXPECT_EQ(notice["originalError"], "Provider returned 500 Internal Server Error: down for [redacted]");
    // With no fallback to offer, the key is still present and holds null, as the key list above
    // requires.
    EXPECT_TRUE(notice["localFallback"].is_null());
    // The first send does not count as a retry, so a freshly queued row starts at 0.
    auto stored = text("SELECT task_id || '|' || provider_id || '|' || model_id || '|' || retry_count FROM pending_cloud_calls");
    EXPECT_EQ(stored, "tagging|openai-compat-custom|gpt-4o-mini|0");
    // The stored request keeps its apiKey field but with a blank value, so the key is not written
    // to the queue table with it.
    EXPECT_NE(text("SELECT request_json FROM pending_cloud_calls")->find(R"("apiKey":"")"), std::string::npos);
    EXPECT_EQ(everything_said().find(kSecretKey), std::string::npos);
    // The provider's echo of the key must not reach the log either.
    for (const auto& line : quorlen::log::recent_lines()) EXPECT_EQ(line.find(kSecretKey), std::string::npos) << line;
}

// True means the text reads as an outage and the call may be queued. Matching is on parts of the
// text without regard to word limits, so `xxdnsxx` counts, while a bare `504` in a sentence does
// not. Refusals such as 401 and 429 come from a provider that was reached, and are not queued.
TEST(OutageTest, ClassifiesByLowerCasedText) {
    struct Case {
        const char* text;
        bool queued;
    } cases[] = {
        {"Couldn't reach Anthropic — check your internet connection", true},
        {"Request timed out", true},
        {"Could not resolve: DNS failure", true},
        {"xxdnsxx", true},
        {"Provider returned 500 Internal Server Error: boom", true},
        {"Provider returned 503 Service Unavailable: x", true},
        {"gateway said 504", false},
        {"Provider returned 429 Too Many Requests: slow down", false},
        {"Provider returned 401 Unauthorized: bad key", false},
        {"Network error: connection reset by peer", true},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_error(c.text), c.queued) << c.text;
    // The whole query goes, from the `?` up to the next blank, and not just its key parameter; the
    // path and the text behind the URL stay.
    EXPECT_EQ(redact_error("Failed: https://g.example/v1/models/m:generateContent?key=abc&x=1 (closed)", ""),
              "Failed: https://g.example/v1/models/m:generateContent (closed)");
    // Each occurrence is replaced, not only the first.
    EXPECT_EQ(redact_error("k=SECRET and SECRET", "SECRET"), "k=[redacted] and [redacted]");
}

TEST_F(RoutedCalls, RetryRunDeliversRecordsAndBacksOff) {
    custom_provider_at_peer(RouterTask::Qna);
    peer.on("POST", "/chat/completions", ScriptedResponse::json(502, R"({"error":{"message":"bad gateway"}})"));
    // Each failed call leaves a row of its own, even though the two requests are identical.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(router_complete(app, ask(RouterTask::Qna)).error().starts_with("OFFLINE_FAILURE:"));
    // The id is the last digit of the seconds, giving the two rows fixed and different times, both
    // before the `:09` of the unreadable row added next.
    exec("UPDATE pending_cloud_calls SET queued_at = '2025-01-01 00:00:0' || id");
    exec("INSERT INTO pending_cloud_calls (queued_at, task_id, provider_id, model_id, request_json) "
         "VALUES ('2025-01-01 00:00:09', 'qna', 'openai-compat-custom', 'm', 'not json')");

    // First run: the provider is still down for everything.
    ASSERT_TRUE(retry_pending_cloud_calls(app));
    // A row that cannot be parsed is counted as a failed try like the two the provider refused,
    // and the run goes on to the end and still returns success.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls WHERE retry_count = 1"), 3);
    EXPECT_TRUE(text("SELECT last_error FROM pending_cloud_calls WHERE model_id = 'm'")
                    ->starts_with("Failed to deserialize queued request: "));

    // Right after a failure a row waits; the retry-now road tries every row.
    peer.on("POST", "/chat/completions", openai_answer("late", 12, 3));
    // From here on the peer counts afresh, leaving out the failed sends above.
    peer.clear_requests();
    // Each row has one failed try and so has to wait a minute; a run that finds nothing due sends
    // nothing and still succeeds.
    ASSERT_TRUE(retry_pending_cloud_calls(app));
    EXPECT_EQ(peer.request_count(), 0u) << "backing off";
    ASSERT_TRUE(retry_pending_cloud_calls(app, RetryOptions{.every_row = true}));
    // Three rows are tried but only two can be sent, since the third fails before a request
    // exists.
    EXPECT_EQ(peer.request_count(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 1) << "the unreadable row stays";
    // The count went up in the first run and in the every_row run. The run in between skipped the
    // row and must not have raised it.
    EXPECT_EQ(count("SELECT retry_count FROM pending_cloud_calls"), 2);
    // Every call that reached the server counts: the two first refusals, the two refused tries
    // of the first run (the unreadable row was never sent), then the two answers.
    const std::string refused = "openai-compat-custom|custom-model|qna|0|0|error;";
    EXPECT_EQ(ledger(), refused + refused + refused + refused +
                            "openai-compat-custom|custom-model|qna|12|3|success;openai-compat-custom|custom-model|qna|12|3|success");
    // One event per delivered row, and none for the row that stays behind.
    auto done = events_named("llm:queued-call:completed");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(keys_of(done[0]), (std::vector<std::string>{"id", "providerId", "taskId"}));
    EXPECT_EQ(done[0]["taskId"], "qna");
}

TEST_F(RoutedCalls, OverlappingRetryRunsSendEachRowOnce) {
    custom_provider_at_peer(RouterTask::Qna);
    peer.on("POST", "/chat/completions", ScriptedResponse::json(503, "{}"));
    ASSERT_TRUE(router_complete(app, ask(RouterTask::Qna)).error().starts_with("OFFLINE_FAILURE:"));
    auto slow = openai_answer("ok");
    // The delay holds the first run's request open long enough for the second run to start while
    // the row is still in the queue. With an instant answer the runs could simply follow one
    // another and prove nothing.
    slow.head_delay = 300ms;
    peer.on("POST", "/chat/completions", slow);
    peer.clear_requests();
    auto a = std::async(std::launch::async, [&] { return retry_pending_cloud_calls(app, {.every_row = true}); });
    auto b = std::async(std::launch::async, [&] { return retry_pending_cloud_calls(app, {.every_row = true}); });
    // Both runs succeed although there is only one row to send: not getting the row is no error.
    // Waiting for both also ensures that the counts below are final.
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    // A second send would charge for the same call twice, so both the peer and the ledger must
    // show exactly one.
    EXPECT_EQ(peer.request_count(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_usage_ledger WHERE outcome = 'success'"), 1);
}

// The wait after n failed tries is 2^(n-1) minutes, at most 60. One try gives 1 minute and two
// give 2; the seventh would give 64 and is the first to be cut to 60. A row with no tries is due
// at once, and a row is due at the exact end of its wait. The 40 checks that a huge count stays at
// the hour instead of overflowing.
TEST(RetryBackOff, DoublesFromAMinuteUpToAnHour) {
    auto at = [](const char* t) { return quorlen::from_unix_millis(quorlen::parse_sqlite_datetime(t)); };
    PendingCloudCall call;
    // The last attempt is the same in each case, so only the retry count and the present time
    // decide.
    call.lastAttemptedAt = "2025-01-01 00:00:00";
    struct Case {
        std::uint32_t retries;
        const char* now;
        bool due;
    } cases[] = {
        {0, "2025-01-01 00:00:00", true},  {1, "2025-01-01 00:00:59", false}, {1, "2025-01-01 00:01:00", true},
        {2, "2025-01-01 00:01:59", false}, {2, "2025-01-01 00:02:00", true},  {7, "2025-01-01 00:59:59", false},
        {7, "2025-01-01 01:00:00", true},  {40, "2025-01-01 01:00:00", true},
    };
    for (const auto& c : cases) {
        call.retryCount = c.retries;
        EXPECT_EQ(retry_due(call, at(c.now)), c.due) << c.retries << " at " << c.now;
    }
}

TEST_F(RoutedCalls, StreamSendsPiecesThenOneFinalEventAndRecordsUsage) {
    custom_provider_at_peer(RouterTask::Qna);
    // The finish reason arrives one chunk before the usage record, whose `choices` is empty. The
    // reader must therefore go on after `stop` up to `[DONE]`, or the token counts would be lost.
    peer.on("POST", "/chat/completions",
            ScriptedResponse::sse({sse_data(R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})"),
                                   sse_data(R"({"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})"),
                                   sse_data(R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":2}})"),
                                   sse_data("[DONE]")}));
    auto r = router_stream_complete(app, ask(RouterTask::Qna), "llm:chat_progress");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->content, "Hello");
    EXPECT_EQ(r->finishReason, FinishReason::Stop);
    // The estimate covers the system text as well as the user's message, with the tokenizer chosen
    // by the model's name.
    auto estimate = estimate_request_tokens("custom-model", std::string("Be brief."), {Message{Role::User, "Hello"}});
    EXPECT_EQ(r->usage.inputTokens, estimate) << "0 reported input tokens become the estimate";
    std::vector<std::string> seen_events;
    // Each event becomes its token, with `|done` added to the final one. The final event has an
    // empty token, so a view that appends tokens does not show any text twice.
    for (const auto& e : events_named("llm:chat_progress"))
        seen_events.push_back(e["token"].get<std::string>() + (e["done"].get<bool>() ? "|done" : ""));
    EXPECT_EQ(seen_events, (std::vector<std::string>{"Hel", "lo", "|done"}));
    // Only the reported 0 is replaced; the 2 output tokens stand as the provider gave them.
    EXPECT_EQ(ledger(), "openai-compat-custom|custom-model|qna|" + std::to_string(estimate) + "|2|success");
    EXPECT_FALSE(body_json(peer.last()).contains("stream_options")) << "the custom flavour gets no stream options";
}

TEST_F(RoutedCalls, AStreamWithoutUsageIsRecordedWithItsCountedAnswer) {
    // A llama-server stream: a role chunk without content, the pieces, a finish chunk with its
    // timings and no usage record.
    custom_provider_at_peer(RouterTask::Qna);
    // The first chunk has a null `content` and the finish chunk has none at all. Both must be read
    // without an error and add nothing to the answer.
    peer.on("POST", "/chat/completions",
            ScriptedResponse::sse({sse_data(R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null}}]})"),
                                   sse_data(R"({"choices":[{"index":0,"delta":{"content":"We ship "}}]})"),
                                   sse_data(R"({"choices":[{"index":0,"delta":{"content":"in May, after the review."}}]})"),
                                   sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"timings":{"predicted_n":9}})"),
                                   sse_data("[DONE]")}));
    auto r = router_stream_complete(app, ask(RouterTask::Qna), "llm:chat_progress");
    ASSERT_TRUE(r) << r.error();
    // The count is taken over the joined answer. Adding up counts of the single pieces could
    // differ, because a token may span two of them.
    const auto counted = count_tokens(tokenizer_for_model("custom-model"), "We ship in May, after the review.");
    // Without this the comparison below would also pass if both sides were 0.
    EXPECT_GT(counted, 0u);
    EXPECT_EQ(r->usage.outputTokens, counted);
    auto estimate = estimate_request_tokens("custom-model", std::string("Be brief."), {Message{Role::User, "Hello"}});
    EXPECT_EQ(ledger(), "openai-compat-custom|custom-model|qna|" + std::to_string(estimate) + "|" + std::to_string(counted) + "|success");
}

// Three ways a stream can end early: an error chunk after some text, a connection that closes
// without a finish, and a refusal before any text. Each ends with exactly one done event. An error
// chunk is recognised even when its `choices` has the wrong type, and the returned error has a
// prefix that the event's text lacks.
TEST_F(RoutedCalls, StreamFailuresEndWithOneErrorEvent) {
    custom_provider_at_peer(RouterTask::Qna);
    struct Case {
        const char* what;
        ScriptedResponse response;
        std::string error;
        std::vector<std::string> events;
    } cases[] = {
        {"error chunk after a piece",
         ScriptedResponse::sse({sse_data(R"({"choices":[{"index":0,"delta":{"content":"Hi"}}]})"),
                                sse_data(R"({"error":{"message":"overloaded"},"choices":"x"})")}),
         "Streaming error: overloaded", {"Hi", "|done|overloaded"}},
        {"cut without Done keeps the pieces", [] {
             // There is no finish reason and no `[DONE]`, only the end of the data. The text
             // received so far counts as a successful answer.
             auto s = ScriptedResponse::sse({sse_data(R"({"choices":[{"index":0,"delta":{"content":"part"}}]})")});
             return s;
         }(), "", {"part", "|done"}},
        {"status refusal", ScriptedResponse::json(429, R"({"error":{"message":"slow down"}})"),
         "Provider returned 429 Too Many Requests on streaming request: slow down",
         {"|done|Provider returned 429 Too Many Requests on streaming request: slow down"}},
    };
    for (auto& c : cases) {
        {
            // The events of the previous case must go, or they would show up in this one's list.
            // The inner braces release the lock before the next call starts to send events.
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.clear();
        }
        exec("DELETE FROM cloud_usage_ledger");
        peer.on("POST", "/chat/completions", c.response);
        auto r = router_stream_complete(app, ask(RouterTask::Qna), "llm:chat_progress");
        // An empty expected error marks the case that should succeed.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.what << ": " << r.error();
            EXPECT_EQ(r->content, "part");
            EXPECT_EQ(r->usage.outputTokens, 1u) << "no usage record: the answer's text is counted";
            EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_usage_ledger"), 1) << c.what;
        } else {
            EXPECT_EQ(r.error(), c.error) << c.what;
            // Two rows would read `error,error`, so this also proves that the failed stream was
            // recorded only once.
            EXPECT_EQ(text("SELECT group_concat(outcome) FROM cloud_usage_ledger"), "error") << c.what;
        }
        std::vector<std::string> got;
        for (const auto& e : events_named("llm:chat_progress"))
            got.push_back(e["token"].get<std::string>() + (e["done"].get<bool>() ? "|done" : "") +
                          (e.contains("error") ? "|" + e["error"].get<std::string>() : ""));
        EXPECT_EQ(got, c.events) << c.what;
    }
    // The queue is not cleared inside the loop, so this one check covers all three cases.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 0) << "streams are never queued";
}

TEST_F(RoutedCalls, HooksAreEmptyUntilConnected) {
    // With no hook set, the context is a success with empty text, so callers need no special case
    // for it.
    auto empty = memory_context(app, "q", 1000);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    // The hook builds its answer from both arguments, which shows that the question and the budget
    // arrive unchanged.
    set_memory_context_hook([](const quorlen::lib::AppHandle&, const std::string& q, std::uint32_t budget) {
        return quorlen::Result<std::string>("ctx:" + q + ":" + std::to_string(budget));
    });
    EXPECT_EQ(*memory_context(app, "q", 1500), "ctx:q:1500");

    custom_provider_at_peer(RouterTask::Summarization);
    peer.on("POST", "/chat/completions", openai_answer("x"));
    // The hook edits the request in place before it is sent, so its text must show up in the body
    // the peer received. value_or covers a request that has no system text.
    set_voice_preset_hook([](const quorlen::lib::AppHandle&, RouterTask task, RouterRequest& r) {
        if (task == RouterTask::Summarization) r.system = "VOICE\n\n" + r.system.value_or("");
    });
    ASSERT_TRUE(router_complete(app, ask(RouterTask::Summarization)));
    // The hook is set through a free function and not on `app`, so it is cleared here to keep it
    // out of later calls.
    set_voice_preset_hook(nullptr);
    EXPECT_EQ(body_json(peer.last())["messages"][0]["content"], "VOICE\n\nBe brief.");
}

TEST_F(RoutedCalls, LocalRouteRunsTheEngineAndSkipsTheLedger) {
    // getenv gives null for an unset variable, and building a string from null is undefined
    // behaviour.
    auto old_path = std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
    auto bin = temp_home_.root() / "bin";
    std::filesystem::create_directories(bin);
    // The fixture takes the engine's name and its folder goes first in PATH, so it is found before
    // an installed engine.
    std::filesystem::copy_file(quorlen::testing::fixtures_dir() / "llama" / "llama-completion", bin / "llama-completion");
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    auto prompt_file = temp_home_.root() / "prompt.txt";
    ::setenv("LLAMA_STANDIN_PROMPT", prompt_file.c_str(), 1);
    auto models = *quorlen::platform::app_data_dir() / "models";
    std::filesystem::create_directories(models);
    // Four bytes are enough for the route to treat the model as downloaded; the fixture does not
    // need real weights. The file name has to match the one that belongs to the pinned model id
    // below.
    ASSERT_TRUE(quorlen::write_file_atomic(models / "gemma-4-E4B-it-Q4_K_M.gguf", "GGUF"));
    pin(RouterTask::Qna, "local", "gemma-4-e4b-q4-k-m");

    // This call runs before the script variable is set, so it gets the fixture's plain `ok`.
    auto whole = router_complete(app, ask(RouterTask::Qna));
    // The engine writes its answer in pieces: the caller's event gets them as they come.
    auto script = temp_home_.root() / "script.txt";
    // Each line is one piece of output. The first ends in a blank, and the end marker and trailer
    // come after the text, so the test covers both holding back a blank and cutting off what is
    // not part of the answer.
    ASSERT_TRUE(quorlen::write_file_atomic(script, "We ship \nin May.<end_of_turn>\n [end of text]\\n\\n\n"));
    ::setenv("LLAMA_STANDIN_SCRIPT", script.c_str(), 1);
    // The target carries a request id beside the event name, where the other streaming tests pass
    // the name alone.
    auto streamed = router_stream_complete(app, ask(RouterTask::Qna), StreamTarget{"llm:chat_progress", std::string("q-7")});
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("LLAMA_STANDIN_PROMPT");
    ::unsetenv("LLAMA_STANDIN_SCRIPT");
    // The checks wait until the environment is restored. A failing ASSERT leaves the test at once
    // and would otherwise pass the changed PATH on to later tests.
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->content, "ok");
    // The system text is put at the head of the user turn, followed by an empty line, and the
    // prompt ends with an open model turn for the engine to continue.
    EXPECT_EQ(quorlen::read_file(prompt_file).value_or(""),
              "<start_of_turn>user\nBe brief.\n\nHello<end_of_turn>\n<start_of_turn>model\n");
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(streamed->content, "We ship in May.");
    std::vector<std::string> progress;
    for (const auto& e : events_named("llm:chat_progress")) {
        progress.push_back(e["token"].get<std::string>() + (e["done"].get<bool>() ? "|done" : ""));
        // A missing id reads as an empty string and fails the comparison, where a direct lookup
        // could not report it as cleanly.
        EXPECT_EQ(e.value("requestId", ""), "q-7") << "each piece names the request the view asked";
    }
    EXPECT_EQ(progress, (std::vector<std::string>{"We ship", " in May.", "|done"}))
        << "the pieces as the engine writes them (a blank waiting for what follows it), without its end marker and "
           "trailer, then one final event";
    // Two local answers were given by now, one whole and one streamed, and neither wrote a ledger
    // row or reached the peer.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_usage_ledger"), 0);
    EXPECT_EQ(peer.request_count(), 0u);
}
