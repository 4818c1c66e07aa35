/*
 * Fills the one registry passed in by handing it to five group functions, one after the other.
 */
#include "memory/profile/commands/args.h"

namespace quorlen::memory::profile {

void register_commands(lib::CommandRegistry& registry) {
    register_profile_commands(registry);
    register_tag_commands(registry);
    register_cluster_commands(registry);
    register_inference_commands(registry);
    register_data_commands(registry);
}

}  // namespace quorlen::memory::profile
