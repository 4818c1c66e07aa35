/*
 * Exercises the transcript commands: saving, listing and editing single lines, changing their
 * speakers, and replacing a meeting's whole transcript from loosely typed segments. Results are
 * read back through the listing command or by direct SQL, which also plants values that line()
 * does not supply. Lines of a second meeting show that listing keeps to the meeting it was given.
 */
#include "store_harness.h"

using namespace quorlen;
using quorlen::testing::StoreTest;

namespace {
// A null `edited` leaves the key out, so a line can be edited, not edited or unset. The audio
// offset is one more than the timestamp, so a mix-up of the two would show.
Json line(const std::string& id, std::int64_t ts, Json edited = nullptr) {
    Json l = {{"id", id}, {"meetingId", "m"}, {"speakerId", "s1"}, {"text", "t " + id}, {"timestamp", ts},
              {"isFinal", true}, {"audioOffset", ts + 1}};
    if (!edited.is_null()) l["edited"] = edited;
    return l;
}
}  // namespace

TEST_F(StoreTest, TranscriptLinesRoundTripAndEdits) {
    ok("storage_save_transcript_line", {{"line", line("a", 20)}});
    ok("storage_save_transcript_line", {{"line", line("b", 10, false)}});
    // 'n' has no timestamp and 'o' belongs to another meeting; neither may appear in the listing
    // below.
    exec("UPDATE legacy_transcript_lines SET end_timestamp = 5, created_at = 'x' WHERE id = 'a';"
         "INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp, is_final) VALUES ('n', 'm', 'x', NULL, 1);"
         "INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp, is_final) VALUES ('o', 'other', 'x', 1, 1);");
    Json lines = ok("storage_get_transcript_lines", {{"meetingId", "m"}});
    // b comes first by its timestamp of 10 although it was saved second. An `edited` never given
    // answers null, apart from b's false.
    EXPECT_EQ(dump_json(lines),
              R"([{"id":"b","meetingId":"m","speakerId":"s1","text":"t b","timestamp":10,"isFinal":true,"audioOffset":11,"edited":false,"endTimestamp":null},)"
              R"({"id":"a","meetingId":"m","speakerId":"s1","text":"t a","timestamp":20,"isFinal":true,"audioOffset":21,"edited":null,"endTimestamp":5}])");
    EXPECT_EQ(ok("db_get_transcript_lines", {{"meetingId", "m"}}), lines);

    // Saving an existing line replaces it whole.
    ok("storage_save_transcript_line", {{"line", line("a", 20)}});
    // The end time and created_at set by SQL above are gone, since the saved line carried neither.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_transcript_lines WHERE id = 'a' AND end_timestamp IS NULL AND created_at IS NULL"), 1);

    ok("storage_update_transcript_line", {{"id", "a"}, {"text", "fixed"}, {"edited", true}});
    ok("storage_update_transcript_line", {{"id", "nobody"}, {"text", "x"}, {"edited", true}});
    // Index 1 is a, the later of the two; the edit of an unknown id before it succeeded and
    // changed nothing here.
    EXPECT_EQ(ok("storage_get_transcript_lines", {{"meetingId", "m"}})[1]["edited"], true);
    EXPECT_EQ(text("SELECT text FROM legacy_transcript_lines WHERE id = 'a'"), "fixed");

    ok("storage_bulk_reassign_speaker", {{"meetingId", "m"}, {"fromSpeaker", "s1"}, {"toSpeaker", "s2"}});
    // Only a and b had s1; 'n' has no speaker and is not touched.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_transcript_lines WHERE speaker_id = 's2'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_transcript_lines WHERE meeting_id = 'other' AND speaker_id IS NULL"), 1);

    ok("storage_update_transcript_line_speaker", {{"lineId", "a"}, {"speakerId", "s9"}});
    EXPECT_EQ(text("SELECT speaker_id FROM legacy_transcript_lines WHERE id = 'a'"), "s9");
    ok("storage_update_transcript_line_speaker", {{"lineId", "a"}});
    ok("storage_update_transcript_line_speaker", {{"lineId", "b"}, {"speakerId", nullptr}});
    // A missing speakerId and a null one both clear the speaker.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_transcript_lines WHERE id IN ('a','b') AND speaker_id IS NULL"), 2);

    auto r = call("storage_update_transcript_line_speaker", {{"speakerId", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `lineId` for command `storage_update_transcript_line_speaker`: command "
                         "storage_update_transcript_line_speaker missing required key lineId");
}

TEST_F(StoreTest, ReplaceTranscriptFromSegments) {
    // One line for each state of `edited`; with preserveEdited on, only the one set to true
    // survives.
    ok("storage_save_transcript_line", {{"line", line("kept", 1, true)}});
    ok("storage_save_transcript_line", {{"line", line("plain", 2, false)}});
    ok("storage_save_transcript_line", {{"line", line("unset", 3)}});
    // Starts are cut toward zero, so 12.9 gives 12 and -3.7 gives -3, and 1e300 is held at the
    // largest 64-bit value. A start that is missing or a string gives 0, a missing text is empty,
    // and 42 and null still make empty lines at 0.
    Json segments = Json::parse(R"([{"start":12.9,"text":"a"},{"start":-3.7,"text":"b"},{"text":"c"},
        {"start":"7","text":"d"},{"start":5},42,null,{"start":1e300,"text":"big"}])");
    // The answer counts the eight segments written, not the kept line, so the listing holds nine.
    EXPECT_EQ(ok("storage_replace_transcript", {{"meetingId", "m"}, {"segments", segments}, {"preserveEdited", true}}), 8);

    std::vector<std::string> got;
    for (const auto& l : ok("storage_get_transcript_lines", {{"meetingId", "m"}})) {
        got.push_back(std::to_string(l["timestamp"].get<std::int64_t>()) + ":" + l["text"].get<std::string>() + ":" +
                      dump_json(l["audioOffset"]) + ":" + dump_json(l["speakerId"]));
        if (l["id"] != "kept") {
            EXPECT_EQ(l["id"].get<std::string>().size(), 36u);
            EXPECT_EQ(l["edited"], false);
            EXPECT_EQ(l["isFinal"], true);
        }
    }
    // Four new lines share the time 0 and their identifiers are not known beforehand, so the test
    // sorts for a fixed order. It sorts as text, which puts "12:a" before "1:t kept".
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"-3:b:-3:null", "0::0:null", "0::0:null", "0:c:0:null", "0:d:0:null",
                                             "12:a:12:null", "1:t kept:2:\"s1\"", "5::5:null",
                                             "9223372036854775807:big:9223372036854775807:null"}));

    // With preserveEdited off even the edited line goes, and an empty list leaves the meeting
    // without lines.
    EXPECT_EQ(ok("storage_replace_transcript", {{"meetingId", "m"}, {"segments", Json::array()}, {"preserveEdited", false}}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_transcript_lines"), 0);

    // Odd entries inside the list are tolerated, but segments that are no list are refused.
    auto r = call("storage_replace_transcript", {{"meetingId", "m"}, {"segments", "x"}, {"preserveEdited", false}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `segments` for command `storage_replace_transcript`: invalid type: string \"x\", expected a sequence");
}
