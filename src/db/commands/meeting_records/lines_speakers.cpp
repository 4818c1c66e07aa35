// Transcript lines and speakers of meeting records.
#include "core/json_record.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/content/ingest_hook.h"
#include "db/commands/meeting_records/records_common.h"
#include "db/db_state.h"

namespace quorlen::meeting_records {


// Registers the commands for a meeting's transcript lines and its speakers, and holds list_rows,
// the query helper that chat.cpp uses too. Inserts go through a transaction on the locked
// connection and answer with a row built from the values just written, while lists are read back
// from the table. The involved command is add_transcript_line: it may copy a line from
// legacy_transcript_lines, and then it has to avoid second copies and copies of lines that are
// gone. After a line was really added, and once the lock is released, it schedules an ingest of
// the meeting.
struct CreateTranscriptLineInput {
    std::string meetingId;
    std::optional<std::string> speakerId;
    std::string text;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::optional<double> confidence;
};

struct CreateSpeakerInput {
    std::string meetingId;
    std::string label;
    std::optional<std::string> name;
    std::optional<std::string> color;
};

// An absent name or color means "leave as it is", not "clear". The label and the meeting of a
// speaker can't be changed through this input.
struct UpdateSpeakerInput {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> color;
};

// add_transcript_line fills this by position. start_ms and end_ms have the same type and stand
// side by side, so swapping them would compile and exchange the two times.
struct TranscriptLineRow {
    std::string id, meeting_id;
    std::optional<std::string> speaker_id;
    std::string text;
    std::int64_t start_ms = 0, end_ms = 0;
    std::optional<double> confidence;
    std::string created_at;
};

// create_speaker passes one time for both created_at and updated_at; update_speaker later moves
// only updated_at.
struct SpeakerRow {
    std::string id, meeting_id, label;
    std::optional<std::string> name, color;
    std::string created_at, updated_at;
};

}  // namespace quorlen::meeting_records

template <>
struct quorlen::fields::Record<quorlen::meeting_records::CreateTranscriptLineInput> {
    using R = quorlen::meeting_records::CreateTranscriptLineInput;
    static constexpr const char* name = "CreateTranscriptLineInput";
    // The optional fields may be missing from the input and are then stored as NULL. The keys
    // match those of TranscriptLineRow, so a line goes in and comes out under the same names.
    static constexpr auto list = std::tuple{
        required("meetingId", &R::meetingId), optional("speakerId", &R::speakerId), required("text", &R::text),
        required("startMs", &R::startMs), required("endMs", &R::endMs), optional("confidence", &R::confidence)};
};

template <>
struct quorlen::fields::Record<quorlen::meeting_records::CreateSpeakerInput> {
    using R = quorlen::meeting_records::CreateSpeakerInput;
    static constexpr const char* name = "CreateSpeakerInput";
    static constexpr auto list = std::tuple{
        required("meetingId", &R::meetingId), required("label", &R::label), optional("name", &R::name),
        optional("color", &R::color)};
};

template <>
struct quorlen::fields::Record<quorlen::meeting_records::UpdateSpeakerInput> {
    using R = quorlen::meeting_records::UpdateSpeakerInput;
    static constexpr const char* name = "UpdateSpeakerInput";
    static constexpr auto list = std::tuple{
        required("id", &R::id), optional("name", &R::name), optional("color", &R::color)};
};

template <>
struct quorlen::fields::Record<quorlen::meeting_records::TranscriptLineRow> {
    using R = quorlen::meeting_records::TranscriptLineRow;
    static constexpr const char* name = "TranscriptLineRow";
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("meetingId", &R::meeting_id), optional("speakerId", &R::speaker_id),
        required("text", &R::text), required("startMs", &R::start_ms), required("endMs", &R::end_ms),
        optional("confidence", &R::confidence), required("createdAt", &R::created_at)};
};

template <>
struct quorlen::fields::Record<quorlen::meeting_records::SpeakerRow> {
    using R = quorlen::meeting_records::SpeakerRow;
    static constexpr const char* name = "SpeakerRow";
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("meetingId", &R::meeting_id), required("label", &R::label),
        optional("name", &R::name), optional("color", &R::color), required("createdAt", &R::created_at),
        required("updatedAt", &R::updated_at)};
};

QUORLEN_ARGUMENT_RECORD(quorlen::meeting_records::CreateTranscriptLineInput)
QUORLEN_ARGUMENT_RECORD(quorlen::meeting_records::CreateSpeakerInput)
QUORLEN_ARGUMENT_RECORD(quorlen::meeting_records::UpdateSpeakerInput)

namespace quorlen::meeting_records {

using lib::Invocation;

namespace {



}  // namespace

// Runs a query with one text parameter and maps its rows, in query order, to a JSON array. It
// stands outside the unnamed namespace because chat.cpp calls it. The function pointer takes an
// instance such as row_json<SpeakerRow>, so the row type is chosen by the caller.
Result<Json> list_rows(db::Connection& conn, const std::string& name, std::string_view sql, const std::string& param,
                       Result<Json> (*map)(const db::Statement&)) {
    // Errors carry the name plus the stage: "list_speakers prepare" when the SQL can't be
    // prepared, "list_speakers collect" when stepping or mapping a row fails.
    const std::string prepare_label = name + " prepare", collect_label = name + " collect";
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(prepare_label);
    stmt->bind(1, param);
    // Starting from an array rather than a null value makes a query without rows answer [].
    Json out = Json::array();
    while (true) {
        auto has = stmt->step();
        // The outer result tells whether the step failed, the inner value whether there is a row.
        // The error has to be checked first, because the value may be read only after success.
        if (!has) return fail(collect_label);
        if (!*has) break;
        auto rec = map(*stmt);
        // One row that can't be mapped fails the whole list; the rows gathered so far are dropped
        // rather than returned as a short list.
        if (!rec) return fail(collect_label);
        out.push_back(std::move(*rec));
    }
    return out;
}

void register_line_speaker_commands(lib::CommandRegistry& registry) {
    registry.sync("add_transcript_line", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto in = inv.arg<CreateTranscriptLineInput>("input");
        // The meeting-store line this copies: the copy takes its identifier (when no line has
        // it), so keeping the copies in step and removing them goes by identifier alone.
        auto source = inv.opt<std::string>("sourceLineId");
        // Turns false when an existing copy is returned, so that repeating a copy does not
        // schedule another ingest. A failed insert schedules none either, since stored is then an
        // error.
        bool added = true;
        // Called on the spot. Its body bounds the life of conn, so the lock is released before the
        // ingest is scheduled below, and an early return from QTRY leaves only this lambda, not
        // the command.
        auto stored = [&]() -> Result<Json> {
            auto conn = QTRY(state.conn.lock());
            return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
                // A line is copied once, and only while the store holds it: a copying that read the
                // store before a new transcription replaced its lines would otherwise put the old
                // lines back beside the copies of the new ones.
                if (source && !source->empty()) {
                    // The meeting is part of the match: a line with the same id in another meeting
                    // doesn't count as this copy and isn't returned.
                    auto copy = QTRY(conn->prepare("SELECT id, meeting_id, speaker_id, text, start_ms, end_ms, confidence, "
                                                   "created_at FROM transcript_lines WHERE id = ?1 AND meeting_id = ?2"));
                    copy.bind_all(*source, in.meetingId);
                    if (QTRY(copy.step())) {
                        // The stored copy is returned unchanged, even if the input now has other
                        // text or times.
                        added = false;
                        return row_json<TranscriptLineRow>(copy);
                    }
                    // query_int gives an empty value when no row matches, so this asks whether the
                    // source line still exists in this meeting. The lookup and the insert share
                    // one lock and transaction, which keeps other users of state.conn from
                    // removing the line in between.
                    if (!QTRY(conn->query_int("SELECT 1 FROM legacy_transcript_lines WHERE id = ?1 AND meeting_id = ?2",
                                              *source, in.meetingId)))
                        return fail("insert_transcript_line: the line it copies is no longer stored");
                }
                // The fallback id, used for lines that copy nothing; an empty sourceLineId counts
                // as none.
                std::string id = uuid_v7();
                // Here the id is looked up across all meetings. Say the source is "L1" for meeting
                // B, and transcript_lines already holds "L1" under meeting A: the check above
                // found no copy for B, but the id is taken, so the new line keeps its generated
                // id.
                if (source && !source->empty() &&
                    !QTRY(conn->query_int("SELECT 1 FROM transcript_lines WHERE id = ?1", *source)))
                    id = *source;
                const std::string now = now_rfc3339();
                // The text, times and speaker come from the input also when a line is copied; the
                // source row was only checked for existence.
                QCHECK(labelled(conn->execute("INSERT INTO transcript_lines (id, meeting_id, speaker_id, text, start_ms, "
                                              "end_ms, confidence, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                              id, in.meetingId, in.speakerId, in.text, in.startMs, in.endMs,
                                              in.confidence, now),
                                "insert_transcript_line"));
                return db::rows::to_json(TranscriptLineRow{id, in.meetingId, in.speakerId, in.text, in.startMs,
                                                           in.endMs, in.confidence, now});
            });
        }();
        // The memory reads the meeting's lines and summary from here.
        if (stored && added) content::schedule_meeting_ingest(inv.app(), in.meetingId);
        return stored;
    });

    registry.sync("list_transcript_lines", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto conn = QTRY(state.conn.lock());
        // Lines come in the order they start in the meeting, not in the order they were added, so
        // a line added late still lands at its place.
        return list_rows(*conn, "list_transcript_lines",
                         "SELECT id, meeting_id, speaker_id, text, start_ms, end_ms, confidence, created_at "
                         "FROM transcript_lines WHERE meeting_id = ?1 ORDER BY start_ms ASC",
                         meeting_id, row_json<TranscriptLineRow>);
    });

    registry.sync("create_speaker", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto in = inv.arg<CreateSpeakerInput>("input");
        auto conn = QTRY(state.conn.lock());
        return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
            const std::string id = uuid_v7();
            const std::string now = now_rfc3339();
            // ?6 fills both time columns, so the two are equal until the first update.
            QCHECK(labelled(conn->execute("INSERT INTO speakers (id, meeting_id, label, name, color, created_at, "
                                          "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
                                          id, in.meetingId, in.label, in.name, in.color, now),
                            "insert_speaker"));
            return db::rows::to_json(SpeakerRow{id, in.meetingId, in.label, in.name, in.color, now, now});
        });
    });

    registry.sync("list_speakers", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto conn = QTRY(state.conn.lock());
        return list_rows(*conn, "list_speakers",
                         "SELECT id, meeting_id, label, name, color, created_at, updated_at FROM speakers "
                         "WHERE meeting_id = ?1 ORDER BY created_at ASC",
                         meeting_id, row_json<SpeakerRow>);
    });

    registry.sync("update_speaker", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto in = inv.arg<UpdateSpeakerInput>("input");
        auto conn = QTRY(state.conn.lock());
        return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
            const std::string now = now_rfc3339();
            // COALESCE keeps the stored value when the input is NULL. With name "Ann" and no
            // color, the name changes and the color stays. An empty string is not NULL and does
            // replace the value.
            QCHECK(labelled(conn->execute("UPDATE speakers SET name = COALESCE(?1, name), color = COALESCE(?2, color), "
                                          "updated_at = ?3 WHERE id = ?4",
                                          in.name, in.color, now, in.id),
                            "update_speaker"));
            // The row is read back because the input may hold only part of it. Reading inside the
            // transaction shows the update just made.
            auto stmt = QTRY(labelled(conn->prepare("SELECT id, meeting_id, label, name, color, created_at, updated_at "
                                                    "FROM speakers WHERE id = ?1"),
                                      "update_speaker fetch"));
            stmt.bind(1, in.id);
            auto has = stmt.step();
            // For an unknown id the UPDATE matches nothing and this read finds no row, so the
            // command fails here instead of reporting success.
            if (!has || !*has) return fail("update_speaker fetch");
            return labelled(row_json<SpeakerRow>(stmt), "update_speaker fetch");
        });
    });
}

}  // namespace quorlen::meeting_records
