// Taking an element out of the memory and back in, and queueing everything for tagging again.
#include "core/log.h"
#include "memory/commands/common.h"
#include "memory/ingest.h"
#include "memory/job_queue.h"
#include "memory/profile/vectors.h"
#include "memory/worker.h"

namespace quorlen::memory {

void register_exclusion_commands(lib::CommandRegistry& registry) {
    using lib::Invocation;
    registry.async("mem_element_set_exclude_from_memory", [](Invocation& inv) -> Result<Json> {
        auto element_id = inv.arg<std::string>("elementId");
        auto excluded = inv.arg<bool>("excluded");
        auto& db = inv.state<db::DbState>("db");
        auto& worker = inv.state<TaggerWorkerState>("worker");
        if (excluded) {
            auto conn = QTRY(db.conn.lock());
            // One transaction covers the deletions and the flag, so a failure midway does not
            // leave an element marked as excluded with part of its data still in place.
            QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
                // Must run before the chunks are deleted: the subquery finds the embeddings
                // through mem_content_chunks, and with those rows gone it would match nothing and
                // leave the vectors behind.
                QCHECK(c.execute("DELETE FROM embeddings WHERE parent_kind = 'mem_chunk' "
                                 "AND parent_id IN (SELECT id FROM mem_content_chunks WHERE element_id = ?1)",
                                 element_id));
                profile::advance_embedding_generation();
                QCHECK(c.execute("DELETE FROM mem_content_chunks WHERE element_id = ?1", element_id));
                // Jobs in other states stay, so a 'done' row survives the exclusion and
                // mem_ingest_note can still find it later.
                QCHECK(c.execute("DELETE FROM mem_tagging_jobs WHERE element_id = ?1 AND status IN ('pending', 'running')",
                                 element_id));
                QCHECK(c.execute("UPDATE elements SET exclude_from_memory = 1 WHERE id = ?1", element_id));
                return {};
            }));
            return Json(nullptr);
        }
        {
            // The inner block gives the lock back before ingest_element runs, which receives the
            // database state and not this connection.
            auto conn = QTRY(db.conn.lock());
            QCHECK(conn->execute("UPDATE elements SET exclude_from_memory = 0 WHERE id = ?1", element_id));
        }
        // Exclusion removed the chunks, so the element is cut again; the ingest queues its job
        // when the chunks came back, else the job is queued here.
        auto counts = ingest_element(db, element_id);
        // A failed ingest does not fail the command. The flag is already cleared by now, and the
        // branch below queues a job in its place.
        if (!counts) log::warn("quorlen::memory", "ingest after inclusion failed element_id={} error={}", element_id, counts.error());
        if (!counts || !ingest_changed(*counts)) {
            auto conn = QTRY(db.conn.lock());
            // A missing or soft-deleted element yields no row, and then no job is queued for it.
            auto live = conn->query_int("SELECT 1 FROM elements WHERE id = ?1 AND deleted_at IS NULL", element_id);
            if (live && *live) (void)enqueue_tagging_job(*conn, element_id, "ingest");
        }
        // Reached on every inclusion that gets this far, whether the job came from the ingest or
        // from the branch above.
        notify_tagger_worker(*worker.wake_signal);
        return Json(nullptr);
    });

    registry.async("mem_retag_all", [](Invocation& inv) -> Result<Json> {
        auto& worker = inv.state<TaggerWorkerState>("worker");
        std::uint64_t count = 0;
        {
            // Held from the SELECT to the last enqueue, then released before the worker is woken.
            auto conn = QTRY(lock_memory_db(inv));
            // Soft-deleted elements have nothing left to tag.
            auto stmt = QTRY(conn->prepare(
                "SELECT id FROM elements WHERE (exclude_from_memory = 0 OR exclude_from_memory IS NULL) AND deleted_at IS NULL"));
            // The ids are gathered first, so the job inserts do not run while the SELECT is still
            // being stepped.
            std::vector<std::string> ids;
            while (true) {
                auto has = stmt.step();
                if (!has || !*has) break;
                if (stmt.column_type(0) == SQLITE_TEXT) ids.push_back(stmt.get_text(0));
            }
            for (const auto& id : ids) {
                auto job = QTRY(enqueue_tagging_job(*conn, id, "ingest"));
                // An empty job id is not counted, so the reply can be lower than the number of
                // elements, and at zero the worker is not woken.
                if (!job.empty()) ++count;
            }
        }
        if (count > 0) notify_tagger_worker(*worker.wake_signal);
        return retag_result_to_json(count);
    });
}

}  // namespace quorlen::memory
