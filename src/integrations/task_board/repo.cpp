#include "integrations/task_board/repo.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <unordered_map>

#include "core/uuid.h"

namespace quorlen::task_board {

// The sub-task counts name the parent index: left to itself the planner may pick the partial
// status index and walk every live row of a status once per listed task.
const char* const kTaskRowQuery =
    "SELECT a.id, a.meeting_id, a.parent_action_id, a.title, a.description, a.body_json, a.body_text, a.assignee, "
    "a.due_date, a.priority, a.status, a.sort_order, a.created_by, a.created_at, a.updated_at, a.deleted_at, "
    "(SELECT COUNT(*) FROM actions s INDEXED BY idx_actions_parent WHERE s.parent_action_id = a.id AND "
    "s.deleted_at IS NULL) AS subtask_count, "
    "(SELECT COUNT(*) FROM actions s INDEXED BY idx_actions_parent WHERE s.parent_action_id = a.id AND "
    "s.status = 'done' AND s.deleted_at IS NULL) "
    "AS subtask_done_count, m.title AS source_meeting_title, a.tags_json, a.column_id "
    "FROM actions a LEFT JOIN meetings m ON m.id = a.meeting_id";

const char* const kBoardRowQuery =
    "SELECT id, name, workspace_id, filter_json, column_order_json, is_default, is_system, sort_order, created_at, "
    "updated_at, deleted_at FROM task_boards";

namespace {

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Typed column reads that refuse a value of another stored type with the database layer's text.
Result<std::string> text_at(const db::Statement& row, int col) {
    if (row.column_type(col) != SQLITE_TEXT) return fail(row.invalid_column_type(col));
    return row.get_text(col);
}
Result<std::optional<std::string>> opt_text_at(const db::Statement& row, int col) {
    if (row.is_null(col)) return std::optional<std::string>{};
    return std::optional<std::string>(QTRY(text_at(row, col)));
}
Result<std::int64_t> int_at(const db::Statement& row, int col) {
    if (row.column_type(col) != SQLITE_INTEGER) return fail(row.invalid_column_type(col));
    return row.get_int(col);
}

// Unicode White_Space removed from both ends.
std::string trim_white_space(std::string_view text) {
    auto is_space_at = [&](int32_t at, int32_t& next) {
        UChar32 c;
        next = at;
        U8_NEXT(text.data(), next, static_cast<int32_t>(text.size()), c);
        return c >= 0 && u_isUWhiteSpace(c);
    };
    int32_t begin = 0, next = 0;
    const auto size = static_cast<int32_t>(text.size());
    while (begin < size && is_space_at(begin, next)) begin = next;
    int32_t end = begin, last_kept = begin;
    while (end < size) {
        bool space = is_space_at(end, next);
        end = next;
        if (!space) last_kept = end;
    }
    return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(last_kept - begin)));
}

void append_in_condition(std::vector<std::string>& conditions, std::vector<std::string>& params, const char* prefix,
                         const std::optional<std::vector<std::string>>& values) {
    if (!values || values->empty()) return;
    std::string cond = prefix;
    for (size_t i = 0; i < values->size(); ++i) cond += i ? ", ?" : "?";
    cond += ")";
    conditions.push_back(std::move(cond));
    params.insert(params.end(), values->begin(), values->end());
}

// Maps every row first, then fills in the reactions: no partial list on failure. Long lists
// read all reactions in two statements rather than two per task; the result is the same as
// load_task_reactions gives each task.
Result<std::vector<Task>> read_tasks(db::Connection& conn, db::Statement& stmt) {
    std::vector<Task> tasks;
    while (QTRY(stmt.step())) tasks.push_back(QTRY(map_task_row(stmt)));
    if (tasks.size() < 16) {
        for (auto& task : tasks) task = QTRY(load_task_reactions(conn, std::move(task)));
        return tasks;
    }
    std::unordered_map<std::string, Task*> by_id;
    for (auto& t : tasks) by_id.emplace(t.id, &t);
    auto counts = QTRY(conn.prepare("SELECT action_id, reaction, COUNT(*) FROM task_reactions GROUP BY action_id, reaction"));
    while (QTRY(counts.step())) {
        auto it = by_id.find(counts.get_text(0));
        if (it == by_id.end()) continue;
        ReactionCount rc;
        rc.reaction = QTRY(text_at(counts, 1));
        rc.count = QTRY(int_at(counts, 2));
        it->second->reactions.push_back(std::move(rc));
    }
    auto mine = QTRY(conn.prepare("SELECT action_id, reaction FROM task_reactions WHERE IFNULL(actor, '') = ?1 "
                                  "ORDER BY action_id, reaction"));
    mine.bind(1, "me");
    while (QTRY(mine.step())) {
        auto it = by_id.find(mine.get_text(0));
        if (it != by_id.end()) it->second->myReactions.push_back(QTRY(text_at(mine, 1)));
    }
    return tasks;
}

}  // namespace

std::vector<std::string> parse_tags_json(const std::optional<std::string>& text) {
    if (!text) return {};
    Json parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return {};
    std::vector<std::string> tags;
    for (const auto& element : parsed) {
        if (!element.is_string()) return {};
        tags.push_back(element.get<std::string>());
    }
    return tags;
}

Result<Task> map_task_row(const db::Statement& row) {
    Task t;
    // tags_json first: a malformed value is no error, only no tags.
    if (row.column_type(19) == SQLITE_TEXT) t.tags = parse_tags_json(row.get_text(19));
    else if (!row.is_null(19)) return fail(row.invalid_column_type(19));
    t.id = QTRY(text_at(row, 0));
    t.meetingId = QTRY(opt_text_at(row, 1));
    t.parentActionId = QTRY(opt_text_at(row, 2));
    t.title = QTRY(text_at(row, 3));
    t.description = QTRY(opt_text_at(row, 4));
    t.bodyJson = QTRY(opt_text_at(row, 5));
    t.bodyText = QTRY(opt_text_at(row, 6));
    t.assignee = QTRY(opt_text_at(row, 7));
    t.dueDate = QTRY(opt_text_at(row, 8));
    t.priority = QTRY(text_at(row, 9));
    t.status = QTRY(text_at(row, 10));
    t.sortOrder = QTRY(int_at(row, 11));
    t.createdBy = QTRY(opt_text_at(row, 12));
    t.createdAt = QTRY(text_at(row, 13));
    t.updatedAt = QTRY(text_at(row, 14));
    t.deletedAt = QTRY(opt_text_at(row, 15));
    t.subtaskCount = QTRY(int_at(row, 16));
    t.subtaskDoneCount = QTRY(int_at(row, 17));
    t.sourceMeetingTitle = QTRY(opt_text_at(row, 18));
    t.columnId = QTRY(opt_text_at(row, 20));
    return t;
}

Result<Task> load_task_reactions(db::Connection& conn, Task task) {
    auto counts = QTRY(conn.prepare("SELECT reaction, COUNT(*) FROM task_reactions WHERE action_id = ?1 GROUP BY reaction"));
    counts.bind(1, task.id);
    std::vector<ReactionCount> reactions;
    while (QTRY(counts.step())) {
        ReactionCount rc;
        rc.reaction = QTRY(text_at(counts, 0));
        rc.count = QTRY(int_at(counts, 1));
        reactions.push_back(std::move(rc));
    }
    auto mine = QTRY(conn.prepare(
        "SELECT reaction FROM task_reactions WHERE action_id = ?1 AND IFNULL(actor, '') = ?2 ORDER BY reaction"));
    mine.bind(1, task.id).bind(2, "me");
    std::vector<std::string> my_reactions;
    while (QTRY(mine.step())) my_reactions.push_back(QTRY(text_at(mine, 0)));
    task.reactions = std::move(reactions);
    task.myReactions = std::move(my_reactions);
    return task;
}

Result<std::optional<Task>> get_task(db::Connection& conn, const std::string& id) {
    auto stmt = QTRY(conn.prepare(std::string(kTaskRowQuery) + " WHERE a.id = ?1"));
    stmt.bind(1, id);
    if (!QTRY(stmt.step())) return std::optional<Task>{};
    auto task = QTRY(map_task_row(stmt));
    return std::optional<Task>(QTRY(load_task_reactions(conn, std::move(task))));
}

Json task_to_json(const Task& t) {
    Json j = Json::object();
    j["id"] = t.id;
    j["meetingId"] = opt_json(t.meetingId);
    j["parentActionId"] = opt_json(t.parentActionId);
    j["title"] = t.title;
    j["description"] = opt_json(t.description);
    j["bodyJson"] = opt_json(t.bodyJson);
    j["bodyText"] = opt_json(t.bodyText);
    j["assignee"] = opt_json(t.assignee);
    j["dueDate"] = opt_json(t.dueDate);
    j["priority"] = t.priority;
    j["status"] = t.status;
    j["columnId"] = opt_json(t.columnId);
    j["sortOrder"] = t.sortOrder;
    j["createdBy"] = opt_json(t.createdBy);
    j["createdAt"] = t.createdAt;
    j["updatedAt"] = t.updatedAt;
    j["deletedAt"] = opt_json(t.deletedAt);
    j["subtaskCount"] = t.subtaskCount;
    j["subtaskDoneCount"] = t.subtaskDoneCount;
    j["sourceMeetingTitle"] = opt_json(t.sourceMeetingTitle);
    j["tags"] = Json::array();
    for (const auto& tag : t.tags) j["tags"].push_back(tag);
    j["reactions"] = Json::array();
    for (const auto& r : t.reactions) {
        Json rc = Json::object();
        rc["reaction"] = r.reaction;
        rc["count"] = r.count;
        j["reactions"].push_back(std::move(rc));
    }
    j["myReactions"] = Json::array();
    for (const auto& r : t.myReactions) j["myReactions"].push_back(r);
    return j;
}

Json tasks_to_json(const std::vector<Task>& tasks) {
    Json out = Json::array();
    for (const auto& t : tasks) out.push_back(task_to_json(t));
    return out;
}

Status insert_task_activity(db::Connection& conn, const std::string& action_id, const std::string& activity_type,
                            const std::optional<std::string>& actor, const std::optional<std::string>& from_value,
                            const std::optional<std::string>& to_value) {
    QCHECK(conn.execute("INSERT INTO task_activity (id, action_id, activity_type, actor, from_value, to_value, "
                        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))",
                        uuid_v7(), action_id, activity_type, actor, from_value, to_value));
    return {};
}

Result<std::vector<Task>> list_tasks_filtered(db::Connection& conn, const TaskFilter& filter) {
    std::vector<std::string> conditions;
    std::vector<std::string> params;
    if (!filter.includeSubtasks) conditions.emplace_back("a.parent_action_id IS NULL");
    if (!filter.includeDone) conditions.emplace_back("a.status != 'done'");
    append_in_condition(conditions, params, "a.assignee IN (", filter.assignees);
    append_in_condition(conditions, params, "a.priority IN (", filter.priorities);
    append_in_condition(conditions, params, "a.status IN (", filter.statuses);
    append_in_condition(conditions, params, "a.meeting_id IN (", filter.sourceMeetingIds);
    if (filter.dueWindow) {
        static const std::pair<const char*, const char*> kWindows[] = {
            {"today", "a.due_date = date('now')"},
            {"no_due", "a.due_date IS NULL"},
            {"overdue", "a.due_date < date('now') AND a.status != 'done'"},
            {"this_week", "a.due_date BETWEEN date('now') AND date('now', '+7 days')"},
            {"this_month", "a.due_date BETWEEN date('now') AND date('now', '+30 days')"},
        };
        for (const auto& [name, cond] : kWindows)
            if (*filter.dueWindow == name) conditions.emplace_back(cond);
    }
    if (filter.search) {
        // Bound as a value: "%" and "_" the user types stay LIKE wildcards, nothing more.
        std::string trimmed = trim_white_space(*filter.search);
        if (!trimmed.empty()) {
            conditions.emplace_back("(a.title LIKE ? OR a.body_text LIKE ?)");
            params.push_back("%" + trimmed + "%");
            params.push_back("%" + trimmed + "%");
        }
    }
    std::string sql = std::string(kTaskRowQuery) + " WHERE a.deleted_at IS NULL";
    for (const auto& c : conditions) sql += " AND " + c;
    sql += " ORDER BY a.status, a.sort_order ASC, a.created_at ASC";
    auto stmt = QTRY(conn.prepare(sql));
    for (size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
    return read_tasks(conn, stmt);
}

Result<std::vector<Task>> list_subtasks(db::Connection& conn, const std::string& parent_id) {
    auto stmt = QTRY(conn.prepare(std::string(kTaskRowQuery) +
                                  " WHERE a.deleted_at IS NULL AND a.parent_action_id = ?1 ORDER BY a.sort_order, "
                                  "a.created_at"));
    stmt.bind(1, parent_id);
    return read_tasks(conn, stmt);
}

Result<std::vector<TaskActivity>> list_task_activity(db::Connection& conn, const std::string& action_id) {
    auto stmt = QTRY(conn.prepare("SELECT id, action_id, activity_type, actor, from_value, to_value, created_at FROM "
                                  "task_activity WHERE action_id = ?1 ORDER BY created_at DESC"));
    stmt.bind(1, action_id);
    std::vector<TaskActivity> rows;
    while (QTRY(stmt.step())) {
        TaskActivity a;
        a.id = QTRY(text_at(stmt, 0));
        a.actionId = QTRY(text_at(stmt, 1));
        a.activityType = QTRY(text_at(stmt, 2));
        a.actor = QTRY(opt_text_at(stmt, 3));
        a.fromValue = QTRY(opt_text_at(stmt, 4));
        a.toValue = QTRY(opt_text_at(stmt, 5));
        a.createdAt = QTRY(text_at(stmt, 6));
        rows.push_back(std::move(a));
    }
    return rows;
}

Json activity_to_json(const TaskActivity& a) {
    Json j = Json::object();
    j["id"] = a.id;
    j["actionId"] = a.actionId;
    j["activityType"] = a.activityType;
    j["actor"] = opt_json(a.actor);
    j["fromValue"] = opt_json(a.fromValue);
    j["toValue"] = opt_json(a.toValue);
    j["createdAt"] = a.createdAt;
    return j;
}

Result<TaskBoard> map_board_row(const db::Statement& row) {
    TaskBoard b;
    b.id = QTRY(text_at(row, 0));
    b.name = QTRY(text_at(row, 1));
    b.workspaceId = QTRY(opt_text_at(row, 2));
    b.filterJson = QTRY(opt_text_at(row, 3));
    b.columnOrderJson = QTRY(opt_text_at(row, 4));
    b.isDefault = QTRY(int_at(row, 5)) != 0;
    b.isSystem = QTRY(int_at(row, 6)) != 0;
    b.sortOrder = QTRY(int_at(row, 7));
    b.createdAt = QTRY(text_at(row, 8));
    b.updatedAt = QTRY(text_at(row, 9));
    b.deletedAt = QTRY(opt_text_at(row, 10));
    return b;
}

Result<std::optional<TaskBoard>> get_task_board(db::Connection& conn, const std::string& id) {
    auto stmt = QTRY(conn.prepare(std::string(kBoardRowQuery) + " WHERE id = ?1"));
    stmt.bind(1, id);
    if (!QTRY(stmt.step())) return std::optional<TaskBoard>{};
    return std::optional<TaskBoard>(QTRY(map_board_row(stmt)));
}

Json board_to_json(const TaskBoard& b) {
    Json j = Json::object();
    j["id"] = b.id;
    j["name"] = b.name;
    j["workspaceId"] = opt_json(b.workspaceId);
    j["filterJson"] = opt_json(b.filterJson);
    j["columnOrderJson"] = opt_json(b.columnOrderJson);
    j["isDefault"] = b.isDefault;
    j["isSystem"] = b.isSystem;
    j["sortOrder"] = b.sortOrder;
    j["createdAt"] = b.createdAt;
    j["updatedAt"] = b.updatedAt;
    j["deletedAt"] = opt_json(b.deletedAt);
    return j;
}

}  // namespace quorlen::task_board
