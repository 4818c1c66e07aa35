/*
 * Runs the Gemini adapter against a scripted loopback peer and checks both directions: the exact
 * path, query and body it sends, and what it makes of the replies. Each test registers an answer
 * with peer.on, calls the chat, streaming or key-check function, then compares the result and
 * often the request the peer recorded. Registering the same route again replaces its answer, so
 * the order of peer.on and the call matters. The log's recent lines are state shared with the
 * adapter, and the tests that read them clear them first.
 */
#include "core/log.h"
#include "llm/adapters/gemini.h"
#include "llm_test_util.h"

using namespace quorlen::llm;
using namespace quorlen::llm::adapters;
using namespace quorlen::llm::testing;

namespace {

class GeminiAdapter : public AdapterTest {};

// The last segment carries the model name, so requests meant for this route must use "gemini-x".
// Streaming calls go to a different method suffix and register their own route.
const char* kPath = "/v1beta/models/gemini-x:generateContent";

}  // namespace

// The reply holds two candidates, and the first splits its text around a part that has none. "Hel"
// and "lo" are joined, the inlineData part is skipped, and "never" must not show up.
TEST_F(GeminiAdapter, CompleteSendsTheExactRequestAndReadsTheFirstCandidate) {
    peer.on("POST", kPath,
            ScriptedResponse::json(200, R"({"candidates":[{"content":{"parts":[{"text":"Hel"},{"inlineData":{}},{"text":"lo"}]},)"
                                        R"("finishReason":"MAX_TOKENS"},{"content":{"parts":[{"text":"never"}]}}],)"
                                        R"("usageMetadata":{"promptTokenCount":12}})"));
    // The doubled slash at the end must be trimmed before the model path is added, or the recorded
    // path would differ from kPath.
    auto req = basic_request(peer.base_url() + "/v1beta//", "gemini-x");
    // Mixes characters that must be escaped in a query value (+, / and =) with ones that must stay
    // as they are (-, ., _ and ~).
    req.apiKey = "a+b/c=d-._~";
    // System messages are lifted out of the conversation wherever they stand. "A" and "B" are
    // joined in order with the system field last, giving "A\n\nB\n\nS", while the assistant turn
    // is sent under the role "model".
    req.messages = {Message{Role::System, "A"}, Message{Role::User, "Q"}, Message{Role::System, "B"}, Message{Role::Assistant, "R"}};
    req.system = "S";
    // Above the accepted range: the body below shows it clamped to 2.0.
    req.temperature = 2.7f;
    req.maxTokens = 800;
    req.responseFormat = ResponseFormat::Json;
    auto r = gemini_chat(*client, req);
    ASSERT_TRUE(r) << r.error();
    // The reply counts only prompt tokens, so the completion count becomes 0 while the optional
    // counts stay empty.
    EXPECT_EQ(*r, (CompletionResponse{"Hello", TokenUsage{12, 0, std::nullopt, std::nullopt}, FinishReason::Length, std::nullopt}));
    auto got = peer.last();
    EXPECT_EQ(got.path, kPath);
    EXPECT_EQ(got.query, "key=a%2Bb%2Fc%3Dd-._~");
    EXPECT_EQ(got.header("content-type"), "application/json");
    EXPECT_EQ(got.body,
              R"({"contents":[{"role":"user","parts":[{"text":"Q"}]},{"role":"model","parts":[{"text":"R"}]}],)"
              R"("systemInstruction":{"parts":[{"text":"A\n\nB\n\nS"}]},)"
              R"("generationConfig":{"temperature":2.0,"maxOutputTokens":800,"responseMimeType":"application/json"}})");

    // An empty system field is dropped altogether. The temperature must be written as 0.3, not as
    // the longer decimal that a float widened to double would print.
    auto plain = basic_request(peer.base_url() + "/v1beta", "gemini-x");
    plain.system = "";
    plain.temperature = 0.3f;
    ASSERT_TRUE(gemini_chat(*client, plain));
    EXPECT_EQ(peer.last().body,
              R"({"contents":[{"role":"user","parts":[{"text":"Hello"}]}],"generationConfig":{"temperature":0.3,"maxOutputTokens":100}})");
    // An empty system message, unlike an empty system field, still produces a systemInstruction
    // with empty text.
    plain.system.reset();
    plain.messages.insert(plain.messages.begin(), Message{Role::System, ""});
    ASSERT_TRUE(gemini_chat(*client, plain));
    EXPECT_EQ(body_json(peer.last())["systemInstruction"].dump(), R"({"parts":[{"text":""}]})");
}

// Error text is built from what the body offers: status and message, then the message alone, then
// the HTTP status line when neither can be read. A 200 fails too when it has no candidate or has
// the wrong type for the list.
TEST_F(GeminiAdapter, CompleteFailures) {
    struct Case {
        ScriptedResponse answer;
        std::string error;
    } cases[] = {
        {ScriptedResponse::json(400, R"({"error":{"code":400,"message":"Invalid argument.","status":"INVALID_ARGUMENT"}})"),
         "Google Gemini error (400 Bad Request): INVALID_ARGUMENT — Invalid argument."},
        {ScriptedResponse::json(403, R"({"error":{"message":"only message"}})"), "Google Gemini error (403 Forbidden): only message"},
        {ScriptedResponse::json(500, R"({"error":{}})"), "Google Gemini error (500 Internal Server Error): HTTP 500 Internal Server Error"},
        {ScriptedResponse::text(502, "<html>", "text/html"), "Google Gemini error (502 Bad Gateway): HTTP 502 Bad Gateway"},
        {ScriptedResponse::json(200, R"({"candidates":[]})"), "Gemini response had no candidates"},
        {ScriptedResponse::json(200, "{}"), "Gemini response had no candidates"},
        {ScriptedResponse::json(200, R"({"candidates":"x"})"), "Failed to parse Gemini response JSON: invalid type: string \"x\", expected a sequence"},
    };
    for (auto& c : cases) {
        peer.on("POST", kPath, c.answer);
        auto r = gemini_chat(*client, basic_request(peer.base_url() + "/v1beta", "gemini-x"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // A candidate without content is not a failure: the caller gets empty text and learns of the
    // block from the finish reason.
    peer.on("POST", kPath, ScriptedResponse::json(200, R"({"candidates":[{"finishReason":"SAFETY"}]})"));
    auto blocked = gemini_chat(*client, basic_request(peer.base_url() + "/v1beta", "gemini-x"));
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->content, "");
    EXPECT_EQ(blocked->finishReason, FinishReason::ContentFilter);
}

TEST_F(GeminiAdapter, StreamsServerSentObjects) {
    // The text is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    auto part = [](const std::string& text, const std::string& extra = "") {
        return sse_data(R"({"candidates":[{"content":{"parts":[{"text":")" + text + R"("}]})" + extra + "}]}");
    };
    // Expected items read "D:" for a delta and "DONE:text|prompt tokens|completion tokens|finish
    // reason" for the end. In the last case candidates has the wrong type, so the object cannot be
    // read as a chunk and its error message ends the stream before "b". An error object without
    // that clash is passed over, as "nothing usable" shows.
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        std::vector<std::string> items;
    } cases[] = {
        {"text, finish and usage",
         {part("Hi"), sse_data(R"({"candidates":[{"content":{"parts":[{"text":" there"}]},"finishReason":"STOP"}],)"
                               R"("usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":3}})")},
         {"D:Hi", "D: there", "DONE:Hi there|7|3|stop"}},
        {"no usage: the estimate", {part("x")}, {"D:x", "DONE:x|9|0|stop"}},
        {"usage alone", {sse_data(R"({"usageMetadata":{"promptTokenCount":5}})")}, {"DONE:|5|0|stop"}},
        {"nothing usable", {sse_data("not json"), sse_data(R"({"error":{"status":"X","message":"ignored"}})")},
         {"ERR:Gemini stream ended without content"}},
        {"error detail ends the stream", {part("a"), sse_data(R"({"candidates":"x","error":{"message":"quota"}})"), part("b")},
         {"D:a", "SERVER-ERR:quota"}},
    };
    for (auto& c : cases) {
        peer.on("POST", "/v1beta/models/gemini-x:streamGenerateContent", ScriptedResponse::sse(c.pieces));
        auto rx = gemini_chat_stream(runtime, *client, basic_request(peer.base_url() + "/v1beta", "gemini-x"));
        ASSERT_TRUE(rx) << rx.error();
        EXPECT_EQ(collect(*rx), c.items) << c.name;
    }
    auto got = peer.last();
    EXPECT_EQ(got.query, "alt=sse&key=sk-test");
    EXPECT_EQ(got.header("accept"), "text/event-stream");

    // An unparseable payload is logged with an excerpt that never splits a character.
    std::string payload = std::string(199, 'x') + "\xC3\xA9" + std::string(99, 'y');
    // The two-byte character follows 199 single bytes, so a cut after 200 bytes would keep only
    // its first half. The "ok" part gives the stream content to end on.
    peer.on("POST", "/v1beta/models/gemini-x:streamGenerateContent", ScriptedResponse::sse({sse_data(payload), part("ok")}));
    // The "not json" case above also feeds the adapter an unparseable payload, so old lines are
    // dropped before looking for this one.
    quorlen::log::clear_recent_lines();
    auto rx = gemini_chat_stream(runtime, *client, basic_request(peer.base_url() + "/v1beta", "gemini-x"));
    // Draining the stream to its end comes before reading the log, since the payload is handled
    // while the stream runs.
    collect(*rx);
    bool logged = false;
    for (const auto& line : quorlen::log::recent_lines())
        logged |= line.find("Gemini stream: unparseable chunk (") != std::string::npos &&
                  line.find("): " + std::string(199, 'x')) != std::string::npos && line.find("\xC3") == std::string::npos;
    EXPECT_TRUE(logged);

    // A refusal by HTTP status is returned by the call itself, so there is no receiver to collect
    // from.
    peer.on("POST", "/v1beta/models/gemini-x:streamGenerateContent",
            ScriptedResponse::json(400, R"({"error":{"status":"INVALID_ARGUMENT","message":"bad"}})"));
    auto refused = gemini_chat_stream(runtime, *client, basic_request(peer.base_url() + "/v1beta", "gemini-x"));
    EXPECT_EQ(refused.error(), "Google Gemini streaming error (400 Bad Request): INVALID_ARGUMENT — bad");
}

// A 200 without a model list and a 429 both count as a valid key and report a fallback model. The
// 401 is worded as a rejected key, while 404 and 402 report the status without blaming the key.
TEST_F(GeminiAdapter, KeyCheckOutcomes) {
    ValidationCase cases[] = {
        {ScriptedResponse::json(200, R"({"models":[{"name":"models/a"},{"name":"models/b","version":"1"}]})"), true,
         {"models/a", "models/b"}, std::nullopt},
        {ScriptedResponse::json(200, "{}"), true, {"gemini-2.5-flash"}, std::nullopt},
        {ScriptedResponse::json(429, "{}"), true, {"gemini-2.5-flash"}, "Rate limited by Google, but the key itself is valid."},
        {ScriptedResponse::json(401, R"({"error":{"status":"UNAUTHENTICATED","message":"bad key"}})"), false, {},
         "Key rejected by Google: UNAUTHENTICATED — bad key"},
        {ScriptedResponse::text(404, "<html>", "text/html"), false, {}, "Google returned 404 Not Found: HTTP 404 Not Found"},
        {ScriptedResponse::text(402, ""), false, {}, "Google returned 402 Payment Required: HTTP 402 Payment Required"},
    };
    for (auto& c : cases) {
        peer.on("GET", "/v1beta/models", c.answer);
        auto v = gemini_validate_key(*client, "AIza+1", peer.base_url() + "/v1beta/", std::nullopt);
        expect_validation(v, c);
    }
    EXPECT_EQ(peer.last().query, "key=AIza%2B1");
    // With no list in the reply, the model passed by the caller takes the place of the default
    // fallback.
    peer.on("GET", "/v1beta/models", ScriptedResponse::json(200, "{}"));
    EXPECT_EQ(gemini_validate_key(*client, "k", peer.base_url() + "/v1beta", std::string("probe")).modelsReachable,
              std::vector<std::string>{"probe"});
}

// The key travels in the query string, so an error that quoted the request's address would expose
// it. Time-outs and failed connections are both provoked, for chat calls and for key checks.
TEST_F(GeminiAdapter, TheKeyNeverAppearsInErrorsOrLogs) {
    const std::string secret = "AIzaSECRET-KEY";
    auto slow = ScriptedResponse::json(200, "{}");
    // Must stay well above the short client's limit, or the calls would succeed instead of timing
    // out.
    slow.head_delay = std::chrono::seconds(3);
    peer.on("POST", "/v1beta/models/m:generateContent", slow);
    peer.on("GET", "/v1beta/models", slow);
    quorlen::log::clear_recent_lines();
    auto req = basic_request(peer.base_url() + "/v1beta", "m");
    req.apiKey = secret;
    auto timed_out = gemini_chat(*short_client(300), req);
    ASSERT_FALSE(timed_out);
    EXPECT_NE(timed_out.error().find("timed out"), std::string::npos);
    EXPECT_EQ(timed_out.error().find(secret), std::string::npos);
    EXPECT_EQ(gemini_validate_key(*short_client(300), secret, peer.base_url() + "/v1beta", std::nullopt).errorDetail,
              "Request timed out");
    // Stopped only after the time-out checks, which need a listening peer. The request keeps the
    // old address, where nothing answers now.
    peer.stop();
    auto down = gemini_chat_stream(runtime, *client, req);
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().starts_with("Failed to send streaming request to Google Gemini: ")) << down.error();
    EXPECT_EQ(down.error().find(secret), std::string::npos);
    EXPECT_EQ(gemini_validate_key(*client, secret, peer.base_url(), std::nullopt).errorDetail,
              "Couldn't reach Google — check your internet connection");
    // The log was cleared before the first call, so this covers what the time-outs and the failed
    // connections wrote.
    for (const auto& line : quorlen::log::recent_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}
