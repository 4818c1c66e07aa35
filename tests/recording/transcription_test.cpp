// The full transcription run, re-transcription of a meeting and of one line, and the topic links.
#include "recording_fixture.h"

namespace quorlen::testing {
namespace {

// Used both as meeting_id in the rows and as the stem of the file names under recordings(), so the
// .webm, .wav and _chunk_ paths below all have to be built from it.
constexpr const char* kTranscribedMeeting = "7a000000-0000-4000-8000-000000000001";

class TranscriptionTest : public RecordingTest {
protected:
    // Each test starts with a real .webm under the meeting's name but no .wav, so the first run of
    // a test has to convert the recording itself.
    TranscriptionTest() {
        install_whisper_stub();
        fs::copy_file(speech().webm, recordings() / (std::string(kTranscribedMeeting) + ".webm"));
    }
    std::int64_t lines() { return count("SELECT COUNT(*) FROM legacy_transcript_lines"); }
    // The line starts at 0 and gets no end_timestamp, which matters when edits are kept: it has no
    // span with which to cover a new segment. The connection is held for this helper only, so the
    // commands called afterwards find it free.
    void add_line(const std::string& id, const std::string& text, bool edited) {
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp, edited) VALUES "
                                  "(?1, ?2, ?3, 0, ?4)",
                                  id, kTranscribedMeeting, text, edited));
    }
};

TEST_F(TranscriptionTest, ARunStoresOneLinePerSegmentAndEmitsInOrder) {
    EXPECT_EQ(ok("transcription_start", {{"meetingId", kTranscribedMeeting}}), Json(nullptr));
    std::vector<std::string> order;
    // Progress events are replaced by their status and the others keep their name, so a single
    // list shows how the stages and the events interleave.
    for (const auto& [name, payload] : events_named(""))
        order.push_back(name == "transcription:full_progress" ? payload["status"].get<std::string>() : name);
    // Seven is the shortest valid run: converting, transcribing, two segments, saving, complete
    // and linked. It is an ASSERT because the indexing below needs the elements to exist.
    ASSERT_GE(order.size(), 7u);
    EXPECT_EQ(order.front(), "converting");
    EXPECT_EQ(order[1], "transcribing");
    EXPECT_EQ(order[2], "transcription:segment");
    EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
              (std::vector<std::string>{"saving", "transcription:complete", "notes:linked"}));
    // The number of segments follows from the length of the speech sample, so it is read here and
    // used as the measure for the checks that follow.
    auto n = lines();
    EXPECT_GE(n, 2);
    EXPECT_EQ(events_named("transcription:complete")[0].second, (Json{{"meetingId", kTranscribedMeeting}, {"segmentCount", n}}));
    // In LIKE each underscore matches exactly one character, so the pattern fixes the shape of the
    // UTC time down to milliseconds. A row that misses any one condition drops the count below n.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_transcript_lines WHERE is_final = 1 AND speaker_id IS NULL AND "
                    "created_at LIKE '____-__-__T__:__:__.___Z' AND end_timestamp >= timestamp"),
              n);
    EXPECT_FALSE(fs::exists(recordings() / (std::string(kTranscribedMeeting) + ".wav"))) << "the 16 kHz WAV goes after success";
    ok("transcription_start", {{"meetingId", kTranscribedMeeting}});
    EXPECT_EQ(lines(), 2 * n) << "a second run appends";
}

// Old lines may go only once the engine has delivered new ones. The first run asks for everything
// to be replaced and fails, the second succeeds and keeps edits.
TEST_F(TranscriptionTest, AFailingEngineKeepsTheOldLines) {
    add_line("old-1", "kept", false);
    add_line("old-2", "mine", true);
    {
        // The block limits the failure setting to the first run; the second run below needs a
        // working engine.
        ScopedEnv fail_tool("WHISPER_STUB_EXIT", "1");
        auto e = err("transcription_retranscribe_full", {{"meetingId", kTranscribedMeeting}, {"preserveEdited", false}});
        // 28 is the length of the expected start; what follows the colon is left open.
        EXPECT_EQ(e.substr(0, 28), "Whisper exited non-zero (1):");
    }
    EXPECT_EQ(lines(), 2) << "nothing was deleted";
    // A failed run still emits the closing event. Its count is 0 although two rows remain, because
    // it speaks of the run's segments and not of the table.
    EXPECT_EQ(events_named("transcription:complete").back().second["segmentCount"], 0);
    EXPECT_TRUE(fs::exists(recordings() / (std::string(kTranscribedMeeting) + ".wav"))) << "the 16 kHz input stays after a failure";

    ok("transcription_retranscribe_full", {{"meetingId", kTranscribedMeeting}, {"preserveEdited", true}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_transcript_lines WHERE id = 'old-1'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_transcript_lines WHERE id = 'old-2'"), 1) << "edited lines stay";
    // At least two new lines plus old-2, which has no end time and so takes no segment's place.
    EXPECT_GE(lines(), 3);
}

TEST_F(TranscriptionTest, KeptEditsStandInForTheSegmentTheyCover) {
    // The stand-in engine makes one segment per started 2 s: the edit covers most of the second.
    exec(std::string("INSERT INTO meetings (id, title) VALUES ('") + kTranscribedMeeting + "', 'Review')");
    {
        // 'mine' covers 1800 of the 2000 ms of the segment from 2000 to 4000. 'old' spans the
        // whole first segment but is not edited, so it has to make way for the new line.
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp, end_timestamp, "
                                  "edited) VALUES ('mine', ?1, 'my words', 2100, 3900, 1), ('old', ?1, 'x', 0, 2000, 0)",
                                  kTranscribedMeeting));
    }
    ok("transcription_retranscribe_full", {{"meetingId", kTranscribedMeeting}, {"preserveEdited", true}});
    // The kept edit is included in this number, in place of the segment it covers. With an edit
    // that was added on top, lines() would be one higher.
    const auto segments = events_named("transcription:complete").back().second["segmentCount"].get<std::int64_t>();
    ASSERT_GE(segments, 3);
    EXPECT_EQ(lines(), segments) << "one line per segment";
    // Two rows here would mean that the new segment was stored beside the edit.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_transcript_lines WHERE timestamp >= 2000 AND timestamp < 4000"), 1);
    EXPECT_EQ(text("SELECT text FROM legacy_transcript_lines WHERE timestamp >= 2000 AND timestamp < 4000"), "my words");
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_lines"), segments) << "the records hold the same lines";
    // The edit keeps its own id and its own times, 2100 to 3900, and is not stretched to the
    // segment's 2000 to 4000.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_lines WHERE id = 'mine' AND start_ms = 2100 AND end_ms = 3900"), 1);
}

// Edits belong to the recording they were made on. preserveEdited is true in both runs here, yet
// it protects only corrections made since the latest recording.
TEST_F(TranscriptionTest, ARecordingMadeAgainTakesNoneOfTheReplacedRecordingsCorrections) {
    {
        // The same two rows as in the test before. There 'mine' survives; here a new recording
        // comes in between, so it must go as well.
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp, end_timestamp, "
                                  "edited) VALUES ('mine', ?1, 'my words', 2100, 3900, 1), ('old', ?1, 'x', 0, 2000, 0)",
                                  kTranscribedMeeting));
    }
    // Recorded again, then transcribed in place of the lines it has, keeping edits, as the
    // meeting page does after every stop.
    record(kTranscribedMeeting, speech().webm, "audio/webm");
    ok("audio_stop");
    ok("transcription_retranscribe_full", {{"meetingId", kTranscribedMeeting}, {"preserveEdited", true}});
    const auto segments = events_named("transcription:complete").back().second["segmentCount"].get<std::int64_t>();
    ASSERT_GE(segments, 3);
    EXPECT_EQ(lines(), segments) << "the new recording's lines only";
    // Looks for the text and for the ids, so an old correction copied to a new id is caught as
    // well as a row that was left in place.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_transcript_lines WHERE text = 'my words' OR id IN ('mine', 'old')"), 0);

    // A line corrected on the new recording is kept by the next re-transcription of it.
    exec("UPDATE legacy_transcript_lines SET text = 'fixed', edited = 1 WHERE timestamp = 0");
    ok("transcription_retranscribe_full", {{"meetingId", kTranscribedMeeting}, {"preserveEdited", true}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_transcript_lines WHERE text = 'fixed' AND edited = 1"), 1);
    // The corrected line stands in for its own segment, so the total stays the same and does not
    // grow by one.
    EXPECT_EQ(lines(), segments);
}

// The running flag is set by hand, so both commands meet a run in progress without one being
// started. The single old line shows whether a refusal came too late.
TEST_F(TranscriptionTest, RefusalsComeBeforeAnyDeletion) {
    add_line("old-1", "kept", false);
    **states.get<transcription::TranscriptionState>()->running.lock() = true;
    EXPECT_EQ(err("transcription_retranscribe_full", {{"meetingId", kTranscribedMeeting}, {"preserveEdited", false}}),
              "Transcription already running");
    EXPECT_EQ(err("transcription_start", {{"meetingId", kTranscribedMeeting}}), "Transcription already running");
    EXPECT_EQ(lines(), 1);
    EXPECT_TRUE(events_named("transcription:").empty()) << "a refused run emits nothing";
    EXPECT_EQ(ok("transcription_cancel_full"), Json(nullptr));
    EXPECT_EQ(ok("transcription_cancel_full"), Json(nullptr)) << "cancel without a run";

    // An unknown id, one that climbs out of the folder and an absolute path get the same answer,
    // with the id repeated as it was given.
    for (const char* id : {"missing-meeting", "../x", "/etc/passwd"})
        EXPECT_EQ(err("transcription_retranscribe_full", {{"meetingId", id}, {"preserveEdited", false}}),
                  std::string("Recording file not found for meeting: ") + id);
    EXPECT_EQ(lines(), 1);
    // Leaving the argument out is an error that names it; no default decides about the user's
    // edits.
    EXPECT_NE(err("transcription_retranscribe_full", {{"meetingId", kTranscribedMeeting}}).find("invalid args `preserveEdited`"),
              std::string::npos);
}

// The plain .webm from the constructor would convert, so the failure shows that the unreadable
// _seekable copy was the one chosen.
TEST_F(TranscriptionTest, TheSeekableCopyIsPreferred) {
    std::ofstream(recordings() / (std::string(kTranscribedMeeting) + "_seekable.webm")) << "not audio";
    auto e = err("transcription_start", {{"meetingId", kTranscribedMeeting}});
    EXPECT_EQ(e.substr(0, 26), "ffmpeg conversion failed: ");
}

TEST_F(TranscriptionTest, AConversionEndedHalfWayLeavesNoWav) {
    // ffmpeg ended by a quit has written part of the WAV and exits with 255; this stand-in, first on
    // PATH, does the same at once. A part left behind would be reused as the whole recording.
    const fs::path bin = temp_home_.root() / "ffmpeg-bin";
    write_ffmpeg_ended_half_way(bin);
    // Copied into a string because a later setenv may invalidate what getenv points to, and the
    // old value is needed again for the restore.
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    std::ofstream(recordings() / "cut.webm") << "audio";
    auto e = err("transcription_start", {{"meetingId", "cut"}});
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(e.substr(0, 26), "ffmpeg conversion failed: ") << e;
    EXPECT_FALSE(fs::exists(recordings() / "cut.wav")) << "the part of the WAV stays";
}

// Runs the same command with the other engine. A fixture script takes the worker's place under
// resources, so no real model is needed.
TEST_F(TranscriptionTest, ParakeetRunsThroughTheWorker) {
    auto res = temp_home_.root() / "resources";
    fs::create_directories(res / "sidecars");
    // The copy changes the name: the fixture is worker.js, while the run is given
    // parakeet-worker.js.
    fs::copy_file(fixtures_dir() / "recording" / "worker.js", res / "sidecars" / "parakeet-worker.js");
    auto dir = app_data() / "native" / "parakeet";
    fs::create_directories(dir);
    std::ofstream(dir / "tokens.txt") << "x";
    ok("set_engine", {{"engine", "parakeet"}});
    ok("transcription_start", {{"meetingId", kTranscribedMeeting}});
    // The inner query fixes the order of insertion before group_concat joins the texts. They
    // differ from the "spoken words 1" of the whisper stub, so they also show that set_engine took
    // effect.
    EXPECT_EQ(*text("SELECT group_concat(text, '|') FROM (SELECT text FROM legacy_transcript_lines ORDER BY rowid)"),
              "first words|float time|last words");
}

TEST_F(TranscriptionTest, ChunkRetranscriptionCutsAndUpdatesOnlyTheMeetingsLine) {
    add_line("line-1", "old text", true);
    {
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES ('line-x', 'other', 'theirs', 0)"));
    }
    // The span from 500 to 2500 is 2 s long, which the whisper stub turns into a single segment,
    // hence the single text below.
    Json args{{"meetingId", kTranscribedMeeting}, {"lineId", "line-1"}, {"startMs", 500}, {"endMs", 2500}};
    EXPECT_EQ(ok("transcription_retranscribe_chunk", args), Json("spoken words 1"));
    // Joins text and flag: "spoken words 1" followed by edited = 1 reads "spoken words 11". The
    // line thus has its new text and still counts as edited.
    EXPECT_EQ(*text("SELECT text || edited FROM legacy_transcript_lines WHERE id = 'line-1'"), "spoken words 11");
    // The WAV of the whole meeting, 16 kHz mono, stays for the next line, while the cut made from
    // it is removed.
    EXPECT_EQ(wav_format(recordings() / (std::string(kTranscribedMeeting) + ".wav")), (std::pair<int, int>{16000, 1}));
    EXPECT_FALSE(fs::exists(recordings() / (std::string(kTranscribedMeeting) + "_chunk_line-1.wav")));
    // line-x belongs to 'other'. The text is still returned, but the update looks at the meeting
    // as well as the line id and so changes no row.
    EXPECT_EQ(ok("transcription_retranscribe_chunk", {{"meetingId", kTranscribedMeeting}, {"lineId", "line-x"}, {"startMs", 0}, {"endMs", 1000}}),
              Json("spoken words 1"));
    EXPECT_EQ(*text("SELECT text FROM legacy_transcript_lines WHERE id = 'line-x'"), "theirs") << "another meeting's line";

    // The line id becomes part of the cut's file name, so an id with a path in it is refused, as
    // is such a meeting id. Times must be whole, not negative and in order; 100 to 100 is empty
    // and fails.
    struct Case {
        Json args;
        std::string error_part;
    } cases[] = {
        {{{"meetingId", kTranscribedMeeting}, {"lineId", "line-1"}, {"startMs", -1}, {"endMs", 100}}, "startMs must not be negative"},
        {{{"meetingId", kTranscribedMeeting}, {"lineId", "line-1"}, {"startMs", 100}, {"endMs", 100}}, "endMs must be after startMs"},
        {{{"meetingId", kTranscribedMeeting}, {"lineId", "../x"}, {"startMs", 0}, {"endMs", 100}}, "Invalid line id"},
        {{{"meetingId", "a/b"}, {"lineId", "l"}, {"startMs", 0}, {"endMs", 100}}, "Invalid meeting id"},
        {{{"meetingId", kTranscribedMeeting}, {"lineId", "l"}, {"startMs", 1.5}, {"endMs", 100}}, "invalid args `startMs`"},
    };
    // Removes the WAV left by the calls above, so that one found after the loop could only come
    // from a refused call.
    fs::remove(recordings() / (std::string(kTranscribedMeeting) + ".wav"));
    for (const auto& c : cases) EXPECT_NE(err("transcription_retranscribe_chunk", c.args).find(c.error_part), std::string::npos) << c.args;
    EXPECT_FALSE(fs::exists(recordings() / (std::string(kTranscribedMeeting) + ".wav"))) << "refused before any file work";
}

TEST_F(TranscriptionTest, AChunkRetranscriptionThatFailsLeavesNoCutBehind) {
    add_line("line-1", "old text", true);
    const auto wav = recordings() / (std::string(kTranscribedMeeting) + ".wav");
    // With the WAV already there the command goes straight to the cut. Otherwise the half-way
    // ffmpeg would fail in the conversion and the trim would not be reached.
    ASSERT_TRUE(recording::convert_to_wav_16k(recordings() / (std::string(kTranscribedMeeting) + ".webm"), wav));
    // ffmpeg ended by a quit while it cut: part of the cut is written, exit 255.
    const fs::path ended_ffmpeg = temp_home_.root() / "ffmpeg-bin";
    write_ffmpeg_ended_half_way(ended_ffmpeg);
    const std::string path = std::getenv("PATH");
    // Each case sets one environment variable. The first two fail after the cut has been made, the
    // third while it is being written.
    struct Case {
        const char* what;
        const char* variable;
        std::string value;
        std::string error_start;
    } cases[] = {
        {"whisper fails", "WHISPER_STUB_EXIT", "1", "Whisper exited non-zero (1):"},
        {"whisper's output cannot be read", "WHISPER_STUB_MODE", "badjson", "Failed to parse whisper JSON"},
        {"the cut is ended half-way", "PATH", ended_ffmpeg.string() + ":" + path, "ffmpeg trim failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what an earlier case may have left, so that one failure is not reported again by
        // the next case.
        fs::remove(recordings() / (std::string(kTranscribedMeeting) + "_chunk_line-1.wav"));
        std::string e;
        {
            ScopedEnv set(c.variable, c.value);
            e = err("transcription_retranscribe_chunk",
                    {{"meetingId", kTranscribedMeeting}, {"lineId", "line-1"}, {"startMs", 500}, {"endMs", 2500}});
        }
        EXPECT_TRUE(e.starts_with(c.error_start)) << e;
        // Searches each file name for the marker, not just the expected .wav, so other files named
        // after the cut are found too.
        for (const auto& entry : fs::directory_iterator(recordings()))
            EXPECT_EQ(entry.path().filename().string().find("_chunk_"), std::string::npos) << entry.path();
        EXPECT_EQ(text("SELECT text FROM legacy_transcript_lines WHERE id = 'line-1'"), "old text");
    }
    EXPECT_TRUE(fs::exists(wav)) << "the meeting's own WAV stays for the next line";
}

TEST(SecondsText, ShortestDecimalWithoutExponent) {
    // Trailing zeros go, and the point with them: 12345 gives 12.345 but 2000 gives 2. The value 1
    // guards against a form like 1e-03.
    for (auto [ms, text] : std::vector<std::pair<std::int64_t, std::string>>{
             {12345, "12.345"}, {2000, "2"}, {0, "0"}, {100, "0.1"}, {-1500, "-1.5"}, {1, "0.001"}})
        EXPECT_EQ(transcription::seconds_text(ms), text) << ms;
}

// Sets up transcripts and topics directly in the tables and calls the linking on its own, always
// from the meeting "src", without a transcription run.
class TopicLinkTest : public RecordingTest {
protected:
    void transcript(const std::string& meeting, const std::string& words) {
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES (?1, ?2, ?3, 0)",
                                  meeting + "-line", meeting, words));
    }
    void topics(const std::string& meeting, std::vector<std::string> list) {
        auto conn = db_.lock();
        for (const auto& t : list)
            ASSERT_TRUE(conn->execute("INSERT INTO legacy_meeting_topics (id, meeting_id, topic) VALUES (?1, ?2, ?3)",
                                      meeting + t, meeting, t));
    }
    // The linking works on a connection the caller has locked. The lock ends with this helper,
    // before the test reads the results.
    void link() {
        auto conn = db_.lock();
        transcription::auto_link_meetings_by_topic(*conn, "src", app);
    }
};

TEST_F(TopicLinkTest, MoreThanTwoSharedKeywordsMakeALink) {
    // Twenty distinct keywords; short words, stop words and punctuated words do not count.
    std::string words = "the and but budget budget launch schedule";
    // Adds worda to wordp, sixteen keywords that match no topic and only raise the total used for
    // the strength.
    for (int i = 0; i < 16; ++i) words += " word" + std::string(1, static_cast<char>('a' + i));
    words += " plan. abc";
    transcript("src", words);
    // Case does not matter, so three topics match. "plan" does not, because the transcript has it
    // only as "plan." with the full stop.
    topics("three", {"Budget", "LAUNCH", "schedule", "plan"});
    // Shares budget and launch only; two is not more than two, so no row is made.
    topics("two", {"budget", "launch", "two words"});
    link();
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meeting_links"), 1);
    EXPECT_EQ(*text("SELECT source_meeting_id || '>' || target_meeting_id || ' ' || shared_topics || ' ' || link_type "
                    "FROM legacy_meeting_links"),
              "src>three [\"budget\",\"launch\",\"schedule\"] auto");
    // 3 shared keywords out of 20 give 0.15, compared with a tolerance because the value is
    // floating point.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meeting_links WHERE abs(strength - 0.15) < 1e-9"), 1);
    EXPECT_EQ(events_named("notes:linked").back().second, (Json{{"meetingId", "src"}, {"linkCount", 1}}));
    link();
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meeting_links"), 2) << "each run adds its rows";
}

// Two kinds of nothing: without a transcript there is no event, while a transcript without
// keywords still reports a count of 0.
TEST_F(TopicLinkTest, NoTranscriptNoEventAndNoKeywordsZeroLinks) {
    link();
    EXPECT_TRUE(events_named("notes:linked").empty());
    transcript("src", "the and of it");
    // All three topics occur in the transcript and would be enough for a link if such words
    // counted.
    topics("other", {"the", "and", "it"});
    link();
    EXPECT_EQ(events_named("notes:linked").back().second["linkCount"], 0);
}

TEST(Keywords, UnicodeLowerCaseAndWhiteSpace) {
    // É is lowered like an ASCII letter, so both spellings of école become one. ß is not folded to
    // ss, so straße and strasse stay two. The no-break space separates words.
    auto k = transcription::transcript_keywords("ÉCOLE école\u00a0Straße STRASSE");
    // The order of the keywords is not part of the check. Sorting goes by bytes, which puts é and
    // ß after the ASCII letters.
    std::sort(k.begin(), k.end());
    EXPECT_EQ(k, (std::vector<std::string>{"strasse", "straße", "école"}));
}

}  // namespace
}  // namespace quorlen::testing
