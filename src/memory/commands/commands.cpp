/*
 * Adds every command group declared in common.h to the registry it is given, through one call per
 * group; a new group needs its own call here.
 */
#include "memory/commands/common.h"

namespace quorlen::memory {

void register_commands(lib::CommandRegistry& registry) {
    register_tag_vocabulary_commands(registry);
    register_exclusion_commands(registry);
    register_ingest_commands(registry);
    register_chunk_tag_commands(registry);
    register_note_tag_commands(registry);
    register_retrieval_commands(registry);
    register_cloud_key_commands(registry);
    register_sample_commands(registry);
    register_prompt_commands(registry);
    register_adaptive_commands(registry);
}

}  // namespace quorlen::memory
