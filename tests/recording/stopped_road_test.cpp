// What follows a stopped recording is the program's to finish: whatever the window does after
// Stop (nothing, a reload before the stop arrived, the end of the program), the meeting ends
// completed and transcribed once, its lines copied to the meeting records.
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../diarization/diarization_fixture.h"
#include "core/fs.h"
#include "diarization/diarization.h"
#include "core/time.h"
#include "llm/router_test_util.h"
#include "recording/followups.h"
#include "recording_fixture.h"
#include "settings/settings.h"
#include "storage/store.h"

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

// Pages press Transcribe while the stop still makes the recording's files: one by hand as the
// bridge's callers ask (answered when the run ends), one in the background as the pages ask
// (answered at once, the run shown under way), one answering the stop. All join the program's
// own transcription: the engine runs once and the meeting has one set of lines.
TEST_F(StoppedRoadTest, TranscriptionsAskedDuringTheStopsConversionsJoinTheProgramsRun) {
    const auto& spoken = speech();  // made by the converter before it is held
    const auto gate = temp_home_.root() / "release-the-converter";
    const auto runs = temp_home_.root() / "whisper-runs.log";
    const auto bin = temp_home_.root() / "slow-converter";
    fs::create_directories(bin);
    {
        // The converter holds every conversion until the test lets it go.
        std::ofstream tool(bin / "ffmpeg");
        tool << "#!/bin/sh\n"
                "if [ \"$1\" != -version ]; then : > \"$FFMPEG_GATE.waiting\"; "
                "while [ ! -e \"$FFMPEG_GATE\" ]; do sleep 0.02; done; fi\n"
                "exec /usr/bin/ffmpeg \"$@\"\n";
    }
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    ScopedEnv gated("FFMPEG_GATE", gate.string());
    ScopedEnv logged("WHISPER_STUB_LOG", runs.string());
    record(kStopped, spoken.webm, "audio/webm;codecs=opus");
    auto stop = std::async(std::launch::async, [&] { return call("audio_stop"); });
    const fs::path converting = gate.string() + ".waiting";
    for (int i = 0; i < 6000 && !fs::exists(converting); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(converting)) << "the stop converts";

    auto by_hand = std::async(std::launch::async, [&] { return call("transcription_start", {{"meetingId", kStopped}}); });
    auto answering = std::async(std::launch::async, [&] {
        return call("transcription_start", {{"meetingId", kStopped}, {"autoStart", true}});
    });
    const auto page = ok("transcription_start", {{"meetingId", kStopped}, {"background", true}});
    EXPECT_EQ(page["running"], true) << "answered at once, with the run under way";
    EXPECT_EQ(ok("transcription_status", {{"meetingId", kStopped}})["running"], true);
    EXPECT_FALSE(fs::exists(runs)) << "nothing ran the engine before the stop's files were made";

    std::ofstream(gate).flush();
    for (auto* a : {&stop, &by_hand, &answering}) {
        auto r = a->get();
        EXPECT_TRUE(r) << r.error();
    }
    wait_for_the_program();
    const auto n = store_lines();
    EXPECT_GE(n, 2);
    EXPECT_EQ(record_lines(), n) << "one set of lines in the store and the records";
    EXPECT_EQ(full_runs(runs), 1u) << "the engine ran once";
    EXPECT_EQ(events_named("transcription:complete").size(), 1u) << "one run";
    Json status;
    for (int i = 0; i < 600 && (status = ok("transcription_status", {{"meetingId", kStopped}}))["running"] == true; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["last"]["ok"], true);
    EXPECT_EQ(status["last"]["segmentCount"], n);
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
    let_recordings_fall_silent();
    EXPECT_EQ(ok("audio_recover_interrupted", {{"meetingId", kStopped}, {"recordedHere", true}}),
              (Json{{"recovered", true}, {"status", "completed"}}));
    wait_for_the_program();
    EXPECT_EQ(status(), "completed");
    EXPECT_GE(store_lines(), 2);
}

// Two pages record at once: page 1 presses Stop (the program hears of it first), page 2 starts
// its meeting before page 1's last chunks and its stop arrive, and each page's chunks name their
// meeting. Both recordings end whole in their own files, each transcribed once.
TEST_F(StoppedRoadTest, TwoRecordingsAtOnceEachEndWholeInTheirOwnMeeting) {
    const std::string second = "5b000000-0000-4000-8000-0000000000b2";
    exec("INSERT INTO legacy_meetings (id, title, status) VALUES ('" + second + "', 'Take 6', 'recording')");
    exec("INSERT INTO meetings (id, title) VALUES ('" + second + "', 'Take 6')");
    const auto audio = read_bytes(speech().webm);
    const std::size_t slice = 4096;
    auto slices = [&](std::size_t from, std::size_t to) {
        std::vector<std::string> out;
        for (std::size_t at = from; at < std::min(to, audio.size()); at += slice)
            out.push_back(audio.substr(at, std::min(slice, std::min(to, audio.size()) - at)));
        return out;
    };
    const std::size_t half = audio.size() / 2 / slice * slice;
    start(kStopped, "audio/webm;codecs=opus");
    for (const auto& s : slices(0, half)) ASSERT_TRUE(send_chunk(kStopped, s));
    EXPECT_EQ(ok("audio_stop_requested", {{"meetingId", kStopped}}), Json(true));
    start(second, "audio/webm;codecs=opus");
    EXPECT_NE(err("audio_write_chunk", {{"chunk", {1}}}).find("Several meetings are being recorded"), std::string::npos)
        << "a chunk that names no meeting goes to neither";
    auto first_rest = slices(half, audio.size());
    auto second_all = slices(0, audio.size());
    for (std::size_t i = 0; i < std::max(first_rest.size(), second_all.size()); ++i) {
        if (i < first_rest.size()) {
            ASSERT_TRUE(send_chunk(kStopped, first_rest[i])) << "page 1's last chunks";
        }
        if (i < second_all.size()) {
            ASSERT_TRUE(send_chunk(second, second_all[i])) << "page 2's chunks";
        }
    }
    ok("audio_stop", {{"meetingId", kStopped}});
    EXPECT_TRUE(recording::is_being_recorded(states, second)) << "page 1's stop leaves page 2 recording";
    ok("audio_stop", {{"meetingId", second}});

    for (const std::string& id : {std::string(kStopped), second}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(read_bytes(recording::recording_webm_path(id)), audio) << "every acknowledged byte, in its own file";
    }
    for (int i = 0; i < 6000 && (events_named("transcription:complete").size() < 2 || owed() > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::map<std::string, int> completed, announced;
    for (const auto& [name, payload] : events_named("transcription:complete")) ++completed[payload["meetingId"].get<std::string>()];
    for (const auto& [name, payload] : events_named("transcription:auto_start")) ++announced[payload["meeting_id"].get<std::string>()];
    const std::map<std::string, int> once{{kStopped, 1}, {second, 1}};
    EXPECT_EQ(announced, once) << "each stop is announced once";
    EXPECT_EQ(completed, once) << "each meeting is transcribed once";
    EXPECT_EQ(owed(), 0);
    for (const std::string& id : {std::string(kStopped), second}) {
        EXPECT_EQ(text("SELECT status FROM legacy_meetings WHERE id = '" + id + "'"), "completed") << id;
        EXPECT_GE(count("SELECT COUNT(*) FROM legacy_transcript_lines WHERE meeting_id = '" + id + "'"), 2) << id;
    }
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

// The quit ends the children first and the runtime after: a transcription whose whisper tool the
// quit ended failed for the quit, not of itself, so it is owed again rather than given up.
TEST_F(StoppedRoadTest, ATranscriptionWhoseToolTheQuitEndedIsOwedAgain) {
    const auto started = temp_home_.root() / "whisper-started";
    {
        std::ofstream tool(app_data() / "native" / "whisper" / "bin" / "whisper-cli", std::ios::trunc);
        tool << "#!/bin/sh\n"
                "if [ \"$1\" = \"--help\" ]; then echo 'usage: whisper-cli [options] file0.wav'; exit 0; fi\n"
                "touch '" << started.string() << "'\n"
                "exec sleep 600\n";
    }
    exec(std::string("UPDATE legacy_meetings SET status = 'completed' WHERE id = '") + kStopped + "'");
    fs::copy_file(speech().webm, recording::recording_webm_path(kStopped));
    exec(std::string("INSERT INTO meeting_followups (meeting_id, step, updated_at) VALUES ('") + kStopped + "', 'transcribe', 0)");
    recording::recover_interrupted_recordings(app);
    for (int i = 0; i < 6000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(started)) << "the whisper tool runs";

    auto quitting = platform::stop_children(std::chrono::milliseconds(200));
    // Until the program's run of the steps has let go of the meeting.
    EXPECT_FALSE(transcription::road_transcription_outcome(kStopped, true).has_value()) << "no outcome for a run the quit ended";
    EXPECT_EQ(text(std::string("SELECT step FROM meeting_followups WHERE meeting_id = '") + kStopped + "'"), "transcribe")
        << "the transcription is owed to the next start";
    EXPECT_EQ(store_lines(), 0);
}

// The meeting recorded and stopped again while the last stop's transcription runs, which then
// fails: that failure ends the last stop's work only, and the new stop is still transcribed.
TEST_F(StoppedRoadTest, AStepEndingAnEarlierStopsWorkLeavesTheNewStopOwed) {
    const auto hold = temp_home_.root() / "release-the-engine";
    const auto runs = temp_home_.root() / "whisper-runs.log";
    ScopedEnv logged("WHISPER_STUB_LOG", runs.string());
    std::optional<ScopedEnv> held(std::in_place, "WHISPER_STUB_HOLD", hold.string());
    std::optional<ScopedEnv> failing(std::in_place, "WHISPER_STUB_EXIT", "1");
    record(kStopped, speech().webm, "audio/webm;codecs=opus");
    ok("audio_stop");
    for (int i = 0; i < 6000 && full_runs(runs) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(full_runs(runs), 1u) << "the first stop's transcription is under way";

    // The next run neither waits nor fails; the one under way does both.
    held.reset();
    failing.reset();
    record(kStopped, speech().webm, "audio/webm;codecs=opus");
    ok("audio_stop");
    std::ofstream(hold).flush();
    wait_for_the_program();
    transcription::wait_until_road_lets_go(kStopped);
    EXPECT_EQ(full_runs(runs), 2u) << "the second stop got a transcription of its own";
    EXPECT_GE(store_lines(), 2);
}

TEST_F(StoppedRoadTest, TheProgramsRunUsesTheEngineRegistryAsItStands) {
    exec(std::string("UPDATE legacy_meetings SET status = 'completed' WHERE id = '") + kStopped + "'");
    fs::copy_file(speech().webm, recording::recording_webm_path(kStopped));
    auto& registry = *states.get<recording::EngineRegistry>();
    auto& chosen = states.get<settings::SettingsState>()->settings;
    struct Case {
        const char* what;
        const char* settings_engine;
        std::optional<const char*> set_engine;  // what set_engine chose before the run
        bool whisper_ran;  // the stand-in whisper tool made the lines; a Moonshine run finds no model here
    } cases[] = {
        {"set_engine alone chose Moonshine", "whisper", "moonshine", false},
        {"set_engine chose whisper over the settings' Moonshine", "moonshine", "whisper", true},
        {"nothing chose since the start: the settings' engine", "moonshine", std::nullopt, false},
        {"nothing chose since the start, the settings say whisper", "whisper", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh start's registry.
        **registry.engine.lock() = recording::EngineKind::Whisper;
        registry.chosen = false;
        (*chosen.lock())->transcriptionEngine = c.settings_engine;
        if (c.set_engine) ok("set_engine", {{"engine", *c.set_engine}});
        exec("DELETE FROM legacy_transcript_lines; DELETE FROM transcript_lines");
        clear_events();
        exec(std::string("INSERT INTO meeting_followups (meeting_id, step, updated_at) VALUES ('") + kStopped + "', 'transcribe', 0)");
        recording::recover_interrupted_recordings(app);
        wait_for_the_program();
        EXPECT_EQ(store_lines() > 0, c.whisper_ran);
        // The run after it: nothing chose anew, so the registry still holds what the first run used.
        exec("DELETE FROM legacy_transcript_lines; DELETE FROM transcript_lines");
        (*chosen.lock())->transcriptionEngine = c.whisper_ran ? "moonshine" : "whisper";
        clear_events();
        exec(std::string("INSERT INTO meeting_followups (meeting_id, step, updated_at) VALUES ('") + kStopped + "', 'transcribe', 0)");
        recording::recover_interrupted_recordings(app);
        wait_for_the_program();
        EXPECT_EQ(store_lines() > 0, c.whisper_ran) << "a later change of the settings alone is not the registry's";
    }
}

// The summary step owed from an earlier run, with a loopback OpenAI-compatible provider as the
// model whose calls are counted.
class OwedSummaryTest : public StoppedRoadTest {
protected:
    explicit OwedSummaryTest(std::shared_ptr<llm::LlmDispatcher> dispatcher = llm::testing::fast_dispatcher())
        : peer(llm::testing::shared_peer()) {
        keyring_store::install_credential_store(std::make_shared<keyring_store::MemoryCredentialStore>());
        llm::set_resource_root(llm::testing::router_resources());
        llm::forget_local_catalog();
        states.emplace<llm::LlmState>();
        states.manage<llm::LlmDispatcher>(std::move(dispatcher));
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
        if (c.calls == 1) {
            // The pages hear of it as the program's own summary.
            auto told = events_named("llm:summary-status");
            ASSERT_GE(told.size(), 2u);
            EXPECT_EQ(told[told.size() - 2].second["state"], "running");
            EXPECT_EQ(told.back().second["state"], "done");
            EXPECT_EQ(told.back().second["automatic"], true);
        }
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


// A meeting deleted while the program transcribes it or writes its summary: what was under way
// is dropped, and nothing of the meeting is stored afterwards.
class DeletedOnTheRoadTest : public OwedSummaryTest {
protected:
    DeletedOnTheRoadTest() {
        if (auto chosen = states.get<settings::SettingsState>()->settings.lock()) (*chosen)->autoSummarise = true;
        // Two action items, which would become two tasks on the board.
        peer.on("POST", "/chat/completions", [this](const RecordedRequest&) {
            if (delete_in_summary) delete_meeting();
            return llm::testing::openai_answer(
                R"({"tldr":"From the model","keyPoints":[],"actionItems":["Book the room","Send the plan"],"decisions":[]})");
        });
    }

    void delete_meeting() {
        auto deleted = storage::delete_meeting(db_.state(), kStopped);
        ASSERT_TRUE(deleted) << deleted.error();
    }
    // Once the program's run of the meeting's steps has let go of it.
    void wait_for_the_road() { transcription::wait_until_road_lets_go(kStopped); }
    std::string stored_for_the_meeting() {
        const std::string m = kStopped;
        std::string out;
        for (const auto& [what, sql] : std::vector<std::pair<const char*, std::string>>{
                 {"store lines", "legacy_transcript_lines WHERE meeting_id = '" + m + "'"},
                 {"store summary", "legacy_summaries WHERE meeting_id = '" + m + "'"},
                 {"store actions", "legacy_actions WHERE meeting_id = '" + m + "'"},
                 {"records lines", "transcript_lines WHERE meeting_id = '" + m + "'"},
                 {"records summary", "summaries WHERE meeting_id = '" + m + "'"},
                 {"board tasks", "actions WHERE meeting_id = '" + m + "'"},
                 {"memory passages", "mem_content_chunks"},
                 {"owed steps", "meeting_followups"}})
            if (auto n = count("SELECT COUNT(*) FROM " + sql)) out += std::string(what) + " " + std::to_string(n) + "; ";
        for (const auto& file : {recording::recording_webm_path(m), recording::recording_wav_path(m)})
            if (fs::exists(file)) out += file.filename().string() + "; ";
        return out;
    }

    bool delete_in_summary = false;
};

TEST_F(DeletedOnTheRoadTest, AMeetingDeletedWhileTranscribedGetsNoLinesAndNoSummary) {
    const fs::path gate = temp_home_.root() / "gate";
    ScopedEnv held("WHISPER_STUB_GATE", gate.string());
    fs::copy_file(speech().webm, recording::recording_webm_path(kStopped));
    exec(std::string("INSERT INTO meeting_followups (meeting_id, step, updated_at) VALUES ('") + kStopped + "', 'transcribe', 0)");
    recording::recover_interrupted_recordings(app);
    // The stand-in has read the recording and waits: the delete lands while it transcribes.
    for (int i = 0; i < 6000 && !fs::exists(gate.string() + ".waiting"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(gate.string() + ".waiting")) << "the transcription started";
    delete_meeting();
    ASSERT_TRUE(write_file_atomic(gate, "go"));
    wait_for_the_road();

    EXPECT_EQ(stored_for_the_meeting(), "");
    EXPECT_EQ(peer.request_count(), 0u) << "no summary was asked for";
}

TEST_F(DeletedOnTheRoadTest, AMeetingDeletedWhileItsSummaryIsWrittenGetsNone) {
    delete_in_summary = true;
    exec(std::string("INSERT INTO meeting_followups (meeting_id, step, updated_at) VALUES ('") + kStopped + "', 'summarise', 0)");
    recording::recover_interrupted_recordings(app);
    for (int i = 0; i < 6000 && peer.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(peer.request_count(), 1u) << "the summary was asked for";
    wait_for_the_road();

    EXPECT_EQ(stored_for_the_meeting(), "");
    EXPECT_EQ(peer.request_count(), 1u) << "and not asked for again";
}

// Where speakers are told apart automatically and the worker and its models are there, the
// program identifies them after its transcription, with no page open and once however many
// pages answer the stop; the real worker runs on the generated models.
class RoadSpeakersTest : public StoppedRoadTest {
protected:
    RoadSpeakersTest() {
        diarization::manage_states(states);
        install_diarization_worker(app_data());
        if (auto chosen = states.get<settings::SettingsState>()->settings.lock()) (*chosen)->autoDiarize = true;
    }
    // Two voices the generated models tell apart, as the page records them.
    static const fs::path& two_voices_webm() {
        static fs::path webm = [] {
            auto out = make_temp_dir("quorlen-road-voices") / "talk.webm";
            auto r = platform::run_capture(
                {"ffmpeg", "-y", "-v", "error", "-i", two_voice_wav().string(), "-c:a", "libopus", "-f", "webm", out.string()});
            if (!r || r->status != 0) ADD_FAILURE() << "ffmpeg: " << (r ? r->err : r.error());
            return out;
        }();
        return webm;
    }
    void expect_speakers_identified_once() {
        transcription::wait_until_road_lets_go(kStopped);
        auto done = events_named("diarization:complete");
        ASSERT_EQ(done.size(), 1u) << "one identification";
        EXPECT_EQ(events_named("diarization:started").size(), 1u);
        EXPECT_TRUE(events_named("diarization:error").empty());
        EXPECT_EQ(done[0].second["clusters"].size(), 2u) << dump_json(done[0].second);
        const std::string m = kStopped;
        EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_speakers WHERE meeting_id = '" + m + "'"), 2);
        EXPECT_EQ(count("SELECT COUNT(*) FROM speakers WHERE meeting_id = '" + m + "'"), 2) << "and the records";
        EXPECT_GT(store_lines(), 0);
        EXPECT_EQ(count("SELECT COUNT(DISTINCT speaker_id) FROM legacy_transcript_lines WHERE speaker_id IN "
                        "(SELECT id FROM legacy_speakers)"),
                  2)
            << "the lines are given both speakers";
    }
};

TEST_F(RoadSpeakersTest, AfterItsTranscriptionTheProgramIdentifiesTheSpeakersWithNoPageOpen) {
    record(kStopped, two_voices_webm(), "audio/webm;codecs=opus");
    ok("audio_stop");
    wait_for_the_program();
    expect_speakers_identified_once();
}

TEST_F(RoadSpeakersTest, TwoPagesAnsweringTheStopGetOneIdentification) {
    record(kStopped, two_voices_webm(), "audio/webm;codecs=opus");
    ok("audio_stop");
    const Json answer{{"meetingId", kStopped}, {"autoStart", true}};
    auto first = std::async(std::launch::async, [&] { return call("transcription_start", answer); });
    auto second = std::async(std::launch::async, [&] { return call("transcription_start", answer); });
    for (auto* a : {&first, &second}) {
        auto r = a->get();
        EXPECT_TRUE(r) << r.error();
    }
    wait_for_the_program();
    expect_speakers_identified_once();
}

TEST_F(RoadSpeakersTest, WithoutItsModelsOrWhenTurnedOffTheStepEndsQuietly) {
    struct Case {
        const char* what;
        bool turned_on, models;
    } cases[] = {{"the models are missing", true, false}, {"identification is turned off", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM legacy_transcript_lines; DELETE FROM transcript_lines");
        clear_events();
        if (auto chosen = states.get<settings::SettingsState>()->settings.lock()) (*chosen)->autoDiarize = c.turned_on;
        if (!c.models) fs::remove(app_data() / "models" / "embedding.onnx");
        record(kStopped, two_voices_webm(), "audio/webm;codecs=opus");
        ok("audio_stop");
        wait_for_the_program();
        transcription::wait_until_road_lets_go(kStopped);
        EXPECT_GT(store_lines(), 0);
        EXPECT_TRUE(events_named("diarization:").empty()) << "nothing is told";
        EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_speakers"), 0);
        if (!c.models)
            fs::copy_file(models_dir() / "embedding.onnx", app_data() / "models" / "embedding.onnx");
    }
}

// The meeting recorded again and stopped while the program still writes the summary of its last
// stop: each stop gets a transcription of its own, and the window answering a stop gets that
// stop's outcome. The model holds each summary until the test lets it answer.
class StopDuringTheSummaryTest : public OwedSummaryTest {
protected:
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        int asked = 0, released = 0;
    };

    // A summary may be held for as long as the next stop takes on a loaded machine.
    static std::shared_ptr<llm::LlmDispatcher> patient_dispatcher() {
        net::ClientOptions o{std::chrono::seconds(120), std::chrono::milliseconds(500), std::chrono::seconds(5)};
        return *llm::build_adapter_http_clients(llm::AdapterClientOptions{o, o, o, o});
    }

    StopDuringTheSummaryTest() : OwedSummaryTest(patient_dispatcher()) {
        if (auto chosen = states.get<settings::SettingsState>()->settings.lock()) (*chosen)->autoSummarise = true;
        peer.on("POST", "/chat/completions", [held = held_](const RecordedRequest&) {
            std::unique_lock lock(held->mutex);
            const int mine = ++held->asked;
            held->changed.notify_all();
            held->changed.wait(lock, [&] { return held->released >= mine; });
            return llm::testing::openai_answer(R"({"tldr":"From the model","keyPoints":[],"actionItems":[],"decisions":[]})");
        });
    }
    ~StopDuringTheSummaryTest() override { release(1 << 20); }

    void wait_for_summaries(int n) {
        std::unique_lock lock(held_->mutex);
        ASSERT_TRUE(held_->changed.wait_for(lock, std::chrono::seconds(120), [&] { return held_->asked >= n; }))
            << "summary " << n << " was asked for (" << held_->asked << " so far)";
    }
    void release(int n) {
        std::lock_guard lock(held_->mutex);
        held_->released = std::max(held_->released, n);
        held_->changed.notify_all();
    }
    int summaries_asked() {
        std::lock_guard lock(held_->mutex);
        return held_->asked;
    }
    // The takes the meeting's stored lines come from (the stand-in numbers each line of a take).
    std::string line_texts() {
        return text(std::string("SELECT group_concat(DISTINCT rtrim(text, ' 0123456789')) FROM legacy_transcript_lines "
                                "WHERE meeting_id = '") +
                    kStopped + "'").value_or("");
    }
    // Until nothing is owed and the program's run of the steps has let go of the meeting.
    void wait_until_done() {
        for (int i = 0; i < 12000 && owed() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(owed(), 0) << "the program owes the meeting nothing more";
        transcription::wait_until_road_lets_go(kStopped);
    }
    std::future<Result<Json>> answer_the_stop() {
        return std::async(std::launch::async, [this] {
            return call("transcription_start", {{"meetingId", kStopped}, {"autoStart", true}});
        });
    }

    std::shared_ptr<Held> held_ = std::make_shared<Held>();
    std::optional<ScopedEnv> said_;
};

TEST_F(StopDuringTheSummaryTest, EachStopGetsItsOwnTranscriptionAndItsWindowThatStopsOutcome) {
    const auto runs = temp_home_.root() / "whisper-runs.log";
    ScopedEnv logged("WHISPER_STUB_LOG", runs.string());
    said_.emplace("WHISPER_STUB_TEXT", "First take");
    record(kStopped, speech().webm, "audio/webm;codecs=opus");
    ok("audio_stop");
    wait_for_summaries(1);
    EXPECT_EQ(line_texts(), "First take");

    // Recorded again while the first stop's summary is written.
    said_.emplace("WHISPER_STUB_TEXT", "Second take");
    record(kStopped, speech().webm, "audio/webm;codecs=opus");
    ok("audio_stop");
    auto second = answer_the_stop();
    release(1);
    wait_for_summaries(2);
    auto answered = second.get();
    EXPECT_TRUE(answered) << answered.error();
    EXPECT_EQ(line_texts(), "Second take") << "the second stop was transcribed before its window was answered";

    // And again, this time with an engine that fails: its window hears of that failure, not of
    // the second stop's success.
    record(kStopped, speech().webm, "audio/webm;codecs=opus");
    std::optional<ScopedEnv> failing(std::in_place, "WHISPER_STUB_EXIT", "1");
    ok("audio_stop");
    auto third = answer_the_stop();
    release(2);
    auto failed = third.get();
    EXPECT_FALSE(failed) << "the third stop's own outcome";
    failing.reset();
    wait_until_done();

    EXPECT_EQ(full_runs(runs), 3u) << "one engine run per stop";
    EXPECT_EQ(events_named("transcription:complete").size(), 3u);
    EXPECT_EQ(summaries_asked(), 2) << "a summary for each stop that was transcribed";
    EXPECT_EQ(line_texts(), "Second take") << "a failed run keeps the lines it would have replaced";
}

// The program ends after the second stop, before its transcription is done: the next start owes
// and runs it.
TEST_F(StopDuringTheSummaryTest, TheSecondStopsTranscriptionIsOwedAcrossARestart) {
    said_.emplace("WHISPER_STUB_TEXT", "First take");
    record(kStopped, speech().webm, "audio/webm;codecs=opus");
    ok("audio_stop");
    wait_for_summaries(1);

    const auto runs = temp_home_.root() / "whisper-runs.log";
    const auto hold = temp_home_.root() / "release-the-engine";
    std::optional<ScopedEnv> logged(std::in_place, "WHISPER_STUB_LOG", runs.string());
    std::optional<ScopedEnv> held(std::in_place, "WHISPER_STUB_HOLD", hold.string());
    said_.emplace("WHISPER_STUB_TEXT", "Second take");
    record(kStopped, speech().webm, "audio/webm;codecs=opus");
    ok("audio_stop");
    release(1);
    // The second stop's transcription is under way when the program ends.
    for (int i = 0; i < 12000 && full_runs(runs) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(full_runs(runs), 1u) << "the second stop's transcription started after the first stop's summary";
    {
        auto quitting = platform::stop_children(std::chrono::milliseconds(200));
        transcription::wait_until_road_lets_go(kStopped);
    }
    EXPECT_EQ(text(std::string("SELECT step FROM meeting_followups WHERE meeting_id = '") + kStopped + "'"), "transcribe");
    EXPECT_EQ(line_texts(), "First take");

    held.reset();
    release(1 << 20);
    recording::recover_interrupted_recordings(app);
    wait_until_done();
    EXPECT_EQ(line_texts(), "Second take");
    EXPECT_EQ(full_runs(runs), 2u);
    EXPECT_EQ(summaries_asked(), 2);
}

}  // namespace
}  // namespace quorlen::testing
