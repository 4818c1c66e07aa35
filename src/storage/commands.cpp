/*
 * Supplies the meeting store's recordings folder and its check of ids used as file names, and
 * registers the command groups of the store's areas.
 */
#include "platform/paths.h"
#include "storage/store.h"

namespace quorlen::storage {

Result<std::filesystem::path> recordings_dir() {
    auto dir = platform::user_data_dir() / "recordings";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) return fail("Failed to create recordings directory");
    return dir;
}

bool is_plain_file_stem(std::string_view id) {
    if (id == "." || id == "..") return false;
    // The length 4 is given because the set ends in a NUL, which a plain literal would lose. An
    // empty id passes.
    return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

void register_commands(lib::CommandRegistry& registry) {
    register_meeting_commands(registry);
    register_transcript_commands(registry);
    register_annotation_summary_commands(registry);
    register_speaker_action_chat_commands(registry);
    register_report_commands(registry);
    register_plugin_commands(registry);
}

}  // namespace quorlen::storage
