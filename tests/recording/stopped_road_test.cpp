// What follows a stopped recording is the program's to finish: whatever the window does after
// Stop (nothing, a reload before the stop arrived, the end of the program), the meeting ends
// completed and transcribed once, its lines copied to the meeting records.
#include <fstream>
#include <future>
#include <thread>

#include "core/time.h"
#include "llm/router_test_util.h"
#include "recording/followups.h"
#include "recording_fixture.h"
#include "settings/settings.h"

namespace quorlen::testing {
namespace {

constexpr const char* kStopped = "5b000000-0000-4000-8000-0000000000b1";

class StoppedRoadTest : public RecordingTest {
protected:
    StoppedRoadTest() {
        install_whisper_stub();
        auto chosen = settings::settings_default();
        chosen.autoSummarise = false;  // no language model here; the summary step has tests of its own
        states.emplace<settings::SettingsState>(chosen);
        recording::set_followup_runner(transcription::start_meeting_road);
        exec(std::string("INSERT INTO legacy_meetings (id, title, status) VALUES ('") + kStopped + "', 'Take 5', 'recording')");
        exec(std::string("INSERT INTO meetings (id, title) VALUES ('") + kStopped + "', 'Take 5')");
    }
    ~StoppedRoadTest() override { recording::set_followup_runner(nullptr); }

    std::string status() { return text(std::string("SELECT status FROM legacy_meetings WHERE id = '") + kStopped + "'").value_or(""); }
    std::int64_t store_lines() { return count("SELECT COUNT(*) FROM legacy_transcript_lines"); }
    std::int64_t record_lines() { return count("SELECT COUNT(*) FROM transcript_lines"); }
    std::int64_t owed() { return count("SELECT COUNT(*) FROM meeting_followups"); }
    // The stand-in whisper tool's full runs in its log (live passes read "_partial" files).
    static std::size_t full_runs(const fs::path& log) {
        std::ifstream in(log);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += !line.empty() && line.find("_partial") == std::string::npos;
        return n;
    }
    // Until the program's transcription has been announced and nothing more is owed.
    void wait_for_the_program() {
        for (int i = 0; i < 6000 && (events_named("transcription:complete").empty() || owed() > 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(events_named("transcription:complete").empty()) << "the program transcribed the meeting";
        ASSERT_EQ(owed(), 0) << "and owes it nothing more";
    }
};

TEST_F(StoppedRoadTest, AStopNoWindowAnswersEndsTranscribedOnceAndCopied) {
    record(kStopped, speech().webm, "audio/webm;codecs=opus");
    ok("audio_stop");
    EXPECT_EQ(events_named("transcription:auto_start").size(), 1u) << "the window is still told";
    wait_for_the_program();
    EXPECT_EQ(status(), "completed");
    const auto n = store_lines();
    EXPECT_GE(n, 2);
    EXPECT_EQ(record_lines(), n) << "the records got the lines in the same step";

    // The window's answer comes late (it was busy, or is a new page): it gets the program's run.
    ok("transcription_start", {{"meetingId", kStopped}, {"autoStart", true}});
    EXPECT_EQ(store_lines(), n) << "one set of lines";
    EXPECT_EQ(events_named("transcription:complete").size(), 1u) << "one run";
}

// Every window answers the stop; however many do, while the program transcribes or after it
// did, each gets the program's outcome and the meeting one transcription. A window asking by
// hand later gets a run of its own.
TEST_F(StoppedRoadTest, EveryWindowThatAnswersTheStopGetsTheOneTranscription) {
    const auto hold = temp_home_.root() / "release-the-engine";
    const auto runs = temp_home_.root() / "whisper-runs.log";
    ScopedEnv held("WHISPER_STUB_HOLD", hold.string());
    ScopedEnv logged("WHISPER_STUB_LOG", runs.string());
    record(kStopped, speech().webm, "audio/webm;codecs=opus");
    ok("audio_stop");
    for (int i = 0; i < 6000 && !fs::exists(runs); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(runs)) << "the program's transcription is under way";
    const Json answer{{"meetingId", kStopped}, {"autoStart", true}};
    auto first = std::async(std::launch::async, [&] { return call("transcription_start", answer); });
    auto second = std::async(std::launch::async, [&] { return call("transcription_start", answer); });
    std::ofstream(hold).flush();
    for (auto* a : {&first, &second}) {
        auto r = a->get();
        EXPECT_TRUE(r) << r.error();
    }
    wait_for_the_program();
    EXPECT_EQ(ok("transcription_start", answer), Json(nullptr)) << "a third, after the program's run";
    const auto n = store_lines();
    EXPECT_GE(n, 2);
    EXPECT_EQ(record_lines(), n) << "one set of lines in the store and the records";
    EXPECT_EQ(events_named("transcription:complete").size(), 1u) << "one run";
    EXPECT_EQ(full_runs(runs), 1u) << "the engine ran once";

    ok("transcription_start", {{"meetingId", kStopped}});
    EXPECT_EQ(events_named("transcription:complete").size(), 2u) << "asked by hand, a run of its own";
}

// Where the program did not transcribe the stop itself, the first window's run is the stop's.
TEST_F(StoppedRoadTest, WithoutTheProgramsRunTheFirstAnsweringWindowsRunServesTheOthers) {
    recording::set_followup_runner(nullptr);
    record(kStopped, speech().webm, "audio/webm;codecs=opus");
    ok("audio_stop");
    const Json answer{{"meetingId", kStopped}, {"autoStart", true}};
    ok("transcription_start", answer);
    ok("transcription_start", answer);
    EXPECT_EQ(events_named("transcription:complete").size(), 1u) << "one run";
    EXPECT_GE(store_lines(), 2);
}

TEST_F(StoppedRoadTest, AStopWhoseWindowWentBeforeTheStopArrivedIsNeverCalledCutOff) {
    record(kStopped, speech().webm, "audio/webm;codecs=opus");
    EXPECT_EQ(ok("audio_stop_requested", {{"meetingId", kStopped}}), Json(true));
    EXPECT_EQ(ok("audio_stop_requested", {{"meetingId", "another"}}), Json(false)) << "only the meeting being recorded";
    // The window reloaded before its audio_stop: the new page finds the meeting still recording.
    EXPECT_EQ(ok("audio_recover_interrupted", {{"meetingId", kStopped}, {"recordedHere", true}}),
              (Json{{"recovered", true}, {"status", "completed"}}));
    wait_for_the_program();
    EXPECT_EQ(status(), "completed");
    EXPECT_GE(store_lines(), 2);
}

TEST_F(StoppedRoadTest, WhatAnEarlierRunOwedIsDoneAtTheNextStart) {
    exec(std::string("UPDATE legacy_meetings SET status = 'completed' WHERE id = '") + kStopped + "'");
    fs::copy_file(speech().webm, recording::recording_webm_path(kStopped));
    exec(std::string("INSERT INTO meeting_followups (meeting_id, step, updated_at) VALUES ('") + kStopped + "', 'transcribe', 0)");
    recording::recover_interrupted_recordings(app);
    wait_for_the_program();
    EXPECT_GE(store_lines(), 2);
    EXPECT_EQ(record_lines(), store_lines());
}

// The summary step owed from an earlier run, with a loopback OpenAI-compatible provider as the
// model whose calls are counted.
class OwedSummaryTest : public StoppedRoadTest {
protected:
    OwedSummaryTest() : peer(llm::testing::shared_peer()) {
        keyring_store::install_credential_store(std::make_shared<keyring_store::MemoryCredentialStore>());
        llm::set_resource_root(llm::testing::router_resources());
        llm::forget_local_catalog();
        states.emplace<llm::LlmState>();
        states.manage<llm::LlmDispatcher>(llm::testing::fast_dispatcher());
        exec("INSERT OR IGNORE INTO budget_settings (id) VALUES ('default')");
        exec("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES "
             "('provider.openai-compat-custom.base_url', '\"" + peer.base_url() + "\"', datetime('now'))");
        {
            auto conn = db_.lock();
            EXPECT_TRUE(llm::upsert_task_route(
                *conn, llm::TaskRoute{llm::RouterTask::Summarization, "openai-compat-custom", "custom-model", std::nullopt, false, {}}));
        }
        peer.clear_requests();
        peer.on("POST", "/chat/completions",
                llm::testing::openai_answer(R"({"tldr":"From the model","keyPoints":[],"actionItems":[],"decisions":[]})"));
        exec(std::string("UPDATE legacy_meetings SET status = 'completed' WHERE id = '") + kStopped + "'");
        exec(std::string("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES ('l1', '") + kStopped +
             "', 'We agreed on the budget.', 0)");
        exec(std::string("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e-take5', 'unclassified', "
                         "'meeting', '") + kStopped + "')");
    }
    ~OwedSummaryTest() override {
        llm::set_resource_root(std::nullopt);
        keyring_store::install_credential_store(nullptr);
    }

    void wait_until_nothing_is_owed() {
        for (int i = 0; i < 6000 && owed() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(owed(), 0) << "the program owes the meeting nothing more";
        // And until its run of the steps has let go of the meeting, so the next pass runs them.
        EXPECT_FALSE(transcription::road_transcription_outcome(kStopped, true).has_value()) << "nothing was transcribed";
    }

    llm::testing::HttpPeer& peer;
};

TEST_F(OwedSummaryTest, TheNextStartAsksForTheOwedSummaryOnlyWhenNoneWasStoredSinceTheStepWasOwed) {
    const std::int64_t owed_at = unix_millis_now() - 60'000;
    struct Case {
        const char* what;
        std::optional<std::int64_t> stored_at;  // the stored summary's created_at
        bool in_records;  // the stored summary had reached the meeting records too
        std::size_t calls;
        const char* tldr;
    } cases[] = {
        {"the summary was stored and handed on, and the program ended before its step was cleared", owed_at + 2'000, true, 0,
         "Stored before the end"},
        {"the summary was stored and the program ended before it reached the records", owed_at + 2'000, false, 0,
         "Stored before the end"},
        {"no summary was stored", std::nullopt, false, 1, "From the model"},
        {"the stored summary is of the transcript before the meeting was transcribed again", owed_at - 2'000, true, 1,
         "From the model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM legacy_summaries; DELETE FROM summaries; DELETE FROM mem_content_chunks; DELETE FROM meeting_followups");
        peer.clear_requests();
        if (c.stored_at) {
            exec(std::string("INSERT INTO legacy_summaries (meeting_id, tldr, key_points, action_items, decisions, created_at) "
                             "VALUES ('") + kStopped + "', 'Stored before the end', '[]', '[]', '[]', " +
                 std::to_string(*c.stored_at) + ")");
            // As the records got it when it was stored.
            if (c.in_records)
                exec(std::string("INSERT INTO summaries (id, meeting_id, body, created_at, updated_at) VALUES ('s-before', '") +
                     kStopped + R"(', '{"tldr":"Stored before the end","keyPoints":[],"actionItems":[],"decisions":[]}', )" +
                     "strftime('%Y-%m-%dT%H:%M:%fZ', " + std::to_string(*c.stored_at) + " / 1000.0, 'unixepoch'), datetime('now'))");
        }
        exec(std::string("INSERT INTO meeting_followups (meeting_id, step, updated_at) VALUES ('") + kStopped + "', 'summarise', " +
             std::to_string(owed_at) + ")");

        recording::recover_interrupted_recordings(app);
        wait_until_nothing_is_owed();

        EXPECT_EQ(peer.request_count(), c.calls) << "model calls";
        EXPECT_EQ(text(std::string("SELECT tldr FROM legacy_summaries WHERE meeting_id = '") + kStopped + "'"), c.tldr);
        if (c.stored_at && c.calls == 0) {
            EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM summaries WHERE meeting_id = '") + kStopped + "'"), 1)
                << "the records hold the stored summary once";
            EXPECT_EQ(text(std::string("SELECT json_extract(body, '$.tldr') FROM summaries WHERE meeting_id = '") + kStopped + "'"),
                      c.tldr);
        }
        EXPECT_GT(count("SELECT COUNT(*) FROM mem_content_chunks WHERE element_id = 'e-take5'"), 0)
            << "the memory's reading, the step after the summary, was done";
    }
}

}  // namespace
}  // namespace quorlen::testing
