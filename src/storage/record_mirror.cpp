/*
 * Carries what changed in the meeting store (the legacy_ tables) over to the meeting records
 * (transcript_lines, speakers, summaries), which keep their own copies. For lines,
 * remove_store_lines returns what it deleted, and that list goes to hand_on_store_lines once the
 * new store lines are written, since without it outdated copies cannot be told from lines of other
 * origin. The refresh functions work on a connection the caller has locked and report whether a
 * row changed. The hand_on functions lock the connection themselves, log failures instead of
 * returning them, and schedule the meeting's ingest after the lock is released.
 */
#include "storage/record_mirror.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/content/ingest_hook.h"
#include "db/commands/meeting_records/store_actions.h"
#include "db/db_state.h"

namespace quorlen::storage {

namespace {

// A transcript line in the form both tables are read into, so that a store line and its copy can
// be compared field by field. Times are in milliseconds.
struct LineState {
    std::string id;
    std::optional<std::string> speaker;
    std::string text;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// A JSON text that is not blank.
std::optional<std::string> nonblank(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    // Only the test ignores white space: the text is returned untrimmed.
    if (s.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    return s;
}

// A missing key, a value that is not a string and a blank string all give nullopt, which lets
// add_summary_actions fall back from one key to another.
std::optional<std::string> text_member(const Json& item, const char* key) {
    auto it = item.find(key);
    return it == item.end() ? std::nullopt : nonblank(*it);
}

}  // namespace

// Turns a spoken due date into "YYYY-MM-DD", counted from the local calendar day of from_unix_ms.
// The words are lowered and stripped of lead-ins, then compared with fixed phrases, so anything
// else around them gives nullopt; add_summary_actions then keeps the words as they were.
std::optional<std::string> due_date_from_words(std::string_view words, std::int64_t from_unix_ms) {
    using namespace std::chrono;
    std::string w;
    for (char c : words) w += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    auto strip = [&w] {
        const auto first = w.find_first_not_of(" \t\r\n.,!");
        const auto last = w.find_last_not_of(" \t\r\n.,!");
        w = first == std::string::npos ? std::string() : w.substr(first, last - first + 1);
    };
    auto drop_prefix = [&w](std::string_view prefix) {
        if (!w.starts_with(prefix)) return false;
        w.erase(0, prefix.size());
        return true;
    };
    strip();
    // Each lead-in is tried once, in this order: "due by friday" loses both words, and "by the end
    // of the week" becomes "end of the week" after the next line.
    for (std::string_view p : {"due ", "by ", "on ", "until "}) drop_prefix(p);
    drop_prefix("the ");

    int y = 0, m = 0, d = 0;
    char tail = 0;
    // The count is 3 only if nothing follows the day, and the length of 10 demands leading zeros,
    // so "2024-1-5" is not taken here. "2024-02-30" gets through but fails ok() below.
    if (std::sscanf(w.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3 && w.size() == 10) {
        const year_month_day given{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
        if (!given.ok()) return std::nullopt;
        return w;
    }

    const std::time_t seconds = static_cast<std::time_t>(from_unix_ms / 1000);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return std::nullopt;
    // The local date is held as a plain day count, so adding days below is calendar arithmetic
    // that a clock change cannot shift.
    const sys_days today{year(local.tm_year + 1900) / month(static_cast<unsigned>(local.tm_mon + 1)) /
                         day(static_cast<unsigned>(local.tm_mday))};
    auto text = [](sys_days when) {
        const year_month_day ymd{when};
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()));
        return std::optional<std::string>(buf);
    };
    // The next such weekday after today.
    auto next = [&](weekday wanted) {
        // Weekday subtraction wraps round to 0 to 6 days. From a Wednesday, "friday" is 2 days on
        // and "monday" 5, while "wednesday" gives 0 and is moved to 7, never today.
        const auto gap = (wanted - weekday(today)).count();
        return today + days(gap == 0 ? 7 : gap);
    };

    if (w == "today" || w == "tonight" || w == "end of day" || w == "end of today" || w == "eod") return text(today);
    if (w == "tomorrow" || w == "tomorrow morning" || w == "tomorrow evening") return text(today + days(1));
    if (w == "day after tomorrow") return text(today + days(2));
    if (w == "next week") return text(today + days(7));
    if (w == "end of week" || w == "end of the week" || w == "this week" || w == "eow") {
        const weekday now{today};
        // A Friday counts as the end of its own week; on a Saturday the answer is the Friday 6
        // days later.
        return text(now == Friday ? today : next(Friday));
    }
    if (w == "end of month" || w == "end of the month" || w == "this month" || w == "eom") {
        const year_month_day ymd{today};
        // The calendar's own last day of the month takes care of month lengths and leap years: in
        // February 2024 this is the 29th.
        return text(sys_days{ymd.year() / ymd.month() / last});
    }
    if (drop_prefix("in ")) {
        // Number words are tried before digits; n stays 0 when none of them fits.
        static const std::pair<const char*, int> kCounts[] = {{"a ", 1}, {"an ", 1}, {"one ", 1}, {"two ", 2}, {"three ", 3}};
        int n = 0;
        for (const auto& [word, value] : kCounts)
            if (drop_prefix(word)) n = value;
        if (n == 0) {
            std::size_t used = 0;
            while (used < w.size() && used < 3 && w[used] >= '0' && w[used] <= '9') n = n * 10 + (w[used++] - '0');
            // At most three digits are read and a space must follow. "3 days" gives n = 3 and
            // leaves "days"; "1000 days" stops at the fourth digit and is refused.
            if (used == 0 || used >= w.size() || w[used] != ' ') return std::nullopt;
            w.erase(0, used + 1);
        }
        if (w == "day" || w == "days") return text(today + days(n));
        if (w == "week" || w == "weeks") return text(today + days(7 * n));
        return std::nullopt;
    }
    // These words do not move the date: "next friday" gives the same day as "friday". "this coming
    // friday" loses "this " first and "coming " two steps later.
    for (std::string_view p : {"this ", "next ", "coming ", "this coming "}) drop_prefix(p);
    static const std::pair<const char*, unsigned> kDays[] = {{"monday", 1}, {"tuesday", 2}, {"wednesday", 3}, {"thursday", 4},
                                                             {"friday", 5}, {"saturday", 6}, {"sunday", 0}};
    for (const auto& [name, number] : kDays) {
        const std::string_view full(name);
        // Only the full name or its first three letters match: "thu" is understood, "thurs" is
        // not.
        if (w == full || w == full.substr(0, 3)) return text(next(weekday(number)));
    }
    return std::nullopt;
}

Result<bool> meeting_stored(db::Connection& conn, const std::string& meeting_id) {
    return QTRY(conn.query_int("SELECT 1 FROM legacy_meetings WHERE id = ?1", meeting_id)).has_value();
}

// Two signs count as deleted: the mark on the records' meeting, or a store row that is gone
// although the caller had seen it. Pass was_stored as false when the meeting may never have been
// stored, or a new meeting would pass for a deleted one.
Result<bool> meeting_deleted(db::Connection& conn, const std::string& meeting_id, bool was_stored) {
    if (QTRY(conn.query_int("SELECT 1 FROM meetings WHERE id = ?1 AND deleted_at IS NOT NULL", meeting_id))) return true;
    return was_stored && !QTRY(meeting_stored(conn, meeting_id));
}

// Deletes the meeting's store lines and returns their ids and starts for refresh_record_lines.
// With keep_edited, lines marked as edited stay; a NULL mark counts as not edited.
Result<std::vector<RemovedLine>> remove_store_lines(db::Connection& conn, const std::string& meeting_id,
                                                   bool keep_edited) {
    const char* which = keep_edited ? " AND (edited IS NULL OR edited = 0)" : "";
    std::vector<RemovedLine> removed;
    {
        // Read before the delete and under the same condition, so the list names the rows that go.
        // The block ends the statement before the delete runs.
        auto stmt = QTRY(conn.prepare(
            std::string("SELECT id, timestamp FROM legacy_transcript_lines WHERE meeting_id = ?1") + which));
        stmt.bind(1, meeting_id);
        while (QTRY(stmt.step())) removed.push_back({stmt.get_text(0), stmt.get_opt_int(1).value_or(0)});
    }
    QTRY(conn.execute(std::string("DELETE FROM legacy_transcript_lines WHERE meeting_id = ?1") + which, meeting_id));
    return removed;
}

// Brings the records' lines in step with the store's: both sides are read, paired, and only the
// differences written, in one transaction. Returns true if a row was written or deleted, and false
// for a meeting the records lack or have marked deleted.
Result<bool> refresh_record_lines(db::Connection& conn, const std::string& meeting_id,
                                  const std::vector<RemovedLine>& removed) {
    // Record lines belong to a record meeting; one the records do not know gets its lines
    // when the meeting view copies them there.
    auto known = QTRY(conn.query_int("SELECT 1 FROM meetings WHERE id = ?1 AND deleted_at IS NULL", meeting_id));
    if (!known) return false;

    std::vector<LineState> store;
    std::vector<std::optional<std::int64_t>> stored_end;
    {
        // Lines without text or with a start that is not an integer are left out, so they neither
        // gain a copy nor alter one.
        auto stmt = QTRY(conn.prepare(
            "SELECT id, speaker_id, text, timestamp, end_timestamp FROM legacy_transcript_lines "
            "WHERE meeting_id = ?1 AND text IS NOT NULL AND typeof(timestamp) = 'integer' ORDER BY timestamp ASC, id ASC"));
        stmt.bind(1, meeting_id);
        while (QTRY(stmt.step())) {
            store.push_back({stmt.get_text(0), stmt.get_opt_text(1), stmt.get_text(2), stmt.get_int(3), 0});
            stored_end.push_back(stmt.get_opt_int(4));
        }
    }
    // The end as the copying on opening takes it too when the line has none of its own.
    std::optional<std::int64_t> next_start;
    // Walks from the last line back, so that a later line's start is already known when an end has
    // to be derived.
    for (std::size_t i = store.size(); i-- > 0;) {
        auto& l = store[i];
        // A stored end counts unless it lies before the start. Two lines starting at 1000 and 5000
        // without ends get 5000 and 6000: the first runs up to the second, and the last is given
        // 1000 ms.
        if (stored_end[i] && *stored_end[i] >= l.start) l.end = *stored_end[i];
        else if (next_start && *next_start > l.start) l.end = *next_start;
        else l.end = l.start + 1000;
        if (i + 1 == store.size() || store[i + 1].start > l.start) next_start = l.start;
    }

    std::vector<LineState> records;
    {
        auto stmt = QTRY(conn.prepare("SELECT id, speaker_id, text, start_ms, end_ms FROM transcript_lines "
                                      "WHERE meeting_id = ?1 ORDER BY start_ms ASC, created_at ASC, id ASC"));
        stmt.bind(1, meeting_id);
        while (QTRY(stmt.step()))
            records.push_back({stmt.get_text(0), stmt.get_opt_text(1), stmt.get_text(2), stmt.get_int(3), stmt.get_int(4)});
    }

    // Removed copies are found by identifier only: a line of a paired device may well start
    // at the same moment as a removed one, and is not a copy of it.
    std::unordered_set<std::string> removed_ids;
    for (const auto& r : removed) removed_ids.insert(r.id);

    // Which record line stands for which store line: the same identifier first, then the
    // earliest free record line of the same start (a copy made under an identifier of its own).
    // The copy of a removed line goes with it and is never taken over: the new line gets a copy
    // under its own identifier, so that its removal finds that copy later.
    std::vector<std::optional<std::size_t>> copy_of(store.size());
    std::vector<bool> taken(records.size(), false);
    {
        std::unordered_map<std::string, std::size_t> by_id;
        for (std::size_t r = 0; r < records.size(); ++r) by_id.emplace(records[r].id, r);
        // Identifiers are settled for the whole store before starts are looked at; otherwise a
        // match by start could take the copy that belongs to a later line by identifier.
        for (std::size_t i = 0; i < store.size(); ++i)
            if (auto it = by_id.find(store[i].id); it != by_id.end()) {
                copy_of[i] = it->second;
                taken[it->second] = true;
            }
        // Each start holds a queue in the records' reading order, so two store lines starting at
        // 4000 take two different copies, first to first and second to second.
        std::map<std::int64_t, std::deque<std::size_t>> free_by_start;
        for (std::size_t r = 0; r < records.size(); ++r)
            if (!taken[r] && !removed_ids.contains(records[r].id)) free_by_start[records[r].start].push_back(r);
        for (std::size_t i = 0; i < store.size(); ++i) {
            if (copy_of[i]) continue;
            auto it = free_by_start.find(store[i].start);
            if (it == free_by_start.end() || it->second.empty()) continue;
            copy_of[i] = it->second.front();
            taken[it->second.front()] = true;
            it->second.pop_front();
        }
    }

    return db::with_transaction(conn, [&](db::Connection& c) -> Result<bool> {
        bool changed = false;
        for (std::size_t r = 0; r < records.size(); ++r) {
            // Only copies of removed lines go. A removed identifier that is back in the store was
            // paired above and is updated instead, and an unpaired line not on the list, such as a
            // paired device's, stays.
            if (taken[r] || !removed_ids.contains(records[r].id)) continue;
            QTRY(c.execute("DELETE FROM transcript_lines WHERE id = ?1", records[r].id));
            changed = true;
        }
        const std::string now = now_rfc3339();
        for (std::size_t i = 0; i < store.size(); ++i) {
            const auto& s = store[i];
            if (copy_of[i]) {
                const auto& r = records[*copy_of[i]];
                // Equal lines are not written, so a refresh without differences returns false and
                // no ingest follows.
                if (s.text == r.text && s.speaker == r.speaker && s.start == r.start && s.end == r.end) continue;
                // The copy keeps its own identifier, which differs from the store line's when the
                // two were paired by start.
                QTRY(c.execute("UPDATE transcript_lines SET text = ?1, speaker_id = ?2, start_ms = ?3, end_ms = ?4 "
                               "WHERE id = ?5",
                               s.text, s.speaker, s.start, s.end, r.id));
            } else {
                // The store line's identifier, unless a line of another meeting already has it.
                auto clash = QTRY(c.query_int("SELECT 1 FROM transcript_lines WHERE id = ?1", s.id));
                QTRY(c.execute("INSERT INTO transcript_lines (id, meeting_id, speaker_id, text, start_ms, end_ms, "
                               "confidence, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7)",
                               clash ? uuid_v7() : s.id, meeting_id, s.speaker, s.text, s.start, s.end, now));
            }
            changed = true;
        }
        return changed;
    });
}

void hand_on_store_lines(lib::AppHandle& app, const std::string& meeting_id, const std::vector<RemovedLine>& removed) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return;
    Result<bool> changed = false;
    {
        auto conn = db->conn.lock();
        if (!conn) return;
        changed = refresh_record_lines(**conn, meeting_id, removed);
    }
    // This asks whether the refresh failed; *changed below asks whether it altered a row.
    if (!changed) {
        log::warn("quorlen::storage", "meeting records' lines not refreshed meeting_id={} error={}", meeting_id,
                  changed.error());
        return;
    }
    if (*changed) content::schedule_meeting_ingest(app, meeting_id);
}

// Brings the records' speakers in step with the store's, matching by id alone. Returns true if a
// row was added, changed or deleted.
Result<bool> refresh_record_speakers(db::Connection& conn, const std::string& meeting_id) {
    auto known = QTRY(conn.query_int("SELECT 1 FROM meetings WHERE id = ?1", meeting_id));
    if (!known) return false;

    struct SpeakerState {
        std::string id;
        std::optional<std::string> name, colour;
    };
    std::vector<SpeakerState> store;
    {
        auto stmt = QTRY(conn.prepare("SELECT id, name, color FROM legacy_speakers WHERE meeting_id = ?1 "
                                      "AND typeof(id) = 'text' ORDER BY rowid"));
        stmt.bind(1, meeting_id);
        while (QTRY(stmt.step())) store.push_back({stmt.get_text(0), stmt.get_opt_text(1), stmt.get_opt_text(2)});
    }
    // With no speakers in the store there is nothing to compare with, and going on would delete
    // each record speaker that no line names.
    if (store.empty()) return false;
    std::vector<SpeakerState> records;
    {
        auto stmt = QTRY(conn.prepare("SELECT id, name, color FROM speakers WHERE meeting_id = ?1"));
        stmt.bind(1, meeting_id);
        while (QTRY(stmt.step())) records.push_back({stmt.get_text(0), stmt.get_opt_text(1), stmt.get_opt_text(2)});
    }

    return db::with_transaction(conn, [&](db::Connection& c) -> Result<bool> {
        bool changed = false;
        const std::string now = now_rfc3339();
        for (const auto& s : store) {
            auto r = std::find_if(records.begin(), records.end(), [&](const SpeakerState& x) { return x.id == s.id; });
            if (r == records.end()) {
                // A row of another meeting under the same id is never taken over.
                if (QTRY(c.query_int("SELECT 1 FROM speakers WHERE id = ?1", s.id))) continue;
                // The label cannot be left to a missing name, so it becomes empty text while name
                // itself stays NULL. Later updates change name and colour but not the label.
                QTRY(c.execute("INSERT INTO speakers (id, meeting_id, label, name, color, created_at, updated_at) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
                               s.id, meeting_id, s.name.value_or(""), s.name, s.colour, now));
                changed = true;
            } else if (r->name != s.name || r->colour != s.colour) {
                QTRY(c.execute("UPDATE speakers SET name = ?1, color = ?2, updated_at = ?3 WHERE id = ?4", s.name,
                               s.colour, now, s.id));
                changed = true;
            }
        }
        for (const auto& r : records) {
            if (std::any_of(store.begin(), store.end(), [&](const SpeakerState& s) { return s.id == r.id; })) continue;
            // A speaker gone from the store stays while a record line still names it. Refresh the
            // lines first: outdated lines would otherwise hold on to their old speakers.
            auto named = QTRY(c.query_int("SELECT 1 FROM transcript_lines WHERE meeting_id = ?1 AND speaker_id = ?2 LIMIT 1",
                                          meeting_id, r.id));
            if (named) continue;
            QTRY(c.execute("DELETE FROM speakers WHERE id = ?1", r.id));
            changed = true;
        }
        return changed;
    });
}

void hand_on_store_speakers(lib::AppHandle& app, const std::string& meeting_id) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return;
    {
        auto conn = db->conn.lock();
        if (!conn) return;
        if (auto speakers = refresh_record_speakers(**conn, meeting_id); !speakers)
            log::warn("quorlen::storage", "meeting records' speakers not refreshed meeting_id={} error={}", meeting_id,
                      speakers.error());
    }
    // Scheduled whatever the refresh returned, even after a logged failure; only a missing
    // database state or a failed lock skips it.
    content::schedule_meeting_ingest(app, meeting_id);
}

// Adds a summary's action items to the store as open actions and returns how many were new. Items
// may be plain strings or objects; other kinds and items without text are passed over, and a value
// that is not an array adds nothing.
Result<int> add_summary_actions(db::Connection& conn, const std::string& meeting_id, const Json& action_items,
                                std::int64_t created_at) {
    if (!action_items.is_array()) return 0;
    return db::with_transaction(conn, [&](db::Connection& c) -> Result<int> {
        int added = 0;
        for (const auto& item : action_items) {
            std::optional<std::string> text, owner, due;
            if (item.is_string()) {
                text = nonblank(item);
            } else if (item.is_object()) {
                text = text_member(item, "action");
                if (!text) text = text_member(item, "text");
                owner = text_member(item, "owner");
                due = text_member(item, "dueDate");
                // Relative words count from the summary's creation, not from now: "by Friday" in a
                // summary made on a Wednesday is the date two days later. Words that give no date,
                // such as "after the launch", are stored as written.
                if (due)
                    if (auto date = due_date_from_words(*due, created_at)) due = std::move(date);
            }
            if (!text) continue;
            // The exact text within the meeting decides, whatever the action's status, so saving a
            // summary again does not reopen a finished action. An item repeated within one list is
            // caught too, as the earlier insert is already visible.
            auto known = QTRY(c.query_int("SELECT 1 FROM legacy_actions WHERE meeting_id = ?1 AND text = ?2 LIMIT 1",
                                          meeting_id, *text));
            if (known) continue;
            QTRY(c.execute("INSERT INTO legacy_actions (id, meeting_id, text, owner, due_date, priority, status, source, "
                           "created_at, completed_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, 'open', 'summary', ?6, NULL)",
                           uuid_v4(), meeting_id, *text, owner, due, created_at));
            ++added;
        }
        return added;
    });
}

// Keeps a summary in the meeting records under a new id, beside rows already there, then hands its
// action items to the board and schedules the ingest. A meeting the records do not know is skipped
// without a log line.
void hand_on_summary(lib::AppHandle& app, const std::string& meeting_id, const Json& summary) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return;
    // The body the records keep: the four lists, each action item object also carrying its
    // "action" as "text", where the memory reads it.
    auto member = [&](const char* key, Json fallback) {
        // A member of another type, such as null where a list belongs, is replaced by the empty
        // fallback, so the body has all four members in their expected types.
        auto it = summary.find(key);
        return it != summary.end() && it->type() == fallback.type() ? *it : fallback;
    };
    Json actions = Json::array();
    for (auto item : member("actionItems", Json::array())) {
        // {"action": "Send notes"} gains "text": "Send notes"; a "text" that is already a string
        // is kept. The loop works on copies, so the caller's summary is unchanged.
        if (item.is_object() && item.contains("action") && item["action"].is_string() &&
            !(item.contains("text") && item["text"].is_string()))
            item["text"] = item["action"];
        actions.push_back(std::move(item));
    }
    Json body = Json::object();
    body["tldr"] = member("tldr", Json(""));
    body["keyPoints"] = member("keyPoints", Json::array());
    body["actionItems"] = actions;
    body["decisions"] = member("decisions", Json::array());
    Result<bool> stored = false;
    {
        auto conn = db->conn.lock();
        if (!conn) return;
        stored = db::with_transaction(**conn, [&](db::Connection& c) -> Result<bool> {
            if (!QTRY(c.query_int("SELECT 1 FROM meetings WHERE id = ?1", meeting_id))) return false;
            // With was_stored false only the records' deletion mark counts, so a summary that
            // finishes after its meeting was deleted is dropped.
            if (QTRY(meeting_deleted(c, meeting_id, /*was_stored=*/false))) {
                log::info("quorlen::storage", "summary of a deleted meeting dropped meeting_id={}", meeting_id);
                return false;
            }
            QTRY(c.execute("INSERT INTO summaries (id, meeting_id, body, model, created_at, updated_at) "
                           "VALUES (?1, ?2, ?3, NULL, ?4, ?4)",
                           uuid_v7(), meeting_id, body.dump(), now_rfc3339()));
            return true;
        });
        // Its action items reach the task board with it.
        if (stored && *stored)
            if (auto tasks = meeting_records::copy_store_actions(**conn, meeting_id); !tasks)
                log::warn("quorlen::storage", "summary's action items not handed on to the board meeting_id={} error={}",
                          meeting_id, tasks.error());
    }
    if (!stored) {
        log::warn("quorlen::storage", "summary not kept in the meeting records meeting_id={} error={}", meeting_id,
                  stored.error());
        return;
    }
    // The summary's transaction has ended before the board copy, so a failure there is logged
    // without undoing the summary, and the ingest still follows.
    if (*stored) content::schedule_meeting_ingest(app, meeting_id);
}

}  // namespace quorlen::storage
