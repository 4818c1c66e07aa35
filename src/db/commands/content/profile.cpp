// Profile and voice preferences, kept as keys of app_settings.
#include "core/log.h"
#include "db/commands/content/commands.h"

namespace quorlen::content {

void register_profile_commands(lib::CommandRegistry& registry) { (void)registry; }

}  // namespace quorlen::content
