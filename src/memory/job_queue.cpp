/*
 * Moves tagging jobs through their states in the table: pending to running by a claim, then to
 * done or error, with two ways back to pending. Each change also stamps updated_at. The functions
 * that take an id do not check the job's current state, so the order of calls is up to the caller.
 */
#include "memory/job_queue.h"

#include "core/time.h"
#include "core/uuid.h"

namespace quorlen::memory {

// Reads and then updates in two statements; the connection lock held by the caller keeps another
// thread from claiming the same row in between. Jobs with equal created_at come in no fixed order.
Result<std::optional<TaggingJob>> claim_next_pending_job(db::Connection& conn) {
    auto stmt = QTRY(conn.prepare(
        "SELECT id, element_id, status, job_type, error_msg, created_at, updated_at FROM mem_tagging_jobs "
        "WHERE status = 'pending' ORDER BY created_at ASC LIMIT 1"));
    auto row = stmt.step();
    if (!row) return fail("read tagging job");
    // An empty queue is a success without a job, unlike a failed step.
    if (!*row) return std::optional<TaggingJob>{};
    TaggingJob job{stmt.get_text(0), stmt.get_text(1), stmt.get_text(2), stmt.get_text(3),
                   stmt.get_opt_text(4), stmt.get_text(5), stmt.get_text(6)};
    if (!conn.execute("UPDATE mem_tagging_jobs SET status = 'running', updated_at = ?1 WHERE id = ?2", now_rfc3339(), job.id))
        return fail("claim_next_pending_job update");
    return std::optional<TaggingJob>(std::move(job));
}

Status mark_job_done(db::Connection& conn, std::string_view job_id) {
    if (!conn.execute("UPDATE mem_tagging_jobs SET status = 'done', updated_at = ?1 WHERE id = ?2", now_rfc3339(), job_id))
        return fail("mark_job_done");
    return {};
}

// A job in state 'error' is not claimed again until reset_job_to_pending puts it back.
Status mark_job_failed(db::Connection& conn, std::string_view job_id, std::string_view error) {
    if (!conn.execute("UPDATE mem_tagging_jobs SET status = 'error', error_msg = ?1, updated_at = ?2 WHERE id = ?3", error,
                      now_rfc3339(), job_id))
        return fail("mark_job_failed");
    return {};
}

Status reset_job_to_pending(db::Connection& conn, std::string_view job_id) {
    if (!conn.execute("UPDATE mem_tagging_jobs SET status = 'pending', error_msg = NULL, updated_at = ?1 WHERE id = ?2",
                      now_rfc3339(), job_id))
        return fail("reset_job_to_pending");
    return {};
}

// Takes back every running row, including one that is being worked on, so it belongs where no job
// is in progress. Unlike reset_job_to_pending it leaves error_msg alone.
Status reset_stale_running_jobs(db::Connection& conn) {
    if (!conn.execute("UPDATE mem_tagging_jobs SET status = 'pending', updated_at = ?1 WHERE status = 'running'", now_rfc3339()))
        return fail("reset_stale_running_jobs");
    return {};
}

Result<std::int64_t> count_pending_jobs(db::Connection& conn) {
    auto n = QTRY(conn.query_int("SELECT COUNT(*) FROM mem_tagging_jobs WHERE status = 'pending'"));
    return n.value_or(0);
}

}  // namespace quorlen::memory
