/*
 * Declares the functions that add the note canvas commands to a registry, and the helper through
 * which handlers reach the database state.
 */
#pragma once
// Registration of the note editor's command families.
#include "db/db_state.h"
#include "lib/command.h"

namespace quorlen::note_canvas {

void register_commands(lib::CommandRegistry& registry);

void register_note_commands(lib::CommandRegistry& registry);
void register_element_commands(lib::CommandRegistry& registry);
void register_link_commands(lib::CommandRegistry& registry);
void register_search_commands(lib::CommandRegistry& registry);
void register_asset_commands(lib::CommandRegistry& registry);
void register_recovery_commands(lib::CommandRegistry& registry);

// Returns a reference without locking; the handler still takes `conn.lock()` itself.
inline db::DbState& db_state(lib::Invocation& inv) { return inv.state<db::DbState>("state"); }

}  // namespace quorlen::note_canvas
