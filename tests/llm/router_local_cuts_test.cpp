// The on-device road when the engine ends an answer early: its time limit, a crash, a failing
// exit, a stop, the program's quit. The callers that keep a cut answer (the meeting chat) store
// it with a note saying why; the others (a stream that keeps none, a report) fail rather than
// take it for a whole one, as on the cloud roads. The token limit is the engine's normal end.
#include <future>

#include "llm/commands.h"
#include "llm/local_route.h"
#include "platform/spawn.h"
#include "router_test_util.h"
#include "support/event_log.h"

using namespace quorlen::llm;
using namespace quorlen::llm::testing;
using quorlen::Json;
using quorlen::testing::wait_until;
using namespace std::chrono_literals;

namespace {

// The note of an answer stopped, by the user or the program's quit.
const std::string kAnswerStoppedNote = "[Answer stopped before the end.]";

class LocalCuts : public RouterTest {
protected:
    LocalCuts() {
        register_commands(registry);
        exec("INSERT INTO legacy_meetings (id, title) VALUES ('m1', 'Roadmap sync')");
        local_engine_standin("gemma-4-E4B-it-Q4_K_M.gguf");
        pin(RouterTask::Qna, "local", "gemma-4-e4b-q4-k-m");
        pin(RouterTask::Summarization, "local", "gemma-4-e4b-q4-k-m");
        llm_state->routed_run_limit_secs = 60;
    }
    ~LocalCuts() override { ::unsetenv("LLAMA_STANDIN_SCRIPT"); }

    // What the stand-in engine prints, line by line (tests/fixtures/llama/llama-completion).
    void script(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        auto file = temp_home_.root() / "script.txt";
        std::filesystem::remove(file.string() + ".dropped");  // a new script drops its tail anew
        ASSERT_TRUE(quorlen::write_file_atomic(file, text));
        ::setenv("LLAMA_STANDIN_SCRIPT", file.c_str(), 1);
    }
    Json chat(const std::string& request_id) {
        return Json{{"meetingId", "m1"}, {"message", "What next?"}, {"history", Json::array()}, {"requestId", request_id}};
    }
    // "answer: <text>" or "failure: <error>", of a chat's reply or a routed answer.
    static std::string outcome(const quorlen::Result<Json>& r) {
        return r ? "answer: " + (*r)["response"].get<std::string>() : "failure: " + r.error();
    }
    static std::string outcome(const quorlen::Result<CompletionResponse>& r) {
        return r ? "answer: " + r->content : "failure: " + r.error();
    }
    std::vector<Json> events_of(const std::string& event, const std::string& request_id) {
        std::vector<Json> out;
        for (auto& e : events_named(event))
            if (e.value("requestId", "") == request_id) out.push_back(std::move(e));
        return out;
    }
    // Starts `run` and waits until the engine has written the first piece of request `request_id`.
    template <class Run>
    auto started(const std::string& event, const std::string& request_id, Run run) {
        auto answer = std::async(std::launch::async, run);
        EXPECT_TRUE(wait_until([&] { return events_of(event, request_id).size() > 0; }, 20s, 5ms));
        return answer;
    }
};

}  // namespace

TEST_F(LocalCuts, AnAnswerEndedShortIsKeptWithItsNoteOnlyWhereTheCallerKeepsSuch) {
    const std::string crashed = "llama-completion failed with exit status 137";
    const std::string failed = "llama-completion failed with exit status 3";
    const std::string said = "llama-completion failed with exit status 1: failed to decode the batch";
    const std::string unfinished = "llama-completion exited before writing the end of its output";
    struct Road {
        const char* what;
        std::vector<std::string> end;  // the script's lines after the answer's text
        std::string note;              // empty: the answer is whole
        std::string failure;           // of the callers that keep no cut answer
        // Long enough for the stand-in's first piece on a crowded machine, where it must come first.
        std::uint64_t limit_secs = 60;
    };
    const Road roads[] = {
        {"the token limit: the engine exits 0, with no end marker", {}, "", ""},
        {"the run's time limit", {"@exec-sleep 60"}, "[Answer cut off: the model did not finish within its time limit.]",
         "Local model error: llama-completion did not finish within its time limit (3 s)", 3},
        {"a crash after some text", {"@signal KILL"}, "[Answer cut off: the on-device model stopped with an error (" + crashed + ").]",
         "Local model error: " + crashed},
        {"a failing exit after some text", {"@exit 3"}, "[Answer cut off: the on-device model stopped with an error (" + failed + ").]",
         "Local model error: " + failed},
        {"a failing exit that says why on standard error",
         {"@stderr 0.00.301.000 E llama_completion: failed to decode the batch", "@exit 1"},
         "[Answer cut off: the on-device model stopped with an error (" + said + ").]", "Local model error: " + said},
        // The engine exits 0 as at the answer's end; only its standard error tells the two apart.
        {"the engine's context filled", {"@context-full"}, "[Answer cut off: the model's context was full.]",
         "Local model error: llama-completion stopped: context full and context shift is disabled"},
        // Its log's thread had written neither the answer's end nor the closing statistics when it
        // exited 0: the text may stop anywhere.
        {"the engine exited 0 without its closing statistics", {"@drop-tail"},
         "[Answer cut off: the on-device model stopped with an error (" + unfinished + ").]", "Local model error: " + unfinished},
    };
    const std::string report = R"({"title":"Q3","content":"We ship","summary":"On time"})";
    int n = 0;
    for (const auto& road : roads) {
        SCOPED_TRACE(road.what);
        const std::string id = "road-" + std::to_string(++n);
        exec("DELETE FROM legacy_chat_messages");
        exec("DELETE FROM legacy_reports");
        llm_state->routed_run_limit_secs = road.limit_secs;
        auto with_end = [&](std::vector<std::string> lines) {
            lines.insert(lines.end(), road.end.begin(), road.end.end());
            return lines;
        };

        // The meeting chat keeps what came, stored with the note; the end event carries it too.
        script(with_end({"We ship "}));
        const std::string reply = road.note.empty() ? "We ship" : "We ship\n\n" + road.note;
        auto r = call("llm_chat_routed", chat(id));
        EXPECT_EQ(outcome(r), "answer: " + reply);
        EXPECT_EQ(r && r->contains("cutOff"), !road.note.empty());
        EXPECT_EQ(text("SELECT content FROM legacy_chat_messages WHERE role = 'assistant'").value_or("none stored"), reply);
        auto end = events_of("llm:chat_progress", id).back();
        EXPECT_EQ(end.value("cutOff", ""), road.note);
        EXPECT_FALSE(end.contains("error"));

        // A stream that keeps no cut answer fails, and its end event says why.
        const std::string whole_or_failure = road.note.empty() ? "answer: We ship" : "failure: " + road.failure;
        auto plain = router_stream_complete(app, ask(RouterTask::Qna), StreamTarget{"llm:plain", id});
        EXPECT_EQ(outcome(plain), whole_or_failure);
        EXPECT_EQ(events_of("llm:plain", id).back().value("error", ""), road.note.empty() ? "" : road.failure);

        // A report, asked for as one whole answer, is not stored from a cut run, even when the
        // text that came reads as complete.
        script(with_end({report}));
        auto made = call("llm_generate_report_routed", Json{{"meetingIds", Json::array({"m1"})}, {"reportType", "minutes"}});
        EXPECT_EQ(made ? std::string("stored") : "failure: " + made.error(), road.note.empty() ? "stored" : "failure: " + road.failure);
        EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_reports"), road.note.empty() ? 1 : 0);
    }

    // A crash before any text leaves nothing to keep: the engine's failure is the answer.
    script({"@signal KILL"});
    auto nothing = call("llm_chat_routed", chat("road-empty"));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "Local model error: " + crashed);
}

TEST_F(LocalCuts, TheQuitEndingTheEngineIsAStopAndAStopFailsACallerThatKeepsNoCutAnswer) {
    script({"We ship ", "@exec-sleep 60"});
    {
        // The program's quit ends its children first: the answer was stopped, not failed.
        auto answer = started("llm:chat_progress", "quit-1", [&] { return call("llm_chat_routed", chat("quit-1")); });
        auto quitting = quorlen::platform::stop_children(quorlen::platform::kChildGrace);
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        auto r = answer.get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["response"], "We ship\n\n" + kAnswerStoppedNote);
        EXPECT_EQ((*r)["cutOff"], kAnswerStoppedNote);
    }

    // The user's stop of a stream that keeps no cut answer: no answer, however much came.
    auto plain = started("llm:plain", "stop-1", [&] {
        return router_stream_complete(app, ask(RouterTask::Qna), StreamTarget{"llm:plain", "stop-1"});
    });
    EXPECT_EQ(*call("llm_cancel_stream", Json{{"requestId", "stop-1"}}), true);
    ASSERT_EQ(plain.wait_for(10s), std::future_status::ready);
    auto r = plain.get();
    ASSERT_FALSE(r) << "taken for a whole answer: " << r->content;
    EXPECT_EQ(r.error(), "Local model error: llama-completion was stopped before the end");
    EXPECT_EQ(events_of("llm:plain", "stop-1").back().value("error", ""), r.error());
}

TEST_F(LocalCuts, APromptIsFittedToTheEnginesContextAndARefusalSaysWhy) {
    auto prompt_file = temp_home_.root() / "prompt.txt";
    auto summary = [&](std::size_t bytes) {
        exec("DELETE FROM legacy_summaries");
        std::string tldr = "The plan starts here.";
        while (tldr.size() < bytes) tldr += " The plan goes on, line after line.\n";
        tldr.resize(bytes);
        exec("INSERT INTO legacy_summaries (meeting_id, tldr, key_points, action_items, decisions) VALUES ('m1', '" + tldr +
             "', '[]', '[]', '[]')");
    };
    const std::string answer = "answer: We ship in May, after the review.";
    script({"We ship ", "in May, ", "after the review."});
    summary(100);
    ASSERT_EQ(outcome(call("llm_chat_routed", chat("small-1"))), answer);
    const std::size_t others = quorlen::read_file(prompt_file).value_or("").size() - 100;

    // A summary that brings the prompt within a few tokens of the engine's context (the stand-in
    // counts four bytes to a token): sent as it is, the engine takes it and then stops where its
    // context fills, a few words into the answer.
    summary(4 * 4091 - others);
    auto near = call("llm_chat_routed", chat("near-1"));
    EXPECT_EQ(outcome(near), answer);
    auto sent = quorlen::read_file(prompt_file).value_or("");
    EXPECT_LT(sent.size(), 4u * (4096 - 400)) << "the answer keeps its room";
    EXPECT_NE(sent.find("Summary:\nTL;DR: The plan starts here."), std::string::npos) << sent.substr(0, 300);
    EXPECT_NE(sent.find("[... middle omitted ...]"), std::string::npos);
    EXPECT_NE(sent.find("User: What next?"), std::string::npos) << "the question always stays";

    // An engine that counts more tokens than the program does refuses the prompt with its own
    // count; the prompt is cut again by that count and the answer comes whole.
    ::setenv("LLAMA_STANDIN_BYTES_PER_TOKEN", "2", 1);
    summary(12000);
    auto counted = call("llm_chat_routed", chat("count-1"));
    ::unsetenv("LLAMA_STANDIN_BYTES_PER_TOKEN");
    EXPECT_EQ(outcome(counted), answer);
    sent = quorlen::read_file(prompt_file).value_or("");
    EXPECT_LE(sent.size(), 2u * (4096 - 400)) << "within the engine's own count";
    EXPECT_NE(sent.find("User: What next?"), std::string::npos);

    (void)engine_runs();

    // An engine that counts more than the program does and still takes the prompt, within 11
    // tokens of its context (a token a byte): it stops at a full context after a few words. The
    // prompt is fitted again by the count the engine gave in its statistics, and the answer comes
    // whole from the second run.
    ::setenv("LLAMA_STANDIN_BYTES_PER_TOKEN", "1", 1);
    summary(4085 - others);
    auto filled = call("llm_chat_routed", chat("filled-1"));
    ::unsetenv("LLAMA_STANDIN_BYTES_PER_TOKEN");
    EXPECT_EQ(outcome(filled), answer);
    EXPECT_EQ(engine_runs(), 2u);
    // The chat showed the first run's words as they came: it is told to start its answer over.
    std::string shown;
    int restarts = 0;
    for (const auto& e : events_of("llm:chat_progress", "filled-1")) {
        if (e.value("restart", false)) {
            ++restarts;
            shown.clear();
        }
        shown += e.value("token", "");
    }
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ("answer: " + shown, answer) << "what the chat shows once the second run is done";
    sent = quorlen::read_file(prompt_file).value_or("");
    EXPECT_LE(sent.size(), 4096u - 400) << "the second prompt leaves the answer its room by the engine's count";
    EXPECT_NE(sent.find("[... middle omitted ...]"), std::string::npos);
    EXPECT_NE(sent.find("User: What next?"), std::string::npos);

    // Digits are a token each to the engine's tokenizer, where the rest of the text is about four
    // bytes to one. A summary of figures that brings the prompt to 4,090 of the engine's tokens,
    // a third of that by three characters a token, is fitted before the first run.
    ::setenv("LLAMA_STANDIN_DIGIT_TOKENS", "1", 1);
    exec("DELETE FROM legacy_summaries");
    std::string figures;
    while (figures.size() < 4090 - (others + 3) / 4) figures += "4092";
    figures.resize(4090 - (others + 3) / 4);
    exec("INSERT INTO legacy_summaries (meeting_id, tldr, key_points, action_items, decisions) VALUES ('m1', '" + figures +
         "', '[]', '[]', '[]')");
    auto digits = call("llm_chat_routed", chat("digits-1"));
    ::unsetenv("LLAMA_STANDIN_DIGIT_TOKENS");
    EXPECT_EQ(outcome(digits), answer);
    EXPECT_EQ(engine_runs(), 1u) << "fitted by the program's own count, with no run cut short";

    // A refusal that no shorter prompt ends is the answer's failure, in the engine's words.
    script({"@stderr 0.00.168.844 E llama_completion: prompt is too long (5000 tokens, max 4092)", "@exit 1"});
    auto refused = call("llm_chat_routed", chat("refused-1"));
    EXPECT_EQ(outcome(refused),
              "failure: Local model error: llama-completion failed with exit status 1: prompt is too long (5000 tokens, "
              "max 4092)");
}

TEST_F(LocalCuts, AnEmptyAnswerIsNotAskedAgainOfTheSameModelFile) {
    (void)engine_runs();
    script({"@only-for-prompt-with a text no prompt holds"});
    auto empty = call("llm_chat_routed", chat("empty-1"));
    EXPECT_EQ(outcome(empty), std::string("failure: ") + kLocalEmptyOutput);
    EXPECT_EQ(engine_runs(), 1u) << "the built-in model is the file that answered nothing";
}

// The engine's end lost at its exit once: a report, which shows nothing while it runs, is run once
// more and stored whole; the chat, which showed the run as it came, keeps the text with its note.
TEST_F(LocalCuts, AnAnswerWhoseEndTheEngineLostIsRunOnceMoreWhereNobodySawTheRun) {
    const std::string report = R"({"title":"Q3","content":"We ship","summary":"On time"})";
    script({report, "@drop-tail-once"});
    (void)engine_runs();
    auto made = call("llm_generate_report_routed", Json{{"meetingIds", Json::array({"m1"})}, {"reportType", "minutes"}});
    EXPECT_TRUE(made) << made.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_reports"), 1);
    EXPECT_EQ(engine_runs(), 2u);

    script({"We ship ", "@drop-tail-once"});
    auto r = call("llm_chat_routed", chat("seen-1"));
    EXPECT_EQ(outcome(r), "answer: We ship\n\n[Answer cut off: the on-device model stopped with an error (llama-completion "
                          "exited before writing the end of its output).]");
    EXPECT_EQ(engine_runs(), 1u);
}
