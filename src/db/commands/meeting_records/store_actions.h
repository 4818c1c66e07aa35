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

// A task copied from a store action item takes the item along wherever the task changes (the
// board, or a paired device's push), so the meeting's Actions panel and its count of open items
// say what the board says. Each is a no-op for a task that no item stands behind.
//   - finished (`to` is "done") or reopened: the item is completed or open again;
//   - a new title: the item's text;
//   - deleted: the item goes too, or it would stay in the meeting and be copied to the board again.
Status follow_task_status(db::Connection& conn, const std::string& task_id, const std::string& from, const std::string& to);
Status follow_task_title(db::Connection& conn, const std::string& task_id, const std::string& title);
Status remove_task_item(db::Connection& conn, const std::string& task_id);

}  // namespace quorlen::meeting_records
