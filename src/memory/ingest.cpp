/*
 * Re-reads one element into memory in steps: an exclusion gate, chunking, a transaction that
 * stores the chunks, then a tagging job if the counts show a change. Each step locks the
 * connection in a block of its own, so other threads can use the database in between. The
 * background variant runs the same steps as a runtime task, logs failures because nobody waits for
 * its result, and wakes the tagger worker afterwards.
 */
#include "memory/ingest.h"

#include "core/log.h"
#include "memory/job_queue.h"
#include "memory/worker.h"

namespace quorlen::memory {

namespace {
constexpr const char* kIngestLog = "quorlen::memory";
}

Result<IngestCounts> ingest_element(db::DbState& db, const std::string& element_id, bool queue_job) {
    {
        auto conn = QTRY(db.conn.lock());
        // COALESCE turns a NULL flag into 0, so an empty result can only mean that no live row has
        // this id. A failed query is an error, not a skip.
        auto gate = conn->query_int("SELECT COALESCE(exclude_from_memory, 0) FROM elements WHERE id = ?1 AND deleted_at IS NULL",
                                    element_id);
        if (!gate) {
            log::error(kIngestLog, "failed to query exclude_from_memory — column may be missing from schema element_id={} error={}",
                       element_id, gate.error());
            return fail("ingest gate query failed: " + gate.error());
        }
        if (!*gate) {
            log::debug(kIngestLog, "element not found or soft-deleted — skipping ingest element_id={}", element_id);
            return IngestCounts{};
        }
        if (**gate != 0) {
            log::debug(kIngestLog, "element excluded or missing — skipping ingest element_id={}", element_id);
            return IngestCounts{};
        }
    }
    std::vector<ContentChunk> chunks;
    {
        auto conn = QTRY(db.conn.lock());
        chunks = QTRY(chunk_element(*conn, element_id));
    }
    IngestCounts counts;
    {
        auto conn = QTRY(db.conn.lock());
        auto tx = db::Transaction::begin(*conn);
        if (!tx) return fail(tx.error());
        // Either every chunk change of this element is kept or none: a failure here rolls back
        // before the error is returned.
        auto persisted = persist_chunks(*conn, element_id, chunks);
        if (!persisted) {
            tx->rollback();
            return fail(persisted.error());
        }
        if (auto committed = tx->commit(); !committed) return fail(committed.error());
        counts = *persisted;
    }
    // Runs after the commit, so a job is queued only for stored chunks. Updated chunks alone do
    // not count: 3 updated, 0 created and 0 deleted queue nothing. The enqueue result is dropped,
    // and the counts are returned either way.
    if (queue_job && ingest_changed(counts)) {
        auto conn = QTRY(db.conn.lock());
        (void)enqueue_tagging_job(*conn, element_id, "ingest");
    }
    log::info(kIngestLog, "element ingested element_id={} chunks_created={} chunks_updated={} chunks_deleted={}", element_id,
              counts.chunks_created, counts.chunks_updated, counts.chunks_deleted);
    return counts;
}

void background_ingest_main(lib::AppHandle app, std::string element_id) {
    auto* db = app.states().get<db::DbState>();
    if (!db) {
        log::warn(kIngestLog, "background ingest failed element_id={} error=the database is not open", element_id);
        return;
    }
    auto counts = ingest_element(*db, element_id);
    if (!counts) {
        log::warn(kIngestLog, "background ingest failed element_id={} error={}", element_id, counts.error());
        return;
    }
    // ingest_element only queues the job, so the wake-up has to come from here, under the same
    // condition that queued it.
    if (ingest_changed(*counts)) notify_tagger_worker(app);
}

// The task gets its own copies of the handle and the id, since the caller's references may be gone
// by the time it runs.
void spawn_background_ingest(lib::AppHandle& app, const std::string& element_id) {
    // On the runtime, which joins it at shutdown before the event bus and the database go.
    bool started = app.runtime().spawn_blocking([app, element_id]() mutable { background_ingest_main(app, std::move(element_id)); });
    if (!started) log::warn(kIngestLog, "could not start the background ingest element_id={}: the runtime has shut down", element_id);
}

}  // namespace quorlen::memory
