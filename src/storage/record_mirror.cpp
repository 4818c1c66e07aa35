#include "storage/record_mirror.h"

#include <algorithm>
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
    content::schedule_meeting_ingest(app, meeting_id);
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

void hand_on_summary(lib::AppHandle& app, const std::string& meeting_id, const Json& summary) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return;
    // The body the records keep: the four lists, each action item object also carrying its
    // "action" as "text", where the memory reads it.
    auto member = [&](const char* key, Json fallback) {
        auto it = summary.find(key);
        return it != summary.end() && it->type() == fallback.type() ? *it : fallback;
    };
    Json actions = Json::array();
    for (auto item : member("actionItems", Json::array())) {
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
            QTRY(c.execute("INSERT INTO summaries (id, meeting_id, body, model, created_at, updated_at) "
                           "VALUES (?1, ?2, ?3, NULL, ?4, ?4)",
                           uuid_v7(), meeting_id, body.dump(), now_rfc3339()));
            return true;
        });
    }
    if (!stored) {
        log::warn("quorlen::storage", "summary not kept in the meeting records meeting_id={} error={}", meeting_id,
                  stored.error());
        return;
    }
    if (*stored) content::schedule_meeting_ingest(app, meeting_id);
}

}  // namespace quorlen::storage
