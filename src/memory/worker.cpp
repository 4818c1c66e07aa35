#include "memory/worker.h"

#include <pthread.h>

#include <unordered_map>

#include "core/log.h"
#include "db/db_state.h"
#include "memory/embedding.h"
#include "memory/ingest.h"
#include "memory/job_queue.h"
#include "memory/tagging_pass.h"

namespace quorlen::memory {

namespace {

constexpr const char* kWorkerLog = "quorlen::memory::tagger";
constexpr std::uint32_t kMaxJobAttempts = 3;

std::mutex g_hook_mutex;
std::function<void()> g_before_wait;

void run_before_wait_hook() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        hook = g_before_wait;
    }
    if (hook) hook();
}

// Clearing the memory deletes every chunk, and the import that may follow queues an "ingest" job
// per element without cutting anything. A job that finds its element without chunks cuts it again
// first, or it would end "done" with nothing tagged.
void cut_again_when_missing(db::DbState& db, const std::string& element_id) {
    bool missing = false;
    if (auto conn = db.conn.lock()) {
        auto found = (*conn)->query_int(
            "SELECT 1 FROM elements e WHERE e.id = ?1 AND e.deleted_at IS NULL "
            "AND (e.exclude_from_memory = 0 OR e.exclude_from_memory IS NULL) "
            "AND e.element_type IN ('note_card', 'meeting', 'document') "
            "AND NOT EXISTS (SELECT 1 FROM mem_content_chunks c WHERE c.element_id = e.id)",
            element_id);
        missing = found && *found;
    }
    if (!missing) return;
    if (auto counts = ingest_element(db, element_id, false); !counts)
        log::warn(kWorkerLog, "ingest job could not cut element {} again: {}", element_id, counts.error());
}

// One claimed job: its tagging pass and the queue's record of the outcome.
void process_job(const lib::AppHandle& app, db::DbState& db, const TaggingJob& job,
                 std::unordered_map<std::string, std::uint32_t>& attempts) {
    std::int64_t pending = 1;
    if (auto conn = db.conn.lock())
        if (auto n = count_pending_jobs(**conn)) pending = *n + 1;
    app.emit("mem:tagging_progress", Json{{"elementId", job.element_id}, {"pendingCount", pending}});

    if (job.job_type == "ingest") cut_again_when_missing(db, job.element_id);
    // The pass embeds the element's chunks: the model loads on the background loader, so that no
    // other first user (a meeting feature's memory lookup) takes the load on its own thread.
    if (auto* embedding = app.states().get<EmbeddingState>()) (void)embedding->load_in_background("for the tagging worker");
    auto result = tag_element_chunks(app, job.element_id, job.job_type == "retag_topup");
    if (auto* state = app.states().get<TaggerWorkerState>()) clear_tagging_progress(*state->current_progress);

    if (result) {
        attempts.erase(job.id);
        if (auto conn = db.conn.lock()) (void)mark_job_done(**conn, job.id);
        app.emit("mem:tagging_complete", Json{{"elementId", job.element_id},
                                              {"chunksProcessed", result->chunks_processed},
                                              {"tagsApplied", result->tags_applied},
                                              {"proposalsCreated", result->proposals_created}});
        return;
    }
    // The outermost message only: the label before the first ": " of a wrapped cause, except
    // for the lock's own text, which is shown whole.
    std::string message = result.error();
    if (!message.starts_with("db lock: "))
        if (auto colon = message.find(": "); colon != std::string::npos) message = message.substr(0, colon);
    auto n = ++attempts[job.id];
    log::warn(kWorkerLog, "tagger job {} failed (attempt {}): {}", job.id, n, message);
    // The warning, the job row and the event keep the label; the cause beneath it is logged here.
    if (message != result.error()) log::debug(kWorkerLog, "cause of tagger job {} failure: {}", job.id, result.error());
    if (n < kMaxJobAttempts) {
        if (auto conn = db.conn.lock()) (void)reset_job_to_pending(**conn, job.id);
        return;
    }
    attempts.erase(job.id);
    if (auto conn = db.conn.lock()) (void)mark_job_failed(**conn, job.id, message);
    app.emit("mem:tagging_complete", Json{{"elementId", job.element_id}, {"error", message}});
}

void tagger_worker_loop(lib::AppHandle app, std::shared_ptr<db::DbState> db, std::shared_ptr<WakeSignal> signal) {
    if (auto conn = db->conn.lock()) (void)reset_stale_running_jobs(**conn);
    std::unordered_map<std::string, std::uint32_t> attempts;
    while (!signal->stopping.load()) {
        run_before_wait_hook();
        {
            std::unique_lock<std::mutex> lock(signal->mutex);
            signal->cv.wait_for(lock, kWorkerWait, [&] { return signal->woken || signal->stopping.load(); });
            // Cleared before draining: a wake during the drain ends the next wait at once.
            signal->woken = false;
        }
        while (!signal->stopping.load()) {
            std::optional<TaggingJob> job;
            {
                auto conn = db->conn.lock();
                if (!conn) break;
                auto claimed = claim_next_pending_job(**conn);
                if (!claimed || !*claimed) break;
                job = std::move(**claimed);
            }
            process_job(app, *db, *job, attempts);
        }
    }
}

}  // namespace

void notify_tagger_worker(WakeSignal& signal) {
    {
        std::lock_guard<std::mutex> lock(signal.mutex);
        signal.woken = true;
    }
    signal.cv.notify_one();
}

void notify_tagger_worker(const lib::AppHandle& app) {
    if (auto* state = app.states().get<TaggerWorkerState>()) notify_tagger_worker(*state->wake_signal);
}

void set_tagging_progress(Guarded<std::optional<TaggingProgress>>& slot, const std::string& element_id,
                          std::uint64_t done, std::uint64_t total) {
    if (auto s = slot.lock()) **s = TaggingProgress{element_id, done, total};
}

void clear_tagging_progress(Guarded<std::optional<TaggingProgress>>& slot) {
    if (auto s = slot.lock()) s->get().reset();
}

Result<std::thread> spawn_tagger_worker(const lib::AppHandle& app, std::shared_ptr<WakeSignal> signal) {
    auto db = app.states().get_shared<db::DbState>();
    if (!db) return fail("failed to spawn tagger worker thread: the database is not open");
    try {
        return std::thread([app, db, signal] {
            pthread_setname_np(pthread_self(), "mem-tagger-worker");
            tagger_worker_loop(app, db, signal);
        });
    } catch (const std::system_error& e) {
        return fail(std::string("failed to spawn tagger worker thread: ") + e.what());
    }
}

void stop_tagger_worker(WakeSignal& signal) {
    {
        std::lock_guard<std::mutex> lock(signal.mutex);
        signal.stopping = true;
    }
    signal.cv.notify_all();
}

void set_before_wait_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    g_before_wait = std::move(hook);
}

}  // namespace quorlen::memory
