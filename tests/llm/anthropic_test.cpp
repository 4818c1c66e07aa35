/*
 * Runs the Anthropic adapter against a scripted local HTTP peer and compares both sides: the bytes
 * the adapter sent and the value it handed back. Each test first registers an answer with peer.on,
 * then calls the adapter with that peer's base URL, and may read the recorded request through
 * peer.last(). Registering the same method and path again replaces the earlier answer, which is
 * how the case tables reuse one path. Request bodies are compared as whole strings, so a change in
 * field order or number formatting fails here too.
 */
#include "llm/adapters/anthropic.h"
#include "llm_test_util.h"

using namespace quorlen::llm;
using namespace quorlen::llm::adapters;
using namespace quorlen::llm::testing;

namespace {

class AnthropicAdapter : public AdapterTest {};

}  // namespace

TEST_F(AnthropicAdapter, CompleteSendsTheExactRequestAndJoinsTextBlocks) {
    peer.on("POST", "/v1/messages",
            ScriptedResponse::json(200, R"({"id":"msg_1","content":[{"type":"text","text":"Hel"},{"type":"tool_use","id":"t"},)"
                                        R"({"type":"text","text":"lo"}],"usage":{"input_tokens":10,"output_tokens":2,)"
                                        R"("cache_read_input_tokens":3},"stop_reason":"stop_sequence"})"));
    // The two trailing slashes must be dropped before the path is appended; otherwise the peer
    // would record "///v1/messages" instead of the path expected below.
    auto req = basic_request(peer.base_url() + "//");
    // System text has several sources and ends up in one field: the system messages in order (A,
    // B), then req.system (S), then the JSON instruction, joined by blank lines. Only the user
    // message stays in the messages array.
    req.messages = {Message{Role::System, "A"}, Message{Role::User, "Q"}, Message{Role::System, "B"}};
    req.system = "S";
    req.responseFormat = ResponseFormat::Json;
    // Lies above the range the adapter sends, so the body below carries 1.0 and not 1.7.
    req.temperature = 1.7f;
    auto r = anthropic_chat(*client, req);
    ASSERT_TRUE(r) << r.error();
    // "Hel" and "lo" are joined with nothing between them, and the tool_use block in the middle
    // adds no text. The usage counts 10, 2 and 3 are input, output and cache reads, and
    // stop_sequence counts as an ordinary Stop.
    EXPECT_EQ(*r, (CompletionResponse{"Hello", TokenUsage{10, 2, 3, std::nullopt}, FinishReason::Stop, "msg_1"}));
    auto got = peer.last();
    EXPECT_EQ(got.path, "/v1/messages");
    EXPECT_EQ(got.header("x-api-key"), "sk-test");
    EXPECT_EQ(got.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(got.header("content-type"), "application/json");
    // A missing accept header passes as well; what matters is that a plain completion does not ask
    // for an event stream.
    EXPECT_FALSE(got.header("accept").value_or("").starts_with("text/event-stream"));
    EXPECT_EQ(got.body,
              R"({"model":"test-model","max_tokens":100,"system":"A\n\nB\n\nS\n\nRespond only with valid JSON. No prose, no markdown code fences.",)"
              R"("messages":[{"role":"user","content":"Q"}],"temperature":1.0})");

    // The peer still holds the answer registered above, so only the request differs. An empty
    // system string leaves the field out of the body altogether, and a temperature of -0.5 is
    // raised to 0.0.
    auto plain = basic_request(peer.base_url());
    plain.system = "";
    plain.temperature = -0.5f;
    ASSERT_TRUE(anthropic_chat(*client, plain));
    EXPECT_EQ(peer.last().body, R"({"model":"test-model","max_tokens":100,"messages":[{"role":"user","content":"Hello"}],"temperature":0.0})");
}

TEST_F(AnthropicAdapter, CompleteFailuresAndFinishReasons) {
    // Three ways to fail: an error body whose message is quoted, an error body that is not JSON,
    // where the status line stands in for the message, and a 200 without usage, which is refused
    // although its content is a valid empty list.
    struct Case {
        ScriptedResponse answer;
        std::string error;
    } cases[] = {
        {ScriptedResponse::json(401, R"({"type":"error","error":{"type":"authentication_error","message":"M"}})"),
         "Anthropic API error (401 Unauthorized): M"},
        {ScriptedResponse::text(401, "<html>", "text/html"), "Anthropic API error (401 Unauthorized): HTTP 401 Unauthorized"},
        {ScriptedResponse::json(200, R"({"content":[]})"), "Failed to parse Anthropic response JSON: missing field `usage`"},
    };
    for (auto& c : cases) {
        peer.on("POST", "/v1/messages", c.answer);
        auto r = anthropic_chat(*client, basic_request(peer.base_url()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Here the empty content list is accepted because usage is present. With no stop_reason the
    // result is Other, unlike a stream, which reports stop when none arrives.
    peer.on("POST", "/v1/messages", ScriptedResponse::json(200, R"({"content":[],"usage":{"input_tokens":1,"output_tokens":0}})"));
    auto no_stop = anthropic_chat(*client, basic_request(peer.base_url()));
    ASSERT_TRUE(no_stop);
    EXPECT_EQ(no_stop->content, "");
    EXPECT_EQ(no_stop->finishReason, FinishReason::Other);
    EXPECT_EQ(anthropic_finish_reason("end_turn"), FinishReason::Stop);
    EXPECT_EQ(anthropic_finish_reason("max_tokens"), FinishReason::Length);
    EXPECT_EQ(anthropic_finish_reason("tool_use"), FinishReason::ToolUse);
    // A reason without a mapping of its own becomes Other and does not fail the call.
    EXPECT_EQ(anthropic_finish_reason("refusal"), FinishReason::Other);
}

TEST_F(AnthropicAdapter, StreamsNamedEvents) {
    auto delta = [](const std::string& text) {
        // The text is pasted into the JSON unescaped, so callers must not pass quotes or
        // backslashes. This also lets a case put raw, invalid bytes on the wire.
        return sse_named("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})");
    };
    const std::string start = sse_named("message_start", R"({"message":{"usage":{"input_tokens":0,"output_tokens":1}}})");
    const std::string stop = sse_named("message_stop", "{}");
    // pieces are the separate writes of the peer, which need not match event borders. items are
    // what collect returns: D: for a delta, and DONE: with the full text, input tokens, output
    // tokens and finish reason. The input figure is 9 both when message_start reports 0 and when
    // no message_start comes, so a reported zero is treated like a missing count. The output
    // figure 7 comes from message_delta and replaces the 1 in message_start.
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        std::vector<std::string> items;
    } cases[] = {
        {"whole answer",
         {start, delta("Hel"), delta("lo"),
          sse_named("message_delta", R"({"delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":7}})"), stop},
         {"D:Hel", "D:lo", "DONE:Hello|9|7|length"}},
        {"two events in one piece and one split over two",
         {delta("a") + delta("b"), delta("c\xC3").substr(0, 80), delta("c\xC3").substr(80) + stop},
         {"D:a", "D:b", "D:c\xEF\xBF\xBD", "DONE:abc\xEF\xBF\xBD|9|0|stop"}},
        {"other delta types and empty text send nothing",
         {sse_named("content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"{"}})"), delta(""), delta("x"), stop},
         {"D:x", "DONE:x|9|0|stop"}},
        {"error event without a message", {delta("a"), sse_named("error", "not json")}, {"D:a", "SERVER-ERR:Anthropic streaming error (no message)"}},
        {"error event", {sse_named("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")},
         {"SERVER-ERR:Overloaded"}},
        {"only pings", {sse_named("ping", "{}"), sse_named("ping", "{}")}, {"ERR:Anthropic stream ended without content"}},
        {"deltas without message_stop", {delta("z")}, {"D:z", "DONE:z|9|0|stop"}},
    };
    for (auto& c : cases) {
        auto stream = ScriptedResponse::sse(c.pieces);
        // The pause keeps the pieces apart on the wire; sent back to back, they could reach the
        // client as one read and the split cases would prove nothing.
        stream.piece_delay = std::chrono::milliseconds(5);
        peer.on("POST", "/v1/messages", stream);
        auto rx = anthropic_chat_stream(runtime, *client, basic_request(peer.base_url()));
        ASSERT_TRUE(rx) << rx.error();
        EXPECT_EQ(collect(*rx), c.items) << c.name;
    }
    EXPECT_EQ(peer.last().header("accept"), "text/event-stream");
    EXPECT_TRUE(peer.last().body.ends_with(R"("temperature":0.5,"stream":true})"));

    // A multi-byte character split between two network pieces arrives whole.
    const std::string euro = delta("\xE2\x82\xAC");
    // One past the first byte of the three-byte character: the first piece ends in E2 and the
    // second begins with 82 AC. Decoding each piece on its own would yield replacement characters.
    auto at = euro.find("\xE2") + 1;
    auto split = ScriptedResponse::sse({euro.substr(0, at), euro.substr(at) + stop});
    split.piece_delay = std::chrono::milliseconds(30);
    peer.on("POST", "/v1/messages", split);
    auto rx = anthropic_chat_stream(runtime, *client, basic_request(peer.base_url()));
    EXPECT_EQ(collect(*rx), (std::vector<std::string>{"D:\xE2\x82\xAC", "DONE:\xE2\x82\xAC|9|0|stop"}));

    // A refused request fails the call itself, so the caller gets an error and no receiver. 529
    // has no registered reason phrase, hence the placeholder text in the message.
    peer.on("POST", "/v1/messages", ScriptedResponse::text(529, "{}"));
    auto refused = anthropic_chat_stream(runtime, *client, basic_request(peer.base_url()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Anthropic API error on streaming request (529 <unknown status code>): HTTP 529 <unknown status code>");
}

TEST_F(AnthropicAdapter, KeyCheckOutcomes) {
    // valid speaks of the key and not of the request: a 429 still counts as valid, with a detail
    // explaining it, while a 502 counts as not valid.
    struct Case {
        ScriptedResponse answer;
        bool valid;
        std::optional<std::string> detail;
    } cases[] = {
        {ScriptedResponse::json(200, "{}"), true, std::nullopt},
        {ScriptedResponse::json(429, "{}"), true, "Rate limited by Anthropic, but the key itself is valid."},
        {ScriptedResponse::json(401, R"({"error":{"type":"authentication_error","message":"invalid x-api-key"}})"), false,
         "Key rejected by Anthropic: invalid x-api-key"},
        {ScriptedResponse::text(403, ""), false, "Forbidden by Anthropic: HTTP 403 Forbidden"},
        {ScriptedResponse::text(502, ""), false, "Anthropic returned 502 Bad Gateway: HTTP 502 Bad Gateway"},
    };
    for (auto& c : cases) {
        peer.on("POST", "/v1/messages", c.answer);
        auto v = anthropic_validate_key(*client, "k", peer.base_url() + "/", std::string("claude-x"));
        // A rejected key is still a successful check. The outer result fails only when the check
        // cannot be made, as with the missing model below.
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(v->valid, c.valid);
        EXPECT_EQ(v->modelsReachable, c.valid ? std::vector<std::string>{"claude-x"} : std::vector<std::string>{});
        EXPECT_EQ(v->errorDetail, c.detail);
    }
    auto body = body_json(peer.last());
    EXPECT_EQ(body["model"], "claude-x");
    EXPECT_EQ(body["max_tokens"], 1);
    EXPECT_EQ(body["messages"].dump(), R"([{"role":"user","content":"hi"}])");
    auto no_model = anthropic_validate_key(*client, "k", peer.base_url(), std::nullopt);
    ASSERT_FALSE(no_model);
    EXPECT_EQ(no_model.error(), "Anthropic validation requires a validation_model in the catalog entry");

    auto slow = ScriptedResponse::json(200, "{}");
    // The peer holds back its response head for 3 seconds, longer than the short client waits, so
    // the timeout wording is reached.
    slow.head_delay = std::chrono::seconds(3);
    peer.on("POST", "/v1/messages", slow);
    auto timed_out = anthropic_validate_key(*short_client(300), "k", peer.base_url(), std::string("m"));
    EXPECT_EQ(timed_out->errorDetail, "Couldn't reach Anthropic — request timed out");
    // Has to stay last, since every request to this peer fails from here on. It separates a
    // refused connection from the timeout above.
    peer.stop();
    auto down = anthropic_validate_key(*client, "k", peer.base_url(), std::string("m"));
    EXPECT_EQ(down->errorDetail, "Couldn't reach Anthropic — check your internet connection");
}
