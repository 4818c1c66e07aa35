// Meeting audio between a paired device and this desktop's audio folder.
#include <climits>
#include <filesystem>
#include <string_view>

#include "core/fs.h"
#include "platform/paths.h"
#include "sync/handlers.h"

namespace quorlen::sync {

namespace {

// The upload is written under a temporary name, ".{id}.webm.tmp-" and eight characters,
// before it takes its own; both must fit a file name.
constexpr std::size_t kMaxMeetingIdBytes = NAME_MAX - std::string_view("..webm.tmp-12345678").size();

// A plain file name: nothing that could step out of the audio folder or name a device, and
// short enough to be one.
bool plain_file_name(const std::string& id) {
    if (id.empty() || id == "." || id == ".." || id.size() > kMaxMeetingIdBytes) return false;
    for (char c : id)
        if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
    return true;
}

}  // namespace

std::filesystem::path audio_folder() {
    auto app_data = platform::app_data_dir();
    if (!app_data) return "sync_audio";
    return *app_data / "sync_audio";
}

std::filesystem::path incoming_folder() {
    auto app_data = platform::app_data_dir();
    if (!app_data) return {};
    return *app_data / "sync_incoming";
}

Reply handle_audio_get(const SyncServerState& state, const std::string& meeting_id) {
    std::optional<std::string> stored;
    {
        auto conn = state.db->conn.lock();
        if (!conn) return empty_reply(500);
        auto stmt = (*conn)->prepare("SELECT audio_path FROM meetings WHERE id = ?1");
        if (!stmt) return empty_reply(500);
        stmt->bind(1, meeting_id);
        auto row = stmt->step();
        if (!row) return empty_reply(500);
        if (!*row || stmt->is_null(0)) return empty_reply(404);
        if (stmt->column_type(0) != SQLITE_TEXT) return empty_reply(500);
        stored = stmt->get_text(0);
    }
    // Only files inside the audio folder, after links are resolved: a pushed audio_path must not
    // turn this route into a reader of any file the program can open.
    std::error_code ec;
    auto folder = std::filesystem::canonical(audio_folder(), ec);
    if (ec) return empty_reply(404);
    auto file = std::filesystem::canonical(*stored, ec);
    if (ec || file.parent_path() != folder || !std::filesystem::is_regular_file(file, ec)) return empty_reply(404);
    auto bytes = read_file(file);
    if (!bytes) return empty_reply(404);
    return Reply{200, "application/octet-stream", std::move(*bytes), {}};
}

Reply handle_audio_put(const SyncServerState& state, const std::string& meeting_id, std::string_view body) {
    if (!plain_file_name(meeting_id)) return empty_reply(400);
    auto folder = audio_folder();
    if (!ensure_private_dir(folder)) return empty_reply(500);
    auto target = folder / (meeting_id + ".webm");
    // A temporary name renamed over the old file: two uploads for one meeting never interleave
    // inside the file, and a reader never sees half of one.
    if (!write_file_atomic(target, body, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write))
        return empty_reply(500);
    std::string path_text = target.string();
    {
        auto conn = state.db->conn.lock();
        if (!conn) return empty_reply(500);
        // The change's time in the form the meeting store writes: RFC 3339 to the millisecond. A
        // whole second would date it before a change of the same second that it follows (the
        // device pushing the meeting just before its recording), and every device, this one
        // included when that push comes again, would then keep the row without its audio.
        (void)(*conn)->execute(
            "UPDATE meetings SET audio_path = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?2",
            path_text, meeting_id);
    }
    if (state.app) state.app->emit("sync://audio-received", Json(meeting_id));
    Json reply = Json::object();
    reply["ok"] = true;
    reply["bytes"] = static_cast<std::uint64_t>(body.size());
    return json_reply(reply);
}

}  // namespace quorlen::sync
