#pragma once
// The persistent queue of tagging jobs (`mem_tagging_jobs`). Every call works on a connection
// whose lock the caller holds; errors are the failed step's label.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"
#include "memory/profile/vectors.h"

namespace quorlen::memory {

struct TaggingJob {
    std::string id;
    std::string element_id;
    std::string status;
    std::string job_type;
    std::optional<std::string> error_msg;
    std::string created_at;
    std::string updated_at;
};

// Queueing a job is shared with the memory profile (an import queues its elements).
using profile::enqueue_tagging_job;
// The oldest pending job, now marked running (the record as read before the claim).
Result<std::optional<TaggingJob>> claim_next_pending_job(db::Connection& conn);
Status mark_job_done(db::Connection& conn, std::string_view job_id);
Status mark_job_failed(db::Connection& conn, std::string_view job_id, std::string_view error);
Status reset_job_to_pending(db::Connection& conn, std::string_view job_id);
Status reset_stale_running_jobs(db::Connection& conn);
Result<std::int64_t> count_pending_jobs(db::Connection& conn);

// {"jobsEnqueued": count}, the answer of the commands that queue many jobs.
inline Json retag_result_to_json(std::uint64_t count) { return Json{{"jobsEnqueued", count}}; }

}  // namespace quorlen::memory
