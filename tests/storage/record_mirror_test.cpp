// The meeting records' lines kept in step with the store's lines by the store's own writers.
#include "store_harness.h"

using namespace quorlen;
using quorlen::testing::StoreTest;

namespace {

class RecordLinesTest : public StoreTest {
protected:
    RecordLinesTest() {
        exec("INSERT INTO meetings (id, title) VALUES ('m', 'Review')");
        exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp, end_timestamp, edited) VALUES "
             "('A', 'm', 'alpha', 0, 1500, 0), ('B', 'm', 'beta', 1500, NULL, 0), ('C', 'm', 'gamma', 4000, NULL, 0)");
    }
    // id:text:start-end of each record line, in start order.
    std::vector<std::string> record_lines() {
        std::vector<std::string> out;
        auto conn = db_.lock();
        auto stmt = conn->prepare("SELECT id, text, start_ms, end_ms FROM transcript_lines WHERE meeting_id = 'm' "
                                  "ORDER BY start_ms, id")
                        .value();
        while (stmt.step().value())
            out.push_back(stmt.get_text(0) + ":" + stmt.get_text(1) + ":" + std::to_string(stmt.get_int(2)) + "-" +
                          std::to_string(stmt.get_int(3)));
        return out;
    }
    std::int64_t logged_deletes() {
        return count("SELECT COUNT(*) FROM sync_oplog WHERE entity_type = 'transcript_line' AND op = 'delete'");
    }
};

TEST_F(RecordLinesTest, StoreWritesReachTheRecordsLineByLine) {
    // The first write copies every line, each under its store identifier, ending at its stored
    // end, else where the next line starts, else a second later.
    ok("storage_update_transcript_line", {{"id", "A"}, {"text", "alpha fixed"}, {"edited", true}});
    ASSERT_EQ(record_lines(), (std::vector<std::string>{"A:alpha fixed:0-1500", "B:beta:1500-4000", "C:gamma:4000-5000"}));

    // A changed end alone is handed on.
    exec("UPDATE legacy_transcript_lines SET end_timestamp = 3000 WHERE id = 'B'");
    ok("storage_update_transcript_line_speaker", {{"lineId", "C"}, {"speakerId", "s1"}});
    EXPECT_EQ(record_lines()[1], "B:beta:1500-3000") << "ends are compared too";

    // A line the records alone hold (a paired device's) stays when the store gains a line.
    exec("INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms) VALUES ('peer', 'm', 'theirs', 9000, 9500)");
    exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp, edited) VALUES ('D', 'm', 'delta', 6000, 0)");
    ok("storage_bulk_reassign_speaker", {{"meetingId", "m"}, {"fromSpeaker", "s1"}, {"toSpeaker", "s2"}});
    EXPECT_EQ(record_lines(), (std::vector<std::string>{"A:alpha fixed:0-1500", "B:beta:1500-3000", "C:gamma:4000-6000",
                                                        "D:delta:6000-7000", "peer:theirs:9000-9500"}));
    EXPECT_EQ(logged_deletes(), 0);

    // Replaced wholesale in the store: copies of removed lines are deleted (and the log tells the
    // paired devices), the new lines copied under their own identifiers, and the device's lines
    // stay, also one that starts with a removed line.
    exec("INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms) VALUES ('peer2', 'm', 'same start', 1500, 2000)");
    Json segments = Json::parse(R"([{"start":0,"text":"zero"},{"start":7000,"text":"seven"}])");
    ok("storage_replace_transcript", {{"meetingId", "m"}, {"segments", segments}, {"preserveEdited", false}});
    auto lines = record_lines();
    ASSERT_EQ(lines.size(), 4u);
    const auto zero = text("SELECT id FROM legacy_transcript_lines WHERE text = 'zero'").value_or("?");
    EXPECT_EQ(lines[0], zero + ":zero:0-7000");
    EXPECT_EQ(lines[1], "peer2:same start:1500-2000");
    EXPECT_TRUE(lines[2].ends_with(":seven:7000-8000")) << lines[2];
    EXPECT_EQ(lines[3], "peer:theirs:9000-9500");
    EXPECT_EQ(logged_deletes(), 4) << "A, B, C and D";

    // Replaced once more: the copies the last replacement made are found by identifier.
    segments = Json::parse(R"([{"start":500,"text":"again"}])");
    ok("storage_replace_transcript", {{"meetingId", "m"}, {"segments", segments}, {"preserveEdited", false}});
    lines = record_lines();
    ASSERT_EQ(lines.size(), 3u) << "no copy of a removed line is left";
    EXPECT_TRUE(lines[0].ends_with(":again:500-1500")) << lines[0];
    EXPECT_EQ(lines[1], "peer2:same start:1500-2000");
    EXPECT_EQ(lines[2], "peer:theirs:9000-9500");
}

}  // namespace
