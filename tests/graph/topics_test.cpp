// Topic analysis and its commands with a stand-in completer: the request, the reply shapes and
// their fallbacks, keyword topics, linking, the worker's progress and a failure half way.
#include <gtest/gtest.h>

#include <condition_variable>

#include "graph/analysis.h"
#include "graph/graph.h"
#include "support/command_db_test.h"

namespace quorlen::testing {
namespace {

// Replaces the model with a function that records each request and returns the current reply. The
// commands reach it through the completer set in the constructor; analyse() hands its own copy
// straight to the analysis.
class TopicsTest : public CommandDbTest {
protected:
    TopicsTest() {
        graph::register_commands(registry);
        graph::set_topic_completer([this](const llm::RouterRequest& r) -> Result<std::string> {
            requests.push_back(r);
            return reply;
        });
    }
    // The completer holds a pointer to this fixture, so it must be cleared before the fixture is
    // gone, or a later analysis would call into a dead object.
    ~TopicsTest() override { graph::set_topic_completer(nullptr); }
    // Stores the meeting as well as one line of text, since analysing all meetings starts from the
    // meeting rows. The text is bound as a parameter and may hold quotes; the id is pasted into
    // SQL and may not.
    void transcript(const std::string& meeting, const std::string& text) {
        exec("INSERT INTO legacy_meetings (id, title) VALUES ('" + meeting + "', 'Meeting " + meeting + "')");
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES (?1, ?2, ?3, 1)",
                                  meeting + "-l", meeting, text));
    }
    // Read into a map, so the order of the rows does not matter to the comparisons.
    std::map<std::string, double> topics(const std::string& meeting) {
        std::map<std::string, double> out;
        auto conn = db_.lock();
        auto stmt = conn->prepare("SELECT topic, weight FROM legacy_meeting_topics WHERE meeting_id = ?1").value();
        stmt.bind(1, meeting);
        while (stmt.step().value()) out[stmt.get_text(0)] = stmt.get_double(1);
        return out;
    }
    // A true result in the checks means that the call did not fail; it says nothing about the bool
    // inside. A bad model reply is not a failure here, because keywords take over.
    Result<bool> analyse(const std::string& meeting) {
        return graph::analyse_meeting_topics(db_.state(), meeting, [this](const llm::RouterRequest& r) -> Result<std::string> {
            requests.push_back(r);
            return reply;
        });
    }
    // Starts as a failure, so a test that sets no reply does not get a usable answer by accident.
    Result<std::string> reply = fail("unset");
    std::vector<llm::RouterRequest> requests;
};

TEST_F(TopicsTest, RequestAndShortTranscripts) {
    // With 19 characters the text is one short of the minimum: the call succeeds without asking
    // the model. The next transcript begins at exactly 20 characters plus a long tail.
    transcript("short", std::string(19, 'a'));
    EXPECT_TRUE(analyse("short"));
    EXPECT_TRUE(requests.empty());
    transcript("ok", std::string(20, 'a') + std::string(2000, 'b'));
    reply = R"({"topics":[{"topic":"X","weight":0.5}]})";
    EXPECT_TRUE(analyse("ok"));
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.task, llm::RouterTask::Tagging);
    EXPECT_EQ(r.system, "You are a topic extraction assistant. Respond only with valid JSON.");
    EXPECT_EQ(r.maxTokens, 300u);
    EXPECT_FLOAT_EQ(r.temperature, 0.3f);
    EXPECT_EQ(r.responseFormat, llm::ResponseFormat::Json);
    EXPECT_FALSE(r.userConfirmedOverWarn);
    ASSERT_EQ(r.messages.size(), 1u);
    // Only the first 1500 characters are sent: all 20 of the a's and 1480 of the 2000 b's.
    EXPECT_EQ(r.messages[0].content, "Extract 5-10 key topics from this meeting transcript. Return JSON: "
                                     "{\"topics\": [{\"topic\": string, \"weight\": 0.0-1.0}]}\nTranscript: " +
                                         std::string(20, 'a') + std::string(1480, 'b'));
}

TEST_F(TopicsTest, ReplyShapesAndFallbacks) {
    // The word roadmap occurs three times in different case and budget once, so the keyword
    // fallback gives 0.6 and 0.2.
    transcript("m", "Roadmap roadmap ROADMAP and budget");
    struct Case {
        Result<std::string> reply;
        std::map<std::string, double> want;
    } cases[] = {
        {R"({"topics":[{"topic":"Budget Planning","weight":5},{"topic":"a","weight":0},{"topic":"b","weight":-1},{"topic":"c","weight":"0.7"}]})",
         {{"budget planning", 1.0}, {"a", 0.1}, {"b", 0.1}, {"c", 0.5}}},
        {R"(Sure! {"topics":[]})", {{"roadmap", 0.6}, {"budget", 0.2}}},
        {"no json at all", {{"roadmap", 0.6}, {"budget", 0.2}}},
        {R"({"topics":[{"name":"x"},3]})", {}},
        {fail("BUDGET_BLOCKED: over the monthly budget\nmore"), {{"roadmap", 0.6}, {"budget", 0.2}}},
        {fail("OFFLINE_FAILURE:{\"id\":1}"), {{"roadmap", 0.6}, {"budget", 0.2}}},
        {fail("provider answered 500"), {{"roadmap", 0.6}, {"budget", 0.2}}},
    };
    // All cases run on the same meeting, so each one also shows that the topics of the case before
    // are replaced.
    for (const auto& c : cases) {
        reply = c.reply;
        ASSERT_TRUE(analyse("m"));
        EXPECT_EQ(topics("m"), c.want) << (c.reply ? *c.reply : c.reply.error());
    }
    // More topics than the prompt asks for are all kept, also when they come without a weight.
    std::string twelve = R"({"topics":[)";
    for (int i = 0; i < 12; ++i) twelve += std::string(i ? "," : "") + R"({"topic":"t)" + std::to_string(i) + R"("})";
    reply = twelve + "]}";
    ASSERT_TRUE(analyse("m"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meeting_topics WHERE source = 'llm'"), 12);
}

TEST_F(TopicsTest, KeywordTopics) {
    struct Case {
        const char* text;
        std::map<std::string, double> want;
    } cases[] = {
        {"Roadmap roadmap ROADMAP", {{"roadmap", 0.6}}},
        {"don't stop", {{"stop", 0.2}}},
        {"über über", {{"über", 0.4}}},
        {"data2024", {{"data", 0.2}}},
        {"team team team team team team with their", {{"team", 1.0}}},
        {"a an the of", {}},
    };
    for (const auto& c : cases) {
        std::map<std::string, double> got;
        for (const auto& t : graph::extract_keyword_topics(c.text, "m")) {
            got[t.topic] = t.weight;
            EXPECT_EQ(t.source, "keyword");
        }
        EXPECT_EQ(got, c.want) << c.text;
    }
    // Nine different words go in and at most seven topics come out.
    EXPECT_EQ(graph::extract_keyword_topics("alpha beta gamma delta epsilon zeta etaa theta iota", "m").size(), 7u);
}

TEST_F(TopicsTest, LinksAtTheThresholdKeepManualOnesAndFailureKeepsOldTopics) {
    transcript("a", "a transcript long enough to analyse");
    transcript("b", "another transcript long enough here");
    transcript("c", "a third transcript long enough too");
    // A manual link on the very pair that will also get an automatic one, to show that linking
    // leaves it alone.
    exec("INSERT INTO legacy_meeting_links (id, source_meeting_id, target_meeting_id, link_type) VALUES ('man', 'a', 'b', 'manual')");
    reply = R"({"topics":[{"topic":"x"},{"topic":"z"},{"topic":"w"}]})";
    ASSERT_TRUE(analyse("b"));
    // The seventh topic is an upper-case X, which still matches the x of b. Seven topics make the
    // share too small for a link: 1 of 7.
    reply = R"({"topics":[{"topic":"q1"},{"topic":"q2"},{"topic":"q3"},{"topic":"q4"},{"topic":"q5"},{"topic":"q6"},{"topic":"X"}]})";
    ASSERT_TRUE(analyse("c"));
    reply = R"({"topics":[{"topic":"X"},{"topic":"y"}]})";
    ASSERT_TRUE(analyse("a"));
    // a–b: 1 shared of 3 (0.333) links; a–c: 1 of 7 (0.142) does not; c–b was 1 of 7 too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meeting_links WHERE link_type = 'auto'"), 1);
    EXPECT_EQ(text("SELECT source_meeting_id || target_meeting_id || shared_topics FROM legacy_meeting_links WHERE "
                   "link_type = 'auto'"),
              "ab[\"x\"]");
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meeting_links WHERE link_type = 'manual'"), 1);

    // A failure while writing the new topics keeps the old ones and the links.
    exec("CREATE TRIGGER boom BEFORE INSERT ON legacy_meeting_topics WHEN NEW.topic = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); END");
    reply = R"({"topics":[{"topic":"fine"},{"topic":"boom"}]})";
    auto r = analyse("a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "boom");
    EXPECT_EQ(topics("a"), (std::map<std::string, double>{{"x", 0.5}, {"y", 0.5}}));
    // The automatic link and the manual one are both still there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meeting_links"), 2);
}

TEST_F(TopicsTest, CommandsAndWorkerProgress) {
    transcript("m1", "a transcript long enough to analyse");
    // The second meeting has neither title nor transcript, and the third already has a topic, so a
    // run over all meetings must skip the third.
    exec("INSERT INTO legacy_meetings (id, title) VALUES ('m2', NULL), ('m3', 'Three')");
    exec("INSERT INTO legacy_meeting_topics (id, meeting_id, topic) VALUES ('t', 'm3', 'done')");
    reply = R"({"topics":[{"topic":"x"}]})";
    EXPECT_TRUE(ok("graph_analyse_one", {{"meetingId", "m1"}}).is_null());
    EXPECT_EQ(topics("m1").size(), 1u);
    EXPECT_FALSE(call("graph_analyse_one", Json::object()));

    // Without its topics m1 counts as not analysed, so the run takes m1 and m2: a total of 2.
    exec("DELETE FROM legacy_meeting_topics WHERE meeting_id = 'm1'");
    std::mutex m;
    std::condition_variable cv;
    std::vector<Json> progress;
    // The events come from the worker, so the list is only touched under the mutex that the wait
    // below shares.
    events.add_listener([&](const std::string& name, const Json& payload) {
        if (name != "graph:analysis_progress") return;
        std::lock_guard<std::mutex> lock(m);
        progress.push_back(payload);
        cv.notify_all();
    });
    EXPECT_TRUE(ok("graph_analyse_all").is_null());
    std::unique_lock<std::mutex> lock(m);
    // The condition is checked before sleeping, so a run that finished before this line is not
    // missed. The wait ends with the final event, and the 30 seconds only bound a run that hangs.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !progress.empty() && progress.back()["complete"] == true; }));
    ASSERT_EQ(progress.size(), 3u);
    // The order of the two meetings is left open, so their titles are compared as a set. The NULL
    // title is shown as "Untitled".
    std::set<std::string> titles{progress[0]["currentMeeting"], progress[1]["currentMeeting"]};
    EXPECT_EQ(titles, (std::set<std::string>{"Meeting m1", "Untitled"}));
    // The event for a meeting counts those finished before it: the second says 1, and only the
    // final one says 2.
    EXPECT_EQ(progress[1]["processed"], 1);
    // A meeting without a transcript counts as processed and not as failed.
    EXPECT_EQ(progress[2], (Json{{"processed", 2}, {"total", 2}, {"currentMeeting", nullptr}, {"complete", true}, {"linksCreated", 0}, {"failed", 0}}));
}

// A run whose model gives no usable answer stands in word counts but leaves the meeting to
// analyse again; once a good answer came, the meeting is done.
TEST_F(TopicsTest, OnlyAGoodAnswerMarksAMeetingAnalysed) {
    transcript("m1", "roadmap roadmap budget budget hiring");
    std::mutex m;
    std::condition_variable cv;
    std::vector<Json> finals;
    events.add_listener([&](const std::string& name, const Json& payload) {
        // Keeps only the last event of each run, which holds the totals.
        if (name != "graph:analysis_progress" || payload["complete"] != true) return;
        std::lock_guard<std::mutex> lock(m);
        finals.push_back(payload);
        cv.notify_all();
    });
    auto run_all = [&]() -> Json {
        // The count before the start tells this run's final event from those of earlier runs.
        const size_t before = finals.size();
        EXPECT_TRUE(ok("graph_analyse_all").is_null());
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return finals.size() > before; }));
        // If no final event ever came, a null value is returned, so the checks fail without
        // reading from an empty list.
        return finals.empty() ? Json() : finals.back();
    };
    struct Case {
        Result<std::string> reply;
        const char* why;
    } bad[] = {{"I cannot help with that.", "an answer without JSON"},
               {R"({"topics":[]})", "an empty topic list"},
               {fail("error trying to connect: tcp connect error: connection refused"), "a failed call"}};
    for (const auto& c : bad) {
        reply = c.reply;
        Json done = run_all();
        // Stays at 1 in each round, so the keyword topics left by the round before did not mark
        // the meeting as done.
        EXPECT_EQ(done["total"], 1) << c.why;
        EXPECT_EQ(done["failed"], 1) << c.why;
        EXPECT_EQ(topics("m1").count("roadmap"), 1u) << "word counts stand in after " << c.why;
    }
    reply = R"({"topics":[{"topic":"Planning","weight":0.9}]})";
    Json good = run_all();
    EXPECT_EQ(good["total"], 1);
    EXPECT_EQ(good["failed"], 0);
    EXPECT_EQ(topics("m1"), (std::map<std::string, double>{{"planning", 0.9}}));
    EXPECT_EQ(run_all()["total"], 0) << "a meeting the model answered for is not analysed again";
}

}  // namespace
}  // namespace quorlen::testing
