/*
 * Registers the note canvas commands by handing one shared registry in turn to a registration
 * function for each command group.
 */
#include "commands/note_canvas/commands.h"

namespace quorlen::note_canvas {

void register_commands(lib::CommandRegistry& registry) {
    register_note_commands(registry);
    register_element_commands(registry);
    register_link_commands(registry);
    register_search_commands(registry);
    register_asset_commands(registry);
    register_recovery_commands(registry);
}

}  // namespace quorlen::note_canvas
