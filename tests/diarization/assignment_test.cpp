// Speaker assignment: the line rule, short speakers, summaries, the settings and the rewrite of
// both meeting stores.
#include "diarization_fixture.h"
#include "storage/store.h"

namespace quorlen::testing {
namespace {

using diarization::DiarizationCluster;
using diarization::DiarizationSegment;
using diarization::SpeakerLine;

// A line is given a window of three seconds from its start and goes to the speaker that overlaps
// it most. In the first case the window is 10000 to 13000: A covers 1000 ms of it and B 2000, so B
// wins. A line that nothing overlaps still gets an entry, with an empty label.
TEST(LineToSpeaker, OverlapOfTheThreeSecondWindowDecides) {
    struct Case {
        const char* name;
        std::int64_t line_start;
        std::vector<DiarizationSegment> segments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the window ends at 13000: B overlaps more though A covers the start", 10000,
         {{"A", 9000, 11000}, {"B", 11000, 14000}}, "B"},
        {"equal overlap: the earlier segment in the list wins", 0, {{"B", 0, 1000}, {"A", 2000, 3000}}, "B"},
        {"ending exactly at the line's start overlaps nothing", 5000, {{"A", 1000, 5000}}, ""},
        {"starting at the window's end overlaps nothing", 5000, {{"A", 8000, 9000}}, ""},
        {"no segments", 0, {}, ""},
    };
    for (const auto& c : cases) {
        auto labels = diarization::assign_lines_to_labels({{"l1", "text", c.line_start}}, c.segments);
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_EQ(labels[0].label, c.expected) << c.name;
    }
}

// Lengths are summed per label before the limit is applied: A has 1000 + 2000 = 3000 and stays, B
// has 1999 and goes, C has 1000 - 1000 = 0 and goes.
TEST(ShortSpeakers, TotalAtTheLimitStaysAndOrderIsKept) {
    std::vector<DiarizationSegment> segs = {
        {"A", 0, 1000}, {"B", 1000, 2999}, {"A", 3000, 5000}, {"C", 6000, 7000}, {"C", 8000, 7000}};
    auto kept = diarization::drop_short_speakers(segs, 3000);
    ASSERT_EQ(kept.size(), 2u) << "A reaches exactly 3000 ms; B has 2999; C's backwards segment lowers its total";
    EXPECT_EQ(kept[0].speaker_label, "A");
    EXPECT_EQ(kept[1].start_ms, 3000);
    EXPECT_EQ(diarization::drop_short_speakers(segs, 0).size(), 5u) << "C's total of exactly 0 reaches a limit of 0";
}

// The stored value is JSON text, or there is no row at all. A size may be a whole number or a
// string of digits with an optional plus; fractions, exponents, negatives, spaces and other types
// fall back to 3. The limit is that of an unsigned 32-bit integer, so 4294967296 gives 3 instead
// of wrapping to 0. A stored 0 counts as a value.
TEST(Settings, MinClusterSizeAndRememberValues) {
    const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> sizes = {
        {"5", 5},          {"\"5\"", 5},     {"\"+7\"", 7},   {"0", 0},     {"5.5", 3},
        {"-2", 3},         {"5.0", 3},       {"5e0", 3},      {"true", 3},  {std::nullopt, 3},
        {"not json", 3},   {"\"\"", 3},      {"\"+\"", 3},    {"\" 5\"", 3}, {"\"-1\"", 3},
        {"4294967295", 4294967295u},         {"4294967296", 3}, {"\"4294967296\"", 3}, {"null", 3},
    };
    for (const auto& [stored, expected] : sizes)
        EXPECT_EQ(diarization::parse_min_cluster_size(stored), expected) << stored.value_or("(no row)");

    // Remembering goes off for the boolean false or the lower-case string, and stays on for the
    // other values here, unreadable text included.
    const std::vector<std::pair<std::optional<std::string>, bool>> remember = {
        {"false", false}, {"\"false\"", false}, {"true", true}, {"0", true},      {"\"FALSE\"", true},
        {"\"no\"", true}, {"null", true},       {std::nullopt, true}, {"garbage", true},
    };
    for (const auto& [stored, expected] : remember)
        EXPECT_EQ(diarization::parse_remember_known_speakers(stored), expected) << stored.value_or("(no row)");
}

TEST(WorkerDocument, SkipsOnlyTheBadElements) {
    // The second element has a floating-point start, the third no label, the fifth an end one
    // above the largest signed 64-bit value, and the last is not an object, so these four are
    // skipped. B stays although its start is negative, and its end is that largest value itself.
    auto segs = parse_json(R"([{"startMs":0,"endMs":10,"speakerLabel":"A"},{"startMs":1500.0,"endMs":2000,"speakerLabel":"A"},
        {"startMs":5,"endMs":6},{"startMs":-4,"endMs":9223372036854775807,"speakerLabel":"B"},
        {"startMs":0,"endMs":9223372036854775808,"speakerLabel":"C"},7])")
                    .value();
    std::vector<std::string> kept;
    for (const auto& s : segs)
        if (auto seg = diarization::parse_segment(s)) kept.push_back(seg->speaker_label);
    EXPECT_EQ(kept, (std::vector<std::string>{"A", "B"}));

    // The array holds 191 numbers and one string. The string is left out of the count, so a
    // declared 191 matches and a declared 192 does not.
    Json emb191 = Json::array();
    for (int i = 0; i < 191; ++i) emb191.push_back(0.5);
    emb191.push_back("not a number");
    Json clusters = Json::array({{{"speakerLabel", "S0"}, {"embedding", emb191}, {"embeddingDim", 191}},
                                 {{"speakerLabel", "S1"}, {"embedding", emb191}, {"embeddingDim", 192}},
                                 {{"speakerLabel", "S2"}, {"embedding", Json::array({1})}, {"embeddingDim", -1}}});
    auto map = diarization::parse_clusters(clusters);
    ASSERT_EQ(map.size(), 1u) << "191 numbers declared 192, or a negative dimension, is skipped";
    EXPECT_EQ(map.at("S0").embedding.size(), 191u);
}

TEST(Summaries, LabelsInFirstAppearanceAndSampleLines) {
    std::vector<SpeakerLine> lines = {{"1", "one", 0}, {"2", "two", 4000}, {"3", "three", 8000}, {"4", "four", 12000},
                                      {"5", "five", 16000}};
    std::vector<DiarizationSegment> segs = {{"B", 0, 2000}, {"A", 4000, 6000}, {"B", 8000, 20000}, {"Z", 50000, 60000}};
    auto labels = diarization::distinct_speaker_labels(segs);
    EXPECT_EQ(labels, (std::vector<std::string>{"B", "A", "Z"}));
    auto clusters = diarization::build_cluster_summaries(labels, diarization::assign_lines_to_labels(lines, segs), lines);
    ASSERT_EQ(clusters.size(), 3u);
    EXPECT_EQ(clusters[0].line_ids, (std::vector<std::string>{"1", "3", "4", "5"}));
    EXPECT_EQ(clusters[0].sample_lines, (std::vector<std::string>{"one", "three", "four"}));
    EXPECT_EQ(clusters[0].total_lines, 4u);
    EXPECT_EQ(clusters[2].total_lines, 0u) << "a speaker that overlaps no line still has a cluster";
    auto j = diarization::cluster_to_json(clusters[1]);
    EXPECT_EQ(dump_json(j), R"({"label":"A","sampleLines":["two"],"lineIds":["2"],"totalLines":1})")
        << "no suggestedName key without a suggestion";
}

// The two readers fetch a meeting's lines from the older store and from the current schema. The
// assignment takes them as separate arguments, and a test passes an empty list for a store it
// leaves out.
class AutoAssignTest : public DiarizationTest {
protected:
    std::vector<SpeakerLine> legacy(const std::string& m) {
        auto conn = db_.lock();
        return diarization::read_legacy_lines(*conn, m).value();
    }
    std::vector<SpeakerLine> current(const std::string& m) {
        auto conn = db_.lock();
        return diarization::read_current_lines(*conn, m).value();
    }
    // Clusters with a label and nothing else. They hold no line ids, so the line assignments the
    // tests check must come from the segments passed beside them.
    std::vector<DiarizationCluster> clusters_of(const std::vector<std::string>& labels) {
        std::vector<DiarizationCluster> out;
        for (const auto& l : labels) out.push_back({l, {}, {}, 0, std::nullopt});
        return out;
    }
};

// Position gives a speaker its label and colour: index 8 becomes Speaker 9 and gets #705278, the
// colour a confirmation gives to position 0. A suggestion replaces the name but not the label, so
// index 1 is still found as Speaker 2 and is called Alice. Without a suggestion the name equals
// the label.
TEST_F(AutoAssignTest, NineSpeakersWrapThePaletteAndSuggestionsNameTheSpeaker) {
    exec("INSERT INTO meetings (id) VALUES ('m')");
    std::vector<std::string> labels;
    std::vector<DiarizationSegment> segs;
    for (int i = 0; i < 9; ++i) {
        labels.push_back("S" + std::to_string(i));
        segs.push_back({labels.back(), i * 10000, i * 10000 + 5000});
    }
    auto clusters = clusters_of(labels);
    clusters[1].suggested_name = "Alice";
    diarization::auto_assign_speakers(app, "m", clusters, {}, {}, segs);
    EXPECT_EQ(text("SELECT color FROM speakers WHERE label = 'Speaker 9'"), "#705278");
    EXPECT_EQ(text("SELECT name FROM speakers WHERE label = 'Speaker 2'"), "Alice");
    EXPECT_EQ(text("SELECT name FROM speakers WHERE label = 'Speaker 3'"), "Speaker 3");
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_speakers WHERE meeting_id = 'm'"), 9);
    EXPECT_EQ(text("SELECT id FROM speakers WHERE label = 'Speaker 2'"),
              text("SELECT id FROM legacy_speakers WHERE name = 'Alice'"))
        << "one id for the speaker in both stores";
}

// l1's window of 0 to 3000 lies in A's segment, l2's of 20000 to 23000 in none. Both lines start
// on the old speaker, which the run deletes, so l2 must be set to NULL and not just passed over.
TEST_F(AutoAssignTest, LegacyOnlyMeetingAndUncoveredLinesLoseTheirOldSpeaker) {
    add_legacy_line("m", "l1", 0, "covered");
    add_legacy_line("m", "l2", 20000, "not covered");
    exec("INSERT INTO legacy_speakers (id, meeting_id, name) VALUES ('old', 'm', 'Old')");
    exec("UPDATE legacy_transcript_lines SET speaker_id = 'old'");
    std::vector<DiarizationSegment> segs = {{"A", 0, 5000}};
    diarization::auto_assign_speakers(app, "m", clusters_of({"A"}), {}, legacy("m"), segs);
    EXPECT_EQ(count("SELECT COUNT(*) FROM speakers"), 0) << "no current-schema meeting row: speakers untouched";
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_speakers WHERE id = 'old'"), 0);
    EXPECT_EQ(text("SELECT speaker_id FROM legacy_transcript_lines WHERE id = 'l1'"),
              text("SELECT id FROM legacy_speakers WHERE meeting_id = 'm'"));
    EXPECT_EQ(text("SELECT speaker_id FROM legacy_transcript_lines WHERE id = 'l2'"), std::nullopt)
        << "a line no kept segment overlaps must not keep the id of a deleted speaker";
    EXPECT_EQ(count("SELECT confirmed FROM legacy_meetings_diarization_confirmed WHERE meeting_id = 'm'"), 1);
}

// c1 starts without a speaker, c2 with an id that matches no speakers row. c2's window begins at
// 30000, long after A ends at 5000, so its old id must be cleared.
TEST_F(AutoAssignTest, CurrentSchemaLinesAreAssignedToo) {
    exec("INSERT INTO meetings (id) VALUES ('m')");
    exec("INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms, speaker_id) VALUES "
         "('c1', 'm', 'hello', 0, 1000, NULL), ('c2', 'm', 'later', 30000, 31000, 'stale')");
    std::vector<DiarizationSegment> segs = {{"A", 0, 5000}};
    diarization::auto_assign_speakers(app, "m", clusters_of({"A"}), current("m"), {}, segs);
    EXPECT_EQ(text("SELECT speaker_id FROM transcript_lines WHERE id = 'c1'"), text("SELECT id FROM speakers"));
    EXPECT_EQ(text("SELECT speaker_id FROM transcript_lines WHERE id = 'c2'"), std::nullopt);
}

// The trigger makes the insert of the confirmed flag fail. The other writes of the run must be
// undone with it: the old speaker is still there, alone, and l1 still points at it.
TEST_F(AutoAssignTest, AFailingStatementLeavesTheMeetingAsItWas) {
    add_legacy_line("m", "l1", 0, "hello");
    exec("INSERT INTO legacy_speakers (id, meeting_id, name) VALUES ('old', 'm', 'Old')");
    exec("UPDATE legacy_transcript_lines SET speaker_id = 'old'");
    exec("CREATE TRIGGER refuse_flag BEFORE INSERT ON legacy_meetings_diarization_confirmed "
         "BEGIN SELECT RAISE(ABORT, 'flag refused'); END");
    diarization::auto_assign_speakers(app, "m", clusters_of({"A", "B"}), {}, legacy("m"), {{"A", 0, 5000}});
    EXPECT_EQ(text("SELECT name FROM legacy_speakers WHERE meeting_id = 'm'"), "Old");
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_speakers"), 1);
    EXPECT_EQ(text("SELECT speaker_id FROM legacy_transcript_lines WHERE id = 'l1'"), "old");
}

// The meeting deleted after the speaker run stored its segments and before it writes the speakers:
// the second write finds it gone and writes nothing in either store.
TEST_F(AutoAssignTest, AMeetingDeletedBetweenTheRunsTwoWritesGetsNoSpeakers) {
    struct Case {
        const char* what;
        bool in_records;  // the meeting records hold it too, beside the store
    } cases[] = {{"in the store and the records", true}, {"in the store alone", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("INSERT INTO legacy_meetings (id, title, status) VALUES ('m', 'Launch', 'completed')");
        add_legacy_line("m", "l1", 0, "hello");
        if (c.in_records) {
            exec("INSERT INTO meetings (id, title) VALUES ('m', 'Launch')");
            exec("INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms) VALUES ('l1', 'm', 'hello', 0, 1000)");
        }
        // Both line lists are read before the meeting is deleted, as a run would still hold them.
        // Handing them over afterwards shows that the write checks the database again and does not
        // go by its input.
        const auto lines = legacy("m");
        const auto records = current("m");
        auto deleted = storage::delete_meeting(db_.state(), "m");
        ASSERT_TRUE(deleted) << deleted.error();
        // was_stored says the meeting was there at the first write, so its absence now means it
        // was deleted and the result is false. The tests above have no legacy_meetings row either,
        // but leave this argument at its default, and there the speakers are written.
        EXPECT_FALSE(diarization::auto_assign_speakers(app, "m", clusters_of({"A"}), records, lines, {{"A", 0, 5000}},
                                                       /*was_stored=*/true));
        std::string kept;
        for (const char* table : {"legacy_speakers", "speakers", "legacy_meetings_diarization_confirmed"})
            if (auto n = count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE meeting_id = 'm'"))
                kept += std::string(table) + " " + std::to_string(n) + "; ";
        EXPECT_EQ(kept, "");
        EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_lines WHERE speaker_id IS NOT NULL"), 0);
        exec("DELETE FROM meetings; DELETE FROM transcript_lines");
    }
}

// The meeting has a line, yet without clusters the confirmed flag is not set.
TEST_F(AutoAssignTest, NoClustersWritesNothing) {
    add_legacy_line("m", "l1", 0, "hello");
    diarization::auto_assign_speakers(app, "m", {}, {}, legacy("m"), {});
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meetings_diarization_confirmed"), 0);
}

}  // namespace
}  // namespace quorlen::testing
