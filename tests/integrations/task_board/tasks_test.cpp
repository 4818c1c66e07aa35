// The task commands against a migrated database: record shape, creation and update with their
// history, filters, moves, ordering, deletion, reactions, and meeting action items on the board.
#include <gtest/gtest.h>

#include "integrations/task_board/repo.h"
#include "support/command_db_test.h"

namespace quorlen::task_board {
// Both modules call their function register_commands, so the namespaces keep the two apart. Each
// declaration must match its definition, or the link fails.
void register_commands(lib::CommandRegistry& registry);
}
namespace quorlen::meeting_records {
void register_commands(lib::CommandRegistry& registry);
}

namespace quorlen::testing {
namespace {

// Registers the task commands and the meeting record commands on one registry and one database, so
// a test can write through one set and read through the other.
class TaskBoardTest : public CommandDbTest {
protected:
    TaskBoardTest() {
        task_board::register_commands(registry);
        meeting_records::register_commands(registry);
    }
    // Fails the test if the command is refused; tests that expect a refusal use err or call
    // directly.
    Json create(Json input) { return ok("task_create", {{"input", std::move(input)}}); }
    // The title is written into the extra fields last, so it wins over a title that they may
    // already hold.
    std::string create_id(const std::string& title, Json extra = Json::object()) {
        extra["title"] = title;
        return create(extra)["id"].get<std::string>();
    }
    // Keeps the order of the answer, so comparing the result also checks the sorting.
    std::vector<std::string> titles(const Json& tasks) {
        std::vector<std::string> out;
        for (const auto& t : tasks) out.push_back(t["title"].get<std::string>());
        return out;
    }
    // Tests take this count before and after a command to see whether it added history.
    std::int64_t activity_count(const std::string& id) {
        return count("SELECT COUNT(*) FROM task_activity WHERE action_id = '" + id + "'");
    }
};

TEST_F(TaskBoardTest, CreateWithOnlyTitleHasDefaultsAndOneCreatedRow) {
    Json t = create({{"title", "Write notes"}});
    // The keys are collected in the order in which the record yields them, so the comparison
    // covers the order of the fields as well as their names.
    std::vector<std::string> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "meetingId", "parentActionId", "title", "description", "bodyJson",
                                              "bodyText", "assignee", "dueDate", "priority", "status", "columnId",
                                              "sortOrder", "createdBy", "createdAt", "updatedAt", "deletedAt",
                                              "subtaskCount", "subtaskDoneCount", "sourceMeetingTitle", "tags",
                                              "reactions", "myReactions"}));
    EXPECT_EQ(t["status"], "pending");
    EXPECT_EQ(t["priority"], "medium");
    EXPECT_EQ(t["sortOrder"], 0);
    EXPECT_EQ(t["createdBy"], "user");
    EXPECT_EQ(t["createdAt"], t["updatedAt"]);
    EXPECT_EQ(t["tags"], Json::array());
    EXPECT_EQ(t["reactions"], Json::array());
    EXPECT_EQ(t["myReactions"], Json::array());
    EXPECT_TRUE(t["description"].is_null());
    EXPECT_EQ(t["id"].get<std::string>().size(), 36u);
    Json history = ok("task_activity_list", {{"actionId", t["id"]}});
    // Creation records one row and not one per field; later lines rely on that first entry.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["activityType"], "created");
    EXPECT_EQ(history[0]["actor"], "user");
    EXPECT_TRUE(history[0]["fromValue"].is_null());
    // Each insert goes to the device change log.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog WHERE entity_type = 'action'"), 1);
}

TEST_F(TaskBoardTest, CreateArgumentsAndRefusals) {
    // A null sortOrder counts as left out and gives 0, whereas a null status or priority below is
    // refused.
    EXPECT_EQ(create({{"title", "a"}, {"sortOrder", nullptr}, {"tags", {"x"}}, {"columnId", "c"}})["sortOrder"], 0);
    // Argument errors: nothing written.
    for (Json bad : {Json{{"title", "b"}, {"sortOrder", 2.5}}, Json{{"title", nullptr}}, Json{{"status", "done"}},
                     Json{{"title", "b"}, {"status", nullptr}}, Json{{"title", "b"}, {"priority", nullptr}}}) {
        // Only the refusal matters here, not its wording, so the result is tested directly.
        auto r = call("task_create", {{"input", bad}});
        EXPECT_FALSE(r) << bad.dump();
    }
    // Database refusals roll back the row and its history.
    EXPECT_NE(err("task_create", {{"input", {{"title", "c"}, {"priority", "urgent"}}}}).find("CHECK constraint failed"),
              std::string::npos);
    EXPECT_NE(err("task_create", {{"input", {{"title", "d"}, {"parentActionId", "nope"}}}}).find("FOREIGN KEY"),
              std::string::npos);
    // The one row is the task from the first line. The refused inserts with a bad priority and an
    // unknown parent left none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_activity"), 1);
}

TEST_F(TaskBoardTest, RecordReadsCountsMeetingsReactionsAndTags) {
    // The meeting is already deleted, and its title must still be shown on the task.
    exec("INSERT INTO meetings (id, title, deleted_at) VALUES ('m1', 'Gone meeting', datetime('now'))");
    std::string parent = create_id("Parent", {{"meetingId", "m1"}});
    // Three of the four sub-tasks are live, so subtaskCount is 3. Only the live 'done' one counts
    // as finished: 'cancelled' does not, and the deleted 'done' one is left out, so
    // subtaskDoneCount is 1.
    for (auto [status, deleted] : {std::pair{"done", false}, {"cancelled", false}, {"pending", false}, {"done", true}}) {
        std::string child = create_id("child", {{"parentActionId", parent}, {"status", status}});
        if (deleted) ok("task_delete", {{"id", child}});
    }
    std::string grandchild_parent = ok("task_subtasks_list", {{"parentId", parent}})[0]["id"];
    // A task one level further down must not raise the parent's count.
    create_id("grandchild", {{"parentActionId", grandchild_parent}});
    // The reaction without an actor counts towards the total of 'blocked' but is not one of "my"
    // reactions.
    exec("INSERT INTO task_reactions (id, action_id, reaction, actor) VALUES ('r1', '" + parent +
         "', 'blocked', 'me'), ('r2', '" + parent + "', 'blocked', NULL), ('r3', '" + parent + "', 'ack', 'me')");
    Json t = ok("task_get", {{"id", parent}});
    EXPECT_EQ(t["subtaskCount"], 3);
    EXPECT_EQ(t["subtaskDoneCount"], 1);
    EXPECT_EQ(t["sourceMeetingTitle"], "Gone meeting");
    EXPECT_EQ(t["myReactions"], (Json{"ack", "blocked"}));
    // A map makes the check independent of the order of the reactions.
    std::map<std::string, std::int64_t> counts;
    for (const auto& r : t["reactions"]) counts[r["reaction"]] = r["count"];
    EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"ack", 1}, {"blocked", 2}}));

    // The stored text must be, as a whole, a JSON array of strings; anything else reads as no tags
    // instead of failing. Surrounding spaces are allowed and duplicates are kept, while text after
    // the array spoils it.
    struct Case {
        const char* stored;  // nullptr: NULL
        Json tags;
    } cases[] = {{nullptr, Json::array()},         {"", Json::array()},          {"{\"a\":1}", Json::array()},
                 {"[1,2]", Json::array()},         {"null", Json::array()},      {"[\"a\"] x", Json::array()},
                 {" [\"a\",\"a\"] ", Json{"a", "a"}}, {"not json", Json::array()}};
    for (const auto& c : cases) {
        {
            // The inner block releases the database lock before task_get runs, because the command
            // needs the same database.
            auto conn = db_.lock();
            // An empty optional is bound as NULL, which differs from the empty string tested next
            // to it.
            ASSERT_TRUE(conn->execute("UPDATE actions SET tags_json = ?1 WHERE id = ?2",
                                      c.stored ? std::optional<std::string>(c.stored) : std::nullopt, parent));
        }
        EXPECT_EQ(ok("task_get", {{"id", parent}})["tags"], c.tags) << (c.stored ? c.stored : "NULL");
    }
    // An unknown identifier is answered with null here, while task_update and task_move report an
    // error.
    EXPECT_TRUE(ok("task_get", {{"id", "missing"}}).is_null());
    exec("UPDATE actions SET meeting_id = NULL WHERE id = '" + parent + "'");
    EXPECT_TRUE(ok("task_get", {{"id", parent}})["sourceMeetingTitle"].is_null());
}

TEST_F(TaskBoardTest, UpdateRecordsEachChangeAndRollsBackOnRefusal) {
    std::string id = create_id("T", {{"assignee", "Ann"}, {"bodyJson", "{\"type\":\"doc\"}"}});
    ok("task_update", {{"id", id}, {"patch", {{"tags", {"b", "c"}}}}});
    // Baseline taken after the tags are set, so the rows from creation and tagging are not counted
    // later.
    const auto before = activity_count(id);

    // An empty patch changes nothing, not even updatedAt.
    exec("UPDATE actions SET updated_at = '2000-01-01 00:00:00' WHERE id = '" + id + "'");
    // The old date makes a rewrite visible; with the real time, an update within the same second
    // could go unnoticed.
    EXPECT_EQ(ok("task_update", {{"id", id}, {"patch", Json::object()}})["updatedAt"], "2000-01-01 00:00:00");
    // The same title is rewritten but not recorded.
    EXPECT_NE(ok("task_update", {{"id", id}, {"patch", {{"title", "T"}}}})["updatedAt"], "2000-01-01 00:00:00");
    EXPECT_EQ(activity_count(id), before);

    // Changes from the tags b, c to a, b, a: 'a' is added, 'c' is removed and 'b' stays. The
    // history gets one 'tag_added' even though 'a' occurs twice, while the stored list keeps both.
    Json t = ok("task_update", {{"id", id},
                                {"patch",
                                 {{"tags", {"a", "b", "a"}},
                                  {"assignee", nullptr},
                                  {"description", ""},
                                  {"priority", "high"},
                                  {"bodyText", "x"},
                                  {"dueDate", "2026-01-01"}}}});
    EXPECT_EQ(t["tags"], (Json{"a", "b", "a"}));
    // In a patch, null clears a field and a missing key leaves it alone. An empty description is a
    // value of its own and is recorded as a change from null to "".
    EXPECT_TRUE(t["assignee"].is_null());
    // Sending bodyText alone does not touch the stored bodyJson.
    EXPECT_EQ(t["bodyJson"], "{\"type\":\"doc\"}");
    EXPECT_EQ(text("SELECT tags_json FROM actions WHERE id = '" + id + "'"), "[\"a\",\"b\",\"a\"]");
    // A multiset keeps repeats, so the check below can require each entry exactly once without
    // depending on the order of the list.
    std::multiset<std::string> got;
    for (const auto& a : ok("task_activity_list", {{"actionId", id}}))
        got.insert(a["activityType"].get<std::string>() + ":" + a["fromValue"].dump() + ">" + a["toValue"].dump());
    for (const char* want : {"tag_added:null>\"a\"", "tag_removed:\"c\">null", "assignee_changed:\"Ann\">null",
                             "description_changed:null>\"\"", "priority_changed:\"medium\">\"high\"",
                             "due_changed:null>\"2026-01-01\""})
        EXPECT_EQ(got.count(want), 1u) << want;

    // A refused status keeps the row and its history as they were, valid keys included.
    const auto rows = activity_count(id);
    // The new title is valid by itself; it must be undone together with the refused status.
    EXPECT_NE(err("task_update", {{"id", id}, {"patch", {{"title", "New"}, {"status", "bogus"}}}}).find("CHECK"),
              std::string::npos);
    EXPECT_EQ(ok("task_get", {{"id", id}})["title"], "T");
    EXPECT_EQ(activity_count(id), rows);
    EXPECT_EQ(err("task_update", {{"id", "nope"}, {"patch", {{"title", "x"}}}}), "task nope not found");
    // Wrong types inside the patch are refused as well: a number among the tags, or a number as
    // the title.
    EXPECT_FALSE(call("task_update", {{"id", id}, {"patch", {{"tags", {1}}}}}));
    EXPECT_FALSE(call("task_update", {{"id", id}, {"patch", {{"title", 3}}}}));

    ok("task_update", {{"id", id}, {"patch", {{"tags", Json::array()}}}});
    EXPECT_EQ(ok("task_get", {{"id", id}})["tags"], Json::array());
    ok("task_delete", {{"id", id}});
    // A deleted task can still be edited, and the edit does not bring it back.
    EXPECT_FALSE(ok("task_update", {{"id", id}, {"patch", {{"title", "Z"}}}})["deletedAt"].is_null());
}

TEST_F(TaskBoardTest, ATaskDeletedOnTheBoardLeavesItsMeetingsActionsToo) {
    // The tasks 't1' and 't2' point to their meeting items through source_action_id; 't3' has no
    // such link.
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'Weekly');"
         "INSERT INTO legacy_actions (id, meeting_id, text, status, source, created_at) VALUES "
         "('a1', 'm1', 'Book a room', 'open', 'summary', 1), ('a2', 'm1', 'Call Ana', 'open', 'summary', 1);"
         "INSERT INTO actions (id, meeting_id, title, source_action_id) VALUES ('t1', 'm1', 'Book a room', 'a1'), "
         "('t2', 'm1', 'Call Ana', 'a2'), ('t3', 'm1', 'Typed on the board', NULL);");
    ok("task_delete", {{"id", "t1"}});
    ok("task_delete", {{"id", "t3"}});
    // The query does not filter, so 'a1' was really removed from the table and not just marked.
    // Deleting 't3' took no item with it.
    EXPECT_EQ(text("SELECT group_concat(id) FROM legacy_actions"), "a2") << "only the copied item of the deleted task goes";
}

TEST_F(TaskBoardTest, FiltersSearchAndOrder) {
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'Weekly')");
    create_id("abc pending", {{"assignee", "Ann"}, {"dueDate", "2000-01-01"}, {"meetingId", "m1"}});
    std::string done = create_id("done one", {{"status", "done"}, {"priority", "high"}});
    // The empty due date is not NULL: it is not found by "no_due", but as text it sorts before any
    // date and so counts as overdue.
    create_id("cancelled one", {{"status", "cancelled"}, {"dueDate", ""}, {"bodyText", "Budget notes"}});
    create_id("child", {{"parentActionId", done}});
    // Dates relative to the database's own clock keep the windows "today" and "this_week" valid on
    // whatever day the test runs.
    exec("UPDATE actions SET due_date = date('now') WHERE title = 'done one'");
    exec("UPDATE actions SET due_date = date('now', '+7 days') WHERE title = 'child'");

    // Without a filter, finished tasks are hidden; an empty filter shows them. Unknown windows
    // such as "Today", blank searches, empty status lists and the keys boardId, workspaceId and
    // tags do not narrow the result. The underscore in "a_c p" matches the 'b' as a wildcard. The
    // expected order agrees with sorting by status text: cancelled, done, pending.
    struct Case {
        Json filter;  // null: no filter at all
        std::vector<std::string> titles;
    } cases[] = {
        {nullptr, {"cancelled one", "abc pending"}},
        {Json::object(), {"cancelled one", "done one", "abc pending"}},
        {{{"includeSubtasks", true}}, {"cancelled one", "done one", "abc pending", "child"}},
        {{{"statuses", Json::array()}}, {"cancelled one", "done one", "abc pending"}},
        {{{"statuses", {"done"}}, {"includeDone", false}}, {}},
        {{{"assignees", {"Ann"}}}, {"abc pending"}},
        {{{"priorities", {"high", "low"}}}, {"done one"}},
        {{{"sourceMeetingIds", {"m1"}}}, {"abc pending"}},
        {{{"dueWindow", "today"}}, {"done one"}},
        {{{"dueWindow", "Today"}}, {"cancelled one", "done one", "abc pending"}},
        {{{"dueWindow", "no_due"}}, {}},
        {{{"dueWindow", "overdue"}}, {"cancelled one", "abc pending"}},
        {{{"dueWindow", "this_week"}, {"includeSubtasks", true}}, {"done one", "child"}},
        {{{"search", "a_c p"}}, {"abc pending"}},
        {{{"search", "ABC"}}, {"abc pending"}},
        {{{"search", "budget"}}, {"cancelled one"}},
        {{{"search", "  "}}, {"cancelled one", "done one", "abc pending"}},
        {{{"search", "%'; DROP TABLE actions; --"}}, {}},
        {{{"boardId", "x"}, {"workspaceId", "w"}, {"tags", {"t"}}}, {"cancelled one", "done one", "abc pending"}},
    };
    for (const auto& c : cases) {
        Json args = Json::object();
        // A null filter leaves the argument out completely, which is a different case from passing
        // an empty object.
        if (!c.filter.is_null()) args["filter"] = c.filter;
        EXPECT_EQ(titles(ok("task_list", args)), c.titles) << c.filter.dump();
    }
    EXPECT_FALSE(call("task_list", {{"filter", {{"includeDone", "yes"}}}}));
    // Unlike the optional fields of a new task, includeDone does not accept null as "not given".
    EXPECT_FALSE(call("task_list", {{"filter", {{"includeDone", nullptr}}}}));
}

TEST_F(TaskBoardTest, AssigneesAndMeetingsWithTasks) {
    // The deleted meeting 'm1' must still be listed, since it has live tasks. 'm2' has only a
    // sub-task and must not be.
    exec("INSERT INTO meetings (id, title, deleted_at) VALUES ('m1', 'Old', datetime('now')), ('m2', 'Sub only', NULL)");
    create_id("a", {{"assignee", "Ann"}, {"meetingId", "m1"}});
    create_id("b", {{"assignee", "ann"}, {"meetingId", "m1"}});
    // An assignee of nothing but spaces is left out of the list of names.
    std::string c = create_id("c", {{"assignee", "  "}});
    create_id("d", {{"parentActionId", c}, {"meetingId", "m2"}});
    exec("INSERT INTO actions (id, title, meeting_id) VALUES ('orphan', 'o', NULL)");
    Json names = ok("task_assignees_distinct");
    ASSERT_EQ(names.size(), 2u);
    // Compared as a set, because this step only shows that names differing in case stay separate;
    // the order is checked further down.
    EXPECT_EQ(std::set<std::string>({names[0], names[1]}), (std::set<std::string>{"Ann", "ann"}));
    // The list steps from name to name through an index: every live name once, case folded then
    // exact, none skipped where names tie when folded or sit beside deleted and blank ones.
    for (const char* name : {"bob", "Bob", "BOB", "bob", " dan", "carl", "Ann", "x"}) create_id("t", {{"assignee", name}});
    exec("INSERT INTO actions (id, title, assignee, deleted_at) VALUES ('gone', 'g', 'Bea', datetime('now')), "
         "('gone2', 'g', 'zed', datetime('now'))");
    // The space in " dan" is kept and sorts before the letters. "BOB", "Bob" and "bob" are equal
    // when folded, so their exact bytes decide, and capitals come first. The second "bob" and
    // "Ann" add nothing, and the deleted "Bea" and "zed" are missing.
    EXPECT_EQ(ok("task_assignees_distinct"), Json::parse(R"([" dan", "Ann", "ann", "BOB", "Bob", "bob", "carl", "x"])"));
    Json meetings = ok("task_meetings_with_tasks", {{"workspaceId", nullptr}});
    ASSERT_EQ(meetings.size(), 1u);
    // The 2 is the tasks 'a' and 'b'; the sub-task 'd' belongs to the other meeting.
    EXPECT_EQ(meetings[0], (Json{{"meetingId", "m1"}, {"title", "Old"}, {"taskCount", 2}}));

    // The counts are kept by the database: tasks moved, set aside, promoted and removed by plain SQL
    // (as a sync or a repair writes them) leave them equal to a recount.
    const std::vector<std::string> writes = {
        "UPDATE actions SET meeting_id = 'm2' WHERE title = 'b'",
        "UPDATE actions SET deleted_at = datetime('now') WHERE title = 'a'",
        "UPDATE actions SET parent_action_id = NULL WHERE title = 'd'",
        "INSERT INTO meetings (id, title) VALUES ('m3', 'Late')",
        "INSERT INTO actions (id, title, meeting_id) VALUES ('late', 'late', 'm3')",
        "DELETE FROM actions WHERE id = 'late'",
        "UPDATE actions SET deleted_at = NULL WHERE title = 'a'",
    };
    // Followed through: moving 'b' gives m1 and m2 one task each, deleting 'a' leaves m2 with 1,
    // and promoting 'd' makes it 2. The new meeting m3 is listed only while its task exists, and
    // restoring 'a' brings m1 back with 1.
    for (const auto& sql : writes) {
        // Names the statement in a failure that arises inside the commands, too.
        SCOPED_TRACE(sql);
        exec(sql);
        std::string kept;
        for (const auto& m : ok("task_meetings_with_tasks"))
            kept += m["meetingId"].get<std::string>() + ":" + std::to_string(m["taskCount"].get<int>()) + ",";
        // Counts afresh from the tasks under the same rules: live, top level and with a meeting.
        // The order is part of the check, most tasks first and then by title.
        auto recount = text("SELECT group_concat(meeting_id || ':' || n || ',', '') FROM (SELECT meeting_id, COUNT(*) AS n "
                            "FROM actions WHERE meeting_id IS NOT NULL AND deleted_at IS NULL AND parent_action_id IS NULL "
                            "GROUP BY meeting_id ORDER BY n DESC, (SELECT title FROM meetings WHERE id = meeting_id))");
        // With no rows group_concat gives NULL, which has to compare as the empty text.
        EXPECT_EQ(kept, recount.value_or("")) << sql;
    }
}

TEST_F(TaskBoardTest, MoveResequenceDeleteAndReactions) {
    // Two tasks share position 5, so the later resequencing has to break the tie by creation
    // order.
    std::string a = create_id("a", {{"sortOrder", 5}});
    std::string b = create_id("b", {{"sortOrder", 5}});
    std::string c = create_id("c", {{"sortOrder", 7}, {"tags", {"x"}}});
    create_id("sub", {{"parentActionId", a}, {"sortOrder", 3}});
    std::string gone = create_id("gone", {{"sortOrder", 1}});
    // The deleted task keeps position 1; a resequencing that included it would shift the others.
    ok("task_delete", {{"id", gone}});
    const auto oplog = count("SELECT COUNT(*) FROM sync_oplog");

    // Same status: position and nothing in the history; a column kept, cleared or set.
    Json moved = ok("task_move", {{"id", a}, {"newStatus", "pending"}, {"newSortOrder", -3}, {"newColumnId", "col"}});
    EXPECT_EQ(moved["sortOrder"], -3);
    EXPECT_EQ(moved["columnId"], "col");
    // One move is one entry in the change log, even though it changes both position and column.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog") - oplog, 1);
    EXPECT_EQ(ok("task_move", {{"id", a}, {"newStatus", "pending"}, {"newSortOrder", 5}})["columnId"], "col");
    // A null column means "leave it", the same as a missing key. Only the empty string clears it,
    // as the next call shows.
    EXPECT_EQ(ok("task_move", {{"id", a}, {"newStatus", "pending"}, {"newSortOrder", 5}, {"newColumnId", nullptr}})["columnId"],
              "col");
    EXPECT_TRUE(ok("task_move", {{"id", a}, {"newStatus", "pending"}, {"newSortOrder", 5}, {"newColumnId", ""}})["columnId"]
                    .is_null());
    // Just the 'created' row: moves within the same status leave no history.
    EXPECT_EQ(activity_count(a), 1);

    // Resequence: 5, 5, 7 in creation order become 0, 65536, 131072; sub-task and deleted keep theirs.
    Json seq = ok("task_resequence_column", {{"boardId", "ignored"}, {"status", "pending"}});
    EXPECT_EQ(titles(seq), (std::vector<std::string>{"a", "b", "c"}));
    // Positions are 65536 apart, so the third task gets 2 * 65536 = 131072.
    EXPECT_EQ(seq[2]["sortOrder"], 131072);
    EXPECT_EQ(count("SELECT sort_order FROM actions WHERE title = 'sub'"), 3);
    EXPECT_EQ(count("SELECT sort_order FROM actions WHERE title = 'gone'"), 1);
    // No task has this status and nothing is written, so the answer is an empty list and not a
    // constraint error.
    EXPECT_EQ(ok("task_resequence_column", {{"status", "bogus"}}), Json::array());

    // A status change is recorded; a bad status changes nothing.
    ok("task_move", {{"id", b}, {"newStatus", "done"}, {"newSortOrder", 0}});
    // Checks the old and the new value together, so an entry with the two swapped would not count.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_activity WHERE action_id = '" + b +
                    "' AND activity_type = 'status_changed' AND actor = 'user' AND from_value = 'pending' AND "
                    "to_value = 'done'"),
              1);
    Json history;
    EXPECT_NE(err("task_move", {{"id", c}, {"newStatus", "bogus"}, {"newSortOrder", 1}}).find("CHECK"), std::string::npos);
    EXPECT_EQ(ok("task_get", {{"id", c}})["status"], "pending");
    EXPECT_EQ(err("task_move", {{"id", "nope"}, {"newStatus", "done"}, {"newSortOrder", 1}}), "task nope not found");
    EXPECT_FALSE(call("task_move", {{"id", c}, {"newStatus", "done"}, {"newSortOrder", 1.5}}));
    // Moving a deleted task works and leaves it deleted.
    EXPECT_FALSE(ok("task_move", {{"id", gone}, {"newStatus", "done"}, {"newSortOrder", 1}})["deletedAt"].is_null());

    // Reactions toggle on and off with two history rows; a bad kind adds nothing.
    EXPECT_EQ(ok("task_reaction_toggle", {{"taskId", c}, {"kind", "ack"}})["myReactions"], Json{"ack"});
    EXPECT_EQ(ok("task_reaction_toggle", {{"taskId", c}, {"kind", "ack"}})["myReactions"], Json::array());
    history = ok("task_activity_list", {{"actionId", c}});
    std::multiset<std::string> kinds;
    // The kind stands in toValue for a removal too, not in fromValue.
    for (const auto& h : history) kinds.insert(h["activityType"].get<std::string>() + ":" + h["toValue"].dump());
    EXPECT_EQ(kinds.count("reaction_added:\"ack\""), 1u);
    EXPECT_EQ(kinds.count("reaction_removed:\"ack\""), 1u);
    const auto rows = activity_count(c);
    EXPECT_NE(err("task_reaction_toggle", {{"taskId", c}, {"kind", "love"}}).find("CHECK"), std::string::npos);
    // The refused kind must not leave a history row without its reaction.
    EXPECT_EQ(activity_count(c), rows);

    // Deleting twice answers null both times; sub-tasks of a deleted parent stay listed.
    EXPECT_TRUE(ok("task_delete", {{"id", a}}).is_null());
    EXPECT_TRUE(ok("task_delete", {{"id", a}}).is_null());
    EXPECT_TRUE(ok("task_delete", {{"id", "none"}}).is_null());
    // Deleting a parent does not delete its sub-tasks; 'sub' is still live and reachable.
    EXPECT_EQ(titles(ok("task_subtasks_list", {{"parentId", a}})), std::vector<std::string>{"sub"});
    // An unknown task has an empty history, not an error.
    EXPECT_EQ(ok("task_activity_list", {{"actionId", "none"}}), Json::array());
}

// Meeting action items are tasks: both issues' commands see the same rows.
TEST_F(TaskBoardTest, MeetingActionItemsShowOnTheBoardAndMovesReadBack) {
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'Planning')");
    Json action = ok("create_action", {{"input", {{"meetingId", "m1"}, {"body", std::string(100, 'x')}}}});
    const std::string id = action["id"];
    Json listed = ok("task_list", {{"filter", Json::object()}});
    ASSERT_EQ(listed.size(), 1u);
    // The body has 100 characters and the title takes the first 80.
    EXPECT_EQ(listed[0]["title"], std::string(80, 'x'));
    EXPECT_EQ(listed[0]["sourceMeetingTitle"], "Planning");
    // An item made through create_action has no creator, unlike a task made on the board, which
    // gets 'user'.
    EXPECT_TRUE(listed[0]["createdBy"].is_null());
    EXPECT_EQ(listed[0]["status"], "pending");

    // Four task statuses fall onto three words: both 'pending' and 'in_progress' read as "open" on
    // the meeting side, so the word alone cannot restore the status.
    struct Case {
        const char* status;
        const char* word;
    } cases[] = {{"in_progress", "open"}, {"done", "done"}, {"cancelled", "dismissed"}, {"pending", "open"}};
    for (const auto& c : cases) {
        ok("task_move", {{"id", id}, {"newStatus", c.status}, {"newSortOrder", 0}});
        EXPECT_EQ(ok("list_actions", {{"meetingId", "m1"}})[0]["status"], c.word) << c.status;
    }
    // The opposite direction: "dismissed" written through the meeting command is stored as
    // 'cancelled'.
    ok("update_action", {{"input", {{"id", id}, {"status", "dismissed"}}}});
    EXPECT_EQ(ok("task_get", {{"id", id}})["status"], "cancelled");
    EXPECT_EQ(ok("task_reaction_toggle", {{"taskId", id}, {"kind", "important"}})["myReactions"], Json{"important"});
}

// A task copied from an item of the meeting store finishes and reopens the item with it, by a move
// or an edit, and a new title is the item's new text, so the meeting shows it as the board does;
// a copy's other changes leave it alone.
TEST_F(TaskBoardTest, FinishingACopiedTaskFinishesItsMeetingItem) {
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'Planning')");
    // 'other' is never linked to a task, so it shows whether a change reaches more than its own
    // item.
    exec("INSERT INTO legacy_actions (id, meeting_id, text, status, created_at) VALUES "
         "('li', 'm1', 'send', 'open', 1), ('other', 'm1', 'other', 'open', 1)");
    // sourceActionId ties the new task to the item 'li'; the changes below travel along this link.
    const std::string id = ok("create_action", {{"input", {{"meetingId", "m1"}, {"body", "send"}, {"sourceActionId", "li"}}}})["id"];
    // Belongs to the same meeting but has no source item, so sharing a meeting is not enough to
    // pass changes on.
    const std::string plain = create_id("plain", {{"meetingId", "m1"}});
    // Packs status, whether a completion time is set (1 or 0) and text into one string, so each
    // step can check all three at once.
    auto item = [&] {
        return *text("SELECT status || ':' || (completed_at IS NOT NULL) || ':' || text FROM legacy_actions WHERE id = 'li'");
    };

    ok("task_move", {{"id", id}, {"newStatus", "done"}, {"newSortOrder", 0}});
    EXPECT_EQ(item(), "completed:1:send");
    ok("task_update", {{"id", id}, {"patch", {{"status", "in_progress"}}}});
    // Reopening also clears the completion time, hence the 0.
    EXPECT_EQ(item(), "open:0:send");
    ok("task_update", {{"id", id}, {"patch", {{"status", "pending"}, {"title", "send it"}}}});
    // Going from 'in_progress' to 'pending' leaves the item open; the title in the same patch
    // becomes its text.
    EXPECT_EQ(item(), "open:0:send it");
    ok("task_update", {{"id", id}, {"patch", {{"status", "done"}, {"description", "to all"}}}});
    // The description stays on the task: the item is completed but its text is still the title.
    EXPECT_EQ(item(), "completed:1:send it");
    ok("task_move", {{"id", plain}, {"newStatus", "done"}, {"newSortOrder", 0}});
    ok("task_update", {{"id", plain}, {"patch", {{"title", "renamed"}}}});
    // Neither finishing nor renaming the unlinked task changed the other item.
    EXPECT_EQ(*text("SELECT group_concat(status || ':' || text) FROM legacy_actions WHERE id != 'li'"), "open:other");
}

TEST_F(TaskBoardTest, Boards) {
    Json boards = ok("task_board_list");
    // A migrated database already contains these two boards before anything is created.
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[0]["id"], "board_all");
    EXPECT_EQ(boards[1]["id"], "board_by_meeting");

    Json b = ok("task_board_create", {{"name", "Mine"}});
    EXPECT_TRUE(b["workspaceId"].is_null());
    EXPECT_TRUE(b["columnOrderJson"].is_null());
    EXPECT_EQ(b["isSystem"], false);
    EXPECT_EQ(b["sortOrder"], 0);
    EXPECT_EQ(b["createdAt"], b["updatedAt"]);
    EXPECT_NE(b["createdAt"].get<std::string>().find("+00:00"), std::string::npos);
    const std::string id = b["id"];
    exec("INSERT INTO workspaces (id, name) VALUES ('w1', 'W')");
    Json wb = ok("task_board_create", {{"name", "Work"}, {"workspaceId", "w1"}, {"filterJson", "{}"}});
    EXPECT_EQ(ok("task_board_list").size(), 4u);
    Json in_w = ok("task_board_list", {{"workspaceId", "w1"}});
    // The two built-in boards are listed for the workspace along with its own; "Mine", which has
    // no workspace, is not.
    ASSERT_EQ(in_w.size(), 3u);
    EXPECT_EQ(in_w[2]["id"], wb["id"]);

    // The whole record is compared, so an empty patch must leave updatedAt alone as well.
    EXPECT_EQ(ok("task_board_update", {{"id", id}, {"patch", Json::object()}}), b);
    // For boards a null in the patch means "unchanged". In a task patch, null clears the assignee.
    EXPECT_EQ(ok("task_board_update", {{"id", id}, {"patch", {{"name", nullptr}, {"workspaceId", nullptr}}}}), b);
    Json changed = ok("task_board_update", {{"id", id}, {"patch", {{"columnOrderJson", "[{\"id\":\"c1\"}]"}, {"sortOrder", 4}}}});
    EXPECT_EQ(changed["columnOrderJson"], "[{\"id\":\"c1\"}]");
    EXPECT_EQ(changed["sortOrder"], 4);
    // An unknown board gives the database's own message here, while deleting one names the board.
    EXPECT_EQ(err("task_board_update", {{"id", "nope"}, {"patch", {{"name", "x"}}}}), "Query returned no rows");
    EXPECT_FALSE(call("task_board_update", {{"id", id}, {"patch", {{"sortOrder", 1.5}}}}));
    EXPECT_FALSE(call("task_board_update", {{"id", id}, {"patch", {{"name", 1}}}}));

    // Built-in boards cannot be deleted, and the refusal names the identifier.
    EXPECT_EQ(err("task_board_delete", {{"id", "board_all"}}), "cannot delete system board: board_all");
    EXPECT_EQ(err("task_board_delete", {{"id", "nope"}}), "board nope not found");
    EXPECT_TRUE(ok("task_board_delete", {{"id", id}}).is_null());
    // Four boards less the deleted one.
    EXPECT_EQ(ok("task_board_list").size(), 3u);
    // Deletion only stamps the board: it leaves the list but can still be read by its identifier.
    EXPECT_FALSE(ok("task_board_get", {{"id", id}})["deletedAt"].is_null());
    EXPECT_TRUE(ok("task_board_get", {{"id", "nope"}}).is_null());
}

}  // namespace
}  // namespace quorlen::testing
