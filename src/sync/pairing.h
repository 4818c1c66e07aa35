#pragma once
// Pairing codes: made by the sync_generate_pairing command, consumed by the pairing route.
#include <string>

#include "sync/state.h"

namespace quorlen::sync {

// Draws a new six-digit code, holds it for 180 s and returns it (also when the table's lock is
// poisoned: that code is then never accepted).
std::string store_pairing_code(SyncShared& shared);

}  // namespace quorlen::sync
