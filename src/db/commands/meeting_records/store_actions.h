#pragma once
// The meeting store's action items of a meeting handed on to the task board, where the program
// stores them (a summary's items), not only when a window opens the meeting.
#include <string>

#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::meeting_records {

// Adds each store action item of the meeting that has no task yet as a task linked to it
// (source_action_id), as create_action does with a source item; a completed item comes as done.
// A task already linked stays as the user left it (also one they deleted). A meeting the records
// do not know is left alone. One transaction. Answers how many tasks were added.
Result<int> copy_store_actions(db::Connection& conn, const std::string& meeting_id);

}  // namespace quorlen::meeting_records
