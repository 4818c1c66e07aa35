// The diarization run against the stand-in worker: its command line, the output rules, the
// failures, the stored segments and the refusal of a second run.
#include "diarization_fixture.h"
#include "storage/store.h"

namespace quorlen::testing {
namespace {

// Drives the diarization_run command from request to final event with a scripted worker. A test
// sets the worker's output with script(), starts a run through the fixture's helpers and then
// checks the event, the tables and the files left behind. The script travels in environment
// variables, so it has to be set before the run is asked for.
class RunTest : public DiarizationTest {
protected:
    void SetUp() override {
        install_stand_in();
        // The path is only chosen here and the file is not created: a later test takes its
        // appearance as the sign that the worker has started.
        args_file_ = temp_home_.root() / "worker-args.txt";
    }
    // Scripts the stand-in's output for the next run.
    void script(std::string out, int exit_status = 0) {
        // emplace destroys the guard of an earlier script() call before it builds the new one, so
        // two guards for the same variable never overlap when a test scripts several runs.
        out_.emplace("QUORLEN_DIARIZE_STDOUT", std::move(out));
        exit_.emplace("QUORLEN_DIARIZE_EXIT", std::to_string(exit_status));
    }
    // Reads one argument per line, so index 0 is the first argument after the script. A file that
    // was not written gives an empty vector and no error, so a caller must know that a run has
    // filled it before indexing.
    std::vector<std::string> worker_args() {
        std::ifstream in(args_file_);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    fs::path args_file_;
    // The setting for tests that do not look at the arguments. Those that do put a local guard
    // with the path of args_file_ over it.
    ScopedEnvVar args_env_{"QUORLEN_DIARIZE_ARGS", ""};
    // Optional because script() builds them once the values are known.
    std::optional<ScopedEnvVar> out_, exit_;

    void TearDown() override {
        out_.reset();
        exit_.reset();
    }
};

// One output that tries many parsing rules at once: a line that is not JSON, a progress document,
// a time written as 1500.0, a segment without a speaker, a cluster whose embeddingDim disagrees
// with its vector, and a CRLF ending. A's second turn lies inside the first, and B's first 1000 ms
// coincide with the unlabelled segment.
const char* kComplete =
    "plain text is ignored\n"
    "{\"status\":\"progress\",\"done\":1}\n"
    "{\"status\":\"complete\",\"segments\":[{\"startMs\":0,\"endMs\":4000,\"speakerLabel\":\"A\"},"
    "{\"startMs\":1500.0,\"endMs\":2000,\"speakerLabel\":\"A\"},{\"startMs\":5000,\"endMs\":6000},"
    "{\"startMs\":5000,\"endMs\":9000,\"speakerLabel\":\"B\"},{\"startMs\":9000,\"endMs\":9500,\"speakerLabel\":\"C\"}],"
    "\"clusters\":[{\"speakerLabel\":\"A\",\"embedding\":[1,0],\"embeddingDim\":2},"
    "{\"speakerLabel\":\"B\",\"embedding\":[0,1],\"embeddingDim\":3}]}\r\n";

TEST_F(RunTest, StoresKeptSegmentsAssignsLinesAndReportsClusters) {
    ScopedEnvVar args("QUORLEN_DIARIZE_ARGS", args_file_.string());
    add_legacy_line("m1", "l1", 0, "first");
    add_legacy_line("m1", "l2", 5000, "second");
    // A row from an earlier run, present so that the count of stored segments below also shows
    // that a run replaces the old rows and does not add to them.
    exec("INSERT INTO legacy_diarization_segments (id, meeting_id, start_ms, end_ms, speaker_label) VALUES "
         "('old', 'm1', 1, 2, 'OLD')");
    place_recording("m1", two_voice_wav());
    script(kComplete);
    auto [name, payload] = run_and_wait("m1");
    ASSERT_EQ(name, "diarization:complete") << dump_json(payload);
    // Comparing the serialized text also fixes the order of the keys. Line l1 starts at 0, inside
    // A's 0 to 4000, and l2 starts at 5000, exactly where B begins, so the start of a segment
    // belongs to it.
    EXPECT_EQ(dump_json(payload),
              R"({"meetingId":"m1","clusters":[{"label":"A","sampleLines":["first"],"lineIds":["l1"],"totalLines":1},)"
              R"({"label":"B","sampleLines":["second"],"lineIds":["l2"],"totalLines":1}]})")
        << "C speaks 500 ms, under the default 3 s, and is dropped";
    // Five segments came in and OLD was already stored, yet two rows are expected: one for A,
    // whose turn from 1500 to 2000 is covered by 0 to 4000, and one for B.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_diarization_segments WHERE meeting_id = 'm1'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_speakers WHERE meeting_id = 'm1'"), 2);
    EXPECT_TRUE(ok("diarization_has_run", {{"meetingId", "m1"}}).get<bool>());
    auto argv = worker_args();
    // The ten are five pairs of flag and value, so the odd indexes hold values: 1 is the WAV, 5
    // the segmentation model and 7 the speaker count.
    ASSERT_EQ(argv.size(), 10u) << "the arguments after the script";
    EXPECT_EQ(argv[0], "--wav");
    EXPECT_EQ(fs::path(argv[1]), platform::user_data_dir() / "diarize-m1.wav");
    EXPECT_EQ(fs::path(argv[5]), app_data() / "models" / "segmentation.onnx");
    EXPECT_EQ(argv[7], "-1") << "no numSpeakers";
    EXPECT_EQ(argv[9], "0.75");
    EXPECT_FALSE(fs::exists(platform::user_data_dir() / "diarize-m1.wav")) << "the temporary WAV is removed";
    // auto takes a copy, so nothing is read through the temporary lock after this statement ends.
    auto clusters = states.get<diarization::DiarizationState>()->clusters.lock().value()->at("m1");
    EXPECT_EQ(clusters.size(), 1u) << "B's cluster declares 3 numbers for 2 and is not kept";

    script(kComplete);
    // Zero is a given count and must reach the worker as 0, not be turned into the -1 that stands
    // for no count. The check also needs this run's arguments to have replaced the first run's in
    // the file.
    run_and_wait("m1", {{"numSpeakers", 0}});
    EXPECT_EQ(worker_args()[7], "0");
}

// The cases run one after another for the same meeting, so they also show that a failed run leaves
// the meeting free to be run again.
TEST_F(RunTest, WorkerOutcomes) {
    place_recording("m", two_voice_wav());
    struct Case {
        const char* name;
        std::string out;
        int exit_status;
        std::string error;  // empty: the run completes
    };
    const std::string segment = R"({"status":"complete","segments":[{"startMs":0,"endMs":5000,"speakerLabel":"A"}]})";
    // An error document wins over segments reported before it, even with exit status 0. A non-zero
    // status matters when no segments came: after a complete document exit 1 still succeeds, while
    // with no output it fails. No output with status 0 counts as a run that found nobody.
    const std::vector<Case> cases = {
        {"bare error after segments", segment + "\n{\"status\":\"error\"}\n", 0, "diarize.js error: unknown"},
        {"error with text", R"({"status":"error","error":"model broke"})", 0, "diarize.js error: model broke"},
        {"exit 1 after segments succeeds", segment + "\n", 1, ""},
        {"exit 1 without segments", "", 1, "diarize.js exited with non-zero status: Some(1)"},
        {"exit 0 without documents", "", 0, ""},
        {"a line that is not UTF-8", "\xC3\xBF\n", 0, "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        script(c.out, c.exit_status);
        auto [name, payload] = run_and_wait("m");
        if (c.error.empty()) {
            EXPECT_EQ(name, "diarization:complete") << c.name << ": " << dump_json(payload);
        } else {
            EXPECT_EQ(name, "diarization:error") << c.name;
            EXPECT_EQ(payload.value("error", ""), c.error) << c.name;
            EXPECT_EQ(dump_json(payload).find("{\"meetingId\""), 0u) << "meetingId first";
        }
        // Checked after failures and successes alike, since the converted WAV has to go however
        // the run ends.
        EXPECT_FALSE(fs::exists(platform::user_data_dir() / "diarize-m.wav")) << c.name;
    }
}

// The worker is asked for 200 * 1024 = 204800 bytes of standard error, more than the 64 KiB a
// Linux pipe usually holds. If nobody drained that pipe while standard output was being read, the
// worker would block in its write and the completing event would not come.
TEST_F(RunTest, LargeStandardErrorDoesNotStallTheWorker) {
    place_recording("m", two_voice_wav());
    ScopedEnvVar flood("QUORLEN_DIARIZE_STDERR", std::to_string(200 * 1024));
    script(R"({"status":"complete","segments":[{"startMs":0,"endMs":5000,"speakerLabel":"A"}]})");
    EXPECT_EQ(run_and_wait("m").first, "diarization:complete");
}

TEST_F(RunTest, ASecondRunForTheSameMeetingIsRefused) {
    place_recording("m", two_voice_wav());
    place_recording("other", two_voice_wav());
    auto gate = temp_home_.root() / "go";
    // The worker is held until the gate file exists, which keeps the first run alive across the
    // second request. Without the gate the first run could end early and the refusal would depend
    // on timing.
    ScopedEnvVar wait("QUORLEN_DIARIZE_WAIT", gate.string());
    script(R"({"status":"complete","segments":[]})");
    clear_events();
    ok("diarization_run", {{"meetingId", "m"}});
    EXPECT_EQ(err("diarization_run", {{"meetingId", "m"}}), "Diarization already running for meeting m");
    // The refusal is per meeting: another one can start while m is still held.
    ok("diarization_run", {{"meetingId", "other"}});
    // Both workers watch the same path, so this one file releases both runs.
    std::ofstream(gate) << "go";
    EXPECT_EQ(wait_event("m").first, "diarization:complete");
    EXPECT_EQ(wait_event("other").first, "diarization:complete");
}

TEST_F(RunTest, RecordingChoiceAndRefusedIds) {
    script(R"({"status":"complete","segments":[]})");
    auto missing = run_and_wait("absent");
    EXPECT_EQ(missing.second["error"], "Recording file not found: " + (platform::recordings_dir() / "absent.webm").string());

    // A parent step, a backslash and a colon. The command itself accepts such an id, and the run
    // then ends in the same error event as one whose recording is missing.
    for (const std::string bad : {"../m", "a\\b", "c:d"}) {
        auto [name, payload] = run_and_wait(bad);
        EXPECT_EQ(name, "diarization:error");
        EXPECT_TRUE(payload["error"].get<std::string>().starts_with("Recording file not found: ")) << bad;
    }
    EXPECT_FALSE(fs::exists(platform::user_data_dir().parent_path() / "diarize-..")) << "no file outside is touched";

    // With both files the seekable copy is converted: a broken plain file proves which one was read.
    place_recording("both", two_voice_wav(), "_seekable.webm");
    std::ofstream(platform::recordings_dir() / "both.webm") << "not audio";
    EXPECT_EQ(run_and_wait("both").first, "diarization:complete");
    fs::remove(platform::recordings_dir() / "both_seekable.webm");
    // With the seekable copy gone the run falls back to the plain file, and the failed conversion
    // proves that it was read.
    auto conv = run_and_wait("both");
    EXPECT_TRUE(conv.second.value("error", "").starts_with("ffmpeg conversion failed: ")) << dump_json(conv.second);

    // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold, and -1 below is under
    // the range. Both are refused by the command itself, so there is no event to wait for. A
    // caller therefore cannot pass the worker's own -1; leaving the count out is the way to get
    // it.
    EXPECT_NE(err("diarization_run", {{"meetingId", "m"}, {"numSpeakers", 4294967296LL}}).find("invalid args `numSpeakers`"),
              std::string::npos);
    EXPECT_NE(err("diarization_run", {{"meetingId", "m"}, {"numSpeakers", -1}}).find("invalid args `numSpeakers`"),
              std::string::npos);
}

TEST_F(RunTest, ARunOfADeletedMeetingEndsQuietly) {
    script(R"({"status":"complete","segments":[]})");
    // Deleted while its run was asked for: the delete took the recording and marked the records' row.
    exec("INSERT INTO meetings (id, title, deleted_at) VALUES ('gone', 'Gone', datetime('now'))");
    clear_events();
    ok("diarization_run", {{"meetingId", "gone"}});
    // Waits for the running mark to clear and not for an event, because none is expected for this
    // meeting.
    wait_not_running("gone");
    // The events are shared with the code that delivers them, so seen_ is read under the mutex.
    std::lock_guard lock(mutex_);
    for (const auto& [name, payload] : seen_) EXPECT_NE(payload.value("meetingId", ""), "gone") << name << " " << dump_json(payload);
}

// A meeting deleted while its worker runs gets nothing from the run: no segments, no speakers in
// either store, no assigned lines, no remembered voices, no event; nor does a confirmation sent
// by a page that still shows it.
TEST_F(RunTest, AMeetingDeletedWhileItsSpeakersAreIdentifiedGetsNothingFromTheRun) {
    struct Case {
        const char* what;
        bool in_records;  // the meeting records hold it too, beside the store
    } cases[] = {{"in the store and the records", true}, {"in the store alone", false}};
    const auto gate = temp_home_.root() / "go";
    ScopedEnvVar wait("QUORLEN_DIARIZE_WAIT", gate.string());
    ScopedEnvVar args("QUORLEN_DIARIZE_ARGS", args_file_.string());
    // This output has speakers that pass the rules and would fill the tables, so empty tables at
    // the end come from the delete and not from an empty result.
    script(kComplete);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files outlive a pass of the loop. An old gate would let the next worker go at once,
        // and an old arguments file would end the wait below before that worker has started.
        fs::remove(gate);
        fs::remove(args_file_);
        exec("INSERT INTO legacy_meetings (id, title, status) VALUES ('m', 'Launch', 'completed')");
        add_legacy_line("m", "l1", 0, "first");
        add_legacy_line("m", "l2", 5000, "second");
        if (c.in_records) {
            exec("INSERT INTO meetings (id, title) VALUES ('m', 'Launch')");
            exec("INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms) VALUES "
                 "('l1', 'm', 'first', 0, 1000), ('l2', 'm', 'second', 5000, 6000)");
        }
        place_recording("m", two_voice_wav());
        clear_events();
        ok("diarization_run", {{"meetingId", "m"}});
        // Polls for at most 6000 * 10 ms, or 60 s, so a worker that never starts fails the
        // assertion instead of hanging the test.
        for (int i = 0; i < 6000 && !fs::exists(args_file_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(args_file_)) << "the worker runs";
        // The delete has to fall between the worker's start and the opening of the gate; that is
        // the moment this test is about.
        auto deleted = storage::delete_meeting(db_.state(), "m");
        ASSERT_TRUE(deleted) << deleted.error();
        std::ofstream(gate) << "go";
        wait_not_running("m");

        // Gathers the name and row count of each table that still holds something, so one failure
        // message lists all the leftovers.
        std::string kept;
        for (const char* table : {"legacy_diarization_segments", "legacy_speakers", "speakers",
                                  "legacy_meetings_diarization_confirmed", "legacy_transcript_lines", "transcript_lines"})
            if (auto n = count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE meeting_id = 'm'"))
                kept += std::string(table) + " " + std::to_string(n) + "; ";
        EXPECT_EQ(kept, "");
        EXPECT_FALSE(states.get<diarization::DiarizationState>()->clusters.lock().value()->contains("m"))
            << "no voice of it is kept for a confirmation";
        {
            std::lock_guard lock(mutex_);
            for (const auto& [name, payload] : seen_)
                EXPECT_EQ(name, "diarization:started") << "only the start is told: " << dump_json(payload);
        }
        if (c.in_records) {
            EXPECT_NE(err("diarization_confirm", {{"meetingId", "m"}, {"assignments", Json::array({{{"label", "A"}, {"newName", "Ann"}}})}})
                          .find("deleted"),
                      std::string::npos);
            EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_speakers WHERE meeting_id = 'm'"), 0) << "the confirmation wrote nothing";
        }
        // Empties the records so that the second pass begins with the meeting in the store alone.
        exec("DELETE FROM meetings");
    }
}

TEST_F(RunTest, AConversionEndedHalfWayLeavesNoWavBehind) {
    // ffmpeg ended by a quit has written part of the file and exits with 255; this stand-in, first
    // on PATH, does the same at once.
    const fs::path bin = temp_home_.root() / "ffmpeg-bin";
    write_ffmpeg_ended_half_way(bin);
    ScopedEnvVar path("PATH", bin.string() + ":" + std::getenv("PATH"));
    script(R"({"status":"complete","segments":[]})");
    // The recording is written by hand here, and an ofstream does not create folders: without this
    // line the file would silently not be written and the run would fail for another reason.
    fs::create_directories(platform::recordings_dir());
    std::ofstream(platform::recordings_dir() / "cut.webm") << "audio";
    auto [name, payload] = run_and_wait("cut");
    EXPECT_EQ(name, "diarization:error");
    EXPECT_TRUE(payload.value("error", "").starts_with("ffmpeg conversion failed: ")) << dump_json(payload);
    EXPECT_FALSE(fs::exists(platform::user_data_dir() / "diarize-cut.wav")) << "the part stays in the data folder";
}

// No recording is placed, yet the errors name the missing pieces, so those are checked before the
// recording. The script stays missing after its removal while the later errors name a model, which
// shows that the models are checked before the script.
TEST_F(RunTest, MissingPiecesAndAvailability) {
    EXPECT_TRUE(ok("diarization_is_available").get<bool>());
    fs::remove(worker_dir() / "diarize.js");
    EXPECT_FALSE(ok("diarization_is_available").get<bool>()) << "models without the script are not enough";
    EXPECT_EQ(run_and_wait("m").second["error"], "diarize.js worker not found");
    fs::remove(app_data() / "models" / "segmentation.onnx");
    EXPECT_EQ(run_and_wait("m").second["error"], "Segmentation model not found");
    // The home tree's segmentation model lives at a different relative path.
    auto home_models = temp_home_.home() / "Hesmara" / "native" / "diarization" / "models";
    fs::create_directories(home_models / "segmentation");
    // The flat name used under the app data folder comes first, to show that it is not accepted in
    // the home tree.
    std::ofstream(home_models / "segmentation.onnx") << "x";
    EXPECT_FALSE(diarization::diarization_segmentation_model_path());
    std::ofstream(home_models / "segmentation" / "model.onnx") << "x";
    EXPECT_EQ(diarization::diarization_segmentation_model_path(), home_models / "segmentation" / "model.onnx");
    fs::remove(app_data() / "models" / "embedding.onnx");
    EXPECT_EQ(run_and_wait("m").second["error"], "Embedding model not found");
}

TEST_F(RunTest, AFailedSegmentRewriteKeepsTheOldSegments) {
    place_recording("m", two_voice_wav());
    exec("INSERT INTO legacy_diarization_segments (id, meeting_id, start_ms, end_ms, speaker_label) VALUES "
         "('old', 'm', 1, 2, 'OLD')");
    // A is inserted and B then aborts, so the rewrite breaks after it has begun. Finding OLD alone
    // afterwards means that removing the old rows and inserting the new ones succeed or are undone
    // together.
    exec("CREATE TRIGGER refuse_b BEFORE INSERT ON legacy_diarization_segments WHEN NEW.speaker_label = 'B' "
         "BEGIN SELECT RAISE(ABORT, 'no B'); END");
    script(R"({"status":"complete","segments":[{"startMs":0,"endMs":5000,"speakerLabel":"A"},{"startMs":5000,"endMs":9000,"speakerLabel":"B"}]})");
    auto [name, payload] = run_and_wait("m");
    EXPECT_EQ(payload.value("error", ""), "no B");
    EXPECT_EQ(text("SELECT group_concat(speaker_label) FROM legacy_diarization_segments WHERE meeting_id = 'm'"), "OLD");
}

}  // namespace
}  // namespace quorlen::testing
