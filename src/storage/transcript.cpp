// Stored transcript lines: save, list, correct, re-assign speakers, replace a whole transcript.
#include <cmath>
#include <limits>

#include "core/uuid.h"
#include "storage/record_mirror.h"
#include "storage/records.h"
#include "storage/store.h"

namespace quorlen::storage {

namespace {

using lib::Invocation;

// Handles the commands on legacy_transcript_lines, each working under the connection lock.
// Corrections, speaker changes and replacements also pass the meeting to hand_on_store_lines, and
// do so only after their lock has ended; saving a single line and listing do not. Commands that
// know just a line's id look up its meeting while they still hold the lock. A replacement runs in
// one transaction and collects the lines it took out, which the hand-on needs as well.
Result<Json> list_lines(Invocation& inv) {
    auto meeting_id = inv.arg<std::string>("meetingId");
    auto& db = inv.state<db::DbState>("db");
    auto conn = QTRY(db.conn.lock());
    auto stmt = QTRY(conn->prepare("SELECT * FROM legacy_transcript_lines WHERE meeting_id = ?1 ORDER BY timestamp ASC"));
    stmt.bind(1, meeting_id);
    return collect_rows(stmt, [](const db::Statement& row) { return read_transcript_line_row(row); });
}

// A segment's start as whole milliseconds: numbers are truncated toward zero and saturate at
// the bounds of the signed 64-bit range; anything else is 0.
std::int64_t segment_start(const Json& segment) {
    if (!segment.is_object()) return 0;
    auto it = segment.find("start");
    if (it == segment.end() || !it->is_number()) return 0;
    // Integers are read as double too, so a start beyond 2^53 may be rounded: 9007199254740993
    // becomes 9007199254740992.
    double v = it->get<double>();
    // The limit is 2^63, one more than the largest 64-bit value, so reaching it is already too
    // much, while -2^63 itself still fits and only smaller values saturate. Without these tests
    // the cast of an out-of-range double would be undefined. Within the range, 1999.9 gives 1999
    // and -0.5 gives 0.
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(v));
}

// A segment without a string "text" yields an empty line and no error, so it is still stored and
// counted.
std::string segment_text(const Json& segment) {
    if (!segment.is_object()) return "";
    auto it = segment.find("text");
    return it != segment.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The result counts the inserted lines alone, not all the lines the meeting holds afterwards. The
// removed ones go out through `removed`, which is filled before the commit and so means something
// only when the call succeeds.
Result<std::int64_t> replace_transcript(db::Connection& conn, const std::string& meeting_id, const std::vector<Json>& segments,
                                        bool preserve_edited, std::vector<RemovedLine>& removed) {
    // The old lines go and the new ones come in one transaction: a failure keeps the old transcript.
    auto tx = QTRY(db::Transaction::begin(conn));
    removed = QTRY(remove_store_lines(conn, meeting_id, preserve_edited));
    auto ins = QTRY(conn.prepare(
        "INSERT INTO legacy_transcript_lines (id, meeting_id, speaker_id, text, timestamp, is_final, audio_offset, "
        "edited) VALUES (?1, ?2, NULL, ?3, ?4, 1, ?5, 0)"));
    std::int64_t count = 0;
    for (const auto& segment : segments) {
        std::int64_t start = segment_start(segment);
        // SQLite refuses new bindings on a statement that has run until it is reset. On the first
        // pass there is nothing to undo.
        QCHECK(ins.reset());
        // The start serves as both timestamp and audio offset: a segment starting at 1500.7 is
        // stored with 1500 in each. Every line gets a fresh id, so ids of replaced lines do not
        // carry over.
        ins.bind_all(uuid_v4(), meeting_id, segment_text(segment), start, start);
        QCHECK(ins.run());
        ++count;
    }
    QCHECK(tx.commit());
    return count;
}

// The meeting of a stored line, to hand its change on; nullopt when the line is gone.
std::optional<std::string> line_meeting(db::Connection& conn, const std::string& line_id) {
    auto id = conn.query_text("SELECT meeting_id FROM legacy_transcript_lines WHERE id = ?1", line_id);
    // The outer value tells whether the query worked, the inner one whether it found a meeting. A
    // failed query also ends as nullopt, so the caller skips the hand-on and its update stands.
    return id ? *id : std::nullopt;
}

}  // namespace

void register_transcript_commands(lib::CommandRegistry& registry) {
    registry.sync("storage_save_transcript_line", [](Invocation& inv) -> Result<Json> {
        auto line = inv.arg<TranscriptLine>("line");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        // A stored row that clashes on a unique key is replaced whole, its speaker and edited mark
        // included, so the caller must send the complete line.
        auto stmt = QTRY(conn->prepare(
            "INSERT OR REPLACE INTO legacy_transcript_lines (id, meeting_id, speaker_id, text, timestamp, is_final, "
            "audio_offset, edited, end_timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
        stmt.bind_all(line.id, line.meetingId, line.speakerId, line.text, line.timestamp, line.isFinal,
                      line.audioOffset, line.edited, line.endTimestamp);
        QCHECK(stmt.run());
        return Json(nullptr);
    });

    // Both names run the same handler, so a change to list_lines shows in both.
    registry.sync("storage_get_transcript_lines", list_lines);
    registry.sync("db_get_transcript_lines", list_lines);

    registry.sync("storage_update_transcript_line", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto text = inv.arg<std::string>("text");
        auto edited = inv.arg<bool>("edited");
        auto& db = inv.state<db::DbState>("db");
        std::optional<std::string> meeting_id;
        {
            auto conn = QTRY(db.conn.lock());
            QCHECK(conn->execute("UPDATE legacy_transcript_lines SET text = ?1, edited = ?2 WHERE id = ?3", text, edited,
                                 id));
            // Read under the same lock as the update, so the line cannot be deleted through this
            // connection in between. An unknown id updates nothing, finds no meeting and still
            // answers null.
            meeting_id = line_meeting(*conn, id);
        }
        if (meeting_id) hand_on_store_lines(inv.app(), *meeting_id);
        return Json(nullptr);
    });

    registry.add("storage_update_transcript_line_speaker", lib::CommandKind::Dispatcher,
                 [](Invocation& inv) -> Result<Json> {
                     auto line_id = inv.arg<std::string>("lineId");
                     // May be absent; the empty optional then takes the speaker off the line.
                     auto speaker_id = inv.opt<std::string>("speakerId");
                     auto& db = inv.state<db::DbState>("db");
                     std::optional<std::string> meeting_id;
                     {
                         auto conn = QTRY(db.conn.lock());
                         QCHECK(conn->execute("UPDATE legacy_transcript_lines SET speaker_id = ?1 WHERE id = ?2",
                                              speaker_id, line_id));
                         meeting_id = line_meeting(*conn, line_id);
                     }
                     if (meeting_id) hand_on_store_lines(inv.app(), *meeting_id);
                     return Json(nullptr);
                 });

    registry.sync("storage_bulk_reassign_speaker", [](Invocation& inv) -> Result<Json> {
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto from = inv.arg<std::string>("fromSpeaker");
        auto to = inv.arg<std::string>("toSpeaker");
        auto& db = inv.state<db::DbState>("db");
        {
            auto conn = QTRY(db.conn.lock());
            // Lines without a speaker stay as they are, since in SQL a NULL speaker_id equals
            // nothing. The meeting condition keeps the change out of other meetings that use the
            // same speaker id.
            QCHECK(conn->execute(
                "UPDATE legacy_transcript_lines SET speaker_id = ?1 WHERE meeting_id = ?2 AND speaker_id = ?3", to,
                meeting_id, from));
        }
        hand_on_store_lines(inv.app(), meeting_id);
        return Json(nullptr);
    });

    registry.sync("storage_replace_transcript", [](Invocation& inv) -> Result<Json> {
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto segments = inv.arg<std::vector<Json>>("segments");
        auto preserve = inv.arg<bool>("preserveEdited");
        auto& db = inv.state<db::DbState>("db");
        // Declared outside the lambda because the hand-on needs the lines after the lambda and its
        // lock have ended.
        std::vector<RemovedLine> removed;
        // Called on the spot: an early return from QTRY leaves only this lambda, and the lock is
        // released before the hand-on below.
        auto count = [&]() -> Result<std::int64_t> {
            auto conn = QTRY(db.conn.lock());
            return replace_transcript(*conn, meeting_id, segments, preserve, removed);
        }();
        // Nothing is handed on after a failure, since the stored transcript has not changed.
        if (!count) return fail(count.error());
        hand_on_store_lines(inv.app(), meeting_id, removed);
        return Json(*count);
    });
}

}  // namespace quorlen::storage
