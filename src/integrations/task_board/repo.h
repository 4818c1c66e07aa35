#pragma once
// The task board's records and the reads every task command shares: one task as the board sees
// it (a row of `actions`, meeting action items included), its reactions and history, the
// filtered lists and the saved boards. None of these takes a lock or opens a transaction: the
// caller holds the DbState lock and, when it writes, its own transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::task_board {

struct ReactionCount {
    std::string reaction;
    std::int64_t count = 0;
};

struct Task {
    std::string id;
    std::optional<std::string> meetingId;
    std::optional<std::string> parentActionId;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> bodyJson;
    std::optional<std::string> bodyText;
    std::optional<std::string> assignee;
    std::optional<std::string> dueDate;
    std::string priority;
    std::string status;
    std::optional<std::string> columnId;
    std::int64_t sortOrder = 0;
    std::optional<std::string> createdBy;
    std::string createdAt;
    std::string updatedAt;
    std::optional<std::string> deletedAt;
    std::int64_t subtaskCount = 0;
    std::int64_t subtaskDoneCount = 0;
    std::optional<std::string> sourceMeetingTitle;
    std::vector<std::string> tags;
    std::vector<ReactionCount> reactions;
    std::vector<std::string> myReactions;
};

struct TaskActivity {
    std::string id;
    std::string actionId;
    std::string activityType;
    std::optional<std::string> actor;
    std::optional<std::string> fromValue;
    std::optional<std::string> toValue;
    std::string createdAt;
};

// What `task_list` filters by; `workspaceId`, `boardId` and `tags` are carried but change nothing.
struct TaskFilter {
    bool includeSubtasks = false;
    bool includeDone = true;
    std::optional<std::vector<std::string>> assignees, priorities, statuses, sourceMeetingIds;
    std::optional<std::string> dueWindow;
    std::optional<std::string> search;
    std::optional<std::string> workspaceId, boardId;
    std::optional<std::vector<std::string>> tags;
};

struct TaskBoard {
    std::string id;
    std::string name;
    std::optional<std::string> workspaceId;
    std::optional<std::string> filterJson;
    std::optional<std::string> columnOrderJson;
    bool isDefault = false;
    bool isSystem = false;
    std::int64_t sortOrder = 0;
    std::string createdAt;
    std::string updatedAt;
    std::optional<std::string> deletedAt;
};

// The one SELECT of a task's 21 columns; callers append their conditions and order.
extern const std::string kTaskRowQuery;
extern const char* const kBoardRowQuery;

// Tags from `tags_json`: anything but a JSON array of strings reads as no tags.
std::vector<std::string> parse_tags_json(const std::optional<std::string>& text);

Result<Task> map_task_row(const db::Statement& row);
Result<Task> load_task_reactions(db::Connection& conn, Task task);
// Finds the row whether or not it is soft-deleted; nothing when no row has the id.
Result<std::optional<Task>> get_task(db::Connection& conn, const std::string& id);
Json task_to_json(const Task& task);
Json tasks_to_json(const std::vector<Task>& tasks);

Status insert_task_activity(db::Connection& conn, const std::string& action_id, const std::string& activity_type,
                            const std::optional<std::string>& actor, const std::optional<std::string>& from_value,
                            const std::optional<std::string>& to_value);

Result<std::vector<Task>> list_tasks_filtered(db::Connection& conn, const TaskFilter& filter);
Result<std::vector<Task>> list_subtasks(db::Connection& conn, const std::string& parent_id);
Result<std::vector<TaskActivity>> list_task_activity(db::Connection& conn, const std::string& action_id);
Json activity_to_json(const TaskActivity& activity);

Result<std::optional<TaskBoard>> get_task_board(db::Connection& conn, const std::string& id);
Result<TaskBoard> map_board_row(const db::Statement& row);
Json board_to_json(const TaskBoard& board);

}  // namespace quorlen::task_board

namespace quorlen::lib {
class CommandRegistry;
}

namespace quorlen::task_board {
void register_task_commands(lib::CommandRegistry& registry);
void register_board_commands(lib::CommandRegistry& registry);
void register_export_commands(lib::CommandRegistry& registry);
void register_commands(lib::CommandRegistry& registry);
}  // namespace quorlen::task_board
