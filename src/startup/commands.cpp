#include "startup/commands.h"

namespace quorlen::startup {

void register_all_commands(lib::CommandRegistry& registry) {
    (void)registry;
}

}  // namespace quorlen::startup
