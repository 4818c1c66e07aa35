// Ingesting one element, or a whole note, on demand.
#include <algorithm>

#include "memory/commands/common.h"
#include "memory/ingest.h"
#include "memory/job_queue.h"
#include "memory/worker.h"

namespace quorlen::memory {

void register_ingest_commands(lib::CommandRegistry& registry) {
    using lib::Invocation;
    registry.async("mem_ingest_element", [](Invocation& inv) -> Result<Json> {
        auto element_id = inv.arg<std::string>("elementId");
        auto& db = inv.state<db::DbState>("db");
        auto& worker = inv.state<TaggerWorkerState>("worker");
        auto counts = QTRY(ingest_element(db, element_id));
        // An ingest that changed chunks has queued its own job, so waking the worker is all that
        // is left to do; with no change there is nothing new to pick up.
        if (ingest_changed(counts)) notify_tagger_worker(*worker.wake_signal);
        return Json{{"chunksCreated", counts.chunks_created},
                    {"chunksUpdated", counts.chunks_updated},
                    {"chunksDeleted", counts.chunks_deleted}};
    });

    registry.async("mem_ingest_note", [](Invocation& inv) -> Result<Json> {
        auto note_id = inv.arg<std::string>("noteId");
        auto depth = inv.opt<std::uint32_t>("depth");
        auto& db = inv.state<db::DbState>("db");
        auto& worker = inv.state<TaggerWorkerState>("worker");
        if (depth) {
            // Kept between 1 and 8: 0 becomes 1, 5 stays 5 and 20 becomes 8. The value is saved as
            // an application setting, so it outlasts this call and is not tied to this note.
            auto effective = *depth == 0 ? 1u : std::min(*depth, 8u);
            auto conn = QTRY(db.conn.lock());
            QCHECK(conn->execute("INSERT INTO app_settings (key, value) VALUES ('mem.tagging.max_tags_per_chunk', ?1) "
                                 "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                                 std::to_string(effective)));
        }
        // The work goes in three steps: collect the ids under the lock, ingest with the lock
        // released, then lock again to queue jobs.
        std::vector<std::string> ids;
        {
            auto conn = QTRY(db.conn.lock());
            auto stmt = QTRY(prepare_note_query(*conn, note_id, "SELECT DISTINCT id FROM note_elements"));
            while (QTRY(stmt.step())) ids.push_back(stmt.get_text(0));
        }
        std::vector<bool> changed(ids.size(), false);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto counts = ingest_element(db, ids[i]);
            // A failed ingest counts as unchanged, so one bad element does not stop the others and
            // may still get a job below. Entries line up with ids by index.
            changed[i] = counts && ingest_changed(*counts);
        }
        std::uint64_t jobs = 0;
        {
            auto conn = QTRY(db.conn.lock());
            for (std::size_t i = 0; i < ids.size(); ++i) {
                // The ingest already queued this element's job, so it is only counted; queueing
                // here as well would ask for the same work twice.
                if (changed[i]) {
                    ++jobs;
                    continue;
                }
                std::string job;
                // With a depth given, unchanged elements are queued even if they were tagged
                // before. Without one, an element that has a finished job is passed over, so
                // repeating the command on an unchanged, tagged note queues nothing.
                if (depth) {
                    job = QTRY(enqueue_tagging_job(*conn, ids[i], "retag_topup"));
                } else {
                    auto done = conn->query_int(
                        "SELECT EXISTS(SELECT 1 FROM mem_tagging_jobs WHERE element_id = ?1 AND status = 'done')", ids[i]);
                    if (done && done->value_or(0) != 0) continue;
                    job = QTRY(enqueue_tagging_job(*conn, ids[i], "retag"));
                }
                if (!job.empty()) ++jobs;
            }
        }
        if (jobs > 0) notify_tagger_worker(*worker.wake_signal);
        return retag_result_to_json(jobs);
    });
}

}  // namespace quorlen::memory
