// The graph's model-backed commands through the real router at a loopback OpenAI-compatible
// provider: exact prompts, the reply shapes and their fallbacks, failures stored or answered.
#include <gtest/gtest.h>

#include <functional>

#include "graph/graph.h"
#include "llm/cloud_queue.h"
#include "llm/router_test_util.h"
#include "support/ports.h"

namespace quorlen::llm::testing {
namespace {

// Sends the graph commands through the router to a scripted peer, so the tests can check both the
// text that was sent and what the commands make of the answer.
class GraphModelsTest : public RouterTest {
protected:
    GraphModelsTest() { graph::register_commands(registry); }
    // The system and user texts of the last request the provider saw.
    std::pair<std::string, std::string> last_prompt() {
        // Reads only the newest request, and expects the system message first and the user message
        // second, so it must follow a command that reached the provider.
        Json body = body_json(peer.last());
        return {body["messages"][0]["content"], body["messages"][1]["content"]};
    }
};

TEST_F(GraphModelsTest, ChatPromptActionsAndStoredRows) {
    custom_provider_at_peer(RouterTask::Qna);
    // The JSON sits behind the word "Here:", so the command has to find the object inside the
    // text. Of the three actions only the first has a known type in the right case; its id list
    // holds a number among the texts.
    peer.on("POST", "/chat/completions",
            ScriptedResponse::sse({sse_data(R"({"choices":[{"index":0,"delta":{"content":"Here: {\"response\":\"Done\",\"actions\":[{\"type\":\"create_cluster\",\"meetingIds\":[\"m1\",7,\"m2\"]},{\"type\":\"CREATE_CLUSTER\"},\"bare\"]}"},"finish_reason":"stop"}]})"),
                                   sse_data("[DONE]")}));
    // The first entry has a number as content, which shows up in the prompt as an empty text after
    // "user: ".
    Json history = Json::array({Json{{"role", "user"}, {"content", 5}}, Json{{"role", "assistant"}, {"content", "hi"}}});
    // The message is longer than the prompt allows: 300 of its 500 characters are sent, but the
    // stored row keeps all 500.
    EXPECT_TRUE(ok("graph_ai_chat", {{"message", std::string(500, 'q')}, {"history", history}}).is_null());
    auto [system, user] = last_prompt();
    // The provider's adapter may add its own JSON instruction after the system text.
    EXPECT_TRUE(system.starts_with("You are an AI Graph Manager. The user has 0 meetings, 0 links, and 0 clusters.\nMeetings:\n"
                                   "\nReturn ONLY valid JSON: {\"response\": string, \"actions\": []}"))
        << system;
    EXPECT_EQ(user, "User: \"" + std::string(300, 'q') + "\"\n\nHistory:\nuser: \nassistant: hi");
    EXPECT_FALSE(events_named("llm:chat_progress").empty());

    // The action names no cluster name or colour, so the defaults stand, and the 7 is dropped from
    // the ids. The description must be an empty text here, since a NULL would turn the whole
    // joined value into NULL.
    EXPECT_EQ(text("SELECT name || '|' || colour || '|' || meeting_ids || '|' || description || '|' || tags FROM legacy_clusters"),
              "New Cluster|#6366f1|[\"m1\",\"m2\"]||[]");
    Json rows = ok("graph_get_chat_history");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["content"], std::string(500, 'q'));
    EXPECT_EQ(rows[1]["content"], "Done");
    // The actions are kept as the model gave them, with the 7 and the entries that were not
    // carried out. Only the key order differs, as meetingIds now stands before type.
    EXPECT_EQ(text("SELECT actions FROM legacy_graph_chat WHERE role = 'assistant'"),
              R"([{"meetingIds":["m1",7,"m2"],"type":"create_cluster"},{"type":"CREATE_CLUSTER"},"bare"])");

    // A stored value that is not JSON reads as null and does not fail the whole history.
    exec("UPDATE legacy_graph_chat SET actions = 'nope'");
    EXPECT_TRUE(ok("graph_get_chat_history")[0]["actions"].is_null());
}

TEST_F(GraphModelsTest, AFailedChatStoresNoAnswerAndSaysWhy) {
    custom_provider_at_peer(RouterTask::Qna);
    const quorlen::testing::ClosedPort closed;
    const auto closed_port = closed.port();
    // Settings hold JSON, so the address is written with its double quotes inside the SQL text.
    const auto server_down = [&] {
        exec("UPDATE app_settings SET value = '\"http://127.0.0.1:" + std::to_string(closed_port) +
             "\"' WHERE key = 'provider.openai-compat-custom.base_url'");
    };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        // A part of the error that must reach the caller, so the cause is not lost behind a
        // general message.
        const char* says;
    };
    const std::vector<Case> cases = {
        {"the model server is down", server_down, "connection refused"},
        {"the server failed the call",
         [&] {
             // The case before this one left the provider's address on the closed port, so it has
             // to be pointed at the peer again.
             custom_provider_at_peer(RouterTask::Qna);
             peer.on("POST", "/chat/completions", ScriptedResponse::json(502, R"({"error":{"message":"bad gateway"}})"));
         },
         "bad gateway"},
    };
    // Both cases run on the same database, so a row left by the first would also be seen by the
    // second.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        auto said = err("graph_ai_chat", {{"message", "Which meetings?"}, {"history", Json::array()}});
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_graph_chat"), 0) << "neither the question nor an answer is kept";
        EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_clusters"), 0);
        // The command's error may have words in front of the event's text, hence the comparison of
        // the endings. Each text ends with the empty one, so that case is ruled out first.
        const auto told = events_named("llm:chat_progress").back().value("error", "");
        EXPECT_TRUE(!told.empty() && said.ends_with(told)) << "the stream's last event says the same: " << told;
    }
}

TEST_F(GraphModelsTest, ClusterQueryPromptAndFailure) {
    custom_provider_at_peer(RouterTask::Qna);
    peer.on("POST", "/chat/completions",
            ScriptedResponse::sse({sse_data(R"({"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]})"),
                                   sse_data("[DONE]")}));
    // Only meeting a gets a summary and a transcript; b has no rows at all.
    exec("INSERT INTO legacy_summaries (meeting_id, tldr) VALUES ('a', 'Short')");
    exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES ('l', 'a', 'hello there', 1)");
    EXPECT_TRUE(ok("graph_cluster_query", {{"meetingIds", {"a", "b"}}, {"question", "What?"}}).is_null());
    auto [system, user] = last_prompt();
    EXPECT_EQ(system, "You are a meeting assistant. Answer concisely in plain text. Max 150 words.");
    // The count of 2 covers the ids asked for, although b has nothing stored. For b the summary
    // line is left out, but an empty transcript line remains.
    EXPECT_EQ(user, "You have transcripts from 2 meetings. Answer: \"What?\"\n\nContext:\n"
                    "Meeting a: Short\nTranscript: hello there\n\nTranscript: \n\n");
    peer.on("POST", "/chat/completions", ScriptedResponse::json(502, R"({"error":{"message":"bad gateway"}})"));
    // A failed call is returned as an error here, while tag suggestions hide it behind a fallback.
    EXPECT_FALSE(err("graph_cluster_query", {{"meetingIds", Json::array()}, {"question", "Q"}}).empty());
}

TEST_F(GraphModelsTest, TagSuggestionsAndFallback) {
    custom_provider_at_peer(RouterTask::Tagging);
    // Eight texts and one number: the number is dropped, " AI " is trimmed and put in lower case,
    // and the first six texts come back.
    peer.on("POST", "/chat/completions",
            openai_answer(R"({"tags":[" AI ",1,"b","c","d","e","f","g","h"]})"));
    EXPECT_EQ(ok("graph_generate_tags", {{"name", "Q3 Budget Review"}, {"description", "money"}}),
              (Json{"ai", "b", "c", "d", "e", "f"}));
    auto [system, user] = last_prompt();
    EXPECT_EQ(user, "Suggest 5 short topic tags for a meeting cluster called 'Q3 Budget Review'. Description: money. "
                    "Return JSON: {\"tags\": [\"tag1\", \"tag2\", ...]}");
    // An empty list, an answer without JSON and a failed call all lead to the same fallback: words
    // of the cluster's name in lower case, where "Q3" is left out. The command itself succeeds.
    for (auto response : {openai_answer(R"({"tags":[]})"), openai_answer("no json"),
                          ScriptedResponse::json(500, R"({"error":{"message":"down"}})")}) {
        peer.on("POST", "/chat/completions", response);
        EXPECT_EQ(ok("graph_generate_tags", {{"name", "Q3 Budget Review"}, {"description", ""}}), (Json{"budget", "review"}));
    }
}

TEST_F(GraphModelsTest, TopicsThroughTheRouter) {
    custom_provider_at_peer(RouterTask::Tagging);
    // The topic is answered in mixed case and must be stored in lower case, with llm as its
    // source.
    peer.on("POST", "/chat/completions", openai_answer(R"({"topics":[{"topic":"Budget Planning","weight":0.9}]})"));
    exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES ('l', 'm', 'a long enough transcript here', 1)");
    EXPECT_TRUE(ok("graph_analyse_one", {{"meetingId", "m"}}).is_null());
    EXPECT_EQ(text("SELECT topic || '|' || source FROM legacy_meeting_topics"), "budget planning|llm");
}

TEST_F(GraphModelsTest, TopicsQueuedByAnOutageReplaceTheKeywordsWhenARetryAnswers) {
    custom_provider_at_peer(RouterTask::Tagging);
    // The first answer is an outage, so the call is put in the queue and the command still
    // succeeds.
    peer.on("POST", "/chat/completions", ScriptedResponse::json(503, R"({"error":{"message":"overloaded"}})"));
    exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES ('l', 'm', 'pricing pricing pricing launch', 1)");
    EXPECT_TRUE(ok("graph_analyse_one", {{"meetingId", "m"}}).is_null());
    // Until a retry answers, keywords from the transcript stand in, marked with their own source.
    EXPECT_EQ(text("SELECT group_concat(topic || '|' || source) FROM legacy_meeting_topics"), "pricing|keyword,launch|keyword");
    EXPECT_TRUE(ok("graph_analyse_one", {{"meetingId", "m"}}).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 1) << "analysing again joins the waiting call";

    peer.on("POST", "/chat/completions", openai_answer(R"({"topics":[{"topic":"Go To Market","weight":0.8}]})"));
    // The late answer replaces both keyword rows rather than joining them, and the finished call
    // leaves the queue.
    ASSERT_TRUE(retry_pending_cloud_calls(app, RetryOptions{.every_row = true}));
    EXPECT_EQ(text("SELECT group_concat(topic || '|' || source) FROM legacy_meeting_topics"), "go to market|llm");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 0);
}

TEST_F(GraphModelsTest, LogsAndLocalSummaryWithoutModel) {
    // More lines than the command returns: it gives the last 20 in the order they were written, so
    // 16 comes first and 35 last. Each has a prefix, so only the endings are compared.
    for (int i = 1; i <= 35; ++i) append_llm_log(*llm_state, "line " + std::to_string(i));
    Json logs = ok("graph_get_logs");
    ASSERT_EQ(logs.size(), 20u);
    EXPECT_TRUE(logs[0].get<std::string>().ends_with("] line 16"));
    EXPECT_TRUE(logs[19].get<std::string>().ends_with("] line 35"));
    // The missing model is found out before any work starts, which is why no progress event may
    // have been sent.
    EXPECT_EQ(err("graph_cluster_summary", {{"meetingIds", {"a"}}}), "Local model not found");
    EXPECT_TRUE(events_named("llm:progress").empty());
}

}  // namespace
}  // namespace quorlen::llm::testing
