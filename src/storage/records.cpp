#include "storage/records.h"

#include "storage/record_fields.h"

namespace quorlen::storage {

namespace {
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

// A JSON text column: NULL or unparsable text gives `fallback`; another storage class is unreadable.
std::optional<Json> col_json(const db::Statement& row, int col, const Json& fallback) {
    int t = row.column_type(col);
    if (t == SQLITE_NULL) return fallback;
    if (t != SQLITE_TEXT) return std::nullopt;
    std::string text = row.get_text(col);
    if (!is_valid_utf8(text)) return std::nullopt;
    if (auto parsed = parse_json_column(text)) return *parsed;
    return fallback;
}
}  // namespace

std::optional<std::string> col_text(const db::Statement& row, int col) {
    if (row.column_type(col) != SQLITE_TEXT) return std::nullopt;
    std::string text = row.get_text(col);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::optional<std::string>> col_opt_text(const db::Statement& row, int col) {
    if (row.column_type(col) == SQLITE_NULL) return std::optional<std::string>{};
    auto t = col_text(row, col);
    if (!t) return std::nullopt;
    return std::optional<std::string>(std::move(*t));
}

std::optional<std::int64_t> col_int(const db::Statement& row, int col) {
    if (row.column_type(col) != SQLITE_INTEGER) return std::nullopt;
    return row.get_int(col);
}

std::optional<std::optional<std::int64_t>> col_opt_int(const db::Statement& row, int col) {
    if (row.column_type(col) == SQLITE_NULL) return std::optional<std::int64_t>{};
    auto v = col_int(row, col);
    if (!v) return std::nullopt;
    return std::optional<std::int64_t>(*v);
}

// ---- decoding ----

Result<Meeting> decode_meeting(const Json& v) {
    auto f = QTRY(JsonRecord::open(
        v, "Meeting", {"id", "title", "createdAt", "duration", "status", "participants", "description", "tags"}));
    Meeting m;
    m.id = QTRY(f.required<std::string>("id"));
    m.title = QTRY(f.required<std::string>("title"));
    m.createdAt = QTRY(f.required<std::int64_t>("createdAt"));
    m.duration = QTRY(f.optional<std::int64_t>("duration"));
    m.status = QTRY(f.required<std::string>("status"));
    m.participants = QTRY(f.required_any("participants"));
    m.description = QTRY(f.optional<std::string>("description"));
    m.tags = QTRY(f.optional<std::string>("tags"));
    return m;
}

Result<TranscriptLine> decode_transcript_line(const Json& v) {
    auto f = QTRY(JsonRecord::open(
        v, "TranscriptLine",
        {"id", "meetingId", "speakerId", "text", "timestamp", "isFinal", "audioOffset", "edited"}));
    TranscriptLine l;
    l.id = QTRY(f.required<std::string>("id"));
    l.meetingId = QTRY(f.required<std::string>("meetingId"));
    l.speakerId = QTRY(f.optional<std::string>("speakerId"));
    l.text = QTRY(f.required<std::string>("text"));
    l.timestamp = QTRY(f.required<std::int64_t>("timestamp"));
    l.isFinal = QTRY(f.required<bool>("isFinal"));
    l.audioOffset = QTRY(f.optional<std::int64_t>("audioOffset"));
    l.edited = QTRY(f.optional<bool>("edited"));
    return l;
}

Result<Annotation> decode_annotation(const Json& v) {
    auto f = QTRY(JsonRecord::open(v, "Annotation", {"id", "transcriptLineId", "meetingId", "text", "createdAt"}));
    Annotation a;
    a.id = QTRY(f.required<std::string>("id"));
    a.transcriptLineId = QTRY(f.optional<std::string>("transcriptLineId"));
    a.meetingId = QTRY(f.required<std::string>("meetingId"));
    a.text = QTRY(f.required<std::string>("text"));
    a.createdAt = QTRY(f.required<std::int64_t>("createdAt"));
    return a;
}

Result<Summary> decode_summary(const Json& v) {
    auto f = QTRY(JsonRecord::open(v, "Summary",
                                     {"meetingId", "tldr", "keyPoints", "actionItems", "decisions", "createdAt"}));
    Summary s;
    s.meetingId = QTRY(f.required<std::string>("meetingId"));
    s.tldr = QTRY(f.optional<std::string>("tldr"));
    s.keyPoints = QTRY(f.required_any("keyPoints"));
    s.actionItems = QTRY(f.required_any("actionItems"));
    s.decisions = QTRY(f.required_any("decisions"));
    s.createdAt = QTRY(f.optional<std::int64_t>("createdAt"));
    return s;
}

Result<Action> decode_action(const Json& v) {
    auto f = QTRY(JsonRecord::open(v, "Action",
                                     {"id", "meetingId", "text", "owner", "dueDate", "priority", "status", "source",
                                      "createdAt", "completedAt"}));
    Action a;
    a.id = QTRY(f.required<std::string>("id"));
    a.meetingId = QTRY(f.optional<std::string>("meetingId"));
    a.text = QTRY(f.required<std::string>("text"));
    a.owner = QTRY(f.optional<std::string>("owner"));
    a.dueDate = QTRY(f.optional<std::string>("dueDate"));
    a.priority = QTRY(f.optional<std::string>("priority"));
    a.status = QTRY(f.required<std::string>("status"));
    a.source = QTRY(f.optional<std::string>("source"));
    a.createdAt = QTRY(f.required<std::int64_t>("createdAt"));
    a.completedAt = QTRY(f.optional<std::int64_t>("completedAt"));
    return a;
}

Result<Report> decode_report(const Json& v) {
    auto f = QTRY(JsonRecord::open(v, "Report",
                                     {"id", "title", "reportType", "meetingIds", "content", "summary", "createdAt"}));
    Report r;
    r.id = QTRY(f.required<std::string>("id"));
    r.title = QTRY(f.required<std::string>("title"));
    r.reportType = QTRY(f.required<std::string>("reportType"));
    r.meetingIds = QTRY(f.required_any("meetingIds"));
    r.content = QTRY(f.required<std::string>("content"));
    r.summary = QTRY(f.optional<std::string>("summary"));
    r.createdAt = QTRY(f.required<std::int64_t>("createdAt"));
    return r;
}

// ---- JSON form ----

Json to_json(const Meeting& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["title"] = m.title;
    j["createdAt"] = m.createdAt;
    j["duration"] = opt_json(m.duration);
    j["status"] = m.status;
    j["participants"] = m.participants;
    j["description"] = opt_json(m.description);
    j["tags"] = opt_json(m.tags);
    return j;
}

Json to_json(const TranscriptLine& l) {
    Json j = Json::object();
    j["id"] = l.id;
    j["meetingId"] = l.meetingId;
    j["speakerId"] = opt_json(l.speakerId);
    j["text"] = l.text;
    j["timestamp"] = l.timestamp;
    j["isFinal"] = l.isFinal;
    j["audioOffset"] = opt_json(l.audioOffset);
    j["edited"] = opt_json(l.edited);
    return j;
}

Json to_json(const Annotation& a) {
    Json j = Json::object();
    j["id"] = a.id;
    j["transcriptLineId"] = opt_json(a.transcriptLineId);
    j["meetingId"] = a.meetingId;
    j["text"] = a.text;
    j["createdAt"] = a.createdAt;
    return j;
}

Json to_json(const Summary& s) {
    Json j = Json::object();
    j["meetingId"] = s.meetingId;
    j["tldr"] = opt_json(s.tldr);
    j["keyPoints"] = s.keyPoints;
    j["actionItems"] = s.actionItems;
    j["decisions"] = s.decisions;
    j["createdAt"] = opt_json(s.createdAt);
    return j;
}

Json to_json(const Action& a) {
    Json j = Json::object();
    j["id"] = a.id;
    j["meetingId"] = opt_json(a.meetingId);
    j["text"] = a.text;
    j["owner"] = opt_json(a.owner);
    j["dueDate"] = opt_json(a.dueDate);
    j["priority"] = opt_json(a.priority);
    j["status"] = a.status;
    j["source"] = opt_json(a.source);
    j["createdAt"] = a.createdAt;
    j["completedAt"] = opt_json(a.completedAt);
    return j;
}

Json to_json(const Report& r) {
    Json j = Json::object();
    j["id"] = r.id;
    j["title"] = r.title;
    j["reportType"] = r.reportType;
    j["meetingIds"] = r.meetingIds;
    j["content"] = r.content;
    j["summary"] = opt_json(r.summary);
    j["createdAt"] = r.createdAt;
    return j;
}

// ---- rows ----

#define READ_OR_SKIP(target, expr)       \
    do {                                 \
        auto value_ = (expr);            \
        if (!value_) return std::nullopt; \
        target = std::move(*value_);     \
    } while (0)

std::optional<Meeting> read_meeting_row(const db::Statement& row, int c) {
    Meeting m;
    READ_OR_SKIP(m.id, col_text(row, c + 0));
    READ_OR_SKIP(m.title, col_text(row, c + 1));
    READ_OR_SKIP(m.createdAt, col_int(row, c + 2));
    READ_OR_SKIP(m.duration, col_opt_int(row, c + 3));
    READ_OR_SKIP(m.status, col_text(row, c + 4));
    READ_OR_SKIP(m.participants, col_json(row, c + 5, Json::array()));
    READ_OR_SKIP(m.description, col_opt_text(row, c + 6));
    READ_OR_SKIP(m.tags, col_opt_text(row, c + 7));
    return m;
}

// legacy_transcript_lines: id, meeting_id, speaker_id, text, timestamp, end_timestamp, is_final,
// audio_offset, edited, created_at.
std::optional<TranscriptLine> read_transcript_line_row(const db::Statement& row) {
    TranscriptLine l;
    READ_OR_SKIP(l.id, col_text(row, 0));
    READ_OR_SKIP(l.meetingId, col_text(row, 1));
    READ_OR_SKIP(l.speakerId, col_opt_text(row, 2));
    READ_OR_SKIP(l.text, col_text(row, 3));
    READ_OR_SKIP(l.timestamp, col_int(row, 4));
    std::int64_t is_final = 0;
    READ_OR_SKIP(is_final, col_int(row, 6));
    l.isFinal = is_final != 0;
    READ_OR_SKIP(l.audioOffset, col_opt_int(row, 7));
    std::optional<std::int64_t> edited;
    READ_OR_SKIP(edited, col_opt_int(row, 8));
    if (edited) l.edited = *edited != 0;
    return l;
}

std::optional<Annotation> read_annotation_row(const db::Statement& row) {
    Annotation a;
    READ_OR_SKIP(a.id, col_text(row, 0));
    READ_OR_SKIP(a.transcriptLineId, col_opt_text(row, 1));
    READ_OR_SKIP(a.meetingId, col_text(row, 2));
    READ_OR_SKIP(a.text, col_text(row, 3));
    READ_OR_SKIP(a.createdAt, col_int(row, 4));
    return a;
}

std::optional<Summary> read_summary_row(const db::Statement& row) {
    Summary s;
    READ_OR_SKIP(s.meetingId, col_text(row, 0));
    READ_OR_SKIP(s.tldr, col_opt_text(row, 1));
    READ_OR_SKIP(s.keyPoints, col_json(row, 2, Json::array()));
    READ_OR_SKIP(s.actionItems, col_json(row, 3, Json::array()));
    READ_OR_SKIP(s.decisions, col_json(row, 4, Json::array()));
    READ_OR_SKIP(s.createdAt, col_opt_int(row, 5));
    return s;
}

std::optional<Action> read_action_row(const db::Statement& row) {
    Action a;
    READ_OR_SKIP(a.id, col_text(row, 0));
    READ_OR_SKIP(a.meetingId, col_opt_text(row, 1));
    READ_OR_SKIP(a.text, col_text(row, 2));
    READ_OR_SKIP(a.owner, col_opt_text(row, 3));
    READ_OR_SKIP(a.dueDate, col_opt_text(row, 4));
    READ_OR_SKIP(a.priority, col_opt_text(row, 5));
    READ_OR_SKIP(a.status, col_text(row, 6));
    READ_OR_SKIP(a.source, col_opt_text(row, 7));
    READ_OR_SKIP(a.createdAt, col_int(row, 8));
    READ_OR_SKIP(a.completedAt, col_opt_int(row, 9));
    return a;
}

std::optional<Report> read_report_row(const db::Statement& row) {
    Report r;
    READ_OR_SKIP(r.id, col_text(row, 0));
    READ_OR_SKIP(r.title, col_text(row, 1));
    READ_OR_SKIP(r.reportType, col_text(row, 2));
    READ_OR_SKIP(r.meetingIds, col_json(row, 3, Json::array()));
    READ_OR_SKIP(r.content, col_text(row, 4));
    READ_OR_SKIP(r.summary, col_opt_text(row, 5));
    READ_OR_SKIP(r.createdAt, col_int(row, 6));
    return r;
}

std::optional<Json> read_speaker_row(const db::Statement& row) {
    Json j = Json::object();
    const char* keys[] = {"id", "meetingId", "name", "color"};
    for (int i = 0; i < 4; ++i) {
        auto t = col_text(row, i);
        if (!t) return std::nullopt;
        j[keys[i]] = *t;
    }
    return j;
}

// legacy_chat_messages: id, meeting_id, role, content, summary_update, created_at.
std::optional<Json> read_chat_message_row(const db::Statement& row) {
    std::string id, meeting_id, role, content;
    std::int64_t created_at = 0;
    READ_OR_SKIP(id, col_text(row, 0));
    READ_OR_SKIP(meeting_id, col_text(row, 1));
    READ_OR_SKIP(role, col_text(row, 2));
    READ_OR_SKIP(content, col_text(row, 3));
    Json summary_update;
    READ_OR_SKIP(summary_update, col_json(row, 4, Json(nullptr)));
    READ_OR_SKIP(created_at, col_int(row, 5));
    Json j = Json::object();
    j["content"] = content;
    j["createdAt"] = created_at;
    j["id"] = id;
    j["meetingId"] = meeting_id;
    j["role"] = role;
    j["summaryUpdate"] = summary_update;
    return j;
}

// legacy_plugins: id, name, version, enabled, installed_at, config.
std::optional<Json> read_plugin_row(const db::Statement& row) {
    std::string id, name;
    std::optional<std::string> version;
    std::int64_t enabled = 0;
    std::optional<std::int64_t> installed_at;
    Json config;
    READ_OR_SKIP(id, col_text(row, 0));
    READ_OR_SKIP(name, col_text(row, 1));
    READ_OR_SKIP(version, col_opt_text(row, 2));
    READ_OR_SKIP(enabled, col_int(row, 3));
    READ_OR_SKIP(installed_at, col_opt_int(row, 4));
    READ_OR_SKIP(config, col_json(row, 5, Json(nullptr)));
    Json j = Json::object();
    j["config"] = config;
    j["enabled"] = enabled != 0;
    j["id"] = id;
    j["installedAt"] = opt_json(installed_at);
    j["name"] = name;
    j["version"] = opt_json(version);
    return j;
}

#undef READ_OR_SKIP

}  // namespace quorlen::storage
