#pragma once
// Whole-answer cloud calls that failed for a network or server reason: the test that decides
// it, the queued row (pending_cloud_calls), the notice the caller gets, and the retry run.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "db/sqlite.h"
#include "llm/types.h"

namespace quorlen::lib {
class AppHandle;
}

namespace quorlen::llm {

inline constexpr const char* kQueuedCallCompletedEvent = "llm:queued-call:completed";
inline constexpr const char* kOfflineFailurePrefix = "OFFLINE_FAILURE:";

// True when the failure text (compared in lower case) reads as an outage worth retrying. A
// time-out after the server took the request is no outage: the server is busy or slow, and
// sending the call again unattended would only add to its load.
bool classify_error(std::string_view error_text);
bool timed_out_after_send(std::string_view error_text);

// An error text fit for the user, a log or a stored row: the key never appears, and no request
// address keeps its query (Gemini carries the key there).
std::string redact_error(std::string text, std::string_view api_key);

struct LocalFallback {
    std::string modelId;
    std::string plainLabel;
};
std::optional<LocalFallback> pick_local_fallback(const lib::AppHandle& app);

struct CloudQueueNotice {
    std::int64_t queuedId = 0;
    std::string providerId;
    std::string modelId;
    std::string originalError;
    std::optional<LocalFallback> localFallback;
};
Json cloud_queue_notice_to_json(const CloudQueueNotice& notice);

struct PendingCloudCall {
    std::int64_t id = 0;
    std::string queuedAt;
    std::optional<std::string> taskId;
    std::string providerId;
    std::string modelId;
    std::string requestJson;
    bool userConfirmedOverWarn = false;
    std::optional<std::string> lastError;
    std::uint32_t retryCount = 0;
    std::optional<std::string> lastAttemptedAt;
    std::optional<QueuedFollowUp> followUp;  // internal: not part of the listing
};
Json pending_cloud_call_to_json(const PendingCloudCall& call);

Result<std::vector<PendingCloudCall>> list_pending_cloud_calls(db::Connection& conn);
Status delete_pending_cloud_call(db::Connection& conn, std::int64_t id);
// A call for the same subject and purpose went through: the one waiting in the queue is no
// longer needed (sent later, its answer would only replace the newer one, at a second cost).
Status drop_superseded_calls(const lib::AppHandle& app, const QueuedFollowUp& follow_up);

// Stores the failed call (the key never) and gives the "OFFLINE_FAILURE:" text for the caller.
Result<std::string> queue_failed_call(const lib::AppHandle& app, RouterTask task, const std::string& provider_id,
                                      const CompletionRequest& request, bool user_confirmed_over_warn,
                                      const std::string& failure_text,
                                      const std::optional<QueuedFollowUp>& follow_up = std::nullopt);

// Takes the answer of a queued call of this kind once a retry delivers it, and stores it where
// the direct call would have. A failure is logged; the row leaves the queue all the same, since
// sending the call again would give the same answer.
using QueuedAnswerHandler =
    std::function<Status(const lib::AppHandle&, const std::string& subject, const CompletionResponse& answer)>;
void set_queued_answer_handler(const std::string& kind, QueuedAnswerHandler handler);

inline constexpr const char* kQueuedCallFailedEvent = "llm:queued-call:failed";

// Whether a row is due at `now_time`: after n failed retries it waits min(60 s × 2^(n−1), 1 h)
// from its last attempt.
bool retry_due(const PendingCloudCall& call, SysTime now_time);

struct RetryOptions {
    bool every_row = false;  // retry-now: ignore the back-off
};
// One run over the queue. Runs are single-flight: a second caller waits for the first to end.
Status retry_pending_cloud_calls(const lib::AppHandle& app, RetryOptions options = {});

}  // namespace quorlen::llm
