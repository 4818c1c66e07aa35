// What follows a stopped recording is the program's to finish: whatever the window does after
// Stop (nothing, a reload before the stop arrived, the end of the program), the meeting ends
// completed and transcribed once, its lines copied to the meeting records.
#include <thread>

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
    ok("transcription_start", {{"meetingId", kStopped}});
    EXPECT_EQ(store_lines(), n) << "one set of lines";
    EXPECT_EQ(events_named("transcription:complete").size(), 1u) << "one run";
}

TEST_F(StoppedRoadTest, AStopWhoseWindowWentBeforeTheStopArrivedIsNeverCalledCutOff) {
    record(kStopped, speech().webm, "audio/webm;codecs=opus");
    EXPECT_EQ(ok("audio_stop_requested", {{"meetingId", kStopped}}), Json(true));
    EXPECT_EQ(ok("audio_stop_requested", {{"meetingId", "another"}}), Json(false)) << "only the meeting being recorded";
    // The window reloaded before its audio_stop: the new page finds the meeting still recording.
    EXPECT_EQ(ok("audio_recover_interrupted", {{"meetingId", kStopped}}), (Json{{"recovered", true}, {"status", "completed"}}));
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

}  // namespace
}  // namespace quorlen::testing
