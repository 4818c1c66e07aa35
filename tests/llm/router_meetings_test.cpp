// The routed meeting features on legacy meeting rows, through the real router and a loopback
// OpenAI-compatible provider: the prompts they send, what they store, and how they fail.
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "storage/record_mirror.h"
#include "db/commands/content/ingest_hook.h"

#include "llm/cloud_queue.h"
#include "llm/commands.h"
#include "llm/follow_up_flight.h"
#include "llm/meeting_ai.h"
#include "llm/meeting_common.h"
#include "llm/token_estimator.h"
#include "router_test_util.h"
#include "support/event_log.h"

using namespace quorlen::llm;
using namespace quorlen::llm::testing;
using quorlen::Json;
using quorlen::dump_json;

namespace {

// The tests here share one pattern: script the loopback peer, run a command by its name through
// the registry, then check three places, namely the request the peer recorded, the rows in the
// database and the events sent. The constructor's meeting m1 is the common starting point, so a
// change to its rows changes the exact prompts that several tests spell out.
class MeetingAi : public RouterTest {
protected:
    MeetingAi() {
        register_commands(registry);
        exec("INSERT INTO legacy_meetings (id, title) VALUES ('m1', 'Roadmap sync')");
        exec("INSERT INTO legacy_speakers (id, meeting_id, name) VALUES ('s1', 'm1', 'Alice'), ('s2', 'm1', 'Bob')");
        // The rows are out of time order and incomplete on purpose. The prompts show the result:
        // t0 with its NULL timestamp comes first as [00:00], 65000 ms reads [01:05], 3725000 ms
        // reads [62:05] because minutes run on past the hour, and the speaker id 'ghost', which
        // has no row, is printed as "Speaker".
        exec("INSERT INTO legacy_transcript_lines (id, meeting_id, speaker_id, text, timestamp) VALUES "
             "('t1', 'm1', 's1', 'We ship in May.', 65000), ('t2', 'm1', 'ghost', 'Who am I?', 3725000), "
             "('t0', 'm1', 's2', 'Hello all.', NULL)");
        // The annotation reaches the summary prompt as "Notes: Note: Check budget", ahead of the
        // transcript.
        exec("INSERT INTO legacy_annotations (id, meeting_id, text, created_at) VALUES ('a1', 'm1', 'Check budget', 1)");
    }
    // The provider answers every call with this content; the last request is what the feature sent.
    void answer_with(const std::string& content) {
        // All three tasks go to the same peer, so a test can use whichever feature it likes after
        // one call. Tests that then script the same path again keep this routing and replace just
        // the answer, which is why several pass a text such as "unused".
        for (auto kind : {RouterTask::Summarization, RouterTask::Qna, RouterTask::Tagging}) custom_provider_at_peer(kind);
        peer.on("POST", "/chat/completions", openai_answer(content));
    }
    // Reads the newest request alone. A test in which a call is refused and sent again has to walk
    // the peer's whole list to see the earlier ones.
    Json sent() { return body_json(peer.last()); }
    // A transcript of `lines` lines of about `width` bytes each, line i starting with "L<i> ".
    void long_transcript(int lines, std::size_t width) {
        // The constructor's three lines go too, so the transcript holds exactly `lines` rows.
        exec("DELETE FROM legacy_transcript_lines");
        // The rows carry no speaker, so each is printed as "Speaker". Line i is stamped i seconds,
        // which keeps the order, and its "L<i> " prefix, which comes on top of `width`, lets a
        // test tell which lines survived a cut.
        for (int i = 0; i < lines; ++i)
            exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES ('l" + std::to_string(i) +
                 "', 'm1', 'L" + std::to_string(i) + " " + std::string(width, static_cast<char>('a' + i % 26)) + "', " +
                 std::to_string(i * 1000) + ")");
    }
    // The request holds the system message first and the user's message second; both helpers rely
    // on that order.
    std::string sent_system() { return sent()["messages"][0]["content"]; }
    std::string sent_user() { return sent()["messages"][1]["content"]; }
};

}  // namespace

TEST_F(MeetingAi, SummaryPromptStoresAndAnnounces) {
    // Settings are stored as JSON text, so a string keeps its own quotes inside the SQL value
    // ('"brief"') while 0 is a bare number. Here "No" turns quotes off, which the expected system
    // prompt shows as the order to paraphrase.
    exec("INSERT INTO app_settings (key, value, updated_at) VALUES ('ai.summaryStyle', '\"brief\"', ''), "
         "('ai.includeQuotes', '\"No\"', ''), ('ai.includeActionItems', '0', '')");
    // The answer is untidy in several ways at once: prose on both sides of the object, a number
    // among the key points, a number among the action items and a string where the decisions'
    // array belongs. The reply keeps "a" and "b", keeps both action items as they came, and turns
    // the decisions into an empty array.
    answer_with(R"(Here you go: {"tldr":"Ship in May","keyPoints":["a",3,"b"],"actionItems":[{"owner":"A"},7],"decisions":"x"} done)");
    auto r = call("llm_summarise_routed", Json{{"meetingId", "m1"}});
    ASSERT_TRUE(r) << r.error();
    // Just the start is compared, because createdAt, the last field checked, differs from run to
    // run.
    EXPECT_TRUE(dump_json(*r).starts_with(
        R"({"meetingId":"m1","tldr":"Ship in May","keyPoints":["a","b"],"actionItems":[{"owner":"A"},7],"decisions":[],"createdAt":)"))
        << dump_json(*r);
    EXPECT_EQ(sent_system(),
              "You are a meeting assistant. Be tight and high-level. Favour brevity over completeness; the reader will scan "
              "in under 30 seconds. Extract concrete action items into `actionItems`, attributing owners where the "
              "transcript makes it clear. Paraphrase all key points; do NOT embed direct quotes from participants. "
              "Respond with valid JSON only. No markdown, no explanation.\n\nRespond only with valid JSON. No prose, no "
              "markdown code fences.")
        << "a JSON number 0 keeps action items on; the custom provider gets the JSON sentence in place of a format";
    // Speakers, notes and transcript lines are all taken from the rows of the constructor, and the
    // lines are in time order, not in the order they were inserted.
    EXPECT_EQ(sent_user(),
              "Summarise this meeting. Return a JSON object with exactly these keys:\n\"tldr\" (string, max 15 words), "
              "\"keyPoints\" (array of 2-3 strings), \"actionItems\" (array of objects with \"owner\", \"action\", "
              "\"dueDate\"), \"decisions\" (array of strings).\n\nParticipants: Alice, Bob\nNotes: Note: Check "
              "budget\nTranscript:\n[00:00] Bob: Hello all.\n[01:05] Alice: We ship in May.\n[62:05] Speaker: Who am I?");
    // The lists are stored as JSON text in their columns, in the same cleaned form the reply has.
    EXPECT_EQ(text("SELECT tldr || '|' || key_points || '|' || action_items || '|' || decisions FROM legacy_summaries"),
              R"(Ship in May|["a","b"]|[{"owner":"A"},7]|[])");
    ASSERT_EQ(events_named("llm:complete").size(), 1u);
    EXPECT_EQ(dump_json(events_named("llm:complete")[0]), R"({"meetingId":"m1"})");
}

TEST_F(MeetingAi, SummaryActionItemsBecomeTheMeetingsActionsOnce) {
    // Five shapes of an action item: a full object, a bare string, a blank string, an object with
    // no text, and one that uses "text" in place of "action" and has a number as its owner. Three
    // of them become actions.
    answer_with(R"({"tldr":"t","actionItems":[{"owner":"Bo","action":"Send the plan","dueDate":"Friday"},"Book a room",)"
                R"("  ",{"owner":"Al"},{"text":"Call Ana","owner":7}]})");
    ASSERT_TRUE(call("llm_summarise_routed", Json{{"meetingId", "m1"}}));
    auto actions = [&] {
        // COALESCE matters here: joining a NULL owner or due date with || makes the whole row
        // NULL, and group_concat skips NULLs, so the row would vanish from the result instead of
        // showing a dash.
        return text("SELECT group_concat(text || '/' || COALESCE(owner, '-') || '/' || COALESCE(due_date, '-') || '/' || "
                    "status || '/' || source, '|') FROM (SELECT * FROM legacy_actions WHERE meeting_id = 'm1' ORDER BY text)");
    };
    // A due date in words is stored as the date it means, counted from the summary's day.
    const std::string friday = quorlen::storage::due_date_from_words("Friday", quorlen::unix_millis_now()).value_or("?");
    EXPECT_EQ(actions(), "Book a room/-/-/open/summary|Call Ana/-/-/open/summary|Send the plan/Bo/" + friday + "/open/summary")
        << "items without a text are left out; an owner that is not a text is none";
    // All items of one summary carry the same creation time.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT created_at) FROM legacy_actions"), 1);

    // A second summary adds only what is new; an action the user completed stays as it is.
    exec("UPDATE legacy_actions SET status = 'completed' WHERE text = 'Book a room'");
    // "Send the plan" comes back without its owner and due date and still counts as the action
    // already stored, so the text is what identifies an action within the meeting.
    answer_with(R"({"tldr":"t","actionItems":["Book a room",{"action":"Send the plan"},{"action":"Print it"}]})");
    ASSERT_TRUE(call("llm_summarise_routed", Json{{"meetingId", "m1"}}));
    // Three from the first summary and "Print it" from the second make four.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_actions WHERE meeting_id = 'm1'"), 4);
    EXPECT_EQ(text("SELECT status FROM legacy_actions WHERE text = 'Book a room'"), "completed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_actions WHERE text = 'Print it'"), 1);
}

TEST_F(MeetingAi, SummaryFailuresKeepTheStoredSummary) {
    // A stored summary is put in first, so that a failure which overwrote or emptied it would show
    // at the end of the test.
    exec("INSERT INTO legacy_summaries (meeting_id, tldr) VALUES ('m1', 'earlier')");
    // The second answer has braces, so there is an object to pick out of it, but its value is not
    // JSON. Both ways of failing must give the same opening words.
    struct Case {
        const char* what;
        std::string answer;
        std::string error_start;
    } cases[] = {
        {"prose only", "I could not summarise that.", "Failed to read summary: "},
        {"an object that does not parse", "{\"tldr\": oops}", "Failed to read summary: "},
    };
    for (const auto& c : cases) {
        answer_with(c.answer);
        auto e = err("llm_summarise_routed", Json{{"meetingId", "m1"}});
        EXPECT_TRUE(e.starts_with(c.error_start)) << c.what << ": " << e;
    }
    // An empty override counts as a transcript that is empty. It does not fall back to the
    // meeting's stored lines, which exist here and would have made a summary.
    EXPECT_EQ(err("llm_summarise_routed", Json{{"meetingId", "m1"}, {"transcriptOverride", ""}}),
              "No transcript available. Complete transcription before generating a summary.");
    // A rejected key is reported as it is, without the OFFLINE_FAILURE prefix that the 503 answers
    // of the tests below bring.
    peer.on("POST", "/chat/completions", ScriptedResponse::json(401, R"({"error":{"message":"bad key"}})"));
    EXPECT_EQ(err("llm_summarise_routed", Json{{"meetingId", "m1"}}), "Provider returned 401 Unauthorized: bad key");
    EXPECT_EQ(text("SELECT tldr FROM legacy_summaries WHERE meeting_id = 'm1'"), "earlier");
    // llm:complete means that something was stored, so none of the four failures may send it.
    EXPECT_TRUE(events_named("llm:complete").empty());
}

TEST_F(MeetingAi, AQueuedSummaryIsStoredWhenARetryDeliversIt) {
    exec("INSERT INTO legacy_summaries (meeting_id, tldr) VALUES ('m1', 'earlier')");
    answer_with("unused");
    // A 503 puts the call in the queue and gives the caller an OFFLINE_FAILURE error. The stored
    // summary stays untouched until a retry brings an answer.
    peer.on("POST", "/chat/completions", ScriptedResponse::json(503, R"({"error":{"message":"overloaded"}})"));
    EXPECT_TRUE(err("llm_summarise_routed", Json{{"meetingId", "m1"}}).starts_with("OFFLINE_FAILURE:"));
    EXPECT_EQ(text("SELECT tldr FROM legacy_summaries WHERE meeting_id = 'm1'"), "earlier");
    auto listed = ok("pending_cloud_calls_list");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(keys_of(listed[0]).size(), 10u) << "the listing keeps its fields";

    // The server recovers. From here the answer arrives through the retry, with no command waiting
    // for it, so the queue itself has to know where the summary belongs.
    peer.on("POST", "/chat/completions", openai_answer(R"({"tldr":"Ship in May","keyPoints":["k"],"actionItems":[],"decisions":["d"]})"));
    ASSERT_TRUE(retry_pending_cloud_calls(app, RetryOptions{.every_row = true}));
    EXPECT_EQ(text("SELECT tldr || '|' || key_points || '|' || decisions FROM legacy_summaries WHERE meeting_id = 'm1'"),
              R"(Ship in May|["k"]|["d"])")
        << "stored where the direct call stores it";
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 0);
    // The failed ask sent no such event, so the single one comes from the delivery.
    ASSERT_EQ(events_named("llm:complete").size(), 1u);
    EXPECT_EQ(events_named("llm:complete")[0]["meetingId"], "m1");

    // An answer that is no summary leaves the stored one and still leaves the queue.
    peer.on("POST", "/chat/completions", ScriptedResponse::json(503, "{}"));
    EXPECT_TRUE(err("llm_summarise_routed", Json{{"meetingId", "m1"}}).starts_with("OFFLINE_FAILURE:"));
    // The server answers with 200 this time, but with prose. The row leaves the queue even so,
    // otherwise each later retry would ask, and pay, again for an answer that cannot be read.
    peer.on("POST", "/chat/completions", openai_answer("no summary today"));
    ASSERT_TRUE(retry_pending_cloud_calls(app, RetryOptions{.every_row = true}));
    EXPECT_EQ(text("SELECT tldr FROM legacy_summaries WHERE meeting_id = 'm1'"), "Ship in May");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 0);
    // Events add up over the whole test: the one counted here belongs to the first delivery, and
    // the unreadable answer is announced as failed instead.
    EXPECT_EQ(events_named("llm:queued-call:completed").size(), 1u) << "completed only when the answer was stored";
    auto failed = events_named("llm:queued-call:failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with("Failed to read summary: ")) << failed[0];

    // Asked again once the server is back: the answer is the summary, and the waiting call is
    // not sent later to replace it at a second cost.
    peer.on("POST", "/chat/completions", ScriptedResponse::json(503, "{}"));
    // Third round: one call waits in the queue, then the user asks again directly and gets an
    // answer.
    EXPECT_TRUE(err("llm_summarise_routed", Json{{"meetingId", "m1"}}).starts_with("OFFLINE_FAILURE:"));
    peer.on("POST", "/chat/completions", openai_answer(R"({"tldr":"Asked again","keyPoints":[],"actionItems":[],"decisions":[]})"));
    ASSERT_TRUE(call("llm_summarise_routed", Json{{"meetingId", "m1"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 0) << "the waiting call is answered by the new one";
    // With the record of requests cleared, the count after the retry shows whether the queue sent
    // anything at all; it must stay at zero.
    peer.clear_requests();
    ASSERT_TRUE(retry_pending_cloud_calls(app, RetryOptions{.every_row = true}));
    EXPECT_EQ(peer.request_count(), 0u);
    EXPECT_EQ(text("SELECT tldr FROM legacy_summaries WHERE meeting_id = 'm1'"), "Asked again");
}

TEST_F(MeetingAi, RepeatedAsksDuringAnOutageBecomeOneCallWhoseSummaryReachesTheMemory) {
    // The meeting as copied to the records, whose newest summary the memory reads.
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'Roadmap sync')");
    // The element ties the memory to the meeting: its source_id is m1, and its own id e1 is what
    // the ingest hook must be given.
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e1', 'unclassified', 'meeting', 'm1')");
    // The ingest may come from another thread, so the list is guarded by the mutex and the test
    // waits on the condition variable.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> ingested;
    // The hook holds references to the three locals above. It has to be taken out again before
    // they go out of scope, or a later ingest would write to dead objects.
    quorlen::content::set_background_ingest([&](quorlen::lib::AppHandle&, const std::string& element) {
        std::lock_guard lock(m);
        ingested.push_back(element);
        cv.notify_all();
    });

    answer_with("unused");
    peer.on("POST", "/chat/completions", ScriptedResponse::json(503, R"({"error":{"message":"overloaded"}})"));
    auto first = err("llm_summarise_routed", Json{{"meetingId", "m1"}});
    auto second = err("llm_summarise_routed", Json{{"meetingId", "m1"}});
    ASSERT_TRUE(first.starts_with("OFFLINE_FAILURE:")) << first;
    // 16 is the length of "OFFLINE_FAILURE:"; what follows is a JSON object whose queuedId names
    // the waiting call. Equal ids prove that the second ask made no row of its own.
    EXPECT_EQ((*quorlen::parse_json(first.substr(16)))["queuedId"], (*quorlen::parse_json(second.substr(16)))["queuedId"])
        << "the second ask joins the waiting call";
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 1);

    // The two failed asks were requests too. They are cleared so that the count below covers the
    // retry alone.
    peer.clear_requests();
    peer.on("POST", "/chat/completions",
            openai_answer(R"({"tldr":"Ship in May","keyPoints":["k"],"actionItems":[{"owner":"Al","action":"Book"}],"decisions":[]})"));
    ASSERT_TRUE(retry_pending_cloud_calls(app, RetryOptions{.every_row = true}));
    EXPECT_EQ(peer.request_count(), 1u) << "one call on recovery";
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 0);
    // The body is not a plain copy of the answer: the action item gains a "text" field with the
    // same words as its "action".
    EXPECT_EQ(text("SELECT body FROM summaries WHERE meeting_id = 'm1'"),
              R"({"tldr":"Ship in May","keyPoints":["k"],"actionItems":[{"owner":"Al","action":"Book","text":"Book"}],"decisions":[]})")
        << "kept as the records' summary the way the meeting view keeps one";
    {
        std::unique_lock lock(m);
        // The wait ends as soon as an element is in the list and gives up after ten seconds. The
        // list is then compared while the lock is still held.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !ingested.empty(); }));
        EXPECT_EQ(ingested, std::vector<std::string>{"e1"}) << "the memory ingests the meeting";
    }
    quorlen::content::set_background_ingest(nullptr);

    // Asks for different subjects are separate calls.
    peer.on("POST", "/chat/completions", ScriptedResponse::json(503, "{}"));
    exec("INSERT INTO legacy_meetings (id, title) VALUES ('m2', 'Retro')");
    exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES ('t9', 'm2', 'Look back.', 1)");
    err("llm_summarise_routed", Json{{"meetingId", "m1"}});
    err("llm_summarise_routed", Json{{"meetingId", "m2"}});
    // The meeting is part of what makes two asks the same: m1 and m2 each get a row, where two
    // asks for m1 shared one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 2);
}

TEST_F(MeetingAi, QueuedReportsAndTagSuggestionsAreDeliveredWhenARetryAnswers) {
    answer_with("unused");
    peer.on("POST", "/chat/completions", ScriptedResponse::json(503, R"({"error":{"message":"overloaded"}})"));
    // The same arguments are used for both asks, since it is identical asks that are joined in one
    // waiting call.
    Json report_args = {{"meetingIds", Json::array({"m1"})}, {"reportType", "minutes"}};
    EXPECT_TRUE(err("llm_generate_report_routed", report_args).starts_with("OFFLINE_FAILURE:"));
    EXPECT_TRUE(err("llm_generate_report_routed", report_args).starts_with("OFFLINE_FAILURE:"));
    Json tag_args = {{"workspaceId", "w1"}, {"nodeName", "Plan"}, {"contentSummary", "pricing pricing launch"},
                     {"existingTags", Json::array()}};
    // Tagging does not fail when the provider is down. It answers with keywords counted from the
    // content ("pricing" appears twice and leads) and leaves its call in the queue, so that better
    // suggestions can follow.
    EXPECT_EQ(ok("llm_suggest_tags_routed", tag_args)[0]["name"], "pricing") << "keywords at once";
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 2) << "one report call, one tagging call";
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_reports"), 0);

    // One path serves both queued calls, and the order in which the retry sends them is left open.
    // The handler tells them apart by the user's message: the tagging prompt starts with
    // "Suggest", and anything else here is the report.
    peer.on("POST", "/chat/completions", [](const quorlen::testing::RecordedRequest& r) {
        return body_json(r)["messages"][1]["content"].get<std::string>().starts_with("Suggest")
                   ? openai_answer(R"([{"name":"go-to-market","reason":"About launch."}])")
                   : openai_answer(R"({"title":"Q2","content":"# Body","summary":"s"})");
    });
    ASSERT_TRUE(retry_pending_cloud_calls(app, RetryOptions{.every_row = true}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 0);
    EXPECT_EQ(text("SELECT title || '|' || report_type || '|' || meeting_ids || '|' || content FROM legacy_reports"),
              R"(Q2|minutes|["m1"]|# Body)")
        << "stored where the direct call stores it";
    // The report alone announces itself with llm:complete; tag suggestions have an event of their
    // own.
    auto complete = events_named("llm:complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["reportId"], text("SELECT id FROM legacy_reports"));
    auto tags = events_named("llm:tag-suggestions");
    ASSERT_EQ(tags.size(), 1u);
    // The command returned its keywords long ago, so the event has to name the workspace and the
    // node for a listener to match the new suggestions to their place.
    EXPECT_EQ(dump_json(tags[0]),
              R"({"workspaceId":"w1","nodeName":"Plan","suggestions":[{"name":"go-to-market","reason":"About launch."}]})");
}

TEST_F(MeetingAi, LongTranscriptsKeepTheirEnds) {
    answer_with(R"({"tldr":"t"})");
    auto fill = [&](int lines, std::size_t total_bytes) {
        exec("DELETE FROM legacy_transcript_lines");
        // Each line is "[00:0s] Speaker: " + text; the texts are sized so the joined transcript has total_bytes.
        std::size_t fixed = 0;
        // The fixed part of a line is 17 bytes, and each line but the first adds a newline: for 50
        // lines, 50 * 17 + 49 = 899.
        for (int i = 0; i < lines; ++i) fixed += std::string("[00:00] Speaker: ").size() + (i ? 1 : 0);
        std::size_t per = (total_bytes - fixed) / lines, extra = (total_bytes - fixed) % lines;
        for (int i = 0; i < lines; ++i) {
            std::string t(per + (i == 0 ? extra : 0), 'x');
            t[0] = static_cast<char>('A' + i % 26);
            // The timestamps are 0 to 49 milliseconds. They keep the lines in order while each is
            // still printed as [00:00], as the size computed above assumes.
            exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES ('l" + std::to_string(i) +
                 "', 'm1', '" + t + "', " + std::to_string(i) + ")");
        }
    };
    fill(50, 8000);
    ASSERT_TRUE(call("llm_summarise_routed", Json{{"meetingId", "m1"}}));
    auto whole = sent_user();
    // 12 is the length of "Transcript:\n". The transcript is the last thing in the prompt, so the
    // rest of the message is its exact size, and 8000 bytes still go through whole.
    EXPECT_EQ(whole.size() - whole.find("Transcript:\n") - 12, 8000u);
    EXPECT_EQ(whole.find("[... middle omitted ...]"), std::string::npos);
    // One byte more is enough to bring the cut, which places the limit between 8000 and 8001.
    fill(50, 8001);
    ASSERT_TRUE(call("llm_summarise_routed", Json{{"meetingId", "m1"}}));
    auto cut = sent_user();
    auto marker = cut.find("\n[... middle omitted ...]\n");
    ASSERT_NE(marker, std::string::npos);
    // 50 lines: all of them before the marker, the last 20 again after it.
    auto after = cut.substr(marker + 26);
    // 19 newlines separate 20 lines, with none after the last.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 19);
    EXPECT_NE(cut.substr(0, marker).find("] Speaker: X"), std::string::npos) << "line 49 (X) before the marker";
}

TEST_F(MeetingAi, ATranscriptTooLongForTheServersContextIsShortenedAndSaysSo) {
    // llama-server with a 2048-token slot; its tokenizer makes a token of every 3 bytes, more than
    // the client's own count expects.
    custom_provider_at_peer(RouterTask::Summarization);
    constexpr std::size_t kContext = 2048;
    // Both the server's verdict and the checks further down use this one count, so they cannot
    // disagree. It adds up the messages' contents and ignores the JSON around them.
    auto prompt_tokens = [](const quorlen::testing::RecordedRequest& r) {
        std::size_t bytes = 0;
        auto body = body_json(r);
        for (const auto& m : body["messages"]) bytes += m["content"].get<std::string>().size();
        return bytes / 3;
    };
    // The server refuses by size and names its own count in the refusal, which lets the client cut
    // by the server's measure instead of its own guess.
    peer.on("POST", "/chat/completions", [&](const quorlen::testing::RecordedRequest& r) {
        auto n = prompt_tokens(r);
        return n > kContext ? quorlen::testing::llama_server_context_refusal(n, kContext)
                            : openai_answer(R"({"tldr":"Long talk","keyPoints":["k"],"actionItems":[],"decisions":[]})");
    });
    // Each printed line is about 270 bytes, so the whole transcript is over 32,000 bytes, more
    // than 10,000 of this server's tokens against the 2048 it takes.
    long_transcript(120, 250);

    auto r = call("llm_summarise_routed", Json{{"meetingId", "m1"}});
    ASSERT_TRUE(r) << r.error();
    // The note is added after the model's own key points and not in their place. The extra
    // parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((*r)["keyPoints"], (Json{"k", kTranscriptShortenedNote}));
    EXPECT_EQ((*r)["transcriptShortened"], true);
    EXPECT_EQ(text("SELECT key_points FROM legacy_summaries WHERE meeting_id = 'm1'"),
              dump_json(Json{"k", kTranscriptShortenedNote}))
        << "the stored summary says so too";
    auto shortened = events_named(kTranscriptShortenedEvent);
    ASSERT_EQ(shortened.size(), 1u);
    EXPECT_EQ(dump_json(shortened[0]), R"({"meetingId":"m1"})");

    auto sent = peer.requests();
    // At least one refusal and one accepted request must be on record. The upper bound of four
    // keeps the fitting from creeping down in many small steps, each of them a full request.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_LE(sent.size(), 4u);
    EXPECT_LE(prompt_tokens(sent.back()), kContext);
    auto user = body_json(sent.back())["messages"][1]["content"].get<std::string>();
    EXPECT_NE(user.find("Transcript:\n[00:00] Speaker: L0 "), std::string::npos) << "the opening stays";
    EXPECT_NE(user.find("\n[... middle omitted ...]\n"), std::string::npos);
    EXPECT_NE(user.find("Speaker: L119 "), std::string::npos) << "the close stays";

    // A report over many meetings: its meetings section is shortened the same way, and says so.
    Json ids = Json::array();
    // Forty summaries of 300 bytes are 12,000 bytes, or 4,000 of the server's tokens before any
    // titles, so the report cannot fit at the first try either.
    for (int i = 0; i < 40; ++i) {
        auto id = "r" + std::to_string(i);
        exec("INSERT INTO legacy_meetings (id, title) VALUES ('" + id + "', 'Review " + std::to_string(i) + "')");
        exec("INSERT INTO legacy_summaries (meeting_id, tldr) VALUES ('" + id + "', '" + std::string(300, 'z') + "')");
        ids.push_back(id);
    }
    peer.on("POST", "/chat/completions", [&](const quorlen::testing::RecordedRequest& r) {
        auto n = prompt_tokens(r);
        return n > kContext ? quorlen::testing::llama_server_context_refusal(n, kContext)
                            : openai_answer(R"({"title":"Q2","content":"# Body","summary":"s"})");
    });
    auto report = call("llm_generate_report_routed", Json{{"meetingIds", ids}, {"reportType", "minutes"}});
    ASSERT_TRUE(report) << report.error();
    // A report has no key points, so its note goes at the end of the text, after a blank line and
    // in Markdown italics.
    EXPECT_EQ((*report)["content"], "# Body\n\n_" + std::string(kTranscriptShortenedNote) + "_");
    // One event from the summary above and one from the report.
    EXPECT_EQ(events_named(kTranscriptShortenedEvent).size(), 2u);

    // A refusal for any other reason is not tried again.
    peer.clear_requests();
    // The transcript is still the long one, so its size would give a reason to shorten and try
    // again. The refusal does not speak of the context, and that decides: one request, and the
    // error goes to the user.
    peer.on("POST", "/chat/completions", ScriptedResponse::json(400, R"({"error":{"message":"bad request"}})"));
    EXPECT_EQ(err("llm_summarise_routed", Json{{"meetingId", "m1"}}), "Provider returned 400 Bad Request: bad request");
    EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(MeetingAi, ATranscriptTooLongForTheLocalEnginesContextIsShortenedBeforeItRuns) {
    // The engine runs with a 4096-token context; 80 kept lines of 250 bytes are far more.
    auto prompt_file = local_engine_standin("gemma-4-E4B-it-Q4_K_M.gguf");
    // The pin sends the task to the on-device model; the peer has no part in this test.
    pin(RouterTask::Summarization, "local", "gemma-4-e4b-q4-k-m");
    long_transcript(120, 250);
    auto script = temp_home_.root() / "script.txt";
    // The model's answer has no key points of its own, so the note about the shortening stands
    // alone in the list.
    ASSERT_TRUE(quorlen::write_file_atomic(script, R"({"tldr":"Long talk","keyPoints":[],"actionItems":[],"decisions":[]})"));
    ::setenv("LLAMA_STANDIN_SCRIPT", script.c_str(), 1);
    // The script's variable is set just around this call and removed before the first assertion
    // that can leave the test, so a failure here does not pass the script on to later tests.
    auto r = call("llm_summarise_routed", Json{{"meetingId", "m1"}});
    ::unsetenv("LLAMA_STANDIN_SCRIPT");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["keyPoints"], (Json{kTranscriptShortenedNote}));
    auto prompt = quorlen::read_file(prompt_file).value_or("");
    EXPECT_NE(prompt.find("\n[... middle omitted ...]\n"), std::string::npos);
    // 800 tokens are set aside for the summary's answer, which leaves the prompt at most 4096 -
    // 800 = 3296 by the program's own count.
    EXPECT_LE(quorlen::llm::count_tokens(TokenizerKind::CharacterHeuristic, prompt) + 800, 4096u)
        << "the prompt and the answer's room fit the engine's context";
    EXPECT_EQ(events_named(kTranscriptShortenedEvent).size(), 1u);
}

TEST_F(MeetingAi, ATranscriptTheLocalEngineCountsLongerIsShortenedAndSaysSo) {
    // The program's counts take the transcript whole; the engine's tokenizer counts more. It
    // refuses the prompt, or takes it and fills its context a few words into the answer. Either
    // way the summary is made from a transcript fitted by the engine's own count, and says so as
    // one fitted by the program's count does.
    auto prompt_file = local_engine_standin("gemma-4-E4B-it-Q4_K_M.gguf");
    pin(RouterTask::Summarization, "local", "gemma-4-e4b-q4-k-m");
    auto script = temp_home_.root() / "script.txt";
    ASSERT_TRUE(quorlen::write_file_atomic(script, "{\"tldr\":\"Long talk\",\n\"keyPoints\":[],\n\"actionItems\":[],\n"
                                                   "\"decisions\":[]}\n"));
    ::setenv("LLAMA_STANDIN_SCRIPT", script.c_str(), 1);
    // Five lines `width` bytes wide make a prompt of base + 5 * width bytes.
    long_transcript(5, 100);
    // A first run with a transcript of known width measures everything else in the prompt. The
    // line count and the one-digit line numbers stay the same later, so that remainder is
    // constant.
    ASSERT_TRUE(call("llm_summarise_routed", Json{{"meetingId", "m1"}}));
    const auto base = quorlen::read_file(prompt_file).value_or("").size() - 5 * 100;
    (void)engine_runs();

    struct Case {
        const char* what;
        std::size_t bytes_per_token;
        std::size_t prompt_bytes;  // the engine's count is this over bytes_per_token
    };
    // With one byte to a token, 4,075 leaves 21 tokens of the 4,096, just enough for the answer's
    // first line, while 4,090 leaves 6 and nothing readable comes out. The first case gets a
    // refusal instead, as 8,600 bytes at two to a token are 4,300.
    const Case cases[] = {
        {"refused for its size: 4,300 tokens of a 4,092 most", 2, 8600},
        {"its context filled 20 bytes into the answer, at 4,075 tokens", 1, 4075},
        {"its context filled before the answer's first piece, at 4,090 tokens", 1, 4090},
    };
    // Events add up over the test, so each case is measured against the number there was before
    // it.
    std::size_t events = events_named(kTranscriptShortenedEvent).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The sizes are unsigned. Were the base larger than the wanted prompt, the subtraction
        // below would wrap round to an enormous width.
        ASSERT_GT(c.prompt_bytes, base);
        // The division may drop up to 4 bytes over the five lines, so the prompt can be that much
        // shorter than the case names, and never longer.
        long_transcript(5, (c.prompt_bytes - base) / 5);
        ::setenv("LLAMA_STANDIN_BYTES_PER_TOKEN", std::to_string(c.bytes_per_token).c_str(), 1);
        auto r = call("llm_summarise_routed", Json{{"meetingId", "m1"}});
        ::unsetenv("LLAMA_STANDIN_BYTES_PER_TOKEN");
        ASSERT_TRUE(r) << r.error();
        // Reading the count starts it afresh, so each case sees its own runs. More than two would
        // mean that the fitting by the engine's count had missed.
        EXPECT_EQ(engine_runs(), 2u) << "the refused or crowded run, then the fitted one";
        EXPECT_EQ((*r)["keyPoints"], (Json{kTranscriptShortenedNote}));
        EXPECT_EQ((*r)["transcriptShortened"], true);
        EXPECT_EQ(text("SELECT key_points FROM legacy_summaries WHERE meeting_id = 'm1'"),
                  dump_json(Json{kTranscriptShortenedNote}));
        // Exactly one event more for each case, though the engine ran twice.
        EXPECT_EQ(events_named(kTranscriptShortenedEvent).size(), ++events);
        auto prompt = quorlen::read_file(prompt_file).value_or("");
        EXPECT_NE(prompt.find("\n[... middle omitted ...]\n"), std::string::npos);
        // The token count is rounded up. With 800 kept for the answer, the prompt may be at most
        // 6,592 bytes at two bytes to a token and 3,296 at one.
        EXPECT_LE((prompt.size() + c.bytes_per_token - 1) / c.bytes_per_token + 800, 4096u)
            << "the answer has its room by the engine's count";
    }
    ::unsetenv("LLAMA_STANDIN_SCRIPT");
}

TEST_F(MeetingAi, ASteppingFailureEndsTheCommandWithTheDatabaseError) {
    answer_with(R"({"tldr":"t"})");
    {
        // The connection is locked in a scope of its own, because the command below needs the
        // database itself.
        auto conn = db_.lock();
        // Every statement step is interrupted: the transcript query prepares, then fails to step.
        sqlite3_progress_handler(conn->handle(), 1, [](void*) { return 1; }, nullptr);
    }
    auto e = err("llm_summarise_routed", Json{{"meetingId", "m1"}});
    {
        auto conn = db_.lock();
        // The handler is removed before anything is checked, since it would interrupt every later
        // statement on this connection as well.
        sqlite3_progress_handler(conn->handle(), 0, nullptr, nullptr);
    }
    // This is SQLite's own text for an interrupted statement. If the end of the rows and a failed
    // step were treated alike, the command would go on with an empty transcript and report
    // something else.
    EXPECT_EQ(e, "interrupted");
    EXPECT_EQ(peer.request_count(), 0u) << "a partial transcript is never summarised";
}

TEST_F(MeetingAi, ChatStreamsAndStoresOneTurn) {
    // The stored summary is partly unusable: the second action item has no "action" and the
    // decisions are not JSON. The prompt leaves out the item and prints an empty list for the
    // decisions, and the chat goes on.
    exec("INSERT INTO legacy_summaries (meeting_id, tldr, key_points, action_items, decisions) VALUES "
         "('m1', 'Ship it', '[\"p1\",\"p2\"]', '[{\"action\":\"Call\"},{\"owner\":\"x\"}]', 'not json')");
    // The chat takes its answer as a stream, so this test routes just the question task and
    // scripts server-sent events in place of the single JSON answer.
    custom_provider_at_peer(RouterTask::Qna);
    peer.on("POST", "/chat/completions",
            ScriptedResponse::sse({sse_data(R"({"choices":[{"index":0,"delta":{"content":"First para.\n\n"}}]})"),
                                   sse_data(R"({"choices":[{"index":0,"delta":{"content":"Second <|end|> gone\nThird."}}]})"),
                                   sse_data("[DONE]")}));
    // Nine entries in all, of which the last six are sent: h3 to h7 and the odd one at the end.
    Json history = Json::array();
    for (int i = 0; i < 8; ++i) history.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", "h" + std::to_string(i)}});
    // The capital letter matters: "User" is not taken for "user", so the entry is labelled
    // Assistant, and its content, a number, becomes an empty text.
    history.push_back(Json{{"role", "User"}, {"content", 5}});
    auto r = call("llm_chat_routed", Json{{"meetingId", "m1"}, {"message", "  What next? "}, {"history", history}});
    ASSERT_TRUE(r) << r.error();
    // The line that holds the <|end|> marker is dropped whole. The lines left, "First para.", an
    // empty one and "Third.", are joined with single spaces, hence the two spaces in a row.
    EXPECT_EQ(dump_json(*r), R"({"response":"First para.  Third.","summaryUpdate":null})");
    // The user's message is sent with its own spaces, and the rows below keep it the same way.
    EXPECT_EQ(sent_user(),
              "Summary:\nTL;DR: Ship it\nKey Points: p1; p2\nAction Items: Call\nDecisions: \n\nTranscript excerpt:\n"
              "[00:00] Bob: Hello all.\n[01:05] Alice: We ship in May.\n[62:05] Speaker: Who am I?\n\nConversation:\n"
              "Assistant: h3\nUser: h4\nAssistant: h5\nUser: h6\nAssistant: h7\nAssistant: \n\nUser:   What next? ");
    // Two pieces of text and the event that ends the stream.
    EXPECT_EQ(events_named("llm:chat_progress").size(), 3u);
    EXPECT_EQ(text("SELECT group_concat(role || ':' || content || ':' || COALESCE(summary_update, 'NULL'), '|') FROM "
                   "(SELECT * FROM legacy_chat_messages ORDER BY created_at)"),
              "user:  What next? :NULL|assistant:First para.  Third.:NULL");
    EXPECT_EQ(events_named("llm:complete").size(), 1u);
}

TEST_F(MeetingAi, AFailedAnswerRowLeavesNoQuestionRow) {
    custom_provider_at_peer(RouterTask::Qna);
    peer.on("POST", "/chat/completions",
            ScriptedResponse::sse({sse_data(R"({"choices":[{"index":0,"delta":{"content":"fine"}}]})"), sse_data("[DONE]")}));
    // The trigger fails the second of the two inserts of a turn, at a point where the question has
    // already been written.
    exec("CREATE TRIGGER no_answers BEFORE INSERT ON legacy_chat_messages WHEN NEW.role = 'assistant' "
         "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    EXPECT_EQ(err("llm_chat_routed", Json{{"meetingId", "m1"}, {"message", "hi"}, {"history", Json::array()}}),
              "Failed to save assistant chat message: disk says no");
    // The question's row is gone too, so both rows stand or fall together. Otherwise the meeting
    // would show a question with no answer after each failed save.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_chat_messages"), 0);
    EXPECT_TRUE(events_named("llm:complete").empty());
    // No history: two empty lines and no "Conversation:" line.
    EXPECT_NE(sent_user().find("Who am I?\n\n\nUser: hi"), std::string::npos) << sent_user();
}

TEST_F(MeetingAi, ReportPromptAndStoredRow) {
    exec("INSERT INTO legacy_meetings (id, title) VALUES ('m2', 'Retro')");
    // m2's only key point is a number. It is left out, so the prompt prints the label with nothing
    // after it.
    exec("INSERT INTO legacy_summaries (meeting_id, tldr, key_points) VALUES ('m1', 'Ship', '[\"a\",\"b\"]'), "
         "('m2', 'Look back', '[1]')");
    // An action without an owner is given to "Unknown" in the prompt.
    exec("INSERT INTO legacy_actions (id, meeting_id, text, owner) VALUES ('x1', 'm1', 'Write plan', 'Alice'), "
         "('x2', 'm1', 'Book room', NULL)");
    answer_with(R"({"title":"Q2","content":"# Body","summary":null})");
    // The id "missing" has no meeting. It is passed over in the prompt, yet the stored report
    // lists the ids just as they were asked for.
    auto r = call("llm_generate_report_routed",
                  Json{{"meetingIds", Json::array({"m1", "missing", "m2"})}, {"reportType", "Minutes"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sent_user(),
              "Generate a comprehensive report including all discussion points, decisions, context, and follow-ups.\n\n"
              "Meetings:\nMeeting: Roadmap sync\nSummary: Ship\nKey points: a, b\nActions: Alice: Write plan, Unknown: "
              "Book room\n---\nMeeting: Retro\nSummary: Look back\nKey points: \nActions: None");
    EXPECT_EQ((*r)["title"], "Q2");
    // A summary of null in the model's answer becomes an empty text and does not fail the report.
    EXPECT_EQ((*r)["summary"], "");
    EXPECT_EQ(text("SELECT report_type || '|' || meeting_ids || '|' || content FROM legacy_reports"),
              R"(Minutes|["m1","missing","m2"]|# Body)");
    EXPECT_EQ(events_named("llm:complete")[0]["reportId"], (*r)["id"]);

    // Even with no meetings and an empty type the provider is asked. The failure comes from
    // reading its prose, and the table keeps just the first report.
    answer_with("Sorry, no report today.");
    EXPECT_TRUE(err("llm_generate_report_routed", Json{{"meetingIds", Json::array()}, {"reportType", ""}})
                    .starts_with("Failed to read report: "));
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_reports"), 1);
}

TEST_F(MeetingAi, BriefPromptWithMemoryContext) {
    // The hook puts its own arguments in the text it returns, so the expected prompt shows both
    // the query and the budget it was called with.
    set_memory_context_hook([](const quorlen::lib::AppHandle&, const std::string& q, std::uint32_t budget) {
        return quorlen::Result<std::string>("[Source 1] — " + q + " (" + std::to_string(budget) + ")\nbody");
    });
    // Of the questions the two strings are kept, and thingsToWatch, a string where an array
    // belongs, becomes an empty array.
    answer_with(R"({"context":"bg","suggestedQuestions":["q1",2,null,"q2"],"relevantHistory":"h","thingsToWatch":"x"})");
    // Two attendees have no usable name, one for lack of the field and one because it is a number.
    // They are missing from the list of attendees and from the memory query alike.
    Json event = {{"title", " Launch "},
                  {"attendees", Json::array({Json{{"name", "Ana"}}, Json::object(), Json{{"name", 3}}, Json{{"name", "Bo"}}})}};
    auto r = call("llm_prepare_meeting_routed", Json{{"calendarEvent", event},
                                                     {"previousMeetings", Json::array({"p1", "p2", "p3", "p4"})},
                                                     {"relevantNotes", Json::array()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(dump_json(*r), R"({"context":"bg","suggestedQuestions":["q1","q2"],"relevantHistory":"h","thingsToWatch":[]})");
    // The title keeps its spaces in the prompt's first line but is trimmed in the query, which
    // reads "Launch Ana Bo". Of the four previous meetings the first three are sent.
    EXPECT_EQ(sent_user(),
              "Meeting:  Launch \nAttendees: Ana, Bo\n\nPrevious meetings:\np1\np2\np3\n\nRelevant notes:\n\n\n"
              "Relevant context from your notes and past meetings:\n[Source 1] — Launch Ana Bo (1500)\nbody\n\n\n"
              "Generate a preparation brief.");
    answer_with("no json here");
    // A null calendar event is accepted and still reaches the provider; it is the answer without
    // JSON that fails.
    EXPECT_TRUE(err("llm_prepare_meeting_routed",
                         Json{{"calendarEvent", nullptr}, {"previousMeetings", Json::array()}, {"relevantNotes", Json::array()}})
                    .starts_with("Failed to read brief: "));
    // A wrong type in place of the list is refused as a bad argument, with an error that names
    // both the argument and the command.
    EXPECT_TRUE(err("llm_prepare_meeting_routed",
                         Json{{"calendarEvent", nullptr}, {"previousMeetings", "p"}, {"relevantNotes", Json::array()}})
                    .starts_with("invalid args `previousMeetings` for command `llm_prepare_meeting_routed`"));
}

TEST(KeywordTags, CountsCleanedWordsWithoutStopWordsOrExistingTags) {
    // The three spellings of "budget" count as one word and "should've" loses its apostrophe.
    // "meeting" is left out because of the existing tag "Meeting", whatever the case, and the bare
    // number, "tiny", "Should" and "about" give no tag either.
    auto tags = extract_keyword_tags("Budget BUDGET budget, review reviews meeting 2026 should've Should about "
                                     "éééé 日本語です tiny",
                                     {"Meeting"});
    std::vector<std::string> got;
    for (const auto& t : tags) got.push_back(t.name + "=" + t.reason);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "budget=Appears 3 times in the content");
    // The four words after the first all appear once, so they are compared as a set and no order
    // among equals is demanded.
    std::set<std::string> rest(got.begin() + 1, got.end());
    EXPECT_EQ(rest, (std::set<std::string>{"review=Appears 1 times in the content", "reviews=Appears 1 times in the content",
                                           "shouldve=Appears 1 times in the content",
                                           "éééé=Appears 1 times in the content"}))
        << "four two-byte letters are eight bytes and count";
    // Two three-byte characters are six bytes: long enough.
    EXPECT_EQ(extract_keyword_tags("日本 日本", {}).at(0).name, "日本");
    // When no word qualifies the list is empty, which callers must be ready for.
    EXPECT_TRUE(extract_keyword_tags("a bb 1234 it's", {}).empty());
}

TEST_F(MeetingAi, TagSuggestionsFallBackToKeywordsOnAnyFailure) {
    custom_provider_at_peer(RouterTask::Tagging);
    Json args = {{"workspaceId", "w"}, {"nodeName", "Plan"}, {"contentSummary", "pricing pricing launch"},
                 {"existingTags", Json::array()}};
    // What the fallback gives for the content above: "pricing" counted twice, then "launch" once.
    // The cases that expect it have to match it to the byte.
    const std::string keywords =
        R"([{"name":"pricing","reason":"Appears 2 times in the content"},{"name":"launch","reason":"Appears 1 times in the content"}])";
    // The line runs between an answer that can be read and one that cannot. An empty array is a
    // valid reply of "no tags" and is passed on, while an object, prose, an empty text or an error
    // status brings the keywords. A pair such as ["pricing","Prices"] is read as name and reason,
    // and the extra field "x" is dropped.
    struct Case {
        const char* what;
        ScriptedResponse response;
        std::string expected;
    } cases[] = {
        {"array in prose", openai_answer(R"(Sure: [{"name":"go-to-market","reason":"It is about launch.","x":1},["pricing","Prices"]] ok)"),
         R"([{"name":"go-to-market","reason":"It is about launch."},{"name":"pricing","reason":"Prices"}])"},
        {"empty array", openai_answer("[]"), "[]"},
        {"an object, not an array", openai_answer(R"({"name":"x","reason":"y"})"), keywords},
        {"prose", openai_answer("no idea"), keywords},
        {"empty reply", openai_answer(""), keywords},
        {"429", ScriptedResponse::json(429, R"({"error":{"message":"slow"}})"), keywords},
        {"500 (queued)", ScriptedResponse::json(500, R"({"error":{"message":"down"}})"), keywords},
    };
    for (auto& c : cases) {
        peer.on("POST", "/chat/completions", c.response);
        auto r = call("llm_suggest_tags_routed", args);
        // The command succeeds in each case; a provider's failure never reaches the user as an
        // error here.
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(dump_json(*r), c.expected) << c.what;
    }
    // The arguments were the same throughout, so the last request stands for them all. An empty
    // list of existing tags is written as "none".
    EXPECT_EQ(sent_user(),
              "Suggest 3-6 relevant tags for this content. Return a JSON array of objects with \"name\" (short tag, 2-4 "
              "words max) and \"reason\" (one sentence why).\n\nContent title: Plan\nContent summary: pricing pricing "
              "launch\nAlready tagged with: none\n\nReturn tags that describe the topics, themes, people, decisions, or "
              "action types. Be specific to the actual content.");
}

TEST_F(MeetingAi, ADirectSummaryReachesTheRecordsAndTheMemory) {
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'Roadmap sync')");
    // As in the queued case above, e1 is the element the memory knows this meeting by.
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e1', 'unclassified', 'meeting', 'm1')");
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> ingested;
    quorlen::content::set_background_ingest([&](quorlen::lib::AppHandle&, const std::string& element) {
        std::lock_guard lock(m);
        ingested.push_back(element);
        cv.notify_all();
    });
    answer_with(R"({"tldr":"Ship in May","keyPoints":[],"actionItems":[{"owner":"Bo","action":"Send the plan"}],"decisions":["d"]})");
    ASSERT_TRUE(call("llm_summarise_routed", Json{{"meetingId", "m1"}}));
    // The action's words are copied to a "text" field here too, so a direct summary and a
    // delivered one leave the same body.
    EXPECT_EQ(text("SELECT body FROM summaries WHERE meeting_id = 'm1'"),
              R"({"tldr":"Ship in May","keyPoints":[],"actionItems":[{"owner":"Bo","action":"Send the plan","text":"Send the plan"}],"decisions":["d"]})")
        << "whoever asked, the records get the summary from the program";
    // The join goes through source_action_id, so a row comes back just when the board's task
    // points at the meeting's own action. Its status is "pending" where the meeting's action says
    // "open".
    EXPECT_EQ(text("SELECT a.title || '/' || a.assignee || '/' || a.status FROM actions a "
                   "JOIN legacy_actions la ON la.id = a.source_action_id WHERE a.meeting_id = 'm1'"),
              "Send the plan/Bo/pending")
        << "and its action item reaches the board as a task linked to the meeting's item";
    {
        // The ingest can come after the command has returned, so the test waits for it.
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !ingested.empty(); }));
    }
    // The hook refers to locals of this test and is removed before they are destroyed.
    quorlen::content::set_background_ingest(nullptr);
}

TEST_F(MeetingAi, ASummariseWhileTheQueuedSummaryWaitsSendsOneCall) {
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'Roadmap sync')");
    answer_with("unused");
    peer.on("POST", "/chat/completions", ScriptedResponse::json(503, "{}"));
    ASSERT_TRUE(err("llm_summarise_routed", Json{{"meetingId", "m1"}}).starts_with("OFFLINE_FAILURE:"));

    // The server is back. The user's Summarise is answered slowly; meanwhile the queue's retry
    // comes round.
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false, release = false;
    int requests = 0;
    // The first request is held until the test lets it go. Waiting on the condition variable gives
    // up the lock, so a second request would not be stuck behind it: it would be answered at once
    // and show up in the count.
    peer.on("POST", "/chat/completions", [&](const quorlen::testing::RecordedRequest&) {
        std::unique_lock lock(m);
        if (++requests == 1) {
            arrived = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        return openai_answer(R"({"tldr":"Once","keyPoints":[],"actionItems":[],"decisions":[]})");
    });
    peer.clear_requests();
    std::thread asked([&] { EXPECT_TRUE(call("llm_summarise_routed", Json{{"meetingId", "m1"}})); });
    {
        std::unique_lock lock(m);
        // The retry must not start before the user's call has reached the server, or the two would
        // not overlap.
        cv.wait(lock, [&] { return arrived; });
    }
    // This returns while the user's call is still held, and the release comes after it on the same
    // thread. The retry must therefore pass over the row; waiting for the running call would hang
    // the test.
    ASSERT_TRUE(retry_pending_cloud_calls(app, RetryOptions{.every_row = true}));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    asked.join();
    EXPECT_EQ(peer.request_count(), 1u) << "one call";
    EXPECT_EQ(count("SELECT COUNT(*) FROM summaries WHERE meeting_id = 'm1'"), 1) << "one summary";
    // The direct answer also settled the waiting row, although the retry had left it alone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 0);
    EXPECT_TRUE(events_named("llm:queued-call:completed").empty()) << "the queued call was not the one that answered";
}

// The program's automatic summary is under way, answered badly; two presses come meanwhile.
TEST_F(MeetingAi, EveryoneWaitingForASummaryGetsItsFailureAndALaterPressAsksAgain) {
    answer_with("unused");
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Each request is held until the release, so the running call stays open while the presses
    // gather behind it.
    peer.on("POST", "/chat/completions", [&](const quorlen::testing::RecordedRequest&) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
        return openai_answer("I could not summarise that.");
    });
    peer.clear_requests();
    // The kind of work and the meeting together name the running call; the count of those waiting
    // is looked up by this pair.
    const QueuedFollowUp follow_up{kSummaryFollowUp, "m1"};
    // It starts out as a success, so the failure checked after the join can only have been written
    // by the thread.
    quorlen::Result<Json> automatic = Json();
    std::thread program([&] { automatic = summarise_meeting(app, "m1", std::nullopt, std::nullopt, SummaryAsker::Program); });
    // The program's call has to be at the server before any press is made, so that it is the one
    // the presses join.
    ASSERT_TRUE(quorlen::testing::wait_until([&] { return peer.request_count() == 1; }, std::chrono::seconds(20),
                                             std::chrono::milliseconds(5)));
    // A page opened now sees the summary under way.
    auto running = ok("llm_summary_status", Json{{"meetingId", "m1"}});
    EXPECT_EQ(running["state"], "running");
    EXPECT_EQ(running["automatic"], true);

    // The results are created at their full number before any thread starts, because the threads
    // write through references into this vector and it must not move.
    std::vector<quorlen::Result<Json>> pressed(2, Json());
    std::vector<std::thread> presses;
    for (auto& r : pressed) presses.emplace_back([&] { r = call("llm_summarise_routed", Json{{"meetingId", "m1"}}); });
    // Both presses must be waiting before the answer is released. One that came later would find
    // no running call and send a second request.
    ASSERT_TRUE(quorlen::testing::wait_until([&] { return follow_up_waiting(follow_up) == 2; }, std::chrono::seconds(20),
                                             std::chrono::milliseconds(5)));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The threads write their results without a lock, so all of them are joined before any result
    // is read.
    program.join();
    for (auto& t : presses) t.join();

    ASSERT_FALSE(automatic);
    EXPECT_TRUE(automatic.error().starts_with("Failed to read summary: ")) << automatic.error();
    for (const auto& r : pressed) {
        ASSERT_FALSE(r) << dump_json(*r);
        EXPECT_EQ(r.error(), automatic.error()) << "each press gets the running call's failure";
    }
    EXPECT_EQ(peer.request_count(), 1u) << "one call for the three";

    // Its failure, told to the pages that are open and to one opened later.
    auto told = events_named(kSummaryStatusEvent);
    // One event for the start and one for the end: the presses that joined add none.
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0]["state"], "running");
    EXPECT_EQ(told[1]["state"], "failed");
    EXPECT_EQ(told[1]["error"], automatic.error());
    EXPECT_EQ(told[1]["automatic"], true);
    // The status kept for pages opened later equals the last event, field for field, so both kinds
    // of page show the same.
    EXPECT_EQ(ok("llm_summary_status", Json{{"meetingId", "m1"}}), told[1]);

    // Pressed after it ended: a call of its own.
    peer.on("POST", "/chat/completions", openai_answer(R"({"tldr":"Ship in May","keyPoints":[],"actionItems":[],"decisions":[]})"));
    // The failed call is not kept as an answer for later asks, so this press makes the second
    // request.
    auto again = call("llm_summarise_routed", Json{{"meetingId", "m1"}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(peer.request_count(), 2u);
    auto done = ok("llm_summary_status", Json{{"meetingId", "m1"}});
    EXPECT_EQ(done["state"], "done");
    // The status now describes the user's own call, so it is no longer marked as automatic.
    EXPECT_EQ(done["automatic"], false);
    // A meeting for which no summary was asked has a status of its own kind, not an error.
    EXPECT_EQ(ok("llm_summary_status", Json{{"meetingId", "m2"}})["state"], "none");
}
