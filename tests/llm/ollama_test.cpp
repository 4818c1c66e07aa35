#include "core/log.h"
#include "llm/adapters/ollama.h"
#include "llm_test_util.h"

using namespace quorlen::llm;
using namespace quorlen::llm::adapters;
using namespace quorlen::llm::testing;

namespace {

class OllamaAdapter : public AdapterTest {};

}  // namespace

TEST_F(OllamaAdapter, CompleteSendsTheExactRequestWithoutAKey) {
    peer.on("POST", "/api/chat",
            ScriptedResponse::json(200, R"({"model":"llama3","message":{"role":"assistant","content":"Hi"},"done":true,)"
                                        R"("done_reason":"length","prompt_eval_count":11,"eval_count":4})"));
    auto req = basic_request(peer.base_url() + "///", "llama3");
    req.system = "S";
    req.temperature = 3.5f;
    req.responseFormat = ResponseFormat::Json;
    auto r = ollama_chat(*client, req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (CompletionResponse{"Hi", TokenUsage{11, 4, std::nullopt, std::nullopt}, FinishReason::Length, std::nullopt}));
    auto got = peer.last();
    EXPECT_EQ(got.path, "/api/chat");
    EXPECT_FALSE(got.header("authorization"));
    EXPECT_EQ(got.body,
              R"({"model":"llama3","messages":[{"role":"system","content":"S"},{"role":"user","content":"Hello"}],"stream":false,)"
              R"("options":{"temperature":2.0,"num_predict":100},"format":"json"})");

    peer.on("POST", "/api/chat", ScriptedResponse::json(200, R"({"done":true})"));
    req.system = "";
    req.temperature = -0.5f;
    req.responseFormat.reset();
    auto empty = ollama_chat(*client, req);
    EXPECT_EQ(*empty, (CompletionResponse{"", TokenUsage{}, FinishReason::Other, std::nullopt}));
    EXPECT_EQ(peer.last().body,
              R"({"model":"llama3","messages":[{"role":"user","content":"Hello"}],"stream":false,"options":{"temperature":0.0,"num_predict":100}})");
}

TEST_F(OllamaAdapter, CompleteFailures) {
    struct Case {
        ScriptedResponse answer;
        std::string error;
    } cases[] = {
        {ScriptedResponse::json(404, R"({"error":"model 'x' not found"})"), R"(Ollama error (404 Not Found): {"error":"model 'x' not found"})"},
        {ScriptedResponse::text(200, "not json"), "Failed to parse Ollama response: "},
        {ScriptedResponse::json(200, R"({"message":{"role":"assistant"}})"), "Failed to parse Ollama response: missing field `content`"},
    };
    for (auto& c : cases) {
        peer.on("POST", "/api/chat", c.answer);
        auto r = ollama_chat(*client, basic_request(peer.base_url()));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
    peer.stop();
    auto down = ollama_chat(*client, basic_request(peer.base_url()));
    EXPECT_TRUE(down.error().starts_with("Failed to send request to Ollama: ")) << down.error();
}

TEST_F(OllamaAdapter, StreamsNdjsonLines) {
    auto line = [](const std::string& content) { return R"({"message":{"role":"assistant","content":")" + content + R"("},"done":false})" "\n"; };
    StreamCase cases[] = {
        {"lines then done",
         {line("Hel"), line("lo"), R"({"message":{"content":"!"},"done":true,"done_reason":"stop","prompt_eval_count":0,"eval_count":3})" "\n"},
         false,
         {"D:Hel", "D:lo", "D:!", "DONE:Hello!|9|3|stop"}},
        {"a line split over two pieces, a character split too, CRLF and blank lines",
         {R"({"message":{"content":"\u00e9)" "\xE2\x82", "\xAC\"},\"done\":false}\r\n\n", R"({"done":true,"done_reason":"STOP","prompt_eval_count":20})" "\n"},
         false,
         {"D:\xC3\xA9\xE2\x82\xAC", "DONE:\xC3\xA9\xE2\x82\xAC|20|0|other"}},
        {"done without content", {R"({"done":true})" "\n"}, false, {"DONE:|9|0|other"}},
        {"error line wins", {line("a"), R"({"error":"out of memory","message":{"content":"b"},"done":true})" "\n"}, false, {"D:a", "SERVER-ERR:out of memory"}},
        {"unreadable lines are skipped; a last line without line feed is lost",
         {"nonsense\n", R"({"message":{}})" "\n", line("ok"), R"({"done":true})"}, false, {"D:ok", "DONE:ok|9|0|stop"}},
        {"ends with no content", {}, false, {"ERR:Ollama stream ended without content"}},
        {"cut before its end", {line("a")}, true, {"D:a", "ERR:Stream read error: "}},
    };
    for (auto& c : cases) {
        auto stream = ScriptedResponse::ndjson(c.pieces);
        stream.cut = c.cut;
        stream.piece_delay = std::chrono::milliseconds(5);
        peer.on("POST", "/api/chat", stream);
        auto rx = ollama_chat_stream(runtime, *client, basic_request(peer.base_url()));
        ASSERT_TRUE(rx) << rx.error();
        expect_stream_items(*rx, c);
    }
    EXPECT_NE(peer.last().body.find(R"("stream":true)"), std::string::npos);

    peer.on("POST", "/api/chat", ScriptedResponse::text(500, "boom"));
    auto refused = ollama_chat_stream(runtime, *client, basic_request(peer.base_url()));
    EXPECT_EQ(refused.error(), "Ollama streaming error (500 Internal Server Error): boom");
}

TEST_F(OllamaAdapter, ModelListOutcomes) {
    ValidationCase cases[] = {
        {ScriptedResponse::json(200, R"({"models":[{"name":"llama3:8b","size":1},{"name":"phi3"}]})"), true, {"llama3:8b", "phi3"}, std::nullopt},
        {ScriptedResponse::json(200, R"({"models":[]})"), true, {}, "Ollama is running but has no models pulled. Run `ollama pull <model>` to add one."},
        {ScriptedResponse::json(200, "{}"), true, {}, "Ollama is running but has no models pulled. Run `ollama pull <model>` to add one."},
        {ScriptedResponse::json(200, R"({"models":[{"size":1}]})"), true, {}, "Ollama is running but has no models pulled. Run `ollama pull <model>` to add one."},
        {ScriptedResponse::text(503, ""), false, {}, "Ollama returned 503 Service Unavailable"},
    };
    for (auto& c : cases) {
        peer.on("GET", "/api/tags", c.answer);
        auto v = ollama_list_models(*client, "unused", peer.base_url() + "//", std::nullopt);
        expect_validation(v, c);
    }
    EXPECT_EQ(peer.last().path, "/api/tags");
    auto slow = ScriptedResponse::json(200, "{}");
    slow.head_delay = std::chrono::seconds(3);
    peer.on("GET", "/api/tags", slow);
    EXPECT_EQ(ollama_list_models(*short_client(300), "", peer.base_url(), std::nullopt).errorDetail, "Ollama didn't respond in time");
    EXPECT_TRUE(ollama_list_models(*client, "", "", std::nullopt).errorDetail->starts_with("Couldn't reach Ollama: "));
    peer.stop();
    EXPECT_EQ(ollama_list_models(*client, "", peer.base_url(), std::nullopt).errorDetail,
              "Couldn't connect to Ollama. Is the server running? Try `ollama serve`.");
}
