/*
 * Turns a stored meeting into a Markdown note and works out where that note goes in the vault.
 * read_meeting_note fills a MeetingNote from the database, and render_note and vault_path each
 * build from that value alone, apart from the current time passed to the former.
 * obsidian_note_path then gives the URL form of the path. Reading is strict about the meeting row
 * and lenient about its lines, speakers, annotations and summary, so rendering has to cope with
 * absent parts.
 */
#include "obsidian/note.h"

#include "core/utf8.h"

#include "storage/record_fields.h"

#include <date/date.h>
#include <fmt/format.h>

#include <map>

namespace quorlen::obsidian {

namespace {

// Milliseconds far outside the calendar (beyond year 9999) carry no usable date.
constexpr std::int64_t kMaxCalendarMillis = 253402300799999;

std::string two(int v) { return fmt::format("{:02}", v); }

using MillisTime = std::chrono::sys_time<std::chrono::milliseconds>;

std::string format_date(MillisTime t) {
    // Floors instead of truncating toward zero, so an instant before 1970 lands on its own day: -1
    // ms belongs to the day before the epoch, not to the epoch day.
    auto day = std::chrono::floor<date::days>(t);
    return date::format("%Y-%m-%d", date::sys_days(day));
}

std::string format_clock(MillisTime t) {
    auto day = std::chrono::floor<date::days>(t);
    // The day is floored, so the remainder is the time since midnight and is not negative.
    auto tod = date::make_time(std::chrono::floor<std::chrono::seconds>(t - day));
    int h = static_cast<int>(tod.hours().count());
    // Hours 0 and 12 both show as 12, so 00:05 gives "12:05 AM", 12:05 gives "12:05 PM" and 13:05
    // gives "01:05 PM".
    int h12 = h % 12 == 0 ? 12 : h % 12;
    return two(h12) + ":" + two(static_cast<int>(tod.minutes().count())) + (h < 12 ? " AM" : " PM");
}

// Takes seconds and drops what is left below a minute: 3725 gives "1h 2m", 1500 gives "25 min" and
// 59 gives "0 min".
std::string duration_text(std::int64_t d) {
    if (d >= 3600) return fmt::format("{}h {}m", d / 3600, (d % 3600) / 60);
    return fmt::format("{} min", (d % 3600) / 60);
}

// Minutes are not carried into hours: 75500 ms gives "1:15" and 3661000 ms gives "61:01". A
// missing time shows as "0:00".
std::string time_stamp(std::optional<std::int64_t> ms) {
    std::int64_t t = ms.value_or(0) / 1000;
    return fmt::format("{}:{:02}", t / 60, t % 60);
}

// Accepts a JSON array whose elements are strings or objects with a string "name", mixed freely.
// Other elements are skipped, and absent text, bad JSON or a value that is not an array gives an
// empty list.
std::vector<std::string> participant_names(const std::optional<std::string>& text) {
    std::vector<std::string> names;
    if (!text) return names;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_array()) return names;
    for (const auto& element : *parsed) {
        if (element.is_object()) {
            auto it = element.find("name");
            if (it != element.end() && it->is_string()) {
                names.push_back(it->get<std::string>());
                continue;
            }
        }
        if (element.is_string()) names.push_back(element.get<std::string>());
    }
    return names;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Entries that are not strings are dropped. If none remain, "- None" keeps the heading from
// standing over nothing.
std::string string_lines(const Json& list) {
    std::vector<std::string> lines;
    if (list.is_array())
        for (const auto& e : list)
            if (e.is_string()) lines.push_back("- " + e.get<std::string>());
    return lines.empty() ? "- None" : join(lines, "\n");
}

// Builds Markdown task items. An object with text "Send draft" and owner "QA" gives "- [ ] **QA**:
// Send draft"; without an owner, or for a plain string, the bold part is left out.
std::string action_lines(const Json& list) {
    std::vector<std::string> lines;
    if (list.is_array()) {
        for (const auto& e : list) {
            std::string text;
            std::string owner;
            if (e.is_object()) {
                auto t = e.find("text");
                if (t != e.end() && t->is_string()) text = t->get<std::string>();
                auto o = e.find("owner");
                if (o != e.end() && o->is_string()) owner = o->get<std::string>();
            } else if (e.is_string()) {
                text = e.get<std::string>();
            }
            lines.push_back(owner.empty() ? "- [ ] " + text : "- [ ] **" + owner + "**: " + text);
        }
    }
    return lines.empty() ? "- None" : join(lines, "\n");
}

// Decodes one UTF-8 sequence at `i` (malformed bytes count as one unit, code point 0xFFFD).
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length: 0xC3 starts a sequence of 2, while a stray
    // continuation byte such as 0x80 gives 0.
    int n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The length test keeps a sequence cut off at the end of the text from being read past its
    // last byte.
    if (n == 0 || i + static_cast<size_t>(n) > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    // Keeps the payload bits of the lead byte; the loop then appends six bits per further byte.
    // For C3 A9 that is 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    len = static_cast<size_t>(n);
    return cp;
}


}  // namespace

std::optional<CreationInstant> creation_from_millis(std::int64_t ms) {
    // Checked before any calendar work, so an absurd count becomes a missing creation instant
    // instead of a meaningless date.
    if (ms > kMaxCalendarMillis || ms < -kMaxCalendarMillis) return std::nullopt;
    MillisTime t{std::chrono::milliseconds(ms)};
    return CreationInstant{t, format_date(t)};
}

std::optional<CreationInstant> creation_from_text(std::string_view text) {
    auto t = parse_rfc3339(text);
    if (!t) return std::nullopt;
    // The date is cut from the text as written, not taken from the instant. For a late evening
    // time with offset -05:00, the file name keeps the local day while the UTC date inside the
    // note is already the next one.
    return CreationInstant{std::chrono::floor<std::chrono::milliseconds>(*t), std::string(text.substr(0, 10))};
}

// Gives only the inside of a double-quoted YAML scalar; the caller adds the quotes. Without the
// escapes, a quote or line break in a title would end the scalar early and spoil the front matter.
std::string yaml_quoted_body(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        // For a malformed byte this gives 0xFFFD with length 1, which matches no escape below, so
        // the byte itself is copied through. Control characters become two hex digits: U+0085, two
        // bytes in UTF-8, is written as \x85.
        char32_t cp = decode_at(text, i, len);
        if (cp == '\\') out += "\\\\";
        else if (cp == '"') out += "\\\"";
        else if (cp == '\n') out += "\\n";
        else if (cp == '\t') out += "\\t";
        else if (cp == '\r') out += "\\r";
        else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F))
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
        else out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

// Each listed character becomes one dash, so "Q1/Q2: plan" gives "Q1-Q2- plan". A slash left in
// place would add a folder level to the path. Working byte by byte is sound, because the bytes of
// multi-byte UTF-8 characters are never ASCII.
std::string file_title(std::string_view title) {
    std::string replaced;
    for (char c : title) {
        switch (c) {
            case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
                replaced += '-';
                break;
            default:
                replaced += c;
        }
    }
    return std::string(storage::trim_unicode_white_space(replaced));
}

std::string render_note(const MeetingNote& note, SysTime now) {
    const std::string display_title = note.title.empty() ? "Untitled Meeting" : note.title;
    MillisTime when = note.created ? note.created->utc : std::chrono::floor<std::chrono::milliseconds>(now);
    const std::string date_text = format_date(when);
    const std::string duration = duration_text(note.durationSeconds.value_or(0));
    const auto names = participant_names(note.participants);
    // The front matter needs escaped, quoted names; the line under the heading uses the plain
    // ones.
    std::vector<std::string> quoted;
    for (const auto& n : names) quoted.push_back("\"" + yaml_quoted_body(n) + "\"");

    std::string out;
    out += "---\n";
    out += "title: \"" + yaml_quoted_body(display_title) + "\"\n";
    out += "date: " + date_text + "\n";
    out += "time: \"" + format_clock(when) + "\"\n";
    out += "duration: \"" + duration + "\"\n";
    out += "participants: [" + join(quoted, ", ") + "]\n";
    out += "tags: [quorlen, meeting]\n";
    out += "source: quorlen\n";
    // No newline follows here or after the line of date, duration and names. Each later part opens
    // with its own, so a part that is left out leaves no gap.
    out += "---";
    out += "\n\n# " + display_title + "\n\n";
    out += date_text + " \u00B7 " + duration + " \u00B7 " + join(names, ", ");

    // Without a summary all four headings are left out. With one they all appear, and empty lists
    // show "- None".
    if (note.summary) {
        const auto& s = *note.summary;
        out += "\n## Summary\n\n> " + s.tldr.value_or("");
        out += "\n\n### Key Points\n" + string_lines(s.keyPoints);
        out += "\n\n### Action Items\n" + action_lines(s.actionItems);
        out += "\n\n### Decisions\n" + string_lines(s.decisions);
    }

    std::map<std::string, std::string> speaker_names;
    // emplace keeps the first name if a speaker id occurs twice.
    for (const auto& sp : note.speakers) speaker_names.emplace(sp.id, sp.name);

    out += "\n## Transcript\n";
    // Empty until the first header is written, so the first line gets one even when its speaker is
    // "Unknown".
    std::optional<std::string> last_header;
    for (const auto& line : note.lines) {
        std::string speaker = "Unknown";
        if (line.speakerId) {
            auto it = speaker_names.find(*line.speakerId);
            if (it != speaker_names.end()) speaker = it->second;
        }
        // A header opens each run of lines by one speaker and carries the time of the run's first
        // line. Names are compared, not ids, so neighbouring lines of two unmatched speakers share
        // one "Unknown" header.
        if (!last_header || *last_header != speaker) {
            out += "\n**" + speaker + "** `" + time_stamp(line.timestampMs) + "`\n";
            last_header = speaker;
        }
        out += line.text + "\n";
        // Goes through the whole list for each line, so annotations on the same line keep the
        // order in which they were read.
        for (const auto& a : note.annotations)
            if (a.lineId && *a.lineId == line.id) out += "> " + a.text + "\n";
    }

    bool has_notes = false;
    // Looks ahead for an annotation tied to no line, so that the Notes heading is written only
    // when it will have an entry.
    for (const auto& a : note.annotations) has_notes = has_notes || !a.lineId;
    if (has_notes) {
        out += "\n## Notes\n\n";
        for (const auto& a : note.annotations)
            if (!a.lineId) out += "- `" + time_stamp(a.timeMs) + "` " + a.text + "\n";
    }
    return out;
}

std::string vault_path(const std::string& folder, const MeetingNote& note) {
    // A fixed placeholder, not the current date, so exporting an undated meeting again gives the
    // same path and finds the earlier note. Otherwise folder "Meetings" and title "A/B" give
    // "Meetings/", the file date, a space and "A-B.md".
    std::string date = note.created ? note.created->fileDate : "0000-00-00";
    return folder + "/" + date + " " + file_title(note.title) + ".md";
}

// Encodes piece by piece so that slashes stay separators: "a b/c.md" gives "a%20b/c.md". A percent
// sign is encoded as well, so the function must be applied to a path once only.
Result<std::string> obsidian_note_path(const std::string& path) {
    std::string out;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string_view piece = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos
                                                                                                   : slash - start);
        // Dots pass through the encoding unchanged, and URL handling would resolve such a piece to
        // another folder. Only whole pieces count, so "..draft" is accepted.
        if (piece == "." || piece == "..")
            return fail("Invalid note path: \".\" and \"..\" are not allowed as path segments");
        // The unsigned type matters: as a negative char, a byte above 0x7F would not format as two
        // hex digits. The bytes C3 A9 give "%C3%A9".
        for (unsigned char c : piece) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_')
                out += static_cast<char>(c);
            else
                out += fmt::format("%{:02X}", static_cast<unsigned>(c));
        }
        // Tested after the piece is written, so the last one is included. Empty pieces add
        // nothing, and doubled or trailing slashes stay as they are.
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// ---- reading the meeting ----

namespace {


// The column's storage class, with text that is not valid UTF-8 counted as a value that does not
// convert to text (the note is one UTF-8 text).
int value_kind(const db::Statement& row, int col) {
    int type = row.column_type(col);
    // Reported as a BLOB, so the callers' tests for SQLITE_TEXT turn it away like any other value
    // of the wrong type.
    if (type == SQLITE_TEXT && !is_valid_utf8(row.get_text(col))) return SQLITE_BLOB;
    return type;
}

}  // namespace

Result<MeetingNote> read_meeting_note(db::Connection& conn, const std::string& meeting_id) {
    MeetingNote note;
    {
        auto stmt = QTRY(conn.prepare("SELECT title, created_at, duration, participants FROM legacy_meetings WHERE id = ?1"));
        stmt.bind(1, meeting_id);
        // A failed step and a missing row are separate cases: the first passes on the database
        // error, the second gives the fixed text.
        if (!QTRY(stmt.step())) return fail("Query returned no rows");
        // A title of another type leaves the field empty instead of failing, and render_note then
        // shows its substitute title.
        if (value_kind(stmt, 0) == SQLITE_TEXT) note.title = stmt.get_text(0);
        // Creation time may be stored as integer milliseconds or as RFC 3339 text. Other types, or
        // values that do not convert, leave it unset.
        if (value_kind(stmt, 1) == SQLITE_INTEGER) note.created = creation_from_millis(stmt.get_int(1));
        else if (value_kind(stmt, 1) == SQLITE_TEXT) note.created = creation_from_text(stmt.get_text(1));
        // Stricter than the two columns before it: NULL means no duration, but a REAL such as 12.5
        // or a text value fails the whole read.
        int dt = value_kind(stmt, 2);
        if (dt == SQLITE_INTEGER) note.durationSeconds = stmt.get_int(2);
        else if (dt != SQLITE_NULL) return fail(stmt.invalid_column_type(2));
        int pt = value_kind(stmt, 3);
        if (pt == SQLITE_TEXT) note.participants = stmt.get_text(3);
        else if (pt != SQLITE_NULL) return fail(stmt.invalid_column_type(3));
    }

    // The other reads never fail the export: a statement that cannot run gives an empty list.
    if (auto stmt = conn.prepare(
            "SELECT id, speaker_id, text, timestamp FROM legacy_transcript_lines WHERE meeting_id = ?1 "
            "ORDER BY timestamp ASC")) {
        // SQLite sorts NULL first in ascending order, so lines without a timestamp come before the
        // timed ones.
        stmt->bind(1, meeting_id);
        // Ends at the last row or at the first step that fails; rows read before a failure are
        // kept.
        for (auto has = stmt->step(); has && *has; has = stmt->step()) {
            int st = value_kind(*stmt, 1), tt = value_kind(*stmt, 3);
            // Id and text are required, while speaker and timestamp may be NULL. A row that breaks
            // this is skipped on its own and the loop steps on to the next.
            if (value_kind(*stmt, 0) != SQLITE_TEXT || value_kind(*stmt, 2) != SQLITE_TEXT ||
                (st != SQLITE_TEXT && st != SQLITE_NULL) || (tt != SQLITE_INTEGER && tt != SQLITE_NULL))
                continue;
            NoteLine line;
            line.id = stmt->get_text(0);
            line.speakerId = stmt->get_opt_text(1);
            line.text = stmt->get_text(2);
            line.timestampMs = stmt->get_opt_int(3);
            note.lines.push_back(std::move(line));
        }
    }
    if (auto stmt = conn.prepare("SELECT id, name FROM legacy_speakers WHERE meeting_id = ?1")) {
        stmt->bind(1, meeting_id);
        for (auto has = stmt->step(); has && *has; has = stmt->step()) {
            // A skipped speaker does not lose its lines: render_note finds no name for the id and
            // shows "Unknown".
            if (value_kind(*stmt, 0) != SQLITE_TEXT || value_kind(*stmt, 1) != SQLITE_TEXT) continue;
            note.speakers.push_back({stmt->get_text(0), stmt->get_text(1)});
        }
    }
    if (auto stmt = conn.prepare(
            "SELECT transcript_line_id, text, created_at FROM legacy_annotations WHERE meeting_id = ?1 "
            "ORDER BY created_at ASC")) {
        stmt->bind(1, meeting_id);
        for (auto has = stmt->step(); has && *has; has = stmt->step()) {
            int lt = value_kind(*stmt, 0);
            // The line id may be NULL, which render_note takes as a general note rather than one
            // on a line.
            if ((lt != SQLITE_TEXT && lt != SQLITE_NULL) || value_kind(*stmt, 1) != SQLITE_TEXT) continue;
            NoteAnnotation a;
            a.lineId = stmt->get_opt_text(0);
            a.text = stmt->get_text(1);
            // A creation time that is neither an integer nor readable RFC 3339 text leaves timeMs
            // empty; the annotation itself is kept.
            if (value_kind(*stmt, 2) == SQLITE_INTEGER) {
                a.timeMs = stmt->get_int(2);
            } else if (value_kind(*stmt, 2) == SQLITE_TEXT) {
                if (auto t = parse_rfc3339(stmt->get_text(2))) a.timeMs = to_unix_millis(*t);
            }
            note.annotations.push_back(std::move(a));
        }
    }
    if (auto stmt = conn.prepare(
            "SELECT tldr, key_points, action_items, decisions FROM legacy_summaries WHERE meeting_id = ?1")) {
        stmt->bind(1, meeting_id);
        // Only the first row is used, and a failed step counts as no summary.
        if (auto has = stmt->step(); has && *has) {
            bool usable = true;
            // The four columns stand or fall together: one value that is neither text nor NULL
            // drops the whole summary.
            for (int c = 0; c < 4; ++c) {
                int t = value_kind(*stmt, c);
                usable = usable && (t == SQLITE_TEXT || t == SQLITE_NULL);
            }
            if (usable) {
                NoteSummary s;
                s.tldr = stmt->get_opt_text(0);
                // NULL, bad JSON and JSON that is not an array all give an empty array, so one
                // damaged list does not cost the others.
                auto list = [&](int c) {
                    if (value_kind(*stmt, c) != SQLITE_TEXT) return Json::array();
                    auto parsed = parse_json(stmt->get_text(c));
                    return parsed && parsed->is_array() ? *parsed : Json::array();
                };
                s.keyPoints = list(1);
                s.actionItems = list(2);
                s.decisions = list(3);
                note.summary = std::move(s);
            }
        }
    }
    return note;
}

}  // namespace quorlen::obsidian
