// The task commands: creation, update, the reads of the board and its filters, moves, ordering,
// deletion and reactions. Every multi-statement write runs in one transaction, the history rows
// with it, so a refused value leaves neither the change nor its history behind.
#include <algorithm>
#include <set>

#include "core/json_record.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/meeting_records/store_actions.h"
#include "db/db_state.h"
#include "integrations/task_board/repo.h"
#include "lib/command.h"

namespace quorlen::task_board {

// Parses the arguments of the task commands, runs their SQL on `actions` and `task_reactions`, and
// answers with JSON. Handlers convert their arguments before taking the connection lock and hold
// it until they return, so a read-back after a commit still sees that handler's own write. Writers
// put the row change, its history row and any matching change in the meeting records into one
// transaction. Updates and moves load the old row first, because history and the meeting records
// depend on the difference between old and new values.
struct CreateTaskInput {
    std::string title;
    std::optional<std::string> description;
    // Stands when the key is absent. An explicit null is refused during parsing instead of falling
    // back to this default; `createdBy` and `priority` behave the same way.
    std::string status = "pending";
    std::optional<std::string> meetingId, bodyJson, parentActionId, dueDate, bodyText, assignee;
    std::int64_t sortOrder = 0;
    std::string createdBy = "user";
    std::string priority = "medium";
};

// Absent keys leave a field unchanged; `assignee` and `dueDate` may also be cleared (null).
struct TaskPatch {
    std::optional<std::string> title, description, bodyJson, bodyText;
    // Two layers give three states: an empty outer optional means the key was absent, a filled
    // outer with an empty inner means null was sent, and both filled means a new value.
    std::optional<std::optional<std::string>> assignee, dueDate;
    std::optional<std::string> priority, status;
    std::optional<std::int64_t> sortOrder;
    std::optional<std::vector<std::string>> tags;
};

}  // namespace quorlen::task_board

namespace quorlen {

namespace {
// A key that, when present, must hold a T (null refused); absent gives nullopt.
template <class T>
Result<std::optional<T>> present_not_null(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::optional<T>{};
    auto r = from_json<T>(*it);
    if (!r) return fail(r.error());
    return std::optional<T>(std::move(*r));
}
}  // namespace

// Specialisations of JsonConvert belong in its own namespace, which is why task_board is closed
// above and reopened below. They must also come before the handlers that ask for these types, or
// the primary template would be chosen.
template <>
struct JsonConvert<task_board::CreateTaskInput> {
    static Result<task_board::CreateTaskInput> from(const Json& v) {
        if (!v.is_object()) return fail("invalid type: " + json_type_name(v) + ", expected struct CreateTaskInput");
        auto f = QTRY(JsonRecord::open(v, "CreateTaskInput", {}));
        task_board::CreateTaskInput in;
        in.title = QTRY(f.required<std::string>("title"));
        in.description = QTRY(f.optional<std::string>("description"));
        // Looks the key up in `v` directly so that absent and null stay apart: {} keeps "pending",
        // while {"status": null} fails the whole conversion.
        if (auto s = QTRY(present_not_null<std::string>(v, "status"))) in.status = *s;
        in.meetingId = QTRY(f.optional<std::string>("meetingId"));
        in.bodyJson = QTRY(f.optional<std::string>("bodyJson"));
        in.parentActionId = QTRY(f.optional<std::string>("parentActionId"));
        in.dueDate = QTRY(f.optional<std::string>("dueDate"));
        in.bodyText = QTRY(f.optional<std::string>("bodyText"));
        in.sortOrder = QTRY(f.optional<std::int64_t>("sortOrder")).value_or(0);
        if (auto c = QTRY(present_not_null<std::string>(v, "createdBy"))) in.createdBy = *c;
        in.assignee = QTRY(f.optional<std::string>("assignee"));
        if (auto p = QTRY(present_not_null<std::string>(v, "priority"))) in.priority = *p;
        return in;
    }
};

template <>
struct JsonConvert<task_board::TaskPatch> {
    static Result<task_board::TaskPatch> from(const Json& v) {
        if (!v.is_object()) return fail("invalid type: " + json_type_name(v) + ", expected struct TaskPatch");
        auto f = QTRY(JsonRecord::open(v, "TaskPatch", {}));
        // Reads a key that can be set, cleared or left alone. {} gives an empty outer optional,
        // {"assignee": null} a filled outer with an empty inner, and {"assignee": "Ana"} both
        // filled.
        auto clearable = [&](const char* key) -> Result<std::optional<std::optional<std::string>>> {
            auto it = v.find(key);
            if (it == v.end()) return std::optional<std::optional<std::string>>{};
            // The inner optional is built explicitly so that the outer one counts as filled.
            // Returning a plain nullopt here would read as an absent key, and the column would
            // never be cleared.
            if (it->is_null()) return std::optional<std::optional<std::string>>(std::optional<std::string>{});
            auto s = QTRY(from_json<std::string>(*it));
            return std::optional<std::optional<std::string>>(std::optional<std::string>(std::move(s)));
        };
        task_board::TaskPatch p;
        p.title = QTRY(f.optional<std::string>("title"));
        p.description = QTRY(f.optional<std::string>("description"));
        p.bodyJson = QTRY(f.optional<std::string>("bodyJson"));
        p.bodyText = QTRY(f.optional<std::string>("bodyText"));
        p.assignee = QTRY(clearable("assignee"));
        p.dueDate = QTRY(clearable("dueDate"));
        p.priority = QTRY(f.optional<std::string>("priority"));
        p.status = QTRY(f.optional<std::string>("status"));
        p.sortOrder = QTRY(f.optional<std::int64_t>("sortOrder"));
        p.tags = QTRY(f.optional<std::vector<std::string>>("tags"));
        return p;
    }
};

template <>
struct JsonConvert<task_board::TaskFilter> {
    static Result<task_board::TaskFilter> from(const Json& v) {
        if (!v.is_object()) return fail("invalid type: " + json_type_name(v) + ", expected struct TaskFilter");
        auto f = QTRY(JsonRecord::open(v, "TaskFilter", {}));
        task_board::TaskFilter t;
        if (auto b = QTRY(present_not_null<bool>(v, "includeSubtasks"))) t.includeSubtasks = *b;
        // Starts from the struct's default of true, so a filter object without this key lists
        // finished tasks too.
        if (auto b = QTRY(present_not_null<bool>(v, "includeDone"))) t.includeDone = *b;
        t.assignees = QTRY(f.optional<std::vector<std::string>>("assignees"));
        t.priorities = QTRY(f.optional<std::vector<std::string>>("priorities"));
        t.statuses = QTRY(f.optional<std::vector<std::string>>("statuses"));
        t.sourceMeetingIds = QTRY(f.optional<std::vector<std::string>>("sourceMeetingIds"));
        t.dueWindow = QTRY(f.optional<std::string>("dueWindow"));
        t.search = QTRY(f.optional<std::string>("search"));
        t.workspaceId = QTRY(f.optional<std::string>("workspaceId"));
        t.boardId = QTRY(f.optional<std::string>("boardId"));
        t.tags = QTRY(f.optional<std::vector<std::string>>("tags"));
        return t;
    }
};

}  // namespace quorlen

namespace quorlen::task_board {

using lib::Invocation;

namespace {

using db::db_of;

// Used when no row has the given id; `disappeared` is for a row that was written but cannot be
// found again at the read-back.
std::string not_found(const std::string& id) { return "task " + id + " not found"; }
std::string disappeared(const std::string& id) { return "task " + id + " disappeared"; }

// The task as it reads after a commit, still under the caller's lock.
Result<Json> read_back(db::Connection& conn, const std::string& id, const std::string& missing_text) {
    // Looks the row up afresh instead of reusing the input, so the answer carries what the
    // database stored, including timestamps and defaults.
    auto task = QTRY(get_task(conn, id));
    if (!task) return fail(missing_text);
    return task_to_json(*task);
}

// Writes the compact JSON array that parse_tags_json reads. Order and duplicates are kept, so b,
// a, b is stored as ["b","a","b"], and an empty list becomes [] and not NULL.
std::string tags_text(const std::vector<std::string>& tags) {
    Json arr = Json::array();
    for (const auto& t : tags) arr.push_back(t);
    return arr.dump();
}

Result<Json> task_create(Invocation& inv) {
    auto in = inv.arg<CreateTaskInput>("input");
    auto conn = QTRY(db_of(inv).conn.lock());
    // Made before the transaction because the insert, its history row and the read-back all need
    // the same id.
    const std::string id = uuid_v7();
    QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
        // The thirteen bound values must stay in the order of the column list. Both timestamps
        // come from SQLite's clock, which holds still within one statement, so a new task has
        // equal `created_at` and `updated_at`.
        QCHECK(c.execute("INSERT INTO actions (id, meeting_id, parent_action_id, title, description, body_json, "
                         "body_text, assignee, due_date, priority, status, sort_order, created_by, created_at, "
                         "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                         "datetime('now'), datetime('now'))",
                         id, in.meetingId, in.parentActionId, in.title, in.description, in.bodyJson, in.bodyText,
                         in.assignee, in.dueDate, in.priority, in.status, in.sortOrder, in.createdBy));
        // The history names "user" as actor whatever `createdBy` holds; that value is kept in the
        // task row alone.
        return insert_task_activity(c, id, "created", "user", std::nullopt, std::nullopt);
    }));
    return read_back(*conn, id, disappeared(id));
}

// Builds one UPDATE from the fields present in the patch, then compares each of them with the old
// row to decide which history rows to write. A patch that repeats the stored values still renews
// `updated_at` but adds no history.
Result<Json> task_update(Invocation& inv) {
    auto id = inv.arg<std::string>("id");
    auto patch = inv.arg<TaskPatch>("patch");
    auto conn = QTRY(db_of(inv).conn.lock());
    QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
        // Must run before the UPDATE: `old` is the copy that the comparisons below rely on. It
        // also turns an unknown id into an error, where an UPDATE matching no row would simply
        // succeed.
        auto found = QTRY(get_task(c, id));
        if (!found) return fail(not_found(id));
        const Task& old = *found;

        // Column names come from this fixed list only; every value is bound.
        std::vector<std::string> sets;
        // Held as Json so that text, integers and null can share one list. Entry n belongs to the
        // nth placeholder, so `sets` and `params` may grow only together, through `add`.
        std::vector<Json> params;
        auto add = [&](const char* assignment, Json value) {
            sets.emplace_back(assignment);
            params.push_back(std::move(value));
        };
        auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
        if (patch.title) add("title = ?", *patch.title);
        if (patch.description) add("description = ?", *patch.description);
        if (patch.bodyJson) add("body_json = ?", *patch.bodyJson);
        if (patch.bodyText) add("body_text = ?", *patch.bodyText);
        // The first dereference removes the "was it sent" layer; `opt` then turns an empty inner
        // value into null, which clears the column.
        if (patch.assignee) add("assignee = ?", opt(*patch.assignee));
        if (patch.dueDate) add("due_date = ?", opt(*patch.dueDate));
        if (patch.priority) add("priority = ?", *patch.priority);
        if (patch.status) add("status = ?", *patch.status);
        if (patch.sortOrder) add("sort_order = ?", *patch.sortOrder);
        if (patch.tags) add("tags_json = ?", tags_text(*patch.tags));
        // An empty patch skips the statement, so `updated_at` stays as it was and the task is
        // returned unchanged.
        if (!sets.empty()) {
            std::string sql = "UPDATE actions SET ";
            for (const auto& s : sets) sql += s + ", ";
            // Always comes last, which also takes up the trailing comma from the loop. With title
            // and priority patched the text is "SET title = ?, priority = ?, updated_at =
            // datetime('now') WHERE id = ?", with the title bound at 1, the priority at 2 and the
            // id at 3.
            sql += "updated_at = datetime('now') WHERE id = ?";
            auto stmt = QTRY(c.prepare(sql));
            // SQLite numbers parameters from 1. After the loop `i` is one past the last value,
            // which is the place of the id.
            int i = 1;
            for (const auto& p : params) stmt.bind_json(i++, p);
            stmt.bind(i, id);
            QTRY(stmt.run());
        }

        auto record = [&](const char* type, const std::optional<std::string>& from,
                          const std::optional<std::string>& to) {
            return insert_task_activity(c, id, type, "user", from, to);
        };
        // The history row and the meeting records follow only a real change. Both calls run inside
        // the transaction, so a failure in either also undoes the new title.
        if (patch.title && *patch.title != old.title) {
            QCHECK(record("title_changed", old.title, *patch.title));
            QCHECK(meeting_records::follow_task_title(c, id, *patch.title));
        }
        // Compared as optionals, so going from no description to an empty one counts as a change.
        if (patch.description && std::optional<std::string>(*patch.description) != old.description)
            QCHECK(record("description_changed", old.description, *patch.description));
        // Both sides are optionals: clearing an assignee who is already unset records nothing,
        // while clearing "Ana" records a change from "Ana" to no value.
        if (patch.assignee && *patch.assignee != old.assignee)
            QCHECK(record("assignee_changed", old.assignee, *patch.assignee));
        if (patch.dueDate && *patch.dueDate != old.dueDate) QCHECK(record("due_changed", old.dueDate, *patch.dueDate));
        if (patch.priority && *patch.priority != old.priority)
            QCHECK(record("priority_changed", old.priority, *patch.priority));
        // The follower gets the old status as well as the new one; by now the row holds only the
        // new one.
        if (patch.status && *patch.status != old.status) {
            QCHECK(record("status_changed", old.status, *patch.status));
            QCHECK(meeting_records::follow_task_status(c, id, old.status, *patch.status));
        }
        // Sets make the comparison blind to order and duplicates. Going from a, b to b, c, c
        // records c as added and a as removed; a mere reordering rewrites `tags_json` without any
        // history.
        if (patch.tags) {
            const std::set<std::string> before(old.tags.begin(), old.tags.end());
            const std::set<std::string> after(patch.tags->begin(), patch.tags->end());
            for (const auto& t : after)
                if (!before.contains(t)) QCHECK(record("tag_added", std::nullopt, t));
            for (const auto& t : before)
                if (!after.contains(t)) QCHECK(record("tag_removed", t, std::nullopt));
        }
        return {};
    }));
    return read_back(*conn, id, disappeared(id));
}

Result<Json> task_list(Invocation& inv) {
    auto filter = inv.opt<TaskFilter>("filter");
    TaskFilter f;
    // A filter that was sent is used as it stands, so {} includes finished tasks whereas leaving
    // the filter out does not.
    if (filter) f = *filter;
    else f.includeDone = false;  // no filter at all: top-level tasks that are not done
    auto conn = QTRY(db_of(inv).conn.lock());
    return tasks_to_json(QTRY(list_tasks_filtered(*conn, f)));
}

Result<Json> task_get(Invocation& inv) {
    auto id = inv.arg<std::string>("id");
    auto conn = QTRY(db_of(inv).conn.lock());
    auto task = QTRY(get_task(*conn, id));
    // An unknown id answers null here, not an error as in task_update and task_move.
    return task ? task_to_json(*task) : Json(nullptr);
}

Result<Json> task_subtasks_list(Invocation& inv) {
    auto parent = inv.arg<std::string>("parentId");
    auto conn = QTRY(db_of(inv).conn.lock());
    return tasks_to_json(QTRY(list_subtasks(*conn, parent)));
}

Result<Json> task_activity_list(Invocation& inv) {
    auto id = inv.arg<std::string>("actionId");
    auto conn = QTRY(db_of(inv).conn.lock());
    Json out = Json::array();
    for (const auto& a : QTRY(list_task_activity(*conn, id))) out.push_back(activity_to_json(a));
    return out;
}

// Walks the names by recursion, starting from ''. Each step first seeks another spelling of the
// current name that differs only in case, then the next name beyond it. With "Ana", "ana" and "Bo"
// stored it yields those three in that order, then NULL, which ends the recursion. The outer WHERE
// drops the starting '' and the final NULL.
Result<Json> task_assignees_distinct(Invocation& inv) {
    (void)inv.opt<std::string>("workspaceId");
    auto conn = QTRY(db_of(inv).conn.lock());
    // Each distinct live assignee in turn, case folded then exact: every step is one look-up in
    // the live assignees' index, so the list costs the number of names, not of tasks.
    auto stmt = QTRY(conn->prepare(
        "WITH RECURSIVE step(name) AS (SELECT '' UNION ALL SELECT COALESCE("
        "(SELECT a.assignee FROM actions a WHERE a.deleted_at IS NULL AND a.assignee IS NOT NULL AND "
        "TRIM(a.assignee) != '' AND a.assignee = step.name COLLATE NOCASE AND a.assignee > step.name COLLATE BINARY "
        "ORDER BY a.assignee COLLATE NOCASE, a.assignee LIMIT 1), "
        "(SELECT a.assignee FROM actions a WHERE a.deleted_at IS NULL AND a.assignee IS NOT NULL AND "
        "TRIM(a.assignee) != '' AND a.assignee > step.name COLLATE NOCASE "
        "ORDER BY a.assignee COLLATE NOCASE, a.assignee LIMIT 1)) FROM step WHERE step.name IS NOT NULL) "
        "SELECT name FROM step WHERE name IS NOT NULL AND name != ''"));
    Json out = Json::array();
    while (QTRY(stmt.step())) {
        // SQLite columns can hold values of other types than declared, so a name that is not text
        // fails the whole command instead of being converted.
        if (stmt.column_type(0) != SQLITE_TEXT) return fail(stmt.invalid_column_type(0));
        out.push_back(stmt.get_text(0));
    }
    return out;
}

// Lists meetings with at least one counted task, the largest count first and equal counts by
// title. The LEFT JOIN keeps a count whose meeting row is gone; its title is then null.
Result<Json> task_meetings_with_tasks(Invocation& inv) {
    (void)inv.opt<std::string>("workspaceId");
    auto conn = QTRY(db_of(inv).conn.lock());
    // The counts are kept by the database as tasks are written (task_meeting_counts).
    auto stmt = QTRY(conn->prepare(
        "SELECT c.meeting_id, m.title, c.task_count FROM task_meeting_counts c LEFT JOIN meetings m ON m.id = c.meeting_id "
        "WHERE c.task_count > 0 ORDER BY c.task_count DESC, m.title"));
    Json out = Json::array();
    while (QTRY(stmt.step())) {
        if (stmt.column_type(0) != SQLITE_TEXT) return fail(stmt.invalid_column_type(0));
        // A null title is legitimate because of the LEFT JOIN, so only a title that is present and
        // not text is an error.
        if (!stmt.is_null(1) && stmt.column_type(1) != SQLITE_TEXT) return fail(stmt.invalid_column_type(1));
        Json j = Json::object();
        j["meetingId"] = stmt.get_text(0);
        j["title"] = stmt.is_null(1) ? Json(nullptr) : Json(stmt.get_text(1));
        j["taskCount"] = stmt.get_int(2);
        out.push_back(std::move(j));
    }
    return out;
}

// Sets status and position in every case, and the column according to `newColumnId`: left out
// keeps it, an empty string clears it, anything else replaces it.
Result<Json> task_move(Invocation& inv) {
    auto id = inv.arg<std::string>("id");
    auto new_status = inv.arg<std::string>("newStatus");
    auto new_sort = inv.arg<std::int64_t>("newSortOrder");
    auto new_column = inv.opt<std::string>("newColumnId");
    auto conn = QTRY(db_of(inv).conn.lock());
    QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
        // Supplies the old status for the history and rejects an unknown id, which the UPDATE
        // alone would pass over silently.
        auto old = QTRY(get_task(c, id));
        if (!old) return fail(not_found(id));
        if (!new_column) {
            QTRY(c.execute("UPDATE actions SET status = ?2, sort_order = ?3, updated_at = datetime('now') WHERE id = ?1",
                           id, new_status, new_sort));
        } else if (new_column->empty()) {
            // The empty string is stored as NULL, so "no column" has one form in the table when
            // set from here.
            QTRY(c.execute("UPDATE actions SET status = ?2, sort_order = ?3, column_id = NULL, updated_at = "
                           "datetime('now') WHERE id = ?1",
                           id, new_status, new_sort));
        } else {
            QTRY(c.execute("UPDATE actions SET status = ?2, sort_order = ?3, column_id = ?4, updated_at = "
                           "datetime('now') WHERE id = ?1",
                           id, new_status, new_sort, *new_column));
        }
        // Reordering within one status, or changing only the column, leaves no history and does
        // not touch the meeting records.
        if (old->status != new_status) {
            QCHECK(insert_task_activity(c, id, "status_changed", "user", old->status, new_status));
            QCHECK(meeting_records::follow_task_status(c, id, old->status, new_status));
        }
        return {};
    }));
    return read_back(*conn, id, disappeared(id));
}

// Renumbers the live top-level tasks of one status in their present order and returns them. The
// status alone selects the tasks; `boardId` is accepted but not used.
Result<Json> task_resequence_column(Invocation& inv) {
    (void)inv.opt<std::string>("boardId");
    auto status = inv.arg<std::string>("status");
    auto conn = QTRY(db_of(inv).conn.lock());
    return db::with_transaction(*conn, [&](db::Connection& c) -> Result<Json> {
        auto ids_stmt = QTRY(c.prepare("SELECT a.id FROM actions a WHERE a.deleted_at IS NULL AND a.parent_action_id "
                                       "IS NULL AND a.status = ?1 ORDER BY a.sort_order ASC, a.created_at ASC"));
        ids_stmt.bind(1, status);
        // The ids are read to the end before any update, because changing `sort_order` while a
        // query ordered by it is still running could make rows move under the reader.
        std::vector<std::string> ids;
        while (QTRY(ids_stmt.step())) ids.push_back(ids_stmt.get_text(0));
        // Spaces positions evenly from zero: three tasks get 0, 65536 and 131072, so a later move
        // can take a number between two neighbours without renumbering the rest. The index is
        // widened to 64 bits before the multiplication. Each row gets a new `updated_at`, even if
        // its position was already right.
        for (size_t i = 0; i < ids.size(); ++i)
            QTRY(c.execute("UPDATE actions SET sort_order = ?2, updated_at = datetime('now') WHERE id = ?1", ids[i],
                           static_cast<std::int64_t>(i) * 65536));
        // Selects again within the same transaction, so the returned tasks carry the new positions
        // and timestamps. The conditions must match those of the id query above, or the answer
        // would differ from the set that was renumbered.
        auto stmt = QTRY(c.prepare(std::string(kTaskRowQuery) +
                                   " WHERE a.deleted_at IS NULL AND a.parent_action_id IS NULL AND a.status = ?1 "
                                   "ORDER BY a.sort_order ASC, a.created_at ASC"));
        stmt.bind(1, status);
        std::vector<Task> tasks;
        while (QTRY(stmt.step())) tasks.push_back(QTRY(map_task_row(stmt)));
        // Runs once all rows are read, with further queries for each task. Every task is moved in
        // and replaced by the returned one; if a call fails the whole list is dropped.
        for (auto& t : tasks) t = QTRY(load_task_reactions(c, std::move(t)));
        return tasks_to_json(tasks);
    });
}

// Marks the row as deleted instead of removing it, so its history stays and task_get can still
// find it. The meeting records are adjusted in the same transaction, and if that fails the mark is
// undone too.
Result<Json> task_delete(Invocation& inv) {
    auto id = inv.arg<std::string>("id");
    auto conn = QTRY(db_of(inv).conn.lock());
    QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
        QTRY(c.execute("UPDATE actions SET deleted_at = datetime('now'), updated_at = datetime('now') WHERE id = ?1", id));
        return meeting_records::remove_task_item(c, id);
    }));
    return Json(nullptr);
}

// Adds the reaction if "me" has not given it yet and removes it otherwise, so two equal calls
// cancel out in `task_reactions` but leave two history rows.
Result<Json> task_reaction_toggle(Invocation& inv) {
    auto task_id = inv.arg<std::string>("taskId");
    auto kind = inv.arg<std::string>("kind");
    auto conn = QTRY(db_of(inv).conn.lock());
    QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
        // Only the presence of a row matters, not the value 1. A NULL actor is compared as '', so
        // it does not match, and reactions by other actors are neither counted nor deleted.
        auto exists = QTRY(c.query_int("SELECT 1 FROM task_reactions WHERE action_id = ?1 AND reaction = ?2 AND "
                                       "IFNULL(actor, '') = 'me'",
                                       task_id, kind));
        const char* type = "reaction_added";
        if (exists) {
            QTRY(c.execute("DELETE FROM task_reactions WHERE action_id = ?1 AND reaction = ?2 AND IFNULL(actor, '') = "
                           "'me'",
                           task_id, kind));
            type = "reaction_removed";
        } else {
            QTRY(c.execute("INSERT INTO task_reactions (id, action_id, reaction, actor, created_at) VALUES (?1, ?2, "
                           "?3, 'me', datetime('now'))",
                           uuid_v7(), task_id, kind));
        }
        // The reaction goes into the "to" value for removals as well; the activity type alone
        // tells the two apart.
        return insert_task_activity(c, task_id, type, "me", std::nullopt, kind);
    }));
    return read_back(*conn, task_id, not_found(task_id));
}

}  // namespace

// The handlers have internal linkage, so this registration is what makes them reachable from
// outside. The strings are the names callers use, and changing one breaks those callers even
// though the code still compiles.
void register_task_commands(lib::CommandRegistry& registry) {
    registry.sync("task_create", task_create);
    registry.sync("task_update", task_update);
    registry.sync("task_list", task_list);
    registry.sync("task_get", task_get);
    registry.sync("task_subtasks_list", task_subtasks_list);
    registry.sync("task_activity_list", task_activity_list);
    registry.sync("task_assignees_distinct", task_assignees_distinct);
    registry.sync("task_meetings_with_tasks", task_meetings_with_tasks);
    registry.sync("task_move", task_move);
    registry.sync("task_resequence_column", task_resequence_column);
    registry.sync("task_delete", task_delete);
    registry.sync("task_reaction_toggle", task_reaction_toggle);
}

}  // namespace quorlen::task_board
