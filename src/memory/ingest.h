#pragma once
// The entry of one element into the memory: gate, chunking, reconciling the stored chunks in one
// transaction and queueing a tagging job when anything changed; and the same on a short-lived
// background thread after content saves.
#include <string>

#include "core/result.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "memory/chunker.h"

namespace quorlen::memory {

// Missing, soft-deleted and excluded elements give zero counts. Never wakes the worker. A job
// that cuts its own element again passes queue_job false: it tags the new chunks itself.
Result<IngestCounts> ingest_element(db::DbState& db, const std::string& element_id, bool queue_job = true);

void spawn_background_ingest(lib::AppHandle& app, const std::string& element_id);
void background_ingest_main(lib::AppHandle app, std::string element_id);

inline bool ingest_changed(const IngestCounts& c) { return c.chunks_created != 0 || c.chunks_deleted != 0; }

}  // namespace quorlen::memory
