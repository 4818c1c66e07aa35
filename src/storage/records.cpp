/*
 * Reads rows of the meeting store strictly and turns them into records or JSON, and decodes JSON
 * arguments into the same records. For the six typed records one field table per type, a `Record`
 * specialization, drives argument decoding, row reading and JSON output, so a change to a table
 * reaches all three. Row reading goes from `read_store_row` through `StoreColumns`, which decides
 * what each column may hold. Speakers, chat messages and plugins have no field table: their
 * readers call the `col_*` helpers and build JSON directly. Nothing is shared between calls, and
 * an unreadable column costs the whole row, not just the field.
 */
#include "storage/records.h"

#include "db/row_fields.h"
#include "storage/record_fields.h"

namespace quorlen::storage {

namespace {
// An absent value becomes an explicit null, so the key stays in the JSON object instead of
// disappearing.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// A JSON text column: NULL or unparsable text gives `fallback`; another storage class is unreadable.
std::optional<Json> col_json(const db::Statement& row, int col, const Json& fallback) {
    int t = row.column_type(col);
    if (t == SQLITE_NULL) return fallback;
    if (t != SQLITE_TEXT) return std::nullopt;
    std::string text = row.get_text(col);
    // Bad UTF-8 makes the row unreadable, while valid text that is not JSON only falls back: the
    // text "[1," gives `fallback`, an integer 5 in the column gives nullopt.
    if (!is_valid_utf8(text)) return std::nullopt;
    if (auto parsed = parse_json_column(text)) return *parsed;
    return fallback;
}
}  // namespace

std::optional<std::string> col_text(const db::Statement& row, int col) {
    // The storage class is tested before the value is fetched because SQLite converts on request:
    // without the test an integer 42 would pass as "42".
    if (row.column_type(col) != SQLITE_TEXT) return std::nullopt;
    std::string text = row.get_text(col);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::optional<std::string>> col_opt_text(const db::Statement& row, int col) {
    // The inner optional is spelled out because a plain `std::nullopt` would empty the outer one
    // and report a NULL column as unreadable.
    if (row.column_type(col) == SQLITE_NULL) return std::optional<std::string>{};
    auto t = col_text(row, col);
    if (!t) return std::nullopt;
    return std::optional<std::string>(std::move(*t));
}

std::optional<std::int64_t> col_int(const db::Statement& row, int col) {
    // No numeric conversion either: a REAL 3.0 or a text "3" is refused, and so is NULL, which
    // callers that allow it must handle through `col_opt_int`.
    if (row.column_type(col) != SQLITE_INTEGER) return std::nullopt;
    return row.get_int(col);
}

std::optional<std::optional<std::int64_t>> col_opt_int(const db::Statement& row, int col) {
    if (row.column_type(col) == SQLITE_NULL) return std::optional<std::int64_t>{};
    auto v = col_int(row, col);
    if (!v) return std::nullopt;
    return std::optional<std::int64_t>(*v);
}

}  // namespace quorlen::storage

namespace quorlen::fields {
using namespace quorlen::storage;

// The strings are the JSON keys and the member pointers say where the values go. The entries stand
// in the table's column order, which the row readers rely on, so a reordered entry would read its
// neighbour's column.
template <>
struct Record<Meeting> {
    static constexpr const char* name = "Meeting";
    static constexpr auto list = std::tuple{
        required("id", &Meeting::id),           required("title", &Meeting::title),
        required("createdAt", &Meeting::createdAt), optional("duration", &Meeting::duration),
        required("status", &Meeting::status),   required("participants", &Meeting::participants),
        optional("description", &Meeting::description), optional("tags", &Meeting::tags)};
};

// legacy_transcript_lines: id, meeting_id, speaker_id, text, timestamp, end_timestamp, is_final,
// audio_offset, edited, created_at; end_timestamp comes last in the record.
template <>
struct Record<TranscriptLine> {
    static constexpr const char* name = "TranscriptLine";
    static constexpr auto list = std::tuple{
        required("id", &TranscriptLine::id),         required("meetingId", &TranscriptLine::meetingId),
        optional("speakerId", &TranscriptLine::speakerId), required("text", &TranscriptLine::text),
        required("timestamp", &TranscriptLine::timestamp), required("isFinal", &TranscriptLine::isFinal),
        optional("audioOffset", &TranscriptLine::audioOffset), optional("edited", &TranscriptLine::edited),
        optional("endTimestamp", &TranscriptLine::endTimestamp)};
    // Entry i is the table column of field i in `list`: isFinal, field 5, reads column 6, and
    // endTimestamp, field 8, reads column 5. Column 9, created_at, is not read. A field added to
    // `list` needs its entry here at the same position.
    static constexpr std::array<int, 9> columns = {0, 1, 2, 3, 4, 6, 7, 8, 5};
};

template <>
struct Record<Annotation> {
    static constexpr const char* name = "Annotation";
    static constexpr auto list = std::tuple{
        required("id", &Annotation::id), optional("transcriptLineId", &Annotation::transcriptLineId),
        required("meetingId", &Annotation::meetingId), required("text", &Annotation::text),
        required("createdAt", &Annotation::createdAt)};
};

// The three lists are required fields, yet a stored NULL in one of them does not lose the row:
// `StoreColumns` reads it as an empty list.
template <>
struct Record<Summary> {
    static constexpr const char* name = "Summary";
    static constexpr auto list = std::tuple{
        required("meetingId", &Summary::meetingId), optional("tldr", &Summary::tldr),
        required("keyPoints", &Summary::keyPoints), required("actionItems", &Summary::actionItems),
        required("decisions", &Summary::decisions), optional("createdAt", &Summary::createdAt)};
};

template <>
struct Record<Action> {
    static constexpr const char* name = "Action";
    static constexpr auto list = std::tuple{
        required("id", &Action::id),           optional("meetingId", &Action::meetingId),
        required("text", &Action::text),       optional("owner", &Action::owner),
        optional("dueDate", &Action::dueDate), optional("priority", &Action::priority),
        required("status", &Action::status),   optional("source", &Action::source),
        required("createdAt", &Action::createdAt), optional("completedAt", &Action::completedAt)};
};

template <>
struct Record<Report> {
    static constexpr const char* name = "Report";
    static constexpr auto list = std::tuple{
        required("id", &Report::id),                 required("title", &Report::title),
        required("reportType", &Report::reportType), required("meetingIds", &Report::meetingIds),
        required("content", &Report::content),       optional("summary", &Report::summary),
        required("createdAt", &Report::createdAt)};
};

}  // namespace quorlen::fields

namespace quorlen::storage {

namespace {

// The meeting store's rows: strict classes, UTF-8 text, and JSON text columns (lists) that read
// NULL or unparsable text as an empty list.
struct StoreColumns : db::rows::Utf8Text {
    // Hides the `read` of the base so that JSON fields get their own rule, while the other field
    // types keep the base's.
    template <class T>
    static Result<T> read(const db::Statement& row, int col) {
        if constexpr (std::is_same_v<T, Json>) {
            auto value = col_json(row, col, Json::array());
            if (!value) return fail(row.invalid_column_type(col));
            return std::move(*value);
        } else {
            // The call names the base explicitly; an unqualified `read<T>` would find this
            // function again and never end.
            return Utf8Text::read<T>(row, col);
        }
    }
};

// Drops the reason for a failure and keeps only the fact, which lets `collect_rows` leave out the
// bad row and go on with the next. `first` is the column where the record begins, for a query that
// selects other columns ahead of it.
template <class R>
std::optional<R> read_store_row(const db::Statement& row, int first = 0) {
    auto record = db::rows::read<R, StoreColumns>(row, first);
    if (!record) return std::nullopt;
    return std::move(*record);
}

}  // namespace

Result<Meeting> decode_meeting(const Json& v) { return fields::read_argument<Meeting>(v); }
Result<TranscriptLine> decode_transcript_line(const Json& v) { return fields::read_argument<TranscriptLine>(v); }
Result<Annotation> decode_annotation(const Json& v) { return fields::read_argument<Annotation>(v); }
Result<Summary> decode_summary(const Json& v) { return fields::read_argument<Summary>(v); }
Result<Action> decode_action(const Json& v) { return fields::read_argument<Action>(v); }
Result<Report> decode_report(const Json& v) { return fields::read_argument<Report>(v); }

Json to_json(const Meeting& m) { return db::rows::to_json(m); }
Json to_json(const TranscriptLine& l) { return db::rows::to_json(l); }
Json to_json(const Annotation& a) { return db::rows::to_json(a); }
Json to_json(const Summary& s) { return db::rows::to_json(s); }
Json to_json(const Action& a) { return db::rows::to_json(a); }
Json to_json(const Report& r) { return db::rows::to_json(r); }

std::optional<Meeting> read_meeting_row(const db::Statement& row, int first) { return read_store_row<Meeting>(row, first); }
std::optional<TranscriptLine> read_transcript_line_row(const db::Statement& row) {
    return read_store_row<TranscriptLine>(row);
}
std::optional<Annotation> read_annotation_row(const db::Statement& row) { return read_store_row<Annotation>(row); }
std::optional<Summary> read_summary_row(const db::Statement& row) { return read_store_row<Summary>(row); }
std::optional<Action> read_action_row(const db::Statement& row) { return read_store_row<Action>(row); }
std::optional<Report> read_report_row(const db::Statement& row) { return read_store_row<Report>(row); }

// ---- rows read straight into their JSON shape ----

#define READ_OR_SKIP(target, expr)       \
    do {                                 \
        auto value_ = (expr);            \
        if (!value_) return std::nullopt; \
        target = std::move(*value_);     \
    } while (0)

// The four columns must all hold text: a speaker whose colour is NULL is unreadable as a whole.
// The index serves both the column and the key, so the order of `keys` must stay that of the
// table.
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
    // The macro returns from this function on an unreadable column, so the JSON object below is
    // built only once every value has been read.
    READ_OR_SKIP(id, col_text(row, 0));
    READ_OR_SKIP(meeting_id, col_text(row, 1));
    READ_OR_SKIP(role, col_text(row, 2));
    READ_OR_SKIP(content, col_text(row, 3));
    Json summary_update;
    // The fallback here is null, not the empty list of the typed records: a message with no
    // readable update carries `summaryUpdate: null`.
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
    // The macro unwraps the outer optional only, so a NULL version is kept as an empty inner value
    // and comes out as null below.
    READ_OR_SKIP(version, col_opt_text(row, 2));
    READ_OR_SKIP(enabled, col_int(row, 3));
    READ_OR_SKIP(installed_at, col_opt_int(row, 4));
    READ_OR_SKIP(config, col_json(row, 5, Json(nullptr)));
    Json j = Json::object();
    j["config"] = config;
    // Any nonzero integer counts as enabled, so 2 gives true; a NULL has already made the row
    // unreadable in `col_int`.
    j["enabled"] = enabled != 0;
    j["id"] = id;
    j["installedAt"] = opt_json(installed_at);
    j["name"] = name;
    j["version"] = opt_json(version);
    return j;
}

#undef READ_OR_SKIP

}  // namespace quorlen::storage
