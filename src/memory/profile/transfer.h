#pragma once
// The memory export document (the vocabulary and the bounds, rows linked by name), its import,
// and clearing the memory.
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/db_state.h"

namespace quorlen::memory::profile {

// The pretty-printed document text. The caller holds the DbState lock.
Result<std::string> export_profile(db::Connection& conn);

// Reads and checks the whole document before the database is touched; then replaces (or, on an
// empty profile, adds to) the vocabulary in one transaction, stores the bounds, embeds the new
// rows when the model can be had, queues every element for tagging again and wakes the tagging
// worker. A tag whose home interest the document does not list keeps a retired interest of that
// name.
Result<void> import_profile(db::DbState& db_state, std::string_view json_text, bool overwrite);

// Deletes the vocabulary, the chunks, their tags, the tagging jobs and their vectors in one
// transaction. The caller holds the DbState lock.
Result<void> clear_memory(db::Connection& conn);

}  // namespace quorlen::memory::profile
