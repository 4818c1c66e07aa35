/*
 * Declares the functions that add the content commands to a registry, and gives their handlers a
 * common way to reach the database state.
 */
#pragma once
// Registration of the content store's command families (one function per source file).
#include "db/db_state.h"
#include "lib/command.h"

namespace quorlen::content {

void register_commands(lib::CommandRegistry& registry);

void register_workspace_commands(lib::CommandRegistry& registry);
void register_note_commands(lib::CommandRegistry& registry);
void register_page_position_commands(lib::CommandRegistry& registry);
void register_element_commands(lib::CommandRegistry& registry);
void register_note_card_commands(lib::CommandRegistry& registry);
void register_tag_commands(lib::CommandRegistry& registry);
void register_settings_commands(lib::CommandRegistry& registry);
void register_profile_commands(lib::CommandRegistry& registry);
void register_integrity_commands(lib::CommandRegistry& registry);

// Returns a reference, so a handler that locks conn locks the shared connection and not a copy's.
// Inline, so that several source files can include this header.
inline db::DbState& db_state(lib::Invocation& inv) { return inv.state<db::DbState>("state"); }

}  // namespace quorlen::content
