#pragma once
#include "lib/command.h"

namespace quorlen::startup {

// Registers the command handlers of every area.
void register_all_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::startup
