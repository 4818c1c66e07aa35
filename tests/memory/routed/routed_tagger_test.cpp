// The tagger through the real router, against a loopback OpenAI-compatible provider: a tag answer,
// prose, broken JSON and a refusal (429) each reach tag_chunk as the router hands them over.
#include "llm/router.h"
#include "memory/embedding.h"
#include "memory/llm_call.h"
#include "memory/tagger.h"
#include "memory/vector_store.h"
#include "router_test_util.h"

namespace quorlen::memory {
namespace {

// Runs tag_chunk with a completer that calls llm::router_complete, and checks how many rows come
// back for each scripted reply of a local peer. The constructor registers the embedding state and
// the completer, then stores one chunk, one tag and their vectors. The test routes the tagging
// task to the peer, replays the replies in turn and finally reads the last request the peer
// received.
class RoutedTagger : public llm::testing::RouterTest {
protected:
    RoutedTagger() {
        states.manage(std::make_shared<EmbeddingState>(std::filesystem::path(QUORLEN_MEMORY_MODELS) / "good"));
        states.manage(std::make_shared<MemoryCompleter>(
            MemoryCompleter{[](const lib::AppHandle& a, llm::RouterRequest r) { return llm::router_complete(a, std::move(r)); }}));
        // Parents go in first, since each later row names ids inserted above it: n1 needs w1, e1
        // needs n1 and card, c1 needs e1, t1 needs i1.
        exec("INSERT INTO workspaces (id, name) VALUES ('w1', 'Work')");
        exec("INSERT INTO notes (id, workspace_id, title) VALUES ('n1', 'w1', 'Note')");
        exec("INSERT INTO note_cards (id, body_json) VALUES ('card', NULL)");
        exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e1', 'n1', 'note_card', 'card')");
        exec("INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, content_hash) "
             "VALUES ('c1', 'e1', 0, 'The quarterly budget review', 0, 27, 'h')");
        exec("INSERT INTO mem_interests (id, name, display_name, source) VALUES ('i1', 'work', 'Work', 'user_declared')");
        exec("INSERT INTO mem_tags (id, interest_id, name, display_name, source) VALUES ('t1', 'i1', 'budget', 'Budget', 'user_declared')");
        // Chunk and tag share one unit vector, so their cosine similarity is 1 and t1 is the
        // closest possible candidate for c1.
        Vector v(kEmbeddingDim, 0.0f);
        v[0] = 1.0f;
        auto conn = db_.lock();
        EXPECT_TRUE(insert_embedding(*conn, "mem_chunk", "c1", vector_to_bytes(v)));
        EXPECT_TRUE(insert_embedding(*conn, "mem_tag", "t1", vector_to_bytes(v)));
        // Repeats the stored row c1 by hand; id, element and text must stay equal to the insert
        // above.
        chunk.id = "c1";
        chunk.element_id = "e1";
        chunk.text_content = "The quarterly budget review";
    }
    ContentChunk chunk;
};

TEST_F(RoutedTagger, AnswersOfTheProviderBecomeRowsOrNothing) {
    custom_provider_at_peer(llm::RouterTask::Tagging);
    struct Case {
        llm::testing::ScriptedResponse reply;
        std::size_t rows;
        const char* why;
    };
    std::vector<Case> cases = {
        {llm::testing::openai_answer(R"(Here you go: {"tags": [{"id": "t1", "strength": 0.8, "rationale": "about the budget"}]})"), 1, "tag JSON inside prose"},
        {llm::testing::openai_answer("The chunk is about budgets."), 0, "prose"},
        {llm::testing::openai_answer(R"({"tags": [{"id": "t1", "strength": 0.8,)"), 0, "broken JSON"},
        {llm::testing::ScriptedResponse::json(429, R"({"error":{"message":"slow down"}})"), 0, "refused"},
    };
    for (auto& c : cases) {
        peer.on("POST", "/chat/completions", c.reply);
        auto rows = tag_chunk(app, chunk, false, nullptr);
        // Unusable replies and the 429 must still give a successful result, with an empty list
        // instead of an error.
        ASSERT_TRUE(rows) << c.why << ": " << rows.error();
        EXPECT_EQ(rows->size(), c.rows) << c.why;
    }
    // This is a request of the refused case, because it runs last.
    auto body = llm::testing::body_json(peer.last());
    EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with(kTaggerSystem)) << "the router may add its JSON rule";
    EXPECT_EQ(body["temperature"], 0.0);
}

}  // namespace
}  // namespace quorlen::memory
