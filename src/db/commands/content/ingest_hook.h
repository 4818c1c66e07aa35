#pragma once
// The hand-off from content writes to the memory's background ingestion. The memory subsystem
// connects its implementation with set_background_ingest at start-up; until then the call does
// nothing. Callers invoke it after releasing the DbState lock, once per call.
#include <chrono>
#include <functional>
#include <string>

#include "lib/app.h"

namespace quorlen::content {

using BackgroundIngest = std::function<void(lib::AppHandle& app, const std::string& element_id)>;

void set_background_ingest(BackgroundIngest ingest);
void spawn_background_ingest(lib::AppHandle& app, const std::string& element_id);

// Hands a meeting's live element to the background ingest once its transcript or summary has
// changed. Writes that come in a burst (a transcript copied one line per command) share one
// ingest: while one is waiting to start, further calls for the same element add nothing. It
// starts after `delay`, takes the database lock itself, and does nothing for a meeting without
// a live element. Callers invoke it after releasing the DbState lock.
void schedule_meeting_ingest(lib::AppHandle& app, const std::string& meeting_id,
                             std::chrono::milliseconds delay = std::chrono::milliseconds(500));

// Waits until every meeting ingest scheduled so far has been handed to the background ingest
// (or dropped at shutdown); false when `limit` passed first.
bool wait_for_scheduled_meeting_ingests(std::chrono::milliseconds limit);

}  // namespace quorlen::content
