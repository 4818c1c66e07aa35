#pragma once
// What a push hands on beyond the synced tables: the meeting store the window reads (its list,
// the meeting page, the summary and the graph) and the memory. The synced tables are the
// devices' shared copy; the window works from its own store, so an applied op on a meeting or
// a transcript line is followed there inside the push's transaction, and the memory is asked
// to read a meeting again once the push has committed.
#include <optional>
#include <set>
#include <string>

#include "core/result.h"
#include "db/sqlite.h"
#include "lib/app.h"

namespace quorlen::sync {

// Meetings whose transcript changed in a push, for the memory once the lock is released.
struct WindowFollowUp {
    std::set<std::string> ingest;
    // Meetings the push wrote, for the pages that list or show them.
    std::set<std::string> meetings;
};

// After an applied meeting op: a meeting the push deleted leaves the store and the memory; a
// live one that no note shows yet gets its own board, as a meeting started without a note
// does, so the memory takes it in like a recorded one.
Status follow_pushed_meeting(db::Connection& conn, const std::string& meeting_id, WindowFollowUp& follow_up);

// A synced transcript line as it stood before a push wrote it.
struct PushedLineBefore {
    std::string meeting_id;
    std::int64_t start = 0;
};
// Before an applied transcript line upsert: the line as it stands (nullopt for a line new here).
Result<std::optional<PushedLineBefore>> read_line_before_push(db::Connection& conn, const std::string& line_id);

// After an applied transcript line upsert: the store line it stands for says the same (the
// store line of the same id, else the one of the same start that no synced line names), or
// the store gains it under its own id. The store line's own end is set to the pushed end, so
// the store's lines handed back to the synced table later match it and nothing travels back.
// A line the push moved to another meeting takes its store line along, out of the meeting it
// was under (into the new one when the store lists it), and both meetings are read again.
Status follow_pushed_line(db::Connection& conn, const std::string& line_id,
                          const std::optional<PushedLineBefore>& before, WindowFollowUp& follow_up);

// Before an applied delete of a transcript line runs: the store line it stands for goes too.
Status follow_removed_line(db::Connection& conn, const std::string& line_id, WindowFollowUp& follow_up);

// A task as it stood before a push wrote it, for the meeting item it may have been copied from.
struct PushedTaskBefore {
    std::string status, title;
    bool deleted = false;
};
// Before an applied op on a task: the task as it stands (nullopt for a task new to this device).
Result<std::optional<PushedTaskBefore>> read_task_before_push(db::Connection& conn, const std::string& task_id);

// After an applied op on a task: the meeting store item it was copied from follows the push as it
// follows the board's own edits (finished or reopened, renamed, removed with a deleted task).
Status follow_pushed_task(db::Connection& conn, const std::string& task_id, const std::optional<PushedTaskBefore>& before);

// Once the push has committed and the database lock is released.
void hand_on(lib::AppHandle& app, const WindowFollowUp& follow_up);

}  // namespace quorlen::sync
