#pragma once
// The records of the meeting store (the legacy_* tables): their argument decoding, their JSON
// form and the strict reading of their rows (a row that does not fit is "unreadable").
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/json_convert.h"
#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::storage {

struct Meeting {
    std::string id;
    std::string title;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> duration;
    std::string status;
    Json participants;
    std::optional<std::string> description;
    std::optional<std::string> tags;
};

struct TranscriptLine {
    std::string id;
    std::string meetingId;
    std::optional<std::string> speakerId;
    std::string text;
    std::int64_t timestamp = 0;
    bool isFinal = false;
    std::optional<std::int64_t> audioOffset;
    std::optional<bool> edited;
    // Where the line's speech ends, when the engine said so; copies of the line end there too.
    std::optional<std::int64_t> endTimestamp;
};

struct Annotation {
    std::string id;
    std::optional<std::string> transcriptLineId;
    std::string meetingId;
    std::string text;
    std::int64_t createdAt = 0;
};

struct Summary {
    std::string meetingId;
    std::optional<std::string> tldr;
    Json keyPoints;
    Json actionItems;
    Json decisions;
    std::optional<std::int64_t> createdAt;
};

struct Action {
    std::string id;
    std::optional<std::string> meetingId;
    std::string text;
    std::optional<std::string> owner;
    std::optional<std::string> dueDate;
    std::optional<std::string> priority;
    std::string status;
    std::optional<std::string> source;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> completedAt;
};

struct Report {
    std::string id;
    std::string title;
    std::string reportType;
    Json meetingIds;
    std::string content;
    std::optional<std::string> summary;
    std::int64_t createdAt = 0;
};

Result<Meeting> decode_meeting(const Json& v);
Result<TranscriptLine> decode_transcript_line(const Json& v);
Result<Annotation> decode_annotation(const Json& v);
Result<Summary> decode_summary(const Json& v);
Result<Action> decode_action(const Json& v);
Result<Report> decode_report(const Json& v);

Json to_json(const Meeting& m);
Json to_json(const TranscriptLine& l);
Json to_json(const Annotation& a);
Json to_json(const Summary& s);
Json to_json(const Action& a);
Json to_json(const Report& r);

// Row readers: the columns in table order ("SELECT *"); nullopt for an unreadable row.
std::optional<Meeting> read_meeting_row(const db::Statement& row, int first = 0);
std::optional<TranscriptLine> read_transcript_line_row(const db::Statement& row);
std::optional<Annotation> read_annotation_row(const db::Statement& row);
std::optional<Summary> read_summary_row(const db::Statement& row);
std::optional<Action> read_action_row(const db::Statement& row);
std::optional<Report> read_report_row(const db::Statement& row);
// LegacySpeaker, LegacyChatMessage and LegacyPlugin are read straight into their JSON shape.
std::optional<Json> read_speaker_row(const db::Statement& row);
std::optional<Json> read_chat_message_row(const db::Statement& row);
std::optional<Json> read_plugin_row(const db::Statement& row);

// Column helpers shared by the readers (strict storage classes, valid UTF-8).
std::optional<std::string> col_text(const db::Statement& row, int col);
// outer nullopt: unreadable; inner nullopt: NULL.
std::optional<std::optional<std::string>> col_opt_text(const db::Statement& row, int col);
std::optional<std::int64_t> col_int(const db::Statement& row, int col);
std::optional<std::optional<std::int64_t>> col_opt_int(const db::Statement& row, int col);

inline Json to_json_value(const Json& j) { return j; }
template <class T>
Json to_json_value(const T& rec) {
    return to_json(rec);
}

// Steps through `stmt`, keeping the rows `read` accepts; a stepping failure ends the list silently.
template <class Reader>
Json collect_rows(db::Statement& stmt, Reader read) {
    Json out = Json::array();
    while (true) {
        auto has = stmt.step();
        if (!has || !*has) break;
        if (auto rec = read(stmt)) out.push_back(to_json_value(*rec));
    }
    return out;
}

}  // namespace quorlen::storage

namespace quorlen {
#define QUORLEN_STORAGE_RECORD(Type, decoder)                                           \
    template <>                                                                         \
    struct JsonConvert<storage::Type> {                                                 \
        static Result<storage::Type> from(const Json& v) { return storage::decoder(v); } \
    };
QUORLEN_STORAGE_RECORD(Meeting, decode_meeting)
QUORLEN_STORAGE_RECORD(TranscriptLine, decode_transcript_line)
QUORLEN_STORAGE_RECORD(Annotation, decode_annotation)
QUORLEN_STORAGE_RECORD(Summary, decode_summary)
QUORLEN_STORAGE_RECORD(Action, decode_action)
QUORLEN_STORAGE_RECORD(Report, decode_report)
#undef QUORLEN_STORAGE_RECORD
}  // namespace quorlen
