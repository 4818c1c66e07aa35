#pragma once
// The exported meeting note: what is read of a stored meeting, the Markdown text built from
// it, its path inside the vault and the URL form of that path.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "db/sqlite.h"

namespace quorlen::obsidian {

struct NoteLine {
    std::string id;
    std::optional<std::string> speakerId;
    std::string text;
    std::optional<std::int64_t> timestampMs;
};

struct NoteSpeaker {
    std::string id;
    std::string name;
};

struct NoteAnnotation {
    std::optional<std::string> lineId;
    std::string text;
    std::optional<std::int64_t> timeMs;
};

struct NoteSummary {
    std::optional<std::string> tldr;
    Json keyPoints = Json::array();
    Json actionItems = Json::array();
    Json decisions = Json::array();
};

// When the meeting was created: the instant, and the date that names the file.
struct CreationInstant {
    // Milliseconds, so that every stored millisecond count up to year 9999 has its date.
    std::chrono::sys_time<std::chrono::milliseconds> utc;
    std::string fileDate;  // "%Y-%m-%d": UTC for milliseconds, as written for RFC 3339 text
};

struct MeetingNote {
    std::string title;  // empty when the stored title is NULL or not text
    std::optional<CreationInstant> created;
    std::optional<std::int64_t> durationSeconds;
    std::optional<std::string> participants;  // the stored JSON text
    std::vector<NoteLine> lines;
    std::vector<NoteSpeaker> speakers;
    std::vector<NoteAnnotation> annotations;
    std::optional<NoteSummary> summary;
};

// Reads everything the note needs of one meeting; fails only when the meeting row is missing
// or unusable (the error is the database layer's text, "Query returned no rows" for no row).
Result<MeetingNote> read_meeting_note(db::Connection& conn, const std::string& meeting_id);

std::optional<CreationInstant> creation_from_millis(std::int64_t ms);
std::optional<CreationInstant> creation_from_text(std::string_view text);

// The note text; `now` stands in for a missing creation instant.
std::string render_note(const MeetingNote& note, SysTime now);

// `folder` + "/" + file date + " " + file title + ".md".
std::string vault_path(const std::string& folder, const MeetingNote& note);

// The URL form of a vault path (each piece percent-encoded); refuses "." and ".." pieces.
Result<std::string> obsidian_note_path(const std::string& vault_path);

// Helpers exposed for tests.
std::string yaml_quoted_body(std::string_view text);
std::string file_title(std::string_view title);

}  // namespace quorlen::obsidian
