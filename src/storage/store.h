#pragma once
// The meeting store's commands and the helpers they share.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "db/db_state.h"
#include "lib/command.h"
#include "lib/fwd.h"

namespace quorlen::storage {

// The folder "recordings" inside the user-data folder, created when missing.
Result<std::filesystem::path> recordings_dir();

// True when `id` can name a recording file: no path separator, drive colon or NUL, and not
// the current or the parent folder.
bool is_plain_file_stem(std::string_view id);

// Deletes a meeting wherever the program keeps it: the meeting store's rows and recording
// files, the steps still owed to its recording, its card (and the memory's passages of it) and
// its meeting records' lines, speakers and summaries. The records' meeting row stays, marked
// deleted, for paired devices; tasks made from its action items stay on the board. Every row
// goes in one transaction; the files go once it has committed.
Status delete_meeting(db::DbState& db, const std::string& id);

// What ends the recording of a meeting about to be deleted, so no file of it stays open or is
// made again after the delete removed it. The recording area, above the store, hands it in.
using RecordingEnder = std::function<void(lib::AppHandle&, const std::string& meeting_id)>;
void set_recording_ender(RecordingEnder ender);

// Marks a deleted meeting's recording files for removal, inside the transaction of its delete
// (an id that is not a plain file stem marks nothing).
Status queue_recording_files_removal(db::Connection& conn, const std::string& id);
// Removes the recording files of every marked meeting, then its mark. Run after a delete has
// committed, and at start-up for deletes that the program's end cut short. Failures are logged.
void remove_queued_recording_files(db::Connection& conn);

// Tells every page ("meetings:changed", {meetingId}) that a stored meeting was made, changed its
// status or was deleted, so each page's list and meeting page follow what another page or the
// program did. No id means any meeting may have changed (the whole store was cleared).
void tell_meeting_changed(const lib::AppHandle& app, const std::optional<std::string>& meeting_id);

// Registration of each command family.
void register_meeting_commands(lib::CommandRegistry& registry);
void register_transcript_commands(lib::CommandRegistry& registry);
void register_annotation_summary_commands(lib::CommandRegistry& registry);
void register_speaker_action_chat_commands(lib::CommandRegistry& registry);
void register_report_commands(lib::CommandRegistry& registry);
void register_plugin_commands(lib::CommandRegistry& registry);

void register_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::storage
