/*
 * Reads tasks, their reactions, their activity and the saved boards from SQLite, and appends
 * activity entries. One column table produces the task query and, at compile time, the map from
 * columns to fields, so the two cannot drift apart. Task reads run that query, map each row and
 * then attach reactions from a second table; a mapped task has none until that step. Nothing here
 * takes a lock or opens a transaction, so the caller must hold the connection throughout.
 */
#include "integrations/task_board/repo.h"

#include <array>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/json.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "db/row_fields.h"

namespace quorlen::task_board {

// kTaskRowQuery's columns in order, each with the Task field it fills ("" for one read on its own).
struct TaskColumn {
    // Must match a name in the field list of Task exactly, or compilation stops.
    const char* field;
    const char* sql;
};
// A row's place here is its column number in the result: a.tags_json is 19 and a.column_id is 20.
// Rows may be moved or added freely, because readers look the number up instead of writing it
// down.
constexpr TaskColumn kTaskColumns[] = {
    {"id", "a.id"},
    {"meetingId", "a.meeting_id"},
    {"parentActionId", "a.parent_action_id"},
    {"title", "a.title"},
    {"description", "a.description"},
    {"bodyJson", "a.body_json"},
    {"bodyText", "a.body_text"},
    {"assignee", "a.assignee"},
    {"dueDate", "a.due_date"},
    {"priority", "a.priority"},
    {"status", "a.status"},
    {"sortOrder", "a.sort_order"},
    {"createdBy", "a.created_by"},
    {"createdAt", "a.created_at"},
    {"updatedAt", "a.updated_at"},
    {"deletedAt", "a.deleted_at"},
    // The sub-task counts name the parent index: left to itself the planner may pick the partial
    // status index and walk every live row of a status once per listed task.
    {"subtaskCount",
     "(SELECT COUNT(*) FROM actions s INDEXED BY idx_actions_parent WHERE s.parent_action_id = a.id AND "
     "s.deleted_at IS NULL) AS subtask_count"},
    {"subtaskDoneCount",
     "(SELECT COUNT(*) FROM actions s INDEXED BY idx_actions_parent WHERE s.parent_action_id = a.id AND "
     "s.status = 'done' AND s.deleted_at IS NULL) AS subtask_done_count"},
    {"sourceMeetingTitle", "m.title AS source_meeting_title"},
    {"", "a.tags_json"},
    {"columnId", "a.column_id"},
};

constexpr bool same_text(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    // The loop stops at the first difference or at the end of `a`, so this is true only when both
    // strings end together: "id" against "idx" compares the terminator with "x" and fails.
    return *a == *b;
}

// The column that reads `sql` (a compile-time error when there is none).
constexpr int task_column_reading(const char* sql) {
    for (std::size_t i = 0; i < std::size(kTaskColumns); ++i)
        if (same_text(kTaskColumns[i].sql, sql)) return static_cast<int>(i);
    // Reaching a throw during constant evaluation is a compile error. That holds only while the
    // caller stores the result in a constexpr variable, as map_task_row does.
    throw "no such column in kTaskRowQuery";
}

// For each field of `list`, the column that fills it, or kNoColumn; every column with a field
// name must name a field, so neither list can gain an entry the other does not match.
template <class List>
constexpr auto task_columns_of(const List& list) {
    // Taken from the type, because a function parameter is not a constant expression even inside a
    // constexpr function.
    constexpr std::size_t n = std::tuple_size_v<List>;
    std::array<int, n> out{};
    std::size_t matched = 0;
    // Tuple elements have different types, so no ordinary loop can walk them; the index pack
    // expands the search once for each field.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((out[I] = db::rows::kNoColumn), ...);
        (
            [&] {
                for (std::size_t c = 0; c < std::size(kTaskColumns); ++c)
                    if (same_text(kTaskColumns[c].field, std::get<I>(list).name)) {
                        // Columns and fields need not share an order: columnId is the twelfth
                        // field of Task but is filled from column 20.
                        out[I] = static_cast<int>(c);
                        ++matched;
                    }
            }(),
            ...);
    }(std::make_index_sequence<n>{});
    std::size_t named = 0;
    // Adds 1 for each column with a name. The tags column has an empty one and is left out, which
    // gives 20 names here.
    for (const auto& c : kTaskColumns) named += c.field[0] != 0;
    // Catches a misspelt or removed field. The reverse is allowed: tags, reactions and myReactions
    // match no column and keep kNoColumn.
    if (matched != named) throw "a column of kTaskRowQuery names no field of Task";
    return out;
}

}  // namespace quorlen::task_board

template <>
struct quorlen::fields::Record<quorlen::task_board::ReactionCount> {
    using R = quorlen::task_board::ReactionCount;
    static constexpr const char* name = "ReactionCount";
    // The order follows the queries that count reactions, which select the reaction and then its
    // count.
    static constexpr auto list = std::tuple{
        required("reaction", &R::reaction), required("count", &R::count)};
};

template <>
struct quorlen::fields::Record<quorlen::task_board::Task> {
    using R = quorlen::task_board::Task;
    static constexpr const char* name = "Task";
    static constexpr auto list = std::tuple{
        required("id", &R::id), optional("meetingId", &R::meetingId), optional("parentActionId", &R::parentActionId),
        required("title", &R::title), optional("description", &R::description), optional("bodyJson", &R::bodyJson),
        optional("bodyText", &R::bodyText), optional("assignee", &R::assignee), optional("dueDate", &R::dueDate),
        required("priority", &R::priority), required("status", &R::status), optional("columnId", &R::columnId),
        required("sortOrder", &R::sortOrder), optional("createdBy", &R::createdBy),
        required("createdAt", &R::createdAt), required("updatedAt", &R::updatedAt),
        optional("deletedAt", &R::deletedAt), required("subtaskCount", &R::subtaskCount),
        required("subtaskDoneCount", &R::subtaskDoneCount), optional("sourceMeetingTitle", &R::sourceMeetingTitle),
        required("tags", &R::tags), required("reactions", &R::reactions), required("myReactions", &R::myReactions)};
    // Each field's column in kTaskRowQuery, found by its name in the column list; the tags and
    // the reactions are read on their own.
    static constexpr auto columns = quorlen::task_board::task_columns_of(list);
};

template <>
struct quorlen::fields::Record<quorlen::task_board::TaskActivity> {
    using R = quorlen::task_board::TaskActivity;
    static constexpr const char* name = "TaskActivity";
    // Follows the column order of the SELECT in list_task_activity; a change to one needs the same
    // change in the other.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("actionId", &R::actionId), required("activityType", &R::activityType),
        optional("actor", &R::actor), optional("fromValue", &R::fromValue), optional("toValue", &R::toValue),
        required("createdAt", &R::createdAt)};
};

template <>
struct quorlen::fields::Record<quorlen::task_board::TaskBoard> {
    using R = quorlen::task_board::TaskBoard;
    static constexpr const char* name = "TaskBoard";
    // Follows the column order of kBoardRowQuery, deleted_at last. No column map is built for this
    // record, so a swapped pair would not stop compilation.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("name", &R::name), optional("workspaceId", &R::workspaceId),
        optional("filterJson", &R::filterJson), optional("columnOrderJson", &R::columnOrderJson),
        required("isDefault", &R::isDefault), required("isSystem", &R::isSystem),
        required("sortOrder", &R::sortOrder), required("createdAt", &R::createdAt),
        required("updatedAt", &R::updatedAt), optional("deletedAt", &R::deletedAt)};
};

namespace quorlen::task_board {

// Ends after the join, without a WHERE, so that each reader can add its own conditions. It is
// built at start-up from constants alone; initialisers of globals in other source files must not
// rely on it, as their order is not defined.
const std::string kTaskRowQuery = [] {
    std::string sql = "SELECT ";
    // Comparing addresses finds the first element, the only one without a comma before it.
    for (const auto& c : kTaskColumns) sql += std::string(&c == kTaskColumns ? "" : ", ") + c.sql;
    // A LEFT JOIN, because a task without a meeting must still be listed; its source_meeting_title
    // is then null.
    return sql + " FROM actions a LEFT JOIN meetings m ON m.id = a.meeting_id";
}();

// Has no condition on deleted_at: task_board_list adds one, while get_task_board also finds
// deleted boards.
const char* const kBoardRowQuery =
    "SELECT id, name, workspace_id, filter_json, column_order_json, is_default, is_system, sort_order, created_at, "
    "updated_at, deleted_at FROM task_boards";

namespace {

// Builds one IN condition with a "?" per value. The prefix must end with the opening bracket:
// "a.status IN (" with three values becomes "a.status IN (?, ?, ?)".
void append_in_condition(std::vector<std::string>& conditions, std::vector<std::string>& params, const char* prefix,
                         const std::optional<std::vector<std::string>>& values) {
    // An empty list means "no filter", the same as an absent one, and not "match nothing".
    if (!values || values->empty()) return;
    std::string cond = prefix;
    for (size_t i = 0; i < values->size(); ++i) cond += i ? ", ?" : "?";
    cond += ")";
    conditions.push_back(std::move(cond));
    // Pushed in the same call as the condition, so the values stay in the order of the "?" marks.
    params.insert(params.end(), values->begin(), values->end());
}

// Maps every row first, then fills in the reactions: no partial list on failure. Long lists
// read all reactions in two statements rather than two per task; the result is the same as
// load_task_reactions gives each task.
Result<std::vector<Task>> read_tasks(db::Connection& conn, db::Statement& stmt) {
    std::vector<Task> tasks;
    while (QTRY(stmt.step())) tasks.push_back(QTRY(map_task_row(stmt)));
    // Fifteen tasks run 30 small statements, while sixteen run just two larger ones.
    if (tasks.size() < 16) {
        // The task is moved out and back in. If loading fails the whole list is dropped with the
        // error, so no emptied task is ever seen.
        for (auto& task : tasks) task = QTRY(load_task_reactions(conn, std::move(task)));
        return tasks;
    }
    std::unordered_map<std::string, Task*> by_id;
    Json ids = Json::array();
    for (auto& t : tasks) {
        // The map points into `tasks`, so the vector must not grow or be reordered until both
        // reaction loops are done.
        by_id.emplace(t.id, &t);
        ids.push_back(t.id);
    }
    // Only the listed tasks' reactions, through their index: the reactions of every task ever made
    // are no business of a board showing a few.
    const std::string listed = dump_json(ids);
    // json_each unpacks the identifiers from a single bound value, so a list of any length stays
    // clear of SQLite's limit on parameters.
    auto counts = QTRY(conn.prepare("SELECT action_id, reaction, COUNT(*) FROM task_reactions "
                                    "WHERE action_id IN (SELECT value FROM json_each(?1)) GROUP BY action_id, reaction"));
    counts.bind(1, listed);
    while (QTRY(counts.step())) {
        auto it = by_id.find(counts.get_text(0));
        if (it == by_id.end()) continue;
        // The 1 skips action_id; the record's two fields start at the second column.
        it->second->reactions.push_back(QTRY(db::rows::read<ReactionCount>(counts, 1)));
    }
    auto mine = QTRY(conn.prepare("SELECT action_id, reaction FROM task_reactions WHERE IFNULL(actor, '') = ?1 "
                                  "AND action_id IN (SELECT value FROM json_each(?2)) ORDER BY action_id, reaction"));
    // The actor is ?1 and the tasks are ?2 here, the reverse of the similar query in
    // load_task_reactions.
    mine.bind(1, "me").bind(2, listed);
    while (QTRY(mine.step())) {
        auto it = by_id.find(mine.get_text(0));
        if (it != by_id.end()) it->second->myReactions.push_back(QTRY(db::rows::Strict::read<std::string>(mine, 1)));
    }
    return tasks;
}

}  // namespace

// All or nothing: null, text that is not JSON, a value that is not an array, or a single element
// that is not a string gives no tags at all. ["a", 1] yields an empty list, not "a" alone.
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

// Expects a row of kTaskRowQuery, as the column numbers come from its table. Reactions are left
// for the caller to load.
Result<Task> map_task_row(const db::Statement& row) {
    // tags_json first: a malformed value is no error, only no tags.
    std::vector<std::string> tags;
    // constexpr forces the lookup at compile time, so renaming the column in the table breaks the
    // build here and not a query at run time.
    constexpr int tags_json = task_column_reading("a.tags_json");
    // Text is parsed and null means no tags; a number or a blob in this column is an error.
    if (row.column_type(tags_json) == SQLITE_TEXT) tags = parse_tags_json(row.get_text(tags_json));
    else if (!row.is_null(tags_json)) return fail(row.invalid_column_type(tags_json));
    auto task = QTRY(db::rows::read<Task>(row));
    // Set after the read, which builds the whole task and has no column for this field.
    task.tags = std::move(tags);
    return task;
}

// Takes the task by value and hands it back filled in, so callers move it through. Both lists are
// replaced, not extended, which makes a second call harmless.
Result<Task> load_task_reactions(db::Connection& conn, Task task) {
    auto counts = QTRY(conn.prepare("SELECT reaction, COUNT(*) FROM task_reactions WHERE action_id = ?1 GROUP BY reaction"));
    counts.bind(1, task.id);
    std::vector<ReactionCount> reactions;
    while (QTRY(counts.step())) reactions.push_back(QTRY(db::rows::read<ReactionCount>(counts)));
    auto mine = QTRY(conn.prepare(
        "SELECT reaction FROM task_reactions WHERE action_id = ?1 AND IFNULL(actor, '') = ?2 ORDER BY reaction"));
    mine.bind(1, task.id).bind(2, "me");
    std::vector<std::string> my_reactions;
    while (QTRY(mine.step())) my_reactions.push_back(QTRY(db::rows::Strict::read<std::string>(mine, 0)));
    // Assigned only once both queries have succeeded.
    task.reactions = std::move(reactions);
    task.myReactions = std::move(my_reactions);
    return task;
}

// Finds deleted tasks too, as the only condition is the identifier. A missing task is an empty
// optional; an error means that the query or the mapping failed.
Result<std::optional<Task>> get_task(db::Connection& conn, const std::string& id) {
    auto stmt = QTRY(conn.prepare(std::string(kTaskRowQuery) + " WHERE a.id = ?1"));
    stmt.bind(1, id);
    if (!QTRY(stmt.step())) return std::optional<Task>{};
    auto task = QTRY(map_task_row(stmt));
    return std::optional<Task>(QTRY(load_task_reactions(conn, std::move(task))));
}

Json task_to_json(const Task& t) { return db::rows::to_json(t); }

Json tasks_to_json(const std::vector<Task>& tasks) {
    Json out = Json::array();
    for (const auto& t : tasks) out.push_back(task_to_json(t));
    return out;
}

// Appends one entry to a task's history. The type is stored unchecked, and datetime('now') gives
// UTC in whole seconds.
Status insert_task_activity(db::Connection& conn, const std::string& action_id, const std::string& activity_type,
                            const std::optional<std::string>& actor, const std::optional<std::string>& from_value,
                            const std::optional<std::string>& to_value) {
    QCHECK(conn.execute("INSERT INTO task_activity (id, action_id, activity_type, actor, from_value, to_value, "
                        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))",
                        uuid_v7(), action_id, activity_type, actor, from_value, to_value));
    return {};
}

// Collects conditions and their values side by side and joins all conditions with AND, so each
// filter can only narrow the list. Deleted tasks are always left out.
Result<std::vector<Task>> list_tasks_filtered(db::Connection& conn, const TaskFilter& filter) {
    std::vector<std::string> conditions;
    std::vector<std::string> params;
    if (!filter.includeSubtasks) conditions.emplace_back("a.parent_action_id IS NULL");
    // Applies on top of a status filter: asking for "done" alone without includeDone gives an
    // empty list.
    if (!filter.includeDone) conditions.emplace_back("a.status != 'done'");
    append_in_condition(conditions, params, "a.assignee IN (", filter.assignees);
    append_in_condition(conditions, params, "a.priority IN (", filter.priorities);
    append_in_condition(conditions, params, "a.status IN (", filter.statuses);
    append_in_condition(conditions, params, "a.meeting_id IN (", filter.sourceMeetingIds);
    if (filter.dueWindow) {
        // date('now') is the UTC date and BETWEEN includes both ends, so "this_week" runs from
        // today to the same weekday next week, eight dates in all. "overdue" leaves finished tasks
        // out even when includeDone is set. A task without a due date fits only "no_due".
        static const std::pair<const char*, const char*> kWindows[] = {
            {"today", "a.due_date = date('now')"},
            {"no_due", "a.due_date IS NULL"},
            {"overdue", "a.due_date < date('now') AND a.status != 'done'"},
            {"this_week", "a.due_date BETWEEN date('now') AND date('now', '+7 days')"},
            {"this_month", "a.due_date BETWEEN date('now') AND date('now', '+30 days')"},
        };
        // A window name that is not in the table adds no condition, so the list stays unfiltered
        // by date.
        for (const auto& [name, cond] : kWindows)
            if (*filter.dueWindow == name) conditions.emplace_back(cond);
    }
    if (filter.search) {
        // Bound as a value: "%" and "_" the user types stay LIKE wildcards, nothing more.
        std::string trimmed(trim_unicode_white_space(*filter.search));
        // A search of nothing but white space is treated as no search.
        if (!trimmed.empty()) {
            conditions.emplace_back("(a.title LIKE ? OR a.body_text LIKE ?)");
            // Pushed twice, once for each "?" in the condition above. A null body does not stop a
            // match on the title.
            params.push_back("%" + trimmed + "%");
            params.push_back("%" + trimmed + "%");
        }
    }
    // A copy, because the index hint is inserted into the middle of the text. The insertion
    // searches for " LEFT JOIN meetings"; if the shared query stopped containing it, the insert
    // would throw. SQLite also refuses to prepare a statement whose named index is missing or
    // cannot be used.
    std::string sql = kTaskRowQuery;
    // Without the finished tasks, the board reads the open tasks' own index in its order: left to
    // itself the planner takes the top-level index and walks every task ever finished.
    if (!filter.includeDone) sql.insert(sql.find(" LEFT JOIN meetings"), " INDEXED BY idx_actions_open");
    sql += " WHERE a.deleted_at IS NULL";
    for (const auto& c : conditions) sql += " AND " + c;
    // Statuses sort alphabetically, "cancelled" first. That only keeps each group together; the
    // board export chooses its own order of sections.
    sql += " ORDER BY a.status, a.sort_order ASC, a.created_at ASC";
    auto stmt = QTRY(conn.prepare(sql));
    // SQLite numbers parameters from 1, and the values were collected in the order of their "?"
    // marks.
    for (size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
    return read_tasks(conn, stmt);
}

// Direct children only, finished ones included and deleted ones left out.
Result<std::vector<Task>> list_subtasks(db::Connection& conn, const std::string& parent_id) {
    auto stmt = QTRY(conn.prepare(std::string(kTaskRowQuery) +
                                  " WHERE a.deleted_at IS NULL AND a.parent_action_id = ?1 ORDER BY a.sort_order, "
                                  "a.created_at"));
    stmt.bind(1, parent_id);
    return read_tasks(conn, stmt);
}

// Newest first; the task export reverses the list. A task without history gives an empty list, not
// an error.
Result<std::vector<TaskActivity>> list_task_activity(db::Connection& conn, const std::string& action_id) {
    auto stmt = QTRY(conn.prepare("SELECT id, action_id, activity_type, actor, from_value, to_value, created_at FROM "
                                  "task_activity WHERE action_id = ?1 ORDER BY created_at DESC"));
    stmt.bind(1, action_id);
    std::vector<TaskActivity> rows;
    while (QTRY(stmt.step())) rows.push_back(QTRY(db::rows::read<TaskActivity>(stmt)));
    return rows;
}

Json activity_to_json(const TaskActivity& a) { return db::rows::to_json(a); }

Result<TaskBoard> map_board_row(const db::Statement& row) { return db::rows::read<TaskBoard>(row); }

Result<std::optional<TaskBoard>> get_task_board(db::Connection& conn, const std::string& id) {
    auto stmt = QTRY(conn.prepare(std::string(kBoardRowQuery) + " WHERE id = ?1"));
    stmt.bind(1, id);
    if (!QTRY(stmt.step())) return std::optional<TaskBoard>{};
    return std::optional<TaskBoard>(QTRY(map_board_row(stmt)));
}

Json board_to_json(const TaskBoard& b) { return db::rows::to_json(b); }

}  // namespace quorlen::task_board
