#include "storage/record_mirror.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/content/ingest_hook.h"
#include "db/db_state.h"

namespace quorlen::storage {

namespace {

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
    if (s.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    return s;
}

std::optional<std::string> text_member(const Json& item, const char* key) {
    auto it = item.find(key);
    return it == item.end() ? std::nullopt : nonblank(*it);
}

}  // namespace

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
    for (std::string_view p : {"due ", "by ", "on ", "until "}) drop_prefix(p);
    drop_prefix("the ");

    int y = 0, m = 0, d = 0;
    char tail = 0;
    if (std::sscanf(w.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3 && w.size() == 10) {
        const year_month_day given{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
        if (!given.ok()) return std::nullopt;
        return w;
    }

    const std::time_t seconds = static_cast<std::time_t>(from_unix_ms / 1000);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return std::nullopt;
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
        const auto gap = (wanted - weekday(today)).count();
        return today + days(gap == 0 ? 7 : gap);
    };

    if (w == "today" || w == "tonight" || w == "end of day" || w == "end of today" || w == "eod") return text(today);
    if (w == "tomorrow" || w == "tomorrow morning" || w == "tomorrow evening") return text(today + days(1));
    if (w == "day after tomorrow") return text(today + days(2));
    if (w == "next week") return text(today + days(7));
    if (w == "end of week" || w == "end of the week" || w == "this week" || w == "eow") {
        const weekday now{today};
        return text(now == Friday ? today : next(Friday));
    }
    if (w == "end of month" || w == "end of the month" || w == "this month" || w == "eom") {
        const year_month_day ymd{today};
        return text(sys_days{ymd.year() / ymd.month() / last});
    }
    if (drop_prefix("in ")) {
        static const std::pair<const char*, int> kCounts[] = {{"a ", 1}, {"an ", 1}, {"one ", 1}, {"two ", 2}, {"three ", 3}};
        int n = 0;
        for (const auto& [word, value] : kCounts)
            if (drop_prefix(word)) n = value;
        if (n == 0) {
            std::size_t used = 0;
            while (used < w.size() && used < 3 && w[used] >= '0' && w[used] <= '9') n = n * 10 + (w[used++] - '0');
            if (used == 0 || used >= w.size() || w[used] != ' ') return std::nullopt;
            w.erase(0, used + 1);
        }
        if (w == "day" || w == "days") return text(today + days(n));
        if (w == "week" || w == "weeks") return text(today + days(7 * n));
        return std::nullopt;
    }
    for (std::string_view p : {"this ", "next ", "coming ", "this coming "}) drop_prefix(p);
    static const std::pair<const char*, unsigned> kDays[] = {{"monday", 1}, {"tuesday", 2}, {"wednesday", 3}, {"thursday", 4},
                                                             {"friday", 5}, {"saturday", 6}, {"sunday", 0}};
    for (const auto& [name, number] : kDays) {
        const std::string_view full(name);
        if (w == full || w == full.substr(0, 3)) return text(next(weekday(number)));
    }
    return std::nullopt;
}

Result<bool> refresh_record_lines(db::Connection& conn, const std::string& meeting_id) {
    auto present = QTRY(conn.query_int("SELECT COUNT(*) FROM transcript_lines WHERE meeting_id = ?1", meeting_id));
    if (!present || *present == 0) return false;

    std::vector<LineState> store;
    {
        auto stmt = QTRY(conn.prepare(
            "SELECT id, speaker_id, text, timestamp, end_timestamp, audio_offset FROM legacy_transcript_lines "
            "WHERE meeting_id = ?1 AND text IS NOT NULL AND typeof(timestamp) = 'integer' ORDER BY timestamp ASC"));
        stmt.bind(1, meeting_id);
        while (QTRY(stmt.step())) {
            LineState l{stmt.get_text(0), stmt.get_opt_text(1), stmt.get_text(2), stmt.get_int(3), 0};
            // The end as the copying on opening takes it: the stored end, the audio offset, else a second.
            auto end = stmt.get_opt_int(4);
            if (!end) end = stmt.get_opt_int(5);
            l.end = end ? *end : l.start + 1000;
            store.push_back(std::move(l));
        }
    }
    std::vector<LineState> records;
    {
        auto stmt = QTRY(conn.prepare("SELECT id, speaker_id, text, start_ms, end_ms FROM transcript_lines "
                                      "WHERE meeting_id = ?1 ORDER BY start_ms ASC, created_at ASC"));
        stmt.bind(1, meeting_id);
        while (QTRY(stmt.step()))
            records.push_back({stmt.get_text(0), stmt.get_opt_text(1), stmt.get_text(2), stmt.get_int(3), stmt.get_int(4)});
    }

    return db::with_transaction(conn, [&](db::Connection& c) -> Result<bool> {
        bool changed = false;
        if (store.size() == records.size()) {
            for (std::size_t i = 0; i < store.size(); ++i) {
                const auto& s = store[i];
                const auto& r = records[i];
                if (s.text == r.text && s.speaker == r.speaker && s.start == r.start) continue;
                QTRY(c.execute("UPDATE transcript_lines SET text = ?1, speaker_id = ?2, start_ms = ?3, end_ms = ?4 "
                               "WHERE id = ?5",
                               s.text, s.speaker, s.start, s.end, r.id));
                changed = true;
            }
            return changed;
        }
        QTRY(c.execute("DELETE FROM transcript_lines WHERE meeting_id = ?1", meeting_id));
        const std::string now = now_rfc3339();
        for (const auto& s : store)
            QTRY(c.execute("INSERT INTO transcript_lines (id, meeting_id, speaker_id, text, start_ms, end_ms, "
                           "confidence, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7)",
                           uuid_v7(), meeting_id, s.speaker, s.text, s.start, s.end, now));
        return true;
    });
}

void hand_on_store_lines(lib::AppHandle& app, const std::string& meeting_id) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return;
    Result<bool> changed = false;
    {
        auto conn = db->conn.lock();
        if (!conn) return;
        changed = refresh_record_lines(**conn, meeting_id);
    }
    if (!changed) {
        log::warn("quorlen::storage", "meeting records' lines not refreshed meeting_id={} error={}", meeting_id,
                  changed.error());
        return;
    }
    if (*changed) content::schedule_meeting_ingest(app, meeting_id);
}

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
                if (due)
                    if (auto date = due_date_from_words(*due, created_at)) due = std::move(date);
            }
            if (!text) continue;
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

}  // namespace quorlen::storage
