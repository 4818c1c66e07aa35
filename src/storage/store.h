#pragma once
// The meeting store's commands and the helpers they share.
#include <filesystem>

#include "core/result.h"
#include "db/db_state.h"
#include "lib/command.h"

namespace quorlen::storage {

// The folder "recordings" inside the user-data folder, created when missing.
Result<std::filesystem::path> recordings_dir();

// True when `id` can name a recording file: no path separator, drive colon or NUL, and not
// the current or the parent folder.
bool is_plain_file_stem(std::string_view id);

// Registration of each command family.
void register_meeting_commands(lib::CommandRegistry& registry);
void register_transcript_commands(lib::CommandRegistry& registry);
void register_annotation_summary_commands(lib::CommandRegistry& registry);
void register_speaker_action_chat_commands(lib::CommandRegistry& registry);
void register_report_commands(lib::CommandRegistry& registry);
void register_plugin_commands(lib::CommandRegistry& registry);

void register_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::storage
