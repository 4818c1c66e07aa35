/*
 * Fills the command registry for the content store by passing it to one registration function per
 * command group; a new group is hooked up by adding its call here.
 */
#include "db/commands/content/commands.h"

namespace quorlen::content {

void register_commands(lib::CommandRegistry& registry) {
    register_workspace_commands(registry);
    register_note_commands(registry);
    register_page_position_commands(registry);
    register_element_commands(registry);
    register_note_card_commands(registry);
    register_tag_commands(registry);
    register_settings_commands(registry);
    register_profile_commands(registry);
    register_integrity_commands(registry);
}

}  // namespace quorlen::content
