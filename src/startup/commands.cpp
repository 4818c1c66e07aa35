#include "startup/commands.h"

namespace quorlen::startup {

// Defined in the source CMake generates from the areas' REGISTER lists.
void register_area_commands(lib::CommandRegistry& registry);

void register_all_commands(lib::CommandRegistry& registry) { register_area_commands(registry); }

}  // namespace quorlen::startup
