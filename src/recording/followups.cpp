/*
 * Keeps at most one owed step per meeting in the meeting_followups table and passes meetings to a
 * runner installed from outside. New work is recorded with set_followup_step; a runner can read
 * the step and generation with owed_step and hand that generation back to advance_followup_step,
 * which changes nothing if newer work has replaced it. The runner is shared by the whole process
 * and guarded by a mutex.
 */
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

Result<std::optional<OwedStep>> owed_step(db::Connection& conn, const std::string& meeting_id) {
    auto stmt = QTRY(conn.prepare("SELECT step, generation FROM meeting_followups WHERE meeting_id = ?1"));
    stmt.bind(1, meeting_id);
    // No row is a normal answer, an empty optional, and not an error.
    if (!QTRY(stmt.step())) return std::optional<OwedStep>();
    return std::optional<OwedStep>(OwedStep{stmt.get_text(0), stmt.get_int(1)});
}

Result<std::optional<std::int64_t>> followup_step_since(db::Connection& conn, const std::string& meeting_id) {
    return conn.query_int("SELECT updated_at FROM meeting_followups WHERE meeting_id = ?1", meeting_id);
}

// Without a step the row is deleted whatever its generation. Otherwise the generation always rises
// while the row exists: with 1000 stored and a clock at 900, MAX(900, 1001) stores 1001.
Status set_followup_step(db::Connection& conn, const std::string& meeting_id, std::optional<std::string_view> step) {
    if (!step) {
        QTRY(conn.execute("DELETE FROM meeting_followups WHERE meeting_id = ?1", meeting_id));
        return {};
    }
    // The clock's milliseconds as the generation: a meeting's row goes when its work is done, and
    // the next stop's work must still not share a number with the last one's.
    QTRY(conn.execute("INSERT INTO meeting_followups (meeting_id, step, updated_at, generation) VALUES (?1, ?2, ?3, ?3) "
                      "ON CONFLICT (meeting_id) DO UPDATE SET step = excluded.step, updated_at = excluded.updated_at, "
                      "generation = MAX(excluded.generation, meeting_followups.generation + 1)",
                      meeting_id, std::string(*step), unix_millis_now()));
    return {};
}

Result<bool> advance_followup_step(db::Connection& conn, const std::string& meeting_id, std::int64_t generation,
                                   std::optional<std::string_view> step) {
    if (!step) return QTRY(conn.execute("DELETE FROM meeting_followups WHERE meeting_id = ?1 AND generation = ?2",
                                        meeting_id, generation)) > 0;
    // The generation stays the same, since this is the same work one step further on. No matching
    // row means zero changes and the answer false.
    return QTRY(conn.execute("UPDATE meeting_followups SET step = ?3, updated_at = ?4 WHERE meeting_id = ?1 AND "
                             "generation = ?2",
                             meeting_id, generation, std::string(*step), unix_millis_now())) > 0;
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

bool has_followup_runner() {
    std::lock_guard lock(slot().mutex);
    return static_cast<bool>(slot().runner);
}

void run_followups(lib::AppHandle app, const std::string& meeting_id) {
    FollowupRunner runner;
    {
        // The runner is copied under the lock and called after its release, because a runner that
        // called has_followup_runner or set_followup_runner would otherwise block on the mutex its
        // own thread holds.
        std::lock_guard lock(slot().mutex);
        runner = slot().runner;
    }
    if (runner) runner(std::move(app), meeting_id);
}

}  // namespace quorlen::recording
