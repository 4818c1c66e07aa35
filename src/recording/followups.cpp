#include "recording/followups.h"

#include <mutex>

#include "core/time.h"

namespace quorlen::recording {

namespace {

struct RunnerSlot {
    std::mutex mutex;
    FollowupRunner runner;
};

RunnerSlot& slot() {
    static RunnerSlot s;
    return s;
}

}  // namespace

Result<std::optional<std::string>> followup_step(db::Connection& conn, const std::string& meeting_id) {
    return conn.query_text("SELECT step FROM meeting_followups WHERE meeting_id = ?1", meeting_id);
}

Result<std::optional<std::int64_t>> followup_step_since(db::Connection& conn, const std::string& meeting_id) {
    return conn.query_int("SELECT updated_at FROM meeting_followups WHERE meeting_id = ?1", meeting_id);
}

Status set_followup_step(db::Connection& conn, const std::string& meeting_id, std::optional<std::string_view> step) {
    if (!step) {
        QTRY(conn.execute("DELETE FROM meeting_followups WHERE meeting_id = ?1", meeting_id));
        return {};
    }
    QTRY(conn.execute("INSERT INTO meeting_followups (meeting_id, step, updated_at) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT (meeting_id) DO UPDATE SET step = excluded.step, updated_at = excluded.updated_at",
                      meeting_id, std::string(*step), unix_millis_now()));
    return {};
}

Status advance_followup_step(db::Connection& conn, const std::string& meeting_id, std::optional<std::string_view> step) {
    if (!step) return set_followup_step(conn, meeting_id, step);
    QTRY(conn.execute("UPDATE meeting_followups SET step = ?2, updated_at = ?3 WHERE meeting_id = ?1", meeting_id,
                      std::string(*step), unix_millis_now()));
    return {};
}

Result<std::vector<std::string>> meetings_with_followups(db::Connection& conn) {
    std::vector<std::string> ids;
    auto stmt = QTRY(conn.prepare("SELECT meeting_id FROM meeting_followups WHERE step != 'stop' ORDER BY updated_at"));
    while (QTRY(stmt.step())) ids.push_back(stmt.get_text(0));
    return ids;
}

void set_followup_runner(FollowupRunner runner) {
    std::lock_guard lock(slot().mutex);
    slot().runner = std::move(runner);
}

void run_followups(lib::AppHandle app, const std::string& meeting_id) {
    FollowupRunner runner;
    {
        std::lock_guard lock(slot().mutex);
        runner = slot().runner;
    }
    if (runner) runner(std::move(app), meeting_id);
}

}  // namespace quorlen::recording
