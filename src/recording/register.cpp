/*
 * Creates the shared recording and engine states and gathers the audio, ffmpeg and engine commands
 * behind one registration call.
 */
#include "recording/engines.h"
#include "recording/recording.h"

namespace quorlen::recording {

void manage_states(lib::ManagedStates& states) {
    states.emplace<AudioState>();
    states.emplace<EngineRegistry>();
}

void register_commands(lib::CommandRegistry& registry) {
    register_audio_commands(registry);
    register_ffmpeg_commands(registry);
    register_engine_commands(registry);
}

}  // namespace quorlen::recording
