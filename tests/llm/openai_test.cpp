#include "core/log.h"
#include "llm/adapters/common.h"
#include "llm/adapters/openai.h"
#include "llm_test_util.h"

using namespace quorlen::llm;
using namespace quorlen::llm::adapters;
using namespace quorlen::llm::testing;
using quorlen::Json;

namespace {

const char* kAnswer =
    R"({"id":"resp-1","choices":[{"message":{"content":"Hi there"},"finish_reason":"length"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"cache_read_input_tokens":4}})";

class OpenAiAdapter : public AdapterTest {};

}  // namespace

TEST_F(OpenAiAdapter, CompleteSendsTheExactRequestAndReadsTheAnswer) {
    peer.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kAnswer));
    auto req = basic_request(peer.base_url() + "/v1//");
    req.system = "Be brief";
    req.messages.push_back(Message{Role::Assistant, "Earlier"});
    auto r = openai_chat(*client, req, OpenAiFlavour::OpenAi);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->content, "Hi there");
    EXPECT_EQ(r->finishReason, FinishReason::Length);
    EXPECT_EQ(r->usage, (TokenUsage{12, 3, 4, std::nullopt}));
    EXPECT_EQ(r->rawResponseId, "resp-1");

    auto got = peer.last();
    EXPECT_EQ(got.path, "/v1/chat/completions");
    EXPECT_EQ(got.header("authorization"), "Bearer sk-test");
    EXPECT_EQ(got.header("content-type"), "application/json");
    EXPECT_FALSE(got.header("http-referer"));
    EXPECT_EQ(got.body,
              R"({"model":"test-model","messages":[{"role":"system","content":"Be brief"},{"role":"user","content":"Hello"},)"
              R"({"role":"assistant","content":"Earlier"}],"max_tokens":100,"temperature":0.5})");
}

TEST_F(OpenAiAdapter, BodiesAndHeadersByFlavour) {
    peer.on("POST", "/chat/completions", ScriptedResponse::json(200, kAnswer));
    struct Case {
        OpenAiFlavour flavour;
        std::optional<std::string> system;
        float temperature;
        std::string key;
        std::string body;
    } cases[] = {
        {OpenAiFlavour::OpenAiCompatCustom, "S", 3.5f, "sk",
         R"({"model":"m","messages":[{"role":"system","content":"S\n\nRespond only with valid JSON. No prose, no markdown code fences."},{"role":"user","content":"Hello"}],"max_tokens":100,"temperature":2.0})"},
        {OpenAiFlavour::OpenAiCompatCustom, std::nullopt, -1.0f, "sk",
         R"({"model":"m","messages":[{"role":"system","content":"Respond only with valid JSON. No prose, no markdown code fences."},{"role":"user","content":"Hello"}],"max_tokens":100,"temperature":0.0})"},
        {OpenAiFlavour::OpenAi, "S", 0.3f, "   ",
         R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"Hello"}],"max_tokens":100,"temperature":0.3,"response_format":{"type":"json_object"}})"},
    };
    for (const auto& c : cases) {
        auto req = basic_request(peer.base_url(), "m");
        req.system = c.system;
        req.temperature = c.temperature;
        req.apiKey = c.key;
        req.responseFormat = ResponseFormat::Json;
        ASSERT_TRUE(openai_chat(*client, req, c.flavour));
        auto got = peer.last();
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.header("authorization").has_value(), c.key == "sk");  // a blank key sends none
    }
    auto req = basic_request(peer.base_url(), "m");
    ASSERT_TRUE(openai_chat(*client, req, OpenAiFlavour::OpenRouter));
    EXPECT_EQ(peer.last().header("x-title"), "Quorlen");
    EXPECT_EQ(peer.last().header("http-referer"), kProductUrl);
}

TEST_F(OpenAiAdapter, CompleteFailures) {
    struct Case {
        ScriptedResponse answer;
        std::string error;
    } cases[] = {
        {ScriptedResponse::json(401, R"({"error":{"message":"Invalid key"}})"), "Provider returned 401 Unauthorized: Invalid key"},
        {ScriptedResponse::text(401, "<html>no</html>", "text/html"), "Provider returned 401 Unauthorized: HTTP 401 Unauthorized"},
        {ScriptedResponse::json(503, R"({"error":"down"})"), "Provider returned 503 Service Unavailable: HTTP 503 Service Unavailable"},
        {ScriptedResponse::json(200, R"({"id":"x"})"), "Failed to parse response JSON: missing field `choices`"},
        {ScriptedResponse::json(200, R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":1}})"),
         "Failed to parse response JSON: invalid value: integer `-1`, expected u32"},
    };
    for (auto& c : cases) {
        peer.on("POST", "/chat/completions", c.answer);
        auto r = openai_chat(*client, basic_request(peer.base_url()), OpenAiFlavour::OpenAi);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // No usage and no choices: zero counts, empty content, finish reason other.
    peer.on("POST", "/chat/completions", ScriptedResponse::json(200, R"({"choices":[]})"));
    auto empty = openai_chat(*client, basic_request(peer.base_url()), OpenAiFlavour::OpenAi);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, (CompletionResponse{"", TokenUsage{}, FinishReason::Other, std::nullopt}));

    peer.stop();
    auto refused = openai_chat(*client, basic_request(peer.base_url()), OpenAiFlavour::OpenAi);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to send request to OpenAI-compatible endpoint: ")) << refused.error();
    EXPECT_NE(refused.error().find("connection refused"), std::string::npos);
}

TEST_F(OpenAiAdapter, GroqAnswersLoseTheirReasoningBlock) {
    peer.on("POST", "/chat/completions",
            ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"<think>plan</think> Hello"}}]})"));
    EXPECT_EQ(openai_chat(*client, basic_request(peer.base_url()), OpenAiFlavour::Groq)->content, "Hello");
    EXPECT_EQ(openai_chat(*client, basic_request(peer.base_url()), OpenAiFlavour::OpenAi)->content, "<think>plan</think> Hello");

    struct Case {
        std::string in, out;
    } cases[] = {
        {"<think>plan</think>\n\nAnswer", "Answer"},
        {"A<THINK>x</Think>B", "AB"},
        {" Answer <think>unfinished", " Answer <think>unfinished"},
        {"x</think>y", "x</think>y"},
        {"<think>a<think>b</think>c", "c"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_think_tags(c.in, OpenAiFlavour::Groq), c.out) << c.in;
    EXPECT_EQ(strip_think_tags("  <think>x</think> y ", OpenAiFlavour::Mistral), "  <think>x</think> y ");
}

TEST_F(OpenAiAdapter, StreamsDeltasThenOneTerminalItem) {
    auto chunk = [](const std::string& content) {
        return sse_data(R"({"choices":[{"delta":{"content":")" + content + R"("}}]})");
    };
    StreamCase cases[] = {
        {"deltas then end marker", {chunk("Hel"), chunk("lo"), sse_data("[DONE]")}, false, {"D:Hel", "D:lo", "DONE:Hello|9|0|stop"}},
        {"finish and usage chunks",
         {chunk("Hi"), sse_data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})"),
          sse_data(R"({"choices":[],"usage":{"prompt_tokens":40,"completion_tokens":2,"cache_read_input_tokens":9}})"),
          "data: [DONE]\n\n"},
         false,
         {"D:Hi", "DONE:Hi|40|2|length"}},
        {"closes without end marker", {chunk("a")}, false, {"D:a", "DONE:a|9|0|stop"}},
        {"closes with no text", {": ping\n\n"}, false, {"ERR:Stream ended without content"}},
        {"end marker first", {sse_data("[DONE]"), chunk("late")}, false, {"DONE:|9|0|stop"}},
        {"error payload", {chunk("a"), sse_data(R"({"error":{"message":"overloaded"},"choices":"x"})")}, false, {"D:a", "SERVER-ERR:overloaded"}},
        {"error record without choices",
         {chunk("a"), sse_data(R"({"error":{"message":"overloaded"}})"), chunk("b")},
         false,
         {"D:a", "SERVER-ERR:overloaded"}},
        {"unparseable payload is skipped", {sse_data("not json"), chunk("b"), sse_data("[DONE]")}, false, {"D:b", "DONE:b|9|0|stop"}},
        {"cut before its end", {chunk("a")}, true, {"D:a", "ERR:Stream read error: "}},
    };
    for (auto& c : cases) {
        auto stream = ScriptedResponse::sse(c.pieces);
        stream.cut = c.cut;
        peer.on("POST", "/chat/completions", stream);
        quorlen::log::clear_recent_lines();
        auto rx = openai_chat_stream(runtime, *client, basic_request(peer.base_url()), OpenAiFlavour::OpenAi);
        ASSERT_TRUE(rx) << rx.error();
        expect_stream_items(*rx, c);
    }
    auto got = body_json(peer.last());
    EXPECT_EQ(keys_of(got), (std::vector<std::string>{"model", "messages", "max_tokens", "temperature", "stream", "stream_options"}));
    EXPECT_EQ(got["stream_options"], (Json{{"include_usage", true}}));
    EXPECT_EQ(peer.last().header("accept"), "text/event-stream");

    peer.on("POST", "/chat/completions", ScriptedResponse::sse({sse_data("[DONE]")}));
    ASSERT_TRUE(openai_chat_stream(runtime, *client, basic_request(peer.base_url()), OpenAiFlavour::OpenAiCompatCustom));
    EXPECT_FALSE(body_json(peer.last()).contains("stream_options"));
}

// Chunks are read by a quick reader for plain records and by the strict reader for the rest;
// either way a chunk means the same: the text it carries, or nothing when the strict reader
// refuses it (duplicate keys, wrong types, numbers out of range, trailing text).
TEST_F(OpenAiAdapter, EveryChunkReadsAsTheStrictReaderReadsIt) {
    struct Case {
        std::string payload;
        std::string items;  // the items joined with " ; "
    } cases[] = {
        {R"({"choices":[{"delta":{"content":"a\"b\\n\nc\/\t"}}]})", "D:a\"b\\n\nc/\t ; DONE:a\"b\\n\nc/\t|9|0|stop"},
        {R"({"choices":[{"delta":{"content":"\u00e9\ud83d\ude00"}}]})", "D:\xC3\xA9\xF0\x9F\x98\x80 ; DONE:\xC3\xA9\xF0\x9F\x98\x80|9|0|stop"},
        {"{\"choices\":[{\"delta\":{\"content\":\"\xC3\xA9\"}}]}", "D:\xC3\xA9 ; DONE:\xC3\xA9|9|0|stop"},
        {R"( {"id":"c","created":1694268190,"choices":[{"index":0,"delta":{"role":"assistant","content":"x","tool_calls":[{"a":[1,-2.5,true,false,null]}]},"logprobs":null,"finish_reason":null}],"system_fingerprint":null} )",
         "D:x ; DONE:x|9|0|stop"},
        {R"({"choices":null,"usage":{"prompt_tokens":7,"completion_tokens":3,"cache_read_input_tokens":null},"t":1e3})", "DONE:|7|3|stop"},
        {R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"},{"delta":{}}],"usage":null})", "D:a ; DONE:a|9|0|stop"},
        {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", "DONE:|9|0|stop"},
        {R"({"x":{"k":1,"k":2},"choices":[{"delta":{"content":"a"}}]})", "DONE:|9|0|stop"},
        {R"({"choices":[{"delta":{"content":"a"}},{"nodelta":1}]})", "DONE:|9|0|stop"},
        {R"({"choices":[{"delta":null}]})", "DONE:|9|0|stop"},
        {R"({"choices":[{"delta":{"content":5}}]})", "DONE:|9|0|stop"},
        {R"({"choices":[],"usage":{"prompt_tokens":4294967296,"completion_tokens":1}})", "DONE:|9|0|stop"},
        {R"({"choices":[],"usage":{"prompt_tokens":"5","completion_tokens":1}})", "DONE:|9|0|stop"},
        {R"({"choices":[],"usage":{"prompt_tokens":5}})", "DONE:|9|0|stop"},
        {R"({"choices":[{"delta":{"content":"a"}}]} x)", "DONE:|9|0|stop"},
        {R"({"choices":[{"delta":{"content":"a"}}],})", "DONE:|9|0|stop"},
        {R"({"choices":[{"delta":{"content":"a"}}],"n":01})", "DONE:|9|0|stop"},
    };
    for (const auto& c : cases) {
        peer.on("POST", "/chat/completions", ScriptedResponse::sse({sse_data(c.payload), sse_data("[DONE]")}));
        auto rx = openai_chat_stream(runtime, *client, basic_request(peer.base_url()), OpenAiFlavour::OpenAi);
        ASSERT_TRUE(rx) << rx.error();
        std::string joined;
        for (const auto& item : collect(*rx)) joined += (joined.empty() ? "" : " ; ") + item;
        EXPECT_EQ(joined, c.items) << c.payload;
    }
}

TEST_F(OpenAiAdapter, UnparseableChunksAreLoggedAndRefusedStreamsFailBeforeAnyItem) {
    peer.on("POST", "/chat/completions", ScriptedResponse::sse({sse_data("not json"), sse_data("[DONE]")}));
    quorlen::log::clear_recent_lines();
    auto rx = openai_chat_stream(runtime, *client, basic_request(peer.base_url()), OpenAiFlavour::OpenAi);
    ASSERT_TRUE(rx);
    collect(*rx);
    bool logged = false;
    for (const auto& line : quorlen::log::recent_lines())
        logged |= line.find("OpenAI stream: unparseable chunk (") != std::string::npos && line.find("): not json") != std::string::npos;
    EXPECT_TRUE(logged);

    peer.on("POST", "/chat/completions", ScriptedResponse::json(500, R"({"error":{"message":"boom"}})"));
    auto refused = openai_chat_stream(runtime, *client, basic_request(peer.base_url()), OpenAiFlavour::OpenAi);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Provider returned 500 Internal Server Error on streaming request: boom");
}

TEST_F(OpenAiAdapter, KeyChecks) {
    // The real-completion check, by status.
    ValidationCase cases[] = {
        {ScriptedResponse::json(200, "{}"), true, {"vm"}, std::nullopt},
        {ScriptedResponse::json(429, "{}"), true, {"vm"}, "Rate limited, but the key itself is valid."},
        {ScriptedResponse::json(401, R"({"error":{"message":"bad key"}})"), false, {}, "Key rejected: bad key"},
        {ScriptedResponse::text(403, ""), false, {}, "Forbidden: HTTP 403 Forbidden"},
        {ScriptedResponse::text(500, "oops"), false, {}, "Provider returned 500 Internal Server Error: HTTP 500 Internal Server Error"},
    };
    for (auto& c : cases) {
        peer.on("POST", "/v1/chat/completions", c.answer);
        auto v = openai_validate(*client, "sk", peer.base_url() + "/v1/", std::string("vm"), OpenAiFlavour::Mistral);
        ASSERT_TRUE(v) << v.error();
        expect_validation(*v, c);
    }
    EXPECT_EQ(peer.last().body, R"({"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":"vm"})");
    auto no_model = openai_validate(*client, "sk", peer.base_url(), std::nullopt, OpenAiFlavour::OpenAi);
    ASSERT_FALSE(no_model);
    EXPECT_EQ(no_model.error(), "Validation requires a validation_model in the catalog entry for this provider");

    // OpenRouter asks its key endpoint.
    peer.on("GET", "/api/v1/auth/key", ScriptedResponse::json(200, "{}"));
    auto ok = openai_validate(*client, "sk-or", peer.base_url() + "/api/v1//", std::nullopt, OpenAiFlavour::OpenRouter);
    EXPECT_EQ(ok->modelsReachable, std::vector<std::string>{"openrouter:auth-ok"});
    EXPECT_EQ(peer.last().header("x-title"), "Quorlen");
    peer.on("GET", "/api/v1/auth/key", ScriptedResponse::json(429, R"({"error":{"message":"slow down"}})"));
    auto limited = openai_validate(*client, "", peer.base_url() + "/api/v1", std::nullopt, OpenAiFlavour::OpenRouter);
    EXPECT_FALSE(limited->valid);
    EXPECT_EQ(limited->errorDetail, "OpenRouter rejected key: slow down");
    EXPECT_FALSE(peer.last().header("authorization"));

    // A custom server without a validation model lists its models.
    peer.on("GET", "/models", ScriptedResponse::json(200, R"({"data":[{"id":"a"},{"id":"b","owned_by":"x"}]})"));
    EXPECT_EQ(openai_validate(*client, "k", peer.base_url(), std::nullopt, OpenAiFlavour::OpenAiCompatCustom)->modelsReachable,
              (std::vector<std::string>{"a", "b"}));
    peer.on("GET", "/models", ScriptedResponse::text(200, "<html>"));
    auto not_a_list = openai_validate(*client, "k", peer.base_url(), std::nullopt, OpenAiFlavour::OpenAiCompatCustom);
    EXPECT_TRUE(not_a_list->valid);
    EXPECT_TRUE(not_a_list->modelsReachable.empty());
    peer.on("GET", "/models", ScriptedResponse::text(404, ""));
    EXPECT_EQ(openai_validate(*client, "k", peer.base_url(), std::nullopt, OpenAiFlavour::OpenAiCompatCustom)->errorDetail,
              "Server has no /models endpoint. Provide a model name and try again so we can verify with a real completion.");

    peer.stop();
    auto down = openai_validate(*client, "k", peer.base_url(), std::string("vm"), OpenAiFlavour::OpenAi);
    ASSERT_TRUE(down);
    EXPECT_FALSE(down->valid);
    EXPECT_EQ(down->errorDetail, "Couldn't reach server — check the URL and your internet connection");
}
