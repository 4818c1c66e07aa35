#pragma once
// The hand-off from content writes to the memory's background ingestion. The memory subsystem
// connects its implementation with set_background_ingest at start-up; until then the call does
// nothing. Callers invoke it after releasing the DbState lock, once per call.
#include <functional>
#include <string>

#include "lib/app.h"

namespace quorlen::content {

using BackgroundIngest = std::function<void(lib::AppHandle& app, const std::string& element_id)>;

void set_background_ingest(BackgroundIngest ingest);
void spawn_background_ingest(lib::AppHandle& app, const std::string& element_id);

}  // namespace quorlen::content
