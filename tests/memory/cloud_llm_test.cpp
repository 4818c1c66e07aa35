// The memory's cloud client against loopback peers speaking the three services' protocols. Keys
// come from an in-memory credential store (the key commands' own tests use the real keyring).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/log.h"
#include "keyring_store/credential_store.h"
#include "llm/router.h"
#include "llm/stream_calls.h"
#include "memory/cloud_llm.h"
#include "net/loopback.h"
#include "support/http_peer.h"
#include "support/in_process_app.h"

namespace quorlen::memory {
namespace {

using quorlen::testing::HttpPeer;
using quorlen::testing::RecordedRequest;
using quorlen::testing::ScriptedResponse;
using quorlen::testing::sse_data;
using quorlen::testing::sse_named;

// Drives the cloud client's streamed answer, re-rank and key check against a scripted HTTP server
// on loopback. The fixture points the client at that server through an environment variable, puts
// an in-memory store in place of the keyring, and swaps the retry wait for one that only records
// its length. A test stores a key, scripts the replies, calls an operation, then compares the
// requests the server saw, the events the app sent and the result. Small builders write each
// service's reply shape. The last test checks by itself which addresses may replace the real
// services.
constexpr const char* kAnthropicPath = "/v1/messages";
constexpr const char* kOpenAiPath = "/v1/chat/completions";
constexpr const char* kGooglePlain = "/v1beta/models/gemini-2.0-flash:generateContent";
constexpr const char* kGoogleStream = "/v1beta/models/gemini-2.0-flash:streamGenerateContent";

// One answer event, reduced to two fields. The defaulted == lets whole vectors of events be
// compared at once.
struct Token {
    std::string token;
    bool done;
    bool operator==(const Token&) const = default;
};

// The credential store, the timing and the environment variable belong to the process, not to the
// fixture, so SetUp sets them for each test and TearDown puts them back.
class CloudClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyring_store::install_credential_store(store);
        ::setenv(kCloudBaseVariable, peer.base_url().c_str(), 1);
        CloudClientTiming timing;
        timing.total_timeout = std::chrono::seconds(30);
        // Records the delay and returns at once, so the retry test checks the back-off without
        // spending its 500 + 1000 + 2000 ms.
        timing.wait = [this](std::chrono::milliseconds d) {
            std::lock_guard lock(mutex);
            waits.push_back(d.count());
        };
        set_cloud_client_timing(timing);
        // The lock is needed because a test may read the tokens from another thread while the
        // answer is still streaming.
        app.events.add_listener([this](const std::string& name, const Json& payload) {
            std::lock_guard lock(mutex);
            if (name == "mem:answer_token") tokens.push_back({payload.at("token"), payload.at("done")});
        });
        log::clear_recent_lines();
    }
    void TearDown() override {
        ::unsetenv(kCloudBaseVariable);
        // The default timing must come back before the fixture goes, because the installed wait
        // holds a pointer to it.
        set_cloud_client_timing({});
        keyring_store::install_credential_store(nullptr);
    }

    // When ASSERT_TRUE fails it leaves only this helper; the failure is recorded and the calling
    // test goes on.
    void set_key(std::string_view account, std::string_view key) {
        ASSERT_TRUE(store->set(keyring_store::kService, account, key));
    }
    Status answer(MemoryCloudProvider provider, const std::string& prompt = "Why?") {
        return cloud_llm_answer(app.app, provider, prompt, "mem:answer_token", 2048);
    }
    Result<std::vector<RerankTag>> rerank(MemoryCloudProvider provider, RerankRequest request) {
        return cloud_llm_rerank(app.app, provider, request);
    }
    std::vector<Token> streamed() {
        std::lock_guard lock(mutex);
        return tokens;
    }
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (auto& line : log::recent_lines())
            if (line.find("Cloud LLM:") != std::string::npos) out.push_back(line);
        return out;
    }

    std::shared_ptr<keyring_store::MemoryCredentialStore> store = std::make_shared<keyring_store::MemoryCredentialStore>();
    HttpPeer peer;
    quorlen::testing::InProcessApp app;
    // Guards tokens, and waits while the client adds to it. It is not recursive, so streamed()
    // must not be called with it held.
    std::mutex mutex;
    std::vector<long> waits;
    std::vector<Token> tokens;
};

std::string anthropic_answer(const std::string& text) {
    return dump_json(Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}});
}
// Takes JSON rather than a string so that a case can send null as the content.
std::string openai_answer(const Json& content) {
    return dump_json(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}});
}
std::string openai_delta(const std::string& text) {
    return dump_json(Json{{"choices", Json::array({Json{{"delta", Json{{"content", text}}}}})}});
}
// Serves both Google paths, because a streamed piece has the same shape as a whole answer.
std::string gemini_part(const std::string& text) {
    return dump_json(
        Json{{"candidates", Json::array({Json{{"content", Json{{"parts", Json::array({Json{{"text", text}}})}}}}})}});
}
std::string anthropic_delta(const std::string& text) {
    return dump_json(Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", Json{{"type", "text_delta"}, {"text", text}}}});
}

TEST_F(CloudClientTest, RequestsCarryTheFixedModelsHeadersAndBodiesOfEachService) {
    set_key("cloud_anthropic", "ant-key");
    set_key("cloud_openai", "sk open");
    // A key with query characters must stay inside the key parameter.
    set_key("cloud_google", "g+k/y&alt=x");
    peer.on("POST", kAnthropicPath, ScriptedResponse::json(200, anthropic_answer("{\"tags\":[]}")));
    peer.on("POST", kOpenAiPath, ScriptedResponse::json(200, openai_answer("{\"tags\":[]}")));
    peer.on("POST", kGooglePlain, ScriptedResponse::json(200, gemini_part("{\"tags\":[]}")));
    // The second candidate has an apostrophe in its id and no description. The expected prompt
    // keeps the apostrophe as it is and still writes an empty "description: " line.
    RerankRequest request{"q?", {{"t1", "Tag one", "First"}, {"t'2", "Two", ""}}, 2};
    const std::string prompt =
        "Re-rank the following tags by relevance to the query.\n"
        "Return ONLY valid JSON in the format: {\"tags\":[{\"id\":\"...\",\"relevance\":0.9}, ...]}\n"
        "Include exactly 2 tag IDs, ordered by descending relevance.\n\nQuery: q?\n\nCandidates:\n"
        "id: t1\nname: Tag one\ndescription: First\n\nid: t'2\nname: Two\ndescription: ";

    ASSERT_TRUE(rerank(MemoryCloudProvider::Anthropic, request));
    RecordedRequest r = peer.last();
    EXPECT_EQ(r.header("x-api-key"), "ant-key");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("authorization"), std::nullopt);
    // The whole body is compared, so a stream field in a re-rank request would fail here.
    EXPECT_EQ(*parse_json(r.body), (Json{{"model", "claude-3-5-haiku-latest"},
                                        {"max_tokens", 300},
                                        {"messages", Json::array({Json{{"role", "user"}, {"content", prompt}}})}}));

    ASSERT_TRUE(rerank(MemoryCloudProvider::OpenAI, request));
    r = peer.last();
    EXPECT_EQ(r.header("authorization"), "Bearer sk open");
    EXPECT_EQ(r.header("x-api-key"), std::nullopt);
    EXPECT_EQ(*parse_json(r.body), (Json{{"model", "gpt-4o-mini"},
                                        {"max_tokens", 300},
                                        {"messages", Json::array({Json{{"role", "user"}, {"content", prompt}}})}}));

    ASSERT_TRUE(rerank(MemoryCloudProvider::Google, request));
    r = peer.last();
    EXPECT_EQ(r.path, kGooglePlain);
    // Percent-encoding turns + into %2B, / into %2F, & into %26 and = into %3D. Left raw, the &
    // would end the key and begin a separate alt parameter.
    EXPECT_EQ(r.query, "key=g%2Bk%2Fy%26alt%3Dx");
    EXPECT_EQ(r.header("authorization"), std::nullopt);
    EXPECT_EQ(*parse_json(r.body), (Json{{"contents", Json::array({Json{{"parts", Json::array({Json{{"text", prompt}}})}}})},
                                        {"generationConfig", Json{{"maxOutputTokens", 300}}}}));

    // The streamed answer switches streaming on in the body, or takes Gemini's streaming method.
    peer.on("POST", kAnthropicPath, ScriptedResponse::sse({}));
    peer.on("POST", kOpenAiPath, ScriptedResponse::sse({}));
    peer.on("POST", kGoogleStream, ScriptedResponse::sse({}));
    ASSERT_TRUE(answer(MemoryCloudProvider::Anthropic, "P"));
    EXPECT_EQ(parse_json(peer.last().body)->at("stream"), true);
    EXPECT_EQ(parse_json(peer.last().body)->at("max_tokens"), 2048);
    ASSERT_TRUE(answer(MemoryCloudProvider::OpenAI, "P"));
    EXPECT_EQ(parse_json(peer.last().body)->at("stream"), true);
    ASSERT_TRUE(answer(MemoryCloudProvider::Google, "P"));
    EXPECT_EQ(peer.last().path, kGoogleStream);
    EXPECT_EQ(peer.last().query, "alt=sse&key=g%2Bk%2Fy%26alt%3Dx");
    EXPECT_NE(peer.last().header("accept"), "text/event-stream");
    // Google's body has no stream field: the path and alt=sse ask for streaming.
    EXPECT_EQ(parse_json(peer.last().body)->at("generationConfig"), (Json{{"maxOutputTokens", 2048}}));
}

// A 429 is tried again after 500, 1000 and 2000 ms, which makes four requests at most. The 500 and
// the 401 end the call at the first reply.
TEST_F(CloudClientTest, RateLimitsAreRetriedThreeTimesWithDoublingWaits) {
    set_key("cloud_openai", "k");
    struct Case {
        const char* name;
        std::vector<int> statuses;
        std::vector<long> waits;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases = {
        {"429 x3 then 200", {429, 429, 429, 200}, {500, 1000, 2000}, ""},
        {"429 x4", {429, 429, 429, 429}, {500, 1000, 2000}, "HTTP 429: body 3"},
        {"one 500", {500}, {}, "HTTP 500: body 0"},
        {"401 with a body", {401}, {}, "HTTP 401: body 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<std::size_t> n{0};
        peer.clear_requests();
        waits.clear();
        log::clear_recent_lines();
        peer.on("POST", kOpenAiPath, [&](const RecordedRequest&) {
            std::size_t i = n++;
            // at() throws if the client sends more requests than the case lists, so an extra retry
            // cannot read past the end.
            int status = c.statuses.at(i);
            // The good reply is not JSON, because the key check goes by the status alone. The
            // number in an error body shows which attempt the message came from: "body 3" is the
            // fourth and last.
            return status == 200 ? ScriptedResponse::json(200, "not even JSON")
                                 : ScriptedResponse::text(status, "body " + std::to_string(i));
        });
        auto result = memory_cloud_complete("openai");
        EXPECT_EQ(peer.request_count(), c.statuses.size());
        EXPECT_EQ(waits, c.waits);
        if (c.error.empty())
            EXPECT_TRUE(result) << result.error();
        else
            EXPECT_EQ(result.error(), c.error);
        auto lines = warnings();
        ASSERT_EQ(lines.size(), c.waits.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_NE(lines[i].find("Cloud LLM: 429 rate-limited (attempt " + std::to_string(i) + "), retrying in " +
                                    std::to_string(c.waits[i]) + "ms"),
                      std::string::npos)
                << lines[i];
        // Every attempt sends the whole request again.
        for (const auto& r : peer.requests()) EXPECT_EQ(parse_json(r.body)->at("max_tokens"), 1);
    }
}

// The key check takes only exact lower-case names, while parse_cloud_provider falls back to
// Anthropic, so "gemini" is refused by one and accepted by the other.
TEST_F(CloudClientTest, KeyCheckNamesAndMissingKeys) {
    EXPECT_EQ(memory_cloud_complete("Anthropic").error(), "unknown provider: Anthropic");
    EXPECT_EQ(memory_cloud_complete("gemini").error(), "unknown provider: gemini");
    EXPECT_EQ(memory_cloud_complete("openai").error(), "no API key stored for openai; set it first");
    EXPECT_EQ(peer.request_count(), 0u);
    // The roads of the answer and the re-rank are lenient: any other name is Anthropic.
    EXPECT_EQ(parse_cloud_provider("Anthropic"), MemoryCloudProvider::Anthropic);
    EXPECT_EQ(parse_cloud_provider("gemini"), MemoryCloudProvider::Anthropic);
    EXPECT_EQ(parse_cloud_provider(""), MemoryCloudProvider::Anthropic);
    EXPECT_EQ(parse_cloud_provider("google"), MemoryCloudProvider::Google);
    // Without a key the operations fail before any request or event.
    EXPECT_TRUE(answer(MemoryCloudProvider::Google).error().starts_with("get_password: "));
    EXPECT_TRUE(rerank(MemoryCloudProvider::OpenAI, {}).error().starts_with("get_password: "));
    EXPECT_EQ(peer.request_count(), 0u);
    EXPECT_TRUE(streamed().empty());
}

TEST_F(CloudClientTest, KeysWithControlCharactersAreNeverSentAndKeysNeverReachErrors) {
    // With this reply in place, a key that got through would let the key check succeed and raise
    // the request count.
    peer.on("POST", kAnthropicPath, ScriptedResponse::json(200, anthropic_answer("{}")));
    // Line feed, carriage return, tab and DEL, inside the key or at its end. A line break would
    // end the header line that carries the key.
    for (const char* key : {"abc\ndef", "abc\r", "a\tb", "k\x7f"}) {
        set_key("cloud_anthropic", key);
        auto check = memory_cloud_complete("anthropic");
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error(), "the stored anthropic API key contains control characters; set it again");
        EXPECT_FALSE(answer(MemoryCloudProvider::Anthropic));
        EXPECT_FALSE(rerank(MemoryCloudProvider::Anthropic, {}));
    }
    EXPECT_EQ(peer.request_count(), 0u);

    // A service that quotes the key back in its error body: the key is cut out of the message.
    const std::string key = "AIzaSecretKey+1";
    set_key("cloud_google", key);
    // The body quotes the key as stored and percent-encoded as in the query. The + in the key
    // makes the two forms differ, and the search below looks for the part they share.
    peer.otherwise(ScriptedResponse::json(400, "{\"error\":\"API key not valid: " + key + " / AIzaSecretKey%2B1\"}"));
    auto bad = rerank(MemoryCloudProvider::Google, {});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("HTTP 400: ")) << bad.error();
    EXPECT_EQ(bad.error().find("AIzaSecretKey"), std::string::npos) << bad.error();

    // A transport failure names neither the address nor the key.
    ::setenv(kCloudBaseVariable, "http://127.0.0.1:1", 1);
    // The variable is read at call time, so the change above takes effect at once. Nothing is
    // expected to listen on port 1, so the connection fails before there is an HTTP status.
    auto refused = answer(MemoryCloudProvider::Google);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("HTTP send: ")) << refused.error();
    EXPECT_EQ(refused.error().find("AIzaSecret"), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();
    EXPECT_TRUE(streamed().empty());
}

TEST_F(CloudClientTest, StreamedAnswersBecomeTokenEvents) {
    set_key("cloud_anthropic", "a");
    set_key("cloud_openai", "o");
    set_key("cloud_google", "g");
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        const char* name;
        MemoryCloudProvider provider;
        std::vector<std::string> pieces;
        std::vector<std::string> tokens;  // then the done event
    };
    // Lines that lack the exact "data: " start, or hold no text for the provider, are passed over
    // without an error. [DONE] holds back the lines after it in the same piece: they are read if
    // another piece arrives and dropped if the stream ends. So [DONE] and "a" in one piece, then
    // "b" in the next, give a and b, while "late" behind [DONE] in the last piece gives nothing.
    const std::vector<Case> cases = {
        {"openai chunks then done",
         MemoryCloudProvider::OpenAI,
         {sse_data(openai_delta("Hel")), sse_data(openai_delta("lo")),
          sse_data(R"({"choices":[{"delta":{"content":null}}]})") + sse_data(openai_delta("!")), "data: [DONE]\n\n"},
         {"Hel", "lo", "!"}},
        {"anthropic events",
         MemoryCloudProvider::Anthropic,
         {sse_named("message_start", R"({"type":"message_start","message":{}})"), sse_named("ping", R"({"type":"ping"})"),
          sse_named("content_block_delta", anthropic_delta("A")) + sse_named("content_block_delta", anthropic_delta("B")),
          sse_named("error", R"({"type":"error","error":{"type":"overloaded_error"}})"),
          sse_named("message_stop", R"({"type":"message_stop"})")},
         {"A", "B"}},
        {"gemini parts", MemoryCloudProvider::Google,
         {sse_data(gemini_part("x")), sse_data(R"({"usageMetadata":{"promptTokenCount":3}})"), sse_data(gemini_part("y"))},
         {"x", "y"}},
        {"crlf line ends", MemoryCloudProvider::OpenAI,
         {"data: " + openai_delta("one") + "\r\n\r\n", "data: " + openai_delta("two") + "\r\n\r\n"}, {"one", "two"}},
        {"a character split between pieces arrives whole", MemoryCloudProvider::OpenAI,
         [&] {
             std::string line = sse_data(openai_delta("caf" + e_acute));
             // The cut falls one byte into the two-byte letter, so the first piece ends with C3
             // and the second begins with A9. Decoding each piece by itself would break the
             // letter.
             std::size_t cut = line.find(e_acute) + 1;
             return std::vector<std::string>{line.substr(0, cut), line.substr(cut)};
         }(),
         {"caf" + e_acute}},
        {"a last line without a line feed is still read", MemoryCloudProvider::OpenAI,
         {sse_data(openai_delta("a")), "data: " + openai_delta("b")}, {"a", "b"}},
        {"lines after [DONE] in the last piece are not read", MemoryCloudProvider::OpenAI,
         {sse_data(openai_delta("a")), "data: [DONE]\n\n" + sse_data(openai_delta("late"))}, {"a"}},
        {"lines after [DONE] are read when another piece arrives", MemoryCloudProvider::OpenAI,
         {"data: [DONE]\n" + sse_data(openai_delta("a")), sse_data(openai_delta("b"))}, {"a", "b"}},
        {"no space after the colon, not JSON, plain JSON body", MemoryCloudProvider::OpenAI,
         {"data:" + openai_delta("no") + "\n\n", "data: {not json\n\n", openai_delta("bare") + "\n",
          "data: [1,[2]]\n\ndata: \"s\"\n\n"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            tokens.clear();
        }
        auto response = ScriptedResponse::sse(c.pieces);
        // The pause lets the client receive the pieces one at a time. Without it several could
        // arrive together, and the cases about piece borders and [DONE] would not test what they
        // name.
        response.piece_delay = std::chrono::milliseconds(20);
        for (const char* path : {kAnthropicPath, kOpenAiPath, kGoogleStream}) peer.on("POST", path, response);
        auto result = answer(c.provider);
        ASSERT_TRUE(result) << result.error();
        std::vector<Token> expected;
        for (const auto& t : c.tokens) expected.push_back({t, false});
        // Exactly one done event with an empty token closes the list, whether or not the stream
        // held a [DONE] of its own.
        expected.push_back({"", true});
        EXPECT_EQ(streamed(), expected);
    }
}

TEST_F(CloudClientTest, StreamFailuresEndWithoutADoneEvent) {
    set_key("cloud_openai", "o");
    // An answer refused outright sends no event at all.
    peer.on("POST", kOpenAiPath, ScriptedResponse::json(400, R"({"error":"bad request"})"));
    EXPECT_EQ(answer(MemoryCloudProvider::OpenAI).error(), R"(HTTP 400: {"error":"bad request"})");
    EXPECT_TRUE(streamed().empty());

    // An answer still streaming when the time-out runs out keeps what arrived, without done.
    CloudClientTiming timing = cloud_client_timing();
    // The twenty pieces below, 300 ms apart, need about six seconds, so this limit falls after
    // roughly five of them. The exact number depends on timing, so the checks ask only for some
    // but not all.
    timing.total_timeout = std::chrono::milliseconds(1500);
    set_cloud_client_timing(timing);
    std::vector<std::string> pieces(20, sse_data(openai_delta("t")));
    auto slow = ScriptedResponse::sse(pieces);
    slow.piece_delay = std::chrono::milliseconds(300);
    peer.on("POST", kOpenAiPath, slow);
    auto timed_out = answer(MemoryCloudProvider::OpenAI);
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().starts_with("stream chunk: ")) << timed_out.error();
    auto got = streamed();
    EXPECT_FALSE(got.empty());
    EXPECT_LT(got.size(), pieces.size());
    for (const auto& t : got) EXPECT_EQ(t, (Token{"t", false}));

    // A line that never ends is refused once it passes 1 MiB.
    {
        std::lock_guard lock(mutex);
        tokens.clear();
    }
    set_cloud_client_timing({.total_timeout = std::chrono::seconds(30), .wait = {}});
    // 20 blocks of 64 KiB are 1280 KiB, past the limit of 1024 KiB. None has a line feed, so the
    // client must give up while still collecting the line.
    std::vector<std::string> endless(20, std::string(64 * 1024, 'x'));
    // The whole event in front shows that its token is delivered before the refusal. The open
    // "data: " starts the line that the blocks continue.
    endless.insert(endless.begin(), sse_data(openai_delta("first")) + "data: ");
    peer.on("POST", kOpenAiPath, ScriptedResponse::sse(endless));
    EXPECT_EQ(answer(MemoryCloudProvider::OpenAI).error(), "stream chunk: line too long");
    EXPECT_EQ(streamed(), (std::vector<Token>{{"first", false}}));
}

TEST_F(CloudClientTest, AStoppedAnswerKeepsWhatCameAndFreesTheServer) {
    set_key("cloud_openai", "o");
    // Keeps the whole payload, because Token drops the cutOff and requestId fields checked below.
    std::vector<Json> ends;
    app.events.add_listener([&](const std::string& name, const Json& payload) {
        std::lock_guard lock(mutex);
        if (name == "mem:answer_token" && payload.value("done", false)) ends.push_back(payload);
    });
    // 300 pieces at 100 ms would stream for about 30 seconds, so the answer is still running when
    // the stop comes.
    std::vector<std::string> pieces(300, sse_data(openai_delta("t")));
    auto slow = ScriptedResponse::sse(pieces);
    slow.piece_delay = std::chrono::milliseconds(100);
    peer.on("POST", kOpenAiPath, slow);
    std::thread stopper([&] {
        // The thread waits for two tokens so that the stop comes in mid-answer. After 20 seconds
        // it cancels anyway, so it ends even if no token arrives.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (streamed().size() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        llm::cancel_stream_call("ask-1");
    });
    // Called directly because answer() passes no request id. The id must equal the one given to
    // cancel_stream_call.
    auto stopped = cloud_llm_answer(app.app, MemoryCloudProvider::OpenAI, "Why?", "mem:answer_token", 2048, "ask-1");
    // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program.
    stopper.join();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_GE(streamed().size(), 2u);
    std::lock_guard lock(mutex);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["cutOff"], "[Answer stopped before the end.]");
    EXPECT_EQ(ends[0]["requestId"], "ask-1");
    // At 100 ms a piece the server could not send the rest within five seconds, so being idle
    // means that the client closed the connection.
    EXPECT_TRUE(peer.wait_until_idle(std::chrono::seconds(5))) << "the server's slot is free again";
}

TEST_F(CloudClientTest, RerankAnswersAreCutOutCleanedAndOrdered) {
    set_key("cloud_openai", "o");
    // The two-byte letter takes bytes 200 and 201, across the 200-byte limit of the quoted text.
    // The cut moves back to 199 so that the message stays valid UTF-8.
    const std::string no_brace_long = std::string(199, 'a') + "\xC3\xA9" + std::string(50, 'b');
    struct Case {
        const char* name;
        std::string body;  // the whole response body
        std::uint32_t count;
        std::vector<std::pair<std::string, float>> tags;
        // Empty means success. A text ending in ": " is compared only as a beginning, because the
        // parser's own wording follows it.
        std::string error;
    };
    // The client takes the first { up to its matching }, without counting braces inside strings,
    // then clamps each relevance to 0..1, sorts downwards and cuts to the count. In the second
    // case 1.7 becomes 1.0 and -0.2 becomes 0.0, while x and y, both 0.5, keep their order. The
    // third case sorts five tags and keeps 0.9, 0.7 and 0.5.
    const std::vector<Case> cases = {
        {"prose and a fenced block around the object",
         openai_answer("Here you go:\n```json\n{\"tags\":[{\"id\":\"a\",\"relevance\":0.4},{\"id\":\"b\",\"relevance\":0.9}]}\n```"
                       " and {\"more\": 1}"),
         5,
         {{"b", 0.9f}, {"a", 0.4f}},
         ""},
        {"clamped before sorting, ties keep the model's order",
         openai_answer(R"({"tags":[{"id":"lo","relevance":-0.2},{"id":"x","relevance":0.5},{"id":"hi","relevance":1.7},{"id":"y","relevance":0.5}]})"),
         4,
         {{"hi", 1.0f}, {"x", 0.5f}, {"y", 0.5f}, {"lo", 0.0f}},
         ""},
        {"cut to the count",
         openai_answer(R"({"tags":[{"id":"1","relevance":0.1},{"id":"2","relevance":0.5},{"id":"3","relevance":0.3},{"id":"4","relevance":0.9},{"id":"5","relevance":0.7}]})"),
         3,
         {{"4", 0.9f}, {"5", 0.7f}, {"2", 0.5f}},
         ""},
        {"count 0", openai_answer(R"({"tags":[{"id":"1","relevance":0.1}]})"), 0, {}, ""},
        {"braces and escaped quotes inside strings",
         openai_answer(R"({"tags":[{"id":"a}\"{b","relevance":0.5,"note":{"x":"}"}}]} tail})"),
         2,
         {{"a}\"{b", 0.5f}},
         ""},
        {"only the first object is read",
         openai_answer(R"({"answer":"none"} {"tags":[]})"), 2, {}, "parse rerank JSON: missing field `tags`"},
        {"a relevance of the wrong type",
         openai_answer(R"({"tags":[{"id":"a","relevance":"high"}]})"), 2, {},
         "parse rerank JSON: `relevance` must be a number, found string \"high\""},
        {"an object that never closes", openai_answer("{\"tags\":[{\"id\":\"a\""), 2, {},
         "no JSON object in response: {\"tags\":[{\"id\":\"a\""},
        {"no brace: the first 200 bytes, cut before a split character", openai_answer(no_brace_long), 2, {},
         "no JSON object in response: " + std::string(199, 'a')},
        {"content null", openai_answer(nullptr), 2, {}, "openai: unexpected response shape"},
        {"deeply nested answer", openai_answer(std::string(5000, '{')), 2, {},
         "no JSON object in response: " + std::string(200, '{')},
        {"a body that is not JSON", "<html>", 2, {}, "openai JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.on("POST", kOpenAiPath, ScriptedResponse::json(200, c.body));
        auto result = rerank(MemoryCloudProvider::OpenAI, RerankRequest{"q", {}, c.count});
        if (!c.error.empty()) {
            ASSERT_FALSE(result);
            if (c.error.ends_with(": "))
                EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
            else
                EXPECT_EQ(result.error(), c.error);
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        std::vector<std::pair<std::string, float>> got;
        for (const auto& t : *result) got.emplace_back(t.id, t.relevance);
        EXPECT_EQ(got, c.tags);
    }
    // No candidates: the prompt ends with "Candidates:" and a line feed.
    auto content = parse_json(peer.last().body)->at("messages")[0].at("content").get<std::string>();
    // The request read here is that of the final case, whose count is 2. A new case added at the
    // end with another count would break this check.
    EXPECT_TRUE(content.ends_with("Include exactly 2 tag IDs, ordered by descending relevance.\n\nQuery: q\n\nCandidates:\n"));
}

TEST_F(CloudClientTest, OtherProvidersAnswerShapes) {
    set_key("cloud_anthropic", "a");
    set_key("cloud_google", "g");
    const std::string object = R"({"tags":[{"id":"t","relevance":0.25}]})";
    peer.on("POST", kAnthropicPath, ScriptedResponse::json(200, anthropic_answer(object)));
    peer.on("POST", kGooglePlain, ScriptedResponse::json(200, gemini_part(object)));
    for (auto provider : {MemoryCloudProvider::Anthropic, MemoryCloudProvider::Google}) {
        auto tags = rerank(provider, {"q", {}, 1});
        ASSERT_TRUE(tags) << tags.error();
        ASSERT_EQ(tags->size(), 1u);
        EXPECT_EQ((*tags)[0].id, "t");
    }
    // Two ways to miss the text: an empty list, and a number where a string is due. Both give the
    // same error, led by the service's name.
    peer.on("POST", kAnthropicPath, ScriptedResponse::json(200, R"({"content":[]})"));
    peer.on("POST", kGooglePlain, ScriptedResponse::json(200, R"({"candidates":[{"content":{"parts":[{"text":7}]}}]})"));
    EXPECT_EQ(rerank(MemoryCloudProvider::Anthropic, {}).error(), "anthropic: unexpected response shape");
    EXPECT_EQ(rerank(MemoryCloudProvider::Google, {}).error(), "google: unexpected response shape");
}

TEST(CloudBase, OnlyLoopbackAddressesWithAPlainPortReplaceTheServices) {
    // The port is required; a slash or a path after it is allowed.
    for (const char* base : {"http://127.0.0.1:8080", "http://localhost:1", "http://[::1]:65535/", "http://127.0.0.1:80/x"})
        EXPECT_TRUE(net::is_loopback_base(base)) << base;
    // In order: https, no port, an empty port, a loopback part that is mere user info before the
    // @, a six-digit port, another 127 address, a loopback address only in the path, and nothing.
    // A check of the start of the string alone would accept the @ form.
    for (const char* base : {"https://127.0.0.1:8080", "http://127.0.0.1", "http://127.0.0.1:", "http://127.0.0.1:80@evil.example",
                             "http://localhost:123456", "http://127.0.0.2:80", "http://evil.example/http://127.0.0.1:1", ""})
        EXPECT_FALSE(net::is_loopback_base(base)) << base;
    ::setenv(kCloudBaseVariable, "http://localhost:9/", 1);
    // The closing slash is dropped, because the service paths begin with one.
    EXPECT_EQ(net::loopback_base_override(kCloudBaseVariable), "http://localhost:9");
    ::setenv(kCloudBaseVariable, "http://example.com:9", 1);
    EXPECT_EQ(net::loopback_base_override(kCloudBaseVariable), std::nullopt);
    ::unsetenv(kCloudBaseVariable);
}

}  // namespace
}  // namespace quorlen::memory
