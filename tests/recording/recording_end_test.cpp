// How a recording ends when something other than its own Stop ends it (its meeting deleted, its
// page gone silent), and how a page carries one on whose connection failed: chunks placed by their
// byte offset, a recording closed meanwhile reopened where the page left it.
#include <unistd.h>

#include <thread>

#include "recording_fixture.h"
#include "storage/store.h"

namespace quorlen::testing {
namespace {

constexpr const char* kRecorded = "6f1c2d34-0000-4000-8000-00000000bb01";

class RecordingEndTest : public RecordingTest {
protected:
    RecordingEndTest() {
        storage::register_commands(registry);
        auto& state = *states.get<recording::AudioState>();
        state.now = [this] { return now_; };
    }

    Result<Json> chunk_at(const std::string& meeting, std::uint64_t offset, const std::string& bytes) {
        Json chunk = Json::array();
        for (unsigned char c : bytes) chunk.push_back(c);
        return call("audio_write_chunk", {{"meetingId", meeting}, {"chunk", std::move(chunk)}, {"offset", offset}});
    }
    std::optional<std::string> status(const std::string& id) {
        return text("SELECT status FROM legacy_meetings WHERE id = '" + id + "'");
    }
    std::string file(const std::string& id) { return read_bytes(recording::recording_webm_path(id)); }
    // Whether this process holds a descriptor on `path` (the writer of a recording still open).
    static bool held_open(const fs::path& path) {
        for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            auto target = fs::read_symlink(fd.path(), ec);
            if (!ec && target.string().starts_with(path.string())) return true;
        }
        return false;
    }
    std::vector<std::string> meetings_told() {
        std::vector<std::string> ids;
        for (const auto& [name, payload] : events_named("meetings:changed")) ids.push_back(payload.value("meetingId", ""));
        return ids;
    }

    recording::Clock::time_point t0_ = recording::Clock::now();
    recording::Clock::time_point now_ = t0_;
};

TEST_F(RecordingEndTest, DeletingTheMeetingBeingRecordedEndsItsRecordingAndRefusesWhatFollows) {
    start(kRecorded, "audio/webm;codecs=opus");
    ASSERT_TRUE(chunk_at(kRecorded, 0, "first"));
    const auto webm = recording::recording_webm_path(kRecorded);
    ASSERT_TRUE(held_open(webm));
    clear_events();

    ok("storage_delete_meeting", {{"id", kRecorded}});
    EXPECT_FALSE(recording::is_being_recorded(states, kRecorded));
    EXPECT_FALSE(held_open(webm)) << "no file of the deleted meeting stays open";
    EXPECT_FALSE(fs::exists(webm)) << "the recording goes with its meeting";
    auto ended = events_named("recording:ended");
    ASSERT_EQ(ended.size(), 1u) << "the page recording it hears at once";
    EXPECT_EQ(ended[0].second, (Json{{"meetingId", kRecorded}, {"reason", "deleted"}}));

    auto later = chunk_at(kRecorded, 5, "second");
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().find("This meeting was deleted"), std::string::npos) << later.error();
    EXPECT_FALSE(fs::exists(webm)) << "a later chunk makes no file";
}

TEST_F(RecordingEndTest, AStartForAMeetingThatIsNotStoredIsRefusedInWordsAndLeavesNoFile) {
    const std::string deleted = "6f1c2d34-0000-4000-8000-00000000bb02", unknown = "6f1c2d34-0000-4000-8000-00000000bb03";
    store_meeting(deleted, "completed");
    ok("storage_delete_meeting", {{"id", deleted}});
    struct Case {
        std::string id;
        const char* words;
    } cases[] = {{deleted, "This meeting was deleted, so it cannot be recorded."},
                 {unknown, "This meeting is not in the meeting store"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_NE(err("audio_start", {{"meetingId", c.id}}).find(c.words), std::string::npos);
        for (const auto& path : {recording::recording_webm_path(c.id), recording::recording_seekable_webm_path(c.id)})
            EXPECT_FALSE(fs::exists(path)) << path;
        EXPECT_FALSE(recording::is_being_recorded(states, c.id));
    }
    // A meeting deleted again (in the store's own records too) stays refused.
    exec("INSERT INTO meetings (id, title, status, updated_at, deleted_at) VALUES ('" + unknown +
         "', 'Gone', 'idle', '2026-01-01T10:00:00Z', '2026-01-01T11:00:00Z')");
    EXPECT_NE(err("audio_start", {{"meetingId", unknown}}).find("This meeting was deleted"), std::string::npos);
}

// The program closes a recording nothing has sent for its bound: a page paused in a tab the
// browser hid and throttled (a sign of life once a minute) is not taken for a gone one.
TEST_F(RecordingEndTest, TheProgramClosesARecordingNoPageHasSentForItsBound) {
    const std::string hidden = "6f1c2d34-0000-4000-8000-00000000bb04", no_audio = "6f1c2d34-0000-4000-8000-00000000bb05";
    start(kRecorded);
    start(hidden);
    start(no_audio);
    ASSERT_TRUE(chunk_at(kRecorded, 0, "kept bytes"));
    ASSERT_TRUE(chunk_at(hidden, 0, "paused page"));
    clear_events();
    // Ten minutes of a hidden, paused page: its timer fires once a minute, and the program looks
    // just before each time it fires, when the page has been silent for a whole minute.
    for (int minute = 1; minute <= 10; ++minute) {
        now_ = t0_ + std::chrono::minutes(minute) - std::chrono::milliseconds(1);
        recording::close_abandoned_recordings(app);
        ASSERT_TRUE(recording::is_being_recorded(states, hidden)) << "minute " << minute << ": a throttled page taken for gone";
        if (minute == 2) {
            EXPECT_TRUE(recording::is_being_recorded(states, kRecorded)) << "two minutes: not silent long enough";
        }
        now_ += std::chrono::milliseconds(1);
        ok("audio_set_vad_state", {{"active", false}, {"meetingId", hidden}});
    }
    recording::close_abandoned_recordings(app);
    EXPECT_FALSE(recording::is_being_recorded(states, kRecorded));
    EXPECT_FALSE(recording::is_being_recorded(states, no_audio));
    EXPECT_TRUE(recording::is_being_recorded(states, hidden)) << "the paused hidden page still records";
    EXPECT_EQ(status(kRecorded), "interrupted") << "audio kept: offered for transcription";
    EXPECT_EQ(status(no_audio), "idle");
    EXPECT_EQ(status(hidden), "recording");
    EXPECT_EQ(file(kRecorded), "kept bytes") << "every acknowledged byte stays";
    auto told = meetings_told();
    EXPECT_NE(std::find(told.begin(), told.end(), kRecorded), told.end()) << "every page hears it";
    EXPECT_NE(std::find(told.begin(), told.end(), no_audio), told.end());
    auto refused = chunk_at(kRecorded, 10, "late");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("not being kept"), std::string::npos);
}

// A chunk names where it begins: only what lies past the file's end is written, so a chunk sent
// again after its answer was lost is never written twice, and a gap is refused.
TEST_F(RecordingEndTest, AChunkIsWrittenOnlyWhereTheFileEnds) {
    start(kRecorded);
    struct Case {
        const char* what;
        std::optional<std::uint64_t> offset;
        std::string bytes;
        const char* refused;  // words of the refusal, or nullptr
        std::string file;     // the file after it
    } cases[] = {
        {"at the end", 0, "abcd", nullptr, "abcd"},
        {"sent again, wholly kept", 0, "abcd", nullptr, "abcd"},
        {"sent again with more", 2, "cdef", nullptr, "abcdef"},
        {"after a gap", 10, "zz", "Audio before this part of the recording is missing", "abcdef"},
        {"without an offset (an older page)", std::nullopt, "gh", nullptr, "abcdefgh"},
        {"inside, wholly kept", 3, "de", nullptr, "abcdefgh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json chunk = Json::array();
        for (unsigned char b : c.bytes) chunk.push_back(b);
        Json args{{"meetingId", kRecorded}, {"chunk", chunk}};
        if (c.offset) args["offset"] = *c.offset;
        auto r = call("audio_write_chunk", args);
        if (c.refused) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.refused), std::string::npos) << r.error();
        } else {
            EXPECT_TRUE(r) << r.error();
        }
        EXPECT_EQ(file(kRecorded), c.file);
    }
}

// The program was started again (or heard nothing for its bound) while the page could not reach
// it: the recording was closed as interrupted. The page carries the same recording on, from what
// it had acknowledged, and nothing kept is cut or doubled.
TEST_F(RecordingEndTest, APageCarriesOnARecordingClosedMeanwhileWithoutCuttingOrDoubling) {
    start(kRecorded, "audio/webm;codecs=opus");
    ASSERT_TRUE(chunk_at(kRecorded, 0, "one-"));
    ASSERT_TRUE(chunk_at(kRecorded, 4, "two-"));  // written, but its answer never reached the page
    now_ += std::chrono::hours(1);
    recording::close_abandoned_recordings(app);
    ASSERT_EQ(status(kRecorded), "interrupted");

    EXPECT_NE(err("audio_start", {{"meetingId", kRecorded}, {"resumeAt", 20}}).find("holds 8 bytes, fewer than the 20"),
              std::string::npos)
        << "acknowledged bytes missing from the file: not carried on";
    EXPECT_EQ(file(kRecorded), "one-two-") << "a refused resume cuts nothing";
    clear_events();
    ok("audio_start", {{"meetingId", kRecorded}, {"mimeType", "audio/webm;codecs=opus"}, {"resumeAt", 4}});
    EXPECT_EQ(status(kRecorded), "recording");
    EXPECT_EQ(meetings_told(), std::vector<std::string>{kRecorded}) << "every page shows it recording again";
    ASSERT_TRUE(chunk_at(kRecorded, 4, "two-")) << "the chunk whose answer was lost";
    ASSERT_TRUE(chunk_at(kRecorded, 8, "three"));
    EXPECT_EQ(file(kRecorded), "one-two-three");
    ok("audio_stop", {{"meetingId", kRecorded}});
    EXPECT_EQ(status(kRecorded), "completed");

    // A stopped recording is not carried on.
    EXPECT_NE(err("audio_start", {{"meetingId", kRecorded}, {"resumeAt", 13}}).find("already closed"), std::string::npos);
    EXPECT_EQ(file(kRecorded), "one-two-three");
}

}  // namespace
}  // namespace quorlen::testing
