// A stream still being read when the program shuts down: the runtime stops its reader and joins
// it, so the reader is done (and sends nothing more) once shutdown returns.
#include "llm/adapters/ollama.h"
#include "llm/adapters/openai.h"
#include "llm_test_util.h"

using namespace quorlen::llm;
using namespace quorlen::llm::adapters;
using namespace quorlen::llm::testing;

namespace {

class ReaderShutdown : public AdapterTest {};

constexpr int kPieces = 400;

}  // namespace

TEST_F(ReaderShutdown, ShutdownStopsAndJoinsARunningStreamReader) {
    std::vector<std::string> sse, lines;
    for (int i = 0; i < kPieces; ++i) {
        sse.push_back(sse_data(R"({"choices":[{"delta":{"content":"x"}}]})"));
        lines.push_back(R"({"message":{"content":"x"}})" "\n");
    }
    struct Case {
        const char* name;
        const char* path;
        ScriptedResponse stream;
        std::function<quorlen::Result<StreamReceiver>(quorlen::Runtime&)> start;
    } cases[] = {
        {"openai", "/chat/completions", ScriptedResponse::sse(sse),
         [&](quorlen::Runtime& rt) { return openai_chat_stream(rt, *client, basic_request(peer.base_url()), OpenAiFlavour::OpenAi); }},
        {"ollama", "/api/chat", ScriptedResponse::ndjson(lines),
         [&](quorlen::Runtime& rt) { return ollama_chat_stream(rt, *client, basic_request(peer.base_url())); }},
    };
    for (auto& c : cases) {
        quorlen::Runtime rt(2);
        c.stream.piece_delay = std::chrono::milliseconds(20);
        peer.on("POST", c.path, c.stream);
        auto rx = c.start(rt);
        ASSERT_TRUE(rx) << c.name << ": " << rx.error();
        auto first = rx->recv();
        ASSERT_TRUE(first) << c.name;
        EXPECT_EQ(describe(*first), "D:x") << c.name;

        rt.shutdown();
        // Everything the reader sent is already there, and it ends with the stop.
        auto rest = collect(*rx);
        ASSERT_FALSE(rest.empty()) << c.name;
        EXPECT_EQ(rest.back(), "ERR:Stream read error: the application is shutting down") << c.name;
        EXPECT_LT(rest.size(), static_cast<std::size_t>(kPieces)) << c.name;

        // A stream asked for after shutdown is refused: no reader is left behind.
        auto late = c.start(rt);
        ASSERT_FALSE(late) << c.name;
        EXPECT_EQ(late.error(), "Failed to start the stream reader: the application is shutting down") << c.name;
    }
}
