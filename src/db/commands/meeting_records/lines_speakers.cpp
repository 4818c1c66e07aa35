// Transcript lines and speakers of meeting records.
#include "core/json_record.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/content/ingest_hook.h"
#include "db/commands/meeting_records/records_common.h"
#include "db/db_state.h"

namespace quorlen::meeting_records {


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

struct UpdateSpeakerInput {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> color;
};

}  // namespace quorlen::meeting_records

namespace quorlen {
using namespace meeting_records;
template <>
struct JsonConvert<CreateTranscriptLineInput> {
    static Result<CreateTranscriptLineInput> from(const Json& v) {
        auto f = QTRY(JsonRecord::open(v, "CreateTranscriptLineInput",
                                         {"meetingId", "speakerId", "text", "startMs", "endMs", "confidence"}));
        CreateTranscriptLineInput in;
        in.meetingId = QTRY(f.required<std::string>("meetingId"));
        in.speakerId = QTRY(f.optional<std::string>("speakerId"));
        in.text = QTRY(f.required<std::string>("text"));
        in.startMs = QTRY(f.required<std::int64_t>("startMs"));
        in.endMs = QTRY(f.required<std::int64_t>("endMs"));
        in.confidence = QTRY(f.optional<double>("confidence"));
        return in;
    }
};
template <>
struct JsonConvert<CreateSpeakerInput> {
    static Result<CreateSpeakerInput> from(const Json& v) {
        auto f = QTRY(JsonRecord::open(v, "CreateSpeakerInput", {"meetingId", "label", "name", "color"}));
        CreateSpeakerInput in;
        in.meetingId = QTRY(f.required<std::string>("meetingId"));
        in.label = QTRY(f.required<std::string>("label"));
        in.name = QTRY(f.optional<std::string>("name"));
        in.color = QTRY(f.optional<std::string>("color"));
        return in;
    }
};
template <>
struct JsonConvert<UpdateSpeakerInput> {
    static Result<UpdateSpeakerInput> from(const Json& v) {
        auto f = QTRY(JsonRecord::open(v, "UpdateSpeakerInput", {"id", "name", "color"}));
        UpdateSpeakerInput in;
        in.id = QTRY(f.required<std::string>("id"));
        in.name = QTRY(f.optional<std::string>("name"));
        in.color = QTRY(f.optional<std::string>("color"));
        return in;
    }
};
}  // namespace quorlen

namespace quorlen::meeting_records {

using lib::Invocation;

namespace {



Result<Json> map_line_row(const db::Statement& row) {
    if (!is_utf8_text_column(row, 0) || !is_utf8_text_column(row, 1) || !is_text_or_null_column(row, 2) || !is_utf8_text_column(row, 3) ||
        row.column_type(4) != SQLITE_INTEGER || row.column_type(5) != SQLITE_INTEGER || !is_utf8_text_column(row, 7))
        return fail("row");
    int ct = row.column_type(6);
    if (ct != SQLITE_INTEGER && ct != SQLITE_FLOAT && ct != SQLITE_NULL) return fail("row");
    Json j = Json::object();
    j["id"] = row.get_text(0);
    j["meetingId"] = row.get_text(1);
    j["speakerId"] = text_or_null(row, 2);
    j["text"] = row.get_text(3);
    j["startMs"] = row.get_int(4);
    j["endMs"] = row.get_int(5);
    j["confidence"] = row.is_null(6) ? Json(nullptr) : Json(row.get_double(6));
    j["createdAt"] = row.get_text(7);
    return j;
}

Result<Json> map_speaker_row(const db::Statement& row) {
    if (!is_utf8_text_column(row, 0) || !is_utf8_text_column(row, 1) || !is_utf8_text_column(row, 2) || !is_text_or_null_column(row, 3) ||
        !is_text_or_null_column(row, 4) || !is_utf8_text_column(row, 5) || !is_utf8_text_column(row, 6))
        return fail("row");
    Json j = Json::object();
    j["id"] = row.get_text(0);
    j["meetingId"] = row.get_text(1);
    j["label"] = row.get_text(2);
    j["name"] = text_or_null(row, 3);
    j["color"] = text_or_null(row, 4);
    j["createdAt"] = row.get_text(5);
    j["updatedAt"] = row.get_text(6);
    return j;
}

}  // namespace

Result<Json> list_rows(db::Connection& conn, const std::string& name, std::string_view sql, const std::string& param,
                       Result<Json> (*map)(const db::Statement&)) {
    const std::string prepare_label = name + " prepare", collect_label = name + " collect";
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(prepare_label);
    stmt->bind(1, param);
    Json out = Json::array();
    while (true) {
        auto has = stmt->step();
        if (!has) return fail(collect_label);
        if (!*has) break;
        auto rec = map(*stmt);
        if (!rec) return fail(collect_label);
        out.push_back(std::move(*rec));
    }
    return out;
}

void register_line_speaker_commands(lib::CommandRegistry& registry) {
    registry.sync("add_transcript_line", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto in = inv.arg<CreateTranscriptLineInput>("input");
        auto stored = [&]() -> Result<Json> {
            auto conn = QTRY(state.conn.lock());
            return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
                const std::string id = uuid_v7();
                const std::string now = now_rfc3339();
                QCHECK(labelled(conn->execute("INSERT INTO transcript_lines (id, meeting_id, speaker_id, text, start_ms, "
                                              "end_ms, confidence, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                              id, in.meetingId, in.speakerId, in.text, in.startMs, in.endMs,
                                              in.confidence, now),
                                "insert_transcript_line"));
                Json j = Json::object();
                j["id"] = id;
                j["meetingId"] = in.meetingId;
                j["speakerId"] = json_or_null(in.speakerId);
                j["text"] = in.text;
                j["startMs"] = in.startMs;
                j["endMs"] = in.endMs;
                j["confidence"] = json_or_null(in.confidence);
                j["createdAt"] = now;
                return j;
            });
        }();
        // The memory reads the meeting's lines and summary from here.
        if (stored) content::schedule_meeting_ingest(inv.app(), in.meetingId);
        return stored;
    });

    registry.sync("list_transcript_lines", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto conn = QTRY(state.conn.lock());
        return list_rows(*conn, "list_transcript_lines",
                         "SELECT id, meeting_id, speaker_id, text, start_ms, end_ms, confidence, created_at "
                         "FROM transcript_lines WHERE meeting_id = ?1 ORDER BY start_ms ASC",
                         meeting_id, map_line_row);
    });

    registry.sync("create_speaker", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto in = inv.arg<CreateSpeakerInput>("input");
        auto conn = QTRY(state.conn.lock());
        return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
            const std::string id = uuid_v7();
            const std::string now = now_rfc3339();
            QCHECK(labelled(conn->execute("INSERT INTO speakers (id, meeting_id, label, name, color, created_at, "
                                          "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
                                          id, in.meetingId, in.label, in.name, in.color, now),
                            "insert_speaker"));
            Json j = Json::object();
            j["id"] = id;
            j["meetingId"] = in.meetingId;
            j["label"] = in.label;
            j["name"] = json_or_null(in.name);
            j["color"] = json_or_null(in.color);
            j["createdAt"] = now;
            j["updatedAt"] = now;
            return j;
        });
    });

    registry.sync("list_speakers", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto conn = QTRY(state.conn.lock());
        return list_rows(*conn, "list_speakers",
                         "SELECT id, meeting_id, label, name, color, created_at, updated_at FROM speakers "
                         "WHERE meeting_id = ?1 ORDER BY created_at ASC",
                         meeting_id, map_speaker_row);
    });

    registry.sync("update_speaker", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto in = inv.arg<UpdateSpeakerInput>("input");
        auto conn = QTRY(state.conn.lock());
        return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
            const std::string now = now_rfc3339();
            QCHECK(labelled(conn->execute("UPDATE speakers SET name = COALESCE(?1, name), color = COALESCE(?2, color), "
                                          "updated_at = ?3 WHERE id = ?4",
                                          in.name, in.color, now, in.id),
                            "update_speaker"));
            auto stmt = QTRY(labelled(conn->prepare("SELECT id, meeting_id, label, name, color, created_at, updated_at "
                                                    "FROM speakers WHERE id = ?1"),
                                      "update_speaker fetch"));
            stmt.bind(1, in.id);
            auto has = stmt.step();
            if (!has || !*has) return fail("update_speaker fetch");
            return labelled(map_speaker_row(stmt), "update_speaker fetch");
        });
    });
}

}  // namespace quorlen::meeting_records
