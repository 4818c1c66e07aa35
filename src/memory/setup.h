#pragma once
#include "core/result.h"
#include "lib/app.h"

namespace quorlen::memory {

// Start-up: the embedding service on its model folder (nothing loaded yet), the routed model road,
// the tagging worker and the hand-off from content saves. Needs DbState registered. Fails only
// when the worker thread cannot be started.
Status setup_memory(lib::AppHandle& app);

}  // namespace quorlen::memory
