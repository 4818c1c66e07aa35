// Recording commands, the live-pass gate and the retention sweep.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "core/base64.h"
#include "recording_fixture.h"
#include "support/full_disk.h"

namespace quorlen::testing {
namespace {

constexpr const char* kMeeting = "6f1c2d34-0000-4000-8000-00000000aa01";

// True when ffmpeg reports a duration for the file.
bool has_duration(const fs::path& file) {
    // Without an output file ffmpeg exits with an error but still describes its input on stderr,
    // so the text is searched and the exit status is not looked at. A container without a stored
    // length is reported as "N/A", which counts as no duration.
    auto r = platform::run_capture({"ffmpeg", "-hide_banner", "-i", file.string()});
    return r && r->err.find("Duration: ") != std::string::npos && r->err.find("Duration: N/A") == std::string::npos;
}

TEST_F(RecordingTest, StopMakesASeekableCopyAndA48kWavForBothEncodings) {
    struct Case {
        const char* name;
        fs::path source;
        const char* mime;
    } cases[] = {{"webm/opus", speech().webm, "audio/webm;codecs=opus"}, {"mp4/aac", speech().mp4, "audio/mp4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both rounds record the same meeting id, so events left from the first would spoil the
        // counts of one below.
        clear_events();
        record(kMeeting, c.source, c.mime);
        auto dir = ok("audio_stop");
        EXPECT_EQ(dir, recordings().string());
        // The received file is named .webm whatever its container, so the MP4 round looks for its
        // bytes under the same name.
        EXPECT_EQ(read_bytes(recordings() / (std::string(kMeeting) + ".webm")), read_bytes(c.source))
            << "the received file holds the chunks exactly as sent";
        auto seekable = recordings() / (std::string(kMeeting) + "_seekable.webm");
        ASSERT_TRUE(fs::exists(seekable));
        EXPECT_TRUE(has_duration(seekable)) << "the seekable copy carries a duration";
        EXPECT_EQ(wav_format(recordings() / (std::string(kMeeting) + ".wav")), (std::pair<int, int>{48000, 1}));
        auto started = events_named("transcription:auto_start");
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].second, (Json{{"meeting_id", kMeeting}}));
        auto told = events_named("meetings:changed");
        ASSERT_EQ(told.size(), 1u) << "every page that shows the meeting recording hears that it stopped";
        EXPECT_EQ(told[0].second, (Json{{"meetingId", kMeeting}}));
    }
}

// A converter (first on PATH from the folder answered) that makes the WAV only once `hold` exists.
fs::path converter_held_until(const fs::path& hold) {
    const auto bin = hold.parent_path() / "slow-bin";
    fs::create_directories(bin);
    // The script holds back just the calls whose arguments contain -sample_fmt, and looks for the
    // file every 0.05 seconds. Other calls, such as the one for the seekable copy, go straight
    // through. The real ffmpeg is named by its full path because a search on PATH would find this
    // script again.
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\ncase \"$*\" in *-sample_fmt*) while [ ! -e '" << hold.string()
                                  << "' ]; do sleep 0.05; done;; esac\nexec /usr/bin/ffmpeg \"$@\"\n";
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    return bin;
}

// Hands a call to the dispatcher as a page's request arrives: queued in its lane in the order given.
std::future<Result<Json>> deliver(lib::Dispatcher& dispatcher, const char* name, Json args) {
    // A promise cannot be copied, and the answer may come after this function has returned. The
    // callback therefore shares ownership of it, which keeps it alive until the answer is set. A
    // second answer to the same call would throw.
    auto answered = std::make_shared<std::promise<Result<Json>>>();
    auto future = answered->get_future();
    lib::CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.respond = [answered](Result<Json> r) { answered->set_value(std::move(r)); };
    dispatcher.deliver(std::move(c));
    return future;
}

// Until the stop of kMeeting has made its seekable copy: it now makes (or waits to make) the WAV.
void wait_for_the_wav_step() {
    const auto seekable = recording::recording_seekable_webm_path(kMeeting);
    // Gives up after 6000 looks of 10 ms, about a minute. The seekable copy serves as the signal
    // because it is made before the WAV, and the held converter lets it through.
    for (int i = 0; i < 6000 && !fs::exists(seekable); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(seekable)) << "the stop converts";
}

// A stop lets the next recording start while it converts; what reads or replaces the stopped
// meeting's files waits for its conversions. The converter here waits to make the WAV until the
// test lets it go.
TEST_F(RecordingTest, AStopsConversionsHoldUpTheNextRecordingButNotTheMeetingsOwnFiles) {
    const auto hold = temp_home_.root() / "release-the-converter";
    // The folder with the script goes in front, so its ffmpeg is found before the real one. The
    // rest of PATH stays because the script itself needs sleep.
    ScopedEnv path("PATH", converter_held_until(hold).string() + ":" + std::getenv("PATH"));
    record(kMeeting, speech().webm, "audio/webm;codecs=opus");
    // The stop answers after its conversions, and those wait for a file that this test creates
    // further down. Called directly it would block the test for good, so it runs on a thread of
    // its own.
    auto stopped = std::async(std::launch::async, [&] { return call("audio_stop"); });
    wait_for_the_wav_step();
    const std::string next = "6f1c2d34-0000-4000-8000-00000000aa02";
    store_meeting(next);
    auto started = std::async(std::launch::async, [&] { return call("audio_start", {{"meetingId", next}}); });
    // The outcome is kept in a variable and checked after the converter is released. A future from
    // std::async waits for its call when it is destroyed, so leaving the test early would hang on
    // the held stop.
    const bool started_while_converting = started.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    auto read = std::async(std::launch::async, [&] { return call("audio_get_base64", {{"meetingId", kMeeting}}); });
    std::ofstream(hold).flush();  // before any check that could end the test, so nothing is left waiting
    EXPECT_TRUE(started_while_converting) << "the next recording waited for the stop's conversions";
    EXPECT_TRUE(stopped.get());
    EXPECT_TRUE(started.get());
    // Before the WAV exists the command would answer with the received file instead. Equality with
    // the WAV's bytes therefore shows that the read waited for the conversion and did not merely
    // succeed.
    auto wav = read_bytes(recording::recording_wav_path(kMeeting));
    ASSERT_FALSE(wav.empty());
    EXPECT_EQ(read.get(), Json(base64_encode(std::span(reinterpret_cast<const unsigned char*>(wav.data()), wav.size()))))
        << "the stopped meeting's recording is read once its WAV is made";
    EXPECT_EQ(events_named("transcription:auto_start").size(), 1u);
}

// A page opens the stopped meeting while its conversions run: its reads wait for the meeting's
// own files, never in the way of the next meeting's start. The calls are queued in this order
// before the start, as they come from the pages.
TEST_F(RecordingTest, WaitingForAStoppedMeetingsFilesHoldsUpNoOtherMeeting) {
    const auto hold = temp_home_.root() / "release-the-converter";
    ScopedEnv path("PATH", converter_held_until(hold).string() + ":" + std::getenv("PATH"));
    // The row says the meeting is recording, so a recovery that ran ahead of the stop would find
    // something to close. That makes its answer at the end of the test telling.
    exec(std::string("INSERT INTO legacy_meetings (id, title, status) VALUES ('") + kMeeting + "', 'Launch', 'recording')");
    record(kMeeting, speech().webm, "audio/webm;codecs=opus");
    auto stopped = std::async(std::launch::async, [&] { return call("audio_stop"); });
    wait_for_the_wav_step();
    auto read = deliver(dispatcher, "audio_get_base64", {{"meetingId", kMeeting}});
    auto recovered = deliver(dispatcher, "audio_recover_interrupted", {{"meetingId", kMeeting}});
    // Nothing was recorded for this third meeting here, and its delete is still expected to
    // succeed. It stands in the queue ahead of the start, like the two calls that have to wait.
    auto deleted = deliver(dispatcher, "audio_delete_recording", {{"meetingId", "6f1c2d34-0000-4000-8000-00000000aa03"}});
    store_meeting("6f1c2d34-0000-4000-8000-00000000aa02");
    auto started = deliver(dispatcher, "audio_start", {{"meetingId", "6f1c2d34-0000-4000-8000-00000000aa02"}});
    const bool started_while_converting = started.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const bool converting = !fs::exists(hold);
    std::ofstream(hold).flush();  // before any check that could end the test, so nothing is left waiting
    EXPECT_TRUE(started_while_converting && converting) << "the next meeting's start waited for another meeting's files";
    EXPECT_TRUE(stopped.get());
    EXPECT_TRUE(started.get());
    EXPECT_TRUE(deleted.get());
    auto wav = read_bytes(recording::recording_wav_path(kMeeting));
    ASSERT_FALSE(wav.empty());
    EXPECT_EQ(read.get(), Json(base64_encode(std::span(reinterpret_cast<const unsigned char*>(wav.data()), wav.size()))))
        << "the stopped meeting's recording is read once its WAV is made";
    // The recovery ran after the stop had set the status to completed, so it changed nothing. Had
    // it gone first, it would have answered that it recovered the meeting.
    EXPECT_EQ(recovered.get(), (Json{{"recovered", false}, {"status", "completed"}})) << "the stop closed it, not the recovery";
}

// The stopped meeting recorded again, or its recording deleted, while its conversions run: each
// waits for the meeting's own files outside the lane, so another meeting's audio goes on meanwhile.
TEST_F(RecordingTest, AStartOrDeleteWaitingForItsMeetingsFilesHoldsUpNoOtherMeetingsAudio) {
    const std::string other = "6f1c2d34-0000-4000-8000-00000000aa02";
    store_meeting(other);
    for (const char* command : {"audio_start", "audio_delete_recording"}) {
        SCOPED_TRACE(command);
        // Each round needs a file name of its own: the first round's file still exists in the
        // second, and a converter that looked for it would not wait at all.
        const auto hold = temp_home_.root() / (std::string("release-the-converter-") + command);
        ScopedEnv path("PATH", converter_held_until(hold).string() + ":" + std::getenv("PATH"));
        record(kMeeting, speech().webm, "audio/webm;codecs=opus");
        auto stopped = std::async(std::launch::async, [&] { return call("audio_stop", {{"meetingId", kMeeting}}); });
        wait_for_the_wav_step();
        ok("audio_start", {{"meetingId", other}});
        // This call is queued before the other meeting's chunk and cannot finish until the
        // converter is released. If it waited inside the lane, the chunk behind it would get no
        // answer within the 60 seconds.
        auto waiting = deliver(dispatcher, command, {{"meetingId", kMeeting}});
        auto chunk = deliver(dispatcher, "audio_write_chunk", {{"meetingId", other}, {"chunk", {1, 2, 3}}});
        const bool heard = chunk.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        const bool converting = !fs::exists(hold);
        std::ofstream(hold).flush();  // before any check that could end the test, so nothing is left waiting
        EXPECT_TRUE(heard && converting) << "another meeting's chunk waited behind this meeting's files";
        EXPECT_TRUE(stopped.get());
        EXPECT_TRUE(waiting.get());
        EXPECT_TRUE(chunk.get());
        ok("audio_stop", {{"meetingId", other}});
        // In the audio_start round the waiting call has opened the meeting again, and it must be
        // stopped before its files are deleted. In the audio_delete_recording round nothing is
        // open and the stop is left out.
        if (recording::is_being_recorded(states, kMeeting)) ok("audio_stop", {{"meetingId", kMeeting}});
        // The next round waits for a seekable copy of its own.
        ok("audio_delete_recording", {{"meetingId", kMeeting}});
    }
}

TEST_F(RecordingTest, AChunkThatFindsNoRoomLeavesTheFileAsItWas) {
    // Builds the arguments from JSON text with n bytes of value 7, so the chunk takes the route of
    // a call that arrives as text.
    auto chunk = [&](std::size_t n) {
        return *registry.read_args("audio_write_chunk", dump_json(Json{{"chunk", Json(std::vector<int>(n, 7))}}));
    };
    start(kMeeting);
    // With speech reported as inactive a chunk starts no live pass, so no pass runs beside the
    // writes whose file sizes are checked here.
    ok("audio_set_vad_state", {{"active", false}});
    ok("audio_write_chunk", chunk(1000));
    // The chunk fills the file up to the limit and then finds no room.
    auto refused = with_file_size_limit_here(4096, [&] {
        // Success and failure both become a string, so a chunk that is wrongly accepted shows up
        // as "written" in the comparison below.
        auto r = call("audio_write_chunk", chunk(10000));
        return r ? std::string("written") : r.error();
    });
    EXPECT_EQ(refused, "Failed to write audio chunk: the disk is full");
    const auto file = recordings() / (std::string(kMeeting) + ".webm");
    // The file held 1000 bytes and the limit is 4096, so 3096 bytes of the refused chunk could
    // still be written before the failure. They have to be cut off again, or the next chunk would
    // follow half a chunk and the recording would be broken in the middle.
    EXPECT_EQ(fs::file_size(file), 1000u) << "nothing of the refused chunk stays";
    ok("audio_write_chunk", chunk(24));
    EXPECT_EQ(fs::file_size(file), 1024u) << "the next chunk follows the last whole one";
}

TEST_F(RecordingTest, WithoutFfmpegOnlyTheReceivedFileRemainsAndTheEventStillGoes) {
    const auto& webm = speech().webm;  // made while the tools are still reachable
    // The tool search looks in fixed system folders as well as on PATH, so both have to be emptied
    // before ffmpeg counts as missing.
    recording::tool_search().system_dirs.clear();
    auto empty = make_temp_dir("no-tools");
    ScopedEnv path("PATH", empty.string());
    record(kMeeting, webm, nullptr);
    ok("audio_stop");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(recordings())) names.push_back(e.path().filename().string());
    // The whole folder is compared, so a half-made copy or a temporary left by the failed
    // conversions would show as an extra name.
    EXPECT_EQ(names, std::vector<std::string>{std::string(kMeeting) + ".webm"});
    EXPECT_EQ(events_named("transcription:auto_start").size(), 1u);
    EXPECT_EQ(ok("check_ffmpeg_available"), Json(false));
}

// A chunk no recording takes is refused in words, so its page can tell the user its audio is not kept.
TEST_F(RecordingTest, AChunkNoRecordingKeepsIsRefusedAndBadInputIsRefused) {
    const std::string other = "6f1c2d34-0000-4000-8000-00000000aa09";
    const std::string not_kept = "No recording is open for this meeting, so this audio is not being kept";
    EXPECT_EQ(err("audio_write_chunk", {{"chunk", {1, 2, 3}}}), not_kept) << "no recording at all";
    EXPECT_EQ(ok("audio_stop"), Json(recordings().string())) << "stop without a recording still answers the folder";
    EXPECT_TRUE(events_named("transcription:auto_start").empty());
    start(kMeeting);
    ok("audio_set_vad_state", {{"active", false}});
    EXPECT_EQ(send_chunk(other, "xyz").error(), not_kept) << "a chunk for another meeting";
    ASSERT_TRUE(send_chunk(kMeeting, "abc"));
    ok("audio_stop", {{"meetingId", kMeeting}});
    EXPECT_EQ(send_chunk(kMeeting, "def").error(), not_kept) << "a chunk after its stop";
    // The file holds the one accepted chunk. Neither "xyz", sent for the other meeting, nor "def",
    // sent after the stop, was written, and the next check shows that the other meeting got no
    // file either.
    EXPECT_EQ(read_bytes(recording::recording_webm_path(kMeeting)), "abc");
    EXPECT_FALSE(fs::exists(recording::recording_webm_path(other)));

    start(kMeeting);
    // The chunks are wrong in different ways: 256 and -1 lie outside the 0 to 255 of a byte, 1.5
    // is not whole, and a string or null is no list of bytes.
    for (const Json& chunk : {Json{1, 256}, Json{-1}, Json{1.5}, Json("abc"), Json(nullptr), Json{Json::array()}}) {
        const auto refused = err("audio_write_chunk", {{"chunk", chunk}});
        EXPECT_NE(refused.find("invalid args `chunk`"), std::string::npos) << chunk;
        // Read from the call's text as the hosts read it: the same words.
        auto read = registry.read_args("audio_write_chunk", dump_json(Json{{"chunk", chunk}}));
        // Reading the text succeeds even when the chunk is bad. The refusal comes when the command
        // is called, which is why both routes can be held to the same message.
        ASSERT_TRUE(read) << chunk;
        EXPECT_EQ(err("audio_write_chunk", std::move(*read)), refused) << chunk;
    }
    EXPECT_EQ(err("audio_write_chunk", *registry.read_args("audio_write_chunk", R"({"chunk":[1,256]})")),
              "invalid args `chunk` for command `audio_write_chunk`: invalid value: integer `256`, expected u8");
    EXPECT_EQ(err("audio_write_chunk", *registry.read_args("audio_write_chunk", "{}")),
              "invalid args `chunk` for command `audio_write_chunk`: command audio_write_chunk missing required key chunk");
    // The id becomes part of a file name, so path separators, a colon, a bare ".." and the empty
    // id are refused by the three commands tried here, not just by the one that writes.
    for (const char* id : {"../evil", "/tmp/x", "a\\b", "c:d", "..", ""}) {
        EXPECT_NE(err("audio_start", {{"meetingId", id}}).find("Invalid meeting id"), std::string::npos) << id;
        EXPECT_NE(err("audio_get_base64", {{"meetingId", id}}).find("Invalid meeting id"), std::string::npos) << id;
        EXPECT_NE(err("audio_delete_recording", {{"meetingId", id}}).find("Invalid meeting id"), std::string::npos) << id;
    }
    // Joined to the recordings folder unchecked, "../evil" would have put its file one level above
    // it.
    EXPECT_FALSE(fs::exists(recordings().parent_path() / "evil.webm"));
}

// The bytes of the i-th chunk a crash trial sends: sizes that never line up with a buffer.
std::vector<std::uint8_t> trial_chunk(int i) {
    // Sizes run from 700 to 999: chunk 0 has 700 bytes, chunk 8 has 996 and chunk 9 drops back to
    // 733. The content depends on i and j alone, so the parent can rebuild what the killed child
    // sent without being told.
    std::vector<std::uint8_t> out(700 + (i * 37) % 300);
    for (std::size_t j = 0; j < out.size(); ++j) out[j] = static_cast<std::uint8_t>(i * 31 + j);
    return out;
}

// Run only as the child of the kill trial below: records, acknowledging each chunk on a pipe
// once the command has answered, until it is killed.
TEST_F(RecordingTest, DISABLED_CrashTrialChild) {
    const char* fd_text = std::getenv("QUORLEN_CRASH_TRIAL_FD");
    // The variable is set just by the kill trial, so a run that includes disabled tests skips this
    // one instead of recording without end.
    if (!fd_text) GTEST_SKIP() << "run by AcknowledgedChunksSurviveAKill";
    FILE* acks = ::fdopen(std::atoi(fd_text), "w");
    ASSERT_NE(acks, nullptr);
    start(kMeeting);
    ok("audio_set_vad_state", {{"active", false}});
    // The child has a temporary home of its own that the parent cannot know, so it names the file
    // and the folder first. The parent needs the folder too, because a killed child does not clean
    // up after itself.
    std::fprintf(acks, "%s\n%s\n", recording::recording_webm_path(kMeeting).c_str(), temp_home_.root().c_str());
    std::fflush(acks);
    for (int i = 0;; ++i) {
        ok("audio_write_chunk", {{"chunk", trial_chunk(i)}});
        std::fprintf(acks, "%d\n", i);
        // Output to a pipe is buffered, so without the flush the parent would not hear of a chunk
        // until much later.
        std::fflush(acks);
    }
}

TEST_F(RecordingTest, AcknowledgedChunksSurviveAKill) {
    // The kill comes after the first chunk, after a few and after many, so the result does not
    // hang on one particular fill of a buffer.
    for (int kill_after : {1, 9, 40}) {
        SCOPED_TRACE("killed after " + std::to_string(kill_after) + " acknowledged chunks");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid;
        {
            // Set before the fork so that the new program inherits it, and limited to this block
            // so that it does not stay set in the parent for longer than the child needs it.
            ScopedEnv trial("QUORLEN_CRASH_TRIAL_FD", std::to_string(fds[1]));
            // The child replaces itself with a new run of this same test binary instead of going
            // on as a copy. After a fork just the calling thread exists, and locks held by other
            // threads would stay locked. The write end of the pipe stays open across the exec.
            pid = ::fork();
            if (pid == 0) {
                ::close(fds[0]);
                ::execl("/proc/self/exe", "test_recording", "--gtest_also_run_disabled_tests",
                        "--gtest_filter=RecordingTest.DISABLED_CrashTrialChild", static_cast<char*>(nullptr));
                ::_exit(127);
            }
        }
        ASSERT_GT(pid, 0);
        ::close(fds[1]);
        FILE* acks = ::fdopen(fds[0], "r");
        char line[4096];
        std::string file, root;
        // fgets keeps the newline, so the last character is dropped to get the bare path.
        if (std::fgets(line, sizeof line, acks)) file = std::string(line, std::strlen(line) - 1);
        if (std::fgets(line, sizeof line, acks)) root = std::string(line, std::strlen(line) - 1);
        // Chunks are numbered from 0, so the acknowledgement "8" means nine chunks and ends the
        // trial for nine. If the child ends early, reading fails, the count stays short and the
        // check after the kill reports it.
        int acked = 0;
        while (acked < kill_after && std::fgets(line, sizeof line, acks)) acked = std::atoi(line) + 1;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::fclose(acks);
        ASSERT_EQ(acked, kill_after) << "the child stopped early";

        std::string sent;
        std::size_t acknowledged = 0;
        // The child may have written further chunks between the last acknowledgement read and the
        // kill, so the expected stream is built well past the acknowledged part, to at least 1
        // MiB. For nine chunks the acknowledged part is 7632 bytes.
        for (int i = 0; sent.size() < (1u << 20); ++i) {
            auto c = trial_chunk(i);
            sent.append(c.begin(), c.end());
            if (i < acked) acknowledged = sent.size();
        }
        const auto stored = read_bytes(file);
        // More than the acknowledged bytes is fine, fewer is not: a command that answered before
        // its bytes had left the process would lose them here, since SIGKILL allows no last flush.
        EXPECT_GE(stored.size(), acknowledged) << "every acknowledged byte is in the file";
        EXPECT_EQ(stored, sent.substr(0, stored.size())) << "the file is an exact prefix of what was sent";
        std::error_code ec;
        fs::remove_all(root, ec);
    }
}

TEST_F(RecordingTest, StartingTheSameMeetingAgainKeepsOnlyTheNewChunks) {
    start(kMeeting);
    ok("audio_set_vad_state", {{"active", false}});
    for (int i = 0; i < 100; ++i) ok("audio_write_chunk", {{"chunk", std::vector<std::uint8_t>(100, 0xAA)}});
    EXPECT_NE(err("audio_start", {{"meetingId", kMeeting}}).find("already being recorded in another window"), std::string::npos)
        << "another page's start never cuts a recording still sent";
    // The start that was refused just above is accepted once the recording has gone silent.
    // Silence decides who may take the meeting over, not which page asks.
    let_recordings_fall_silent();  // its page went
    start(kMeeting);
    ok("audio_set_vad_state", {{"active", false}});
    for (int i = 0; i < 5; ++i) ok("audio_write_chunk", {{"chunk", std::vector<std::uint8_t>(100, 0x55)}});
    // The first run left 10000 bytes and the second sends 500. A start that did not empty the file
    // would leave old bytes in front of the new ones or behind them.
    EXPECT_EQ(read_bytes(recording::recording_webm_path(kMeeting)), std::string(500, '\x55'))
        << "the earlier chunks are gone and nothing of them comes back";
}

// A meeting the store still says is recording, though no window records it any more.
class InterruptedTest : public RecordingTest {
protected:
    void meeting(const std::string& id, const char* status) {
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute("INSERT INTO legacy_meetings (id, title, status) VALUES (?1, 'Launch', ?2)", id, status));
    }
    std::optional<std::string> status(const std::string& id) {
        return text("SELECT status FROM legacy_meetings WHERE id = '" + id + "'");
    }
    fs::path seekable(const std::string& id) { return recording::recording_seekable_webm_path(id); }
};

TEST_F(InterruptedTest, OpeningTheMeetingClosesItKeepsTheAudioAndOffersTheTranscription) {
    const std::string own = kMeeting, earlier = "earlier-run", silent = "no-audio", done = "done";
    // This program still writes the first one (its window was reloaded); an earlier run left the
    // second's MP4 (WebKit's container, not named by anyone now); the third never got a chunk.
    meeting(own, "recording");
    record(own, speech().webm, "audio/webm;codecs=opus");
    meeting(earlier, "recording");
    // The file is put in place without a start, so the program has no open recording for this
    // meeting and no mime type for it. The recovery has to work from the file alone.
    fs::copy_file(speech().mp4, recording::recording_webm_path(earlier));
    meeting(silent, "recording");
    // Creates an empty file, as left by a recording that was started but got no chunk. The
    // expected status is then idle and no seekable copy is made.
    std::ofstream(recording::recording_webm_path(silent)).flush();
    meeting(done, "completed");

    struct Case {
        std::string id;
        bool recorded_here;  // the asking window made the recording before its reload
        Json answer;
        bool audio;
    } cases[] = {
        {own, true, {{"recovered", true}, {"status", "interrupted"}}, true},
        {earlier, false, {{"recovered", true}, {"status", "interrupted"}}, true},
        {silent, false, {{"recovered", true}, {"status", "idle"}}, false},
        {done, false, {{"recovered", false}, {"status", "completed"}}, false},
    };
    let_recordings_fall_silent();  // the reloaded window's recorder sends nothing any more
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        clear_events();
        EXPECT_EQ(ok("audio_recover_interrupted", {{"meetingId", c.id}, {"recordedHere", c.recorded_here}}), c.answer);
        EXPECT_EQ(events_named("meetings:changed").size(), c.answer["recovered"].get<bool>() ? 1u : 0u)
            << "the other pages still showing it recording hear that it was closed";
        // The stored status must match the answer, also for the meeting that was already completed
        // and is left as it was.
        EXPECT_EQ(status(c.id), c.answer["status"].get<std::string>());
        EXPECT_EQ(fs::exists(seekable(c.id)) && has_duration(seekable(c.id)), c.audio) << "the audio is ready to play and transcribe";
    }
    EXPECT_EQ(read_bytes(recording::recording_webm_path(own)), read_bytes(speech().webm)) << "the received audio is kept";
    EXPECT_NE(send_chunk(own, "abc").error().find("not being kept"), std::string::npos) << "its recording is closed";
    EXPECT_EQ(read_bytes(recording::recording_webm_path(own)), read_bytes(speech().webm));
    EXPECT_TRUE(events_named("transcription:auto_start").empty()) << "the transcription is offered, not started";
    // Asked a second time, the recovery finds the status it set before, reports it and changes
    // nothing, so opening the meeting again does no harm.
    EXPECT_EQ(ok("audio_recover_interrupted", {{"meetingId", own}}), (Json{{"recovered", false}, {"status", "interrupted"}}));
    EXPECT_NE(err("audio_recover_interrupted", {{"meetingId", "../x"}}).find("Invalid meeting id"), std::string::npos);
}

// A second window opens the meeting while the first records it: the recording goes on whole.
TEST_F(InterruptedTest, AWindowThatDidNotRecordItLeavesTheProgramsRecordingAlone) {
    meeting(kMeeting, "recording");
    record(kMeeting, speech().webm, "audio/webm;codecs=opus");
    // The call leaves out recordedHere, and the program still has the recording open, so it is
    // taken for another window's and left alone.
    EXPECT_EQ(ok("audio_recover_interrupted", {{"meetingId", kMeeting}}), (Json{{"recovered", false}, {"status", "recording"}}));
    EXPECT_EQ(status(kMeeting), "recording");
    ok("audio_write_chunk", {{"chunk", {1, 2, 3}}});
    ok("audio_stop");
    EXPECT_EQ(fs::file_size(recording::recording_webm_path(kMeeting)), fs::file_size(speech().webm) + 3)
        << "every byte sent, also after the second window came, is kept";
    EXPECT_EQ(events_named("transcription:auto_start").size(), 1u) << "and its Stop is a stop";
    EXPECT_TRUE(has_duration(seekable(kMeeting)));
}

// A duplicated tab carries the recording tab's mark and claims the recording as its own; the
// original tab goes on sending. Only silence decides, so the claim leaves it recording whole.
TEST_F(InterruptedTest, AClaimForARecordingStillSentLeavesItRecording) {
    meeting(kMeeting, "recording");
    auto& state = *states.get<recording::AudioState>();
    // With an hour as the bound the claim cannot run into its time limit during the test, so a
    // chunk that arrives while it waits has to settle it.
    state.silence_bound = std::chrono::hours(1);  // only the page's next chunk can decide here
    start(kMeeting);
    ok("audio_set_vad_state", {{"meetingId", kMeeting}, {"active", false}});
    std::string sent;
    // Hands out chunks of 300 to 306 bytes, one letter each and moving on through the alphabet,
    // and adds them to sent. That makes sent the exact content expected in the file, where a lost
    // or repeated chunk would show.
    auto next_chunk = [&, i = 0]() mutable {
        std::string c(300 + i % 7, static_cast<char>('a' + i % 26));
        ++i;
        sent += c;
        return c;
    };
    ASSERT_TRUE(send_chunk(kMeeting, next_chunk()));
    // The claim waits to see whether the recording is still being sent, so it runs on another
    // thread while this one plays the original tab.
    auto claim = std::async(std::launch::async, [&] {
        return call("audio_recover_interrupted", {{"meetingId", kMeeting}, {"recordedHere", true}});
    });
    // The original tab's recorder, a slice at a time, until the copy has its answer.
    while (claim.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        auto r = send_chunk(kMeeting, next_chunk());
        ASSERT_TRUE(r) << r.error();
    }
    auto answer = claim.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Json{{"recovered", false}, {"status", "recording"}}));
    EXPECT_EQ(status(kMeeting), "recording");
    auto after = send_chunk(kMeeting, next_chunk());
    EXPECT_TRUE(after) << "the recording still takes audio: " << after.error();
    ok("audio_stop", {{"meetingId", kMeeting}});
    EXPECT_EQ(read_bytes(recording::recording_webm_path(kMeeting)), sent) << "every acknowledged byte is kept";
}

// A paused page sends no audio, only its speech reports. Each is a sign of life: for as long as
// they come, neither another page's start nor the recording page's copy claiming it cuts the
// recording, however long the pause.
TEST_F(InterruptedTest, APausedPagesSpeechReportsKeepItsRecording) {
    meeting(kMeeting, "recording");
    auto& state = *states.get<recording::AudioState>();
    // The commands read this clock from other threads while the test moves it forward, so both
    // sides take the mutex.
    std::mutex clock_mutex;
    auto now = recording::Clock::now();
    state.now = [&] {
        std::lock_guard lock(clock_mutex);
        return now;
    };
    const auto pass = [&](recording::Clock::duration d) {
        std::lock_guard lock(clock_mutex);
        now += d;
    };
    const auto report = [&] { ok("audio_set_vad_state", {{"meetingId", kMeeting}, {"active", false}}); };
    ok("audio_start", {{"meetingId", kMeeting}});
    ASSERT_TRUE(send_chunk(kMeeting, "before the pause"));
    // Three steps of two thirds add up to twice the silence bound since the last chunk, yet no
    // single gap reaches it. The recording is still open at the end just because the reports count
    // as being heard from.
    for (int i = 0; i < 3; ++i) {
        pass(state.silence_bound * 2 / 3);
        report();
    }
    EXPECT_NE(err("audio_start", {{"meetingId", kMeeting}}).find("already being recorded in another window"), std::string::npos)
        << "the paused page was heard from just now";

    auto claim = std::async(std::launch::async, [&] {
        return call("audio_recover_interrupted", {{"meetingId", kMeeting}, {"recordedHere", true}});
    });
    // The paused page goes on reporting while the copy waits for its answer.
    while (claim.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        // A quarter of the bound passes before each report. Without the reports four rounds would
        // be enough for the claim to find the recording silent.
        pass(state.silence_bound / 4);
        report();
    }
    auto answer = claim.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Json{{"recovered", false}, {"status", "recording"}}));
    auto after = send_chunk(kMeeting, ", after it");
    EXPECT_TRUE(after) << "the recording still takes audio: " << after.error();
    ok("audio_stop", {{"meetingId", kMeeting}});
    EXPECT_EQ(read_bytes(recording::recording_webm_path(kMeeting)), "before the pause, after it");
}

TEST_F(InterruptedTest, TheProgramsStartClosesEveryOne) {
    meeting(kMeeting, "recording");
    fs::copy_file(speech().webm, recording::recording_webm_path(kMeeting));
    recording::recover_interrupted_recordings(app);
    // The recovery at program start goes on in the background after the call returns, so the
    // status is polled for up to about 30 seconds. The seekable copy is checked straight after, so
    // it has to be in place by the time the status changes.
    for (int i = 0; i < 3000 && status(kMeeting) == "recording"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status(kMeeting), "interrupted");
    EXPECT_TRUE(has_duration(seekable(kMeeting)));
}

TEST_F(RecordingTest, Base64PrefersTheWavAndDeleteRemovesTheThreeFiles) {
    auto stem = recordings() / kMeeting;
    std::ofstream(stem.string() + ".webm") << "webm";
    // The expected text is the base64 form of the four bytes "webm". The file's bytes are encoded
    // as they are, so plain text can stand in for audio here.
    EXPECT_EQ(ok("audio_get_base64", {{"meetingId", kMeeting}}), Json("d2VibQ=="));
    std::ofstream(stem.string() + ".wav") << "wav!";
    EXPECT_EQ(ok("audio_get_base64", {{"meetingId", kMeeting}}), Json("d2F2IQ=="));
    std::ofstream(stem.string() + "_partial_x.webm") << "other";
    // No seekable copy was made in this test, so this also shows that a file missing from the
    // three does not make the delete fail.
    ok("audio_delete_recording", {{"meetingId", kMeeting}});
    EXPECT_EQ(err("audio_get_base64", {{"meetingId", kMeeting}}), std::string("Recording not found for meeting: ") + kMeeting);
    EXPECT_TRUE(fs::exists(stem.string() + "_partial_x.webm")) << "temporaries of other steps stay";
    // The recording is gone by now and the address is still given: it is formed from the id
    // without a look at the files.
    EXPECT_EQ(ok("audio_get_file_path", {{"meetingId", kMeeting}}), Json(std::string("quorlen-audio://localhost/") + kMeeting));
}

TEST_F(RecordingTest, TheLivePassGateOpensAtFourWholeSeconds) {
    auto& state = *states.get<recording::AudioState>();
    auto t0 = recording::Clock::now();
    recording::Clock::time_point now = t0;
    // Set before the start, because the start takes its first stamp from this clock. That is why
    // the stamp still equals t0 as long as no pass has run.
    state.now = [&] { return now; };
    // Without ffmpeg a pass ends at once after its copy; the gate's clock shows whether one started.
    recording::tool_search().system_dirs.clear();
    ScopedEnv path("PATH", make_temp_dir("no-tools").string());
    start(kMeeting);
    // The stamp is read under the state's mutex, since commands and passes may change the map at
    // the same time. at() throws if the meeting has no open recording.
    auto last = [&] {
        std::lock_guard lock(state.mutex);
        return state.open.at(kMeeting).last_partial_at;
    };
    now = t0 + std::chrono::milliseconds(3900);
    ok("audio_write_chunk", {{"chunk", {1}}});
    EXPECT_EQ(last(), t0) << "3.9 s: no pass";
    // Exactly 4000 ms after the stamp is enough, while 3900 ms was not. The new stamp is the time
    // of this chunk, so the next wait counts from here.
    now = t0 + std::chrono::milliseconds(4000);
    ok("audio_write_chunk", {{"chunk", {2}}});
    EXPECT_EQ(last(), now) << "4.0 s: one pass";
    now += std::chrono::seconds(10);
    ok("audio_set_vad_state", {{"active", false}});
    // Ten seconds have passed, far more than the gate asks for, so the speech state alone can be
    // what holds the next pass back.
    auto before = last();
    ok("audio_write_chunk", {{"chunk", {3}}});
    EXPECT_EQ(last(), before) << "silence starts no pass";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ok("audio_stop");
}

TEST_F(RecordingTest, ALivePassEmitsTheWholeRecordingSoFarAndLeavesNoTemporaries) {
    install_whisper_stub();
    auto& state = *states.get<recording::AudioState>();
    auto t0 = recording::Clock::now();
    auto now = t0;
    state.now = [&] { return now; };
    record(kMeeting, speech().webm, "audio/webm;codecs=opus");
    // Every chunk is in the file once its command has answered, so the copy holds the whole recording.
    now = t0 + std::chrono::seconds(5);
    // An empty chunk adds no byte to the file but still goes through the gate, five seconds after
    // the start. The pass is triggered and the recording stays the valid file that was sent.
    ok("audio_write_chunk", {{"chunk", Json::array()}});
    for (int i = 0; i < 200 && events_named("transcription:partial_batch").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto batches = events_named("transcription:partial_batch");
    ASSERT_EQ(batches.size(), 1u);
    const auto& segments = batches[0].second["segments"];
    ASSERT_GE(segments.size(), 2u);
    EXPECT_EQ(segments[0], (Json{{"text", "spoken words 1"}, {"timestamp", 0}, {"endTimestamp", 2000}}));
    // The batch is emitted before the pass has removed its temporaries, so the folder is looked at
    // up to 50 times, 50 ms apart. The assertion fails on the last look if something is still
    // there.
    for (int i = 0; i < 50; ++i) {
        bool left = false;
        for (const auto& e : fs::directory_iterator(recordings()))
            left |= e.path().filename().string().find("_partial_") != std::string::npos ||
                    e.path().filename().string().find("_whisper_out") != std::string::npos;
        if (!left) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_LT(i, 49) << "temporaries left behind";
    }
    ok("audio_stop");
}

class RetentionTest : public RecordingTest {
protected:
    fs::path file(const std::string& name, std::chrono::system_clock::duration age) {
        auto p = recordings() / name;
        std::ofstream(p) << "x";
        // File times run on a clock of their own, so the system time is converted first. A
        // negative age puts the file in the future.
        fs::last_write_time(p, std::chrono::file_clock::from_sys(now_ - age));
        return p;
    }
    // Taken once and also handed to the sweep, so a file aged 30 days is exactly that old when it
    // is judged. A fresh reading in the sweep would make it slightly older and it would be
    // deleted.
    std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(RetentionTest, DeletesOnlyAudioFilesStrictlyOlderThanTheSetting) {
    using std::chrono::hours;
    set_setting("audio.retentionDays", "30");
    auto old_webm = file("a.webm", hours(24 * 31));
    auto exact = file("b.webm", hours(24 * 30));
    auto upper = file("c_seekable.WAV", hours(24 * 40));
    auto mp3 = file("d.mp3", hours(24 * 40));
    auto future = file("e.wav", -hours(24));
    // A name that is nothing but a dot and letters has no extension for std::filesystem, so this
    // one does not count as audio however old it is.
    auto hidden = file(".webm", hours(24 * 40));
    fs::create_directories(recordings() / "folder.webm");
    // Creating the folder gives it the present time, so it is aged afterwards. It would otherwise
    // be spared for being new and not for being a folder.
    fs::last_write_time(recordings() / "folder.webm", std::chrono::file_clock::from_sys(now_ - hours(24 * 40)));
    recording::run_retention_sweep(app, now_);
    EXPECT_FALSE(fs::exists(old_webm)) << "31 days old";
    EXPECT_TRUE(fs::exists(exact)) << "exactly 30 days old stays";
    EXPECT_FALSE(fs::exists(upper)) << ".WAV counts";
    EXPECT_TRUE(fs::exists(mp3));
    EXPECT_TRUE(fs::exists(future));
    EXPECT_TRUE(fs::exists(hidden));
    EXPECT_TRUE(fs::exists(recordings() / "folder.webm"));
}

TEST_F(RetentionTest, UnusableSettingsDeleteNothing) {
    // The value is the stored JSON text. A whole number inside a JSON string counts, with or
    // without a plus sign, while thirty is not JSON at all and 4294967296 is one more than 32
    // unsigned bits can hold.
    struct Case {
        std::optional<std::string> value;
        bool deletes;
    } cases[] = {{std::nullopt, false}, {"0", false}, {"-5", false}, {"30.5", false}, {"\"30 days\"", false},
                 {"true", false},       {"[30]", false}, {"thirty", false}, {"\"30\"", true}, {"\"+30\"", true},
                 {"4294967296", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(no row)"));
        exec("DELETE FROM app_settings");
        if (c.value) set_setting("audio.retentionDays", *c.value);
        // Written anew in each round, because a round with a usable setting deletes it. At 400
        // days it is well past the 30 days that the usable settings name.
        auto p = file("old.webm", std::chrono::hours(24 * 400));
        recording::run_retention_sweep(app, now_);
        EXPECT_EQ(!fs::exists(p), c.deletes);
    }
}

TEST_F(RetentionTest, TheFirstSweepWaitsOnePeriod) {
    set_setting("audio.retentionDays", "1");
    // At 48 hours against a limit of one day the file is due from the outset, so just the wait
    // before the first sweep can keep it. The look after 150 ms falls well inside the period of
    // 400 ms.
    auto p = file("old.webm", std::chrono::hours(48));
    recording::start_retention_loop(app, std::chrono::milliseconds(400));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(fs::exists(p)) << "nothing is swept at start";
    for (int i = 0; i < 200 && fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(fs::exists(p)) << "swept one period later";
    runtime.shutdown();
}

}  // namespace
}  // namespace quorlen::testing
