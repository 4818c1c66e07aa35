// The commands a view calls when it opens must cost the same whether the user has ten rows or a
// hundred thousand: no statement they run may read a growing table from end to end or sort it.
// The database is opened as the program opens it (migrations, then the start-up steps that add
// indexes), every statement each command runs is caught by a trace, and its query plan is read.
// Plans, not timings: a plan says what a statement will do at any size. And since a plan line that
// says SEARCH may still walk every row of a table (an index that does not match the filter), each
// statement's work is measured too: the virtual machine's steps, at two sizes of the data.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "data_ops/one_time_steps.h"
#include "db/connection.h"
#include "db/db_state.h"
#include "platform/paths.h"
#include "startup/commands.h"
#include "support/in_process_app.h"
#include "support/temp_home.h"

using namespace quorlen;

namespace {

// Tables whose size the user's settings or a fixed catalogue bound, not the amount of use: a
// view may read these whole. The memory vocabulary is bounded by the memory bounds (maximum
// interests, clusters and tags), and so are the pairs of its tags the graph links.
const std::set<std::string> kBoundedTables = {
    "app_settings", "workspaces",       "nl_workspaces", "task_boards",      "task_board_columns", "mem_interests",
    "mem_clusters", "mem_tag_clusters", "mem_tags",      "schema_history",   "nl_onboarding",      "themes",
    "mem_prompts",  "layouts",          "local_model_state", "mem_tag_pair_counts"};

// Tables that grow with every use of the program (tasks, reports, memory chunks, tags): a scan of
// one is allowed only with a measurement that shows its cost does not grow with it.
const std::set<std::string> kGrowsWithUse = {
    "actions",      "legacy_actions", "task_activity", "task_reactions", "legacy_reports", "mem_content_chunks",
    "mem_chunk_tags", "element_tags", "tags",          "nl_tags",        "nl_card_tags"};

// One run of a statement: the rows it answered and the steps its program took to find them
// (SQLite counts a step per instruction, so per row visited by a scan or an index walk alike).
struct StatementRun {
    std::string sql;
    std::int64_t rows = 0;
    std::int64_t steps = 0;
};

std::vector<StatementRun>* g_runs = nullptr;
std::map<void*, std::size_t> g_running;

int on_trace(unsigned kind, void*, void* p, void*) {
    if (!g_runs) return 0;
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    if (kind == SQLITE_TRACE_STMT) {
        const char* sql = sqlite3_sql(stmt);
        // Statements of triggers arrive as "-- TRIGGER name" comments; their plans are not the view's.
        if (!sql || std::string_view(sql).find_first_not_of(" \t\n") == std::string_view::npos ||
            std::string_view(sql).starts_with("--"))
            return 0;
        sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
        g_running[stmt] = g_runs->size();
        g_runs->push_back({sql});
    } else if (auto it = g_running.find(stmt); it != g_running.end()) {
        if (kind == SQLITE_TRACE_ROW) ++(*g_runs)[it->second].rows;
        if (kind == SQLITE_TRACE_PROFILE) {
            (*g_runs)[it->second].steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
            g_running.erase(it);
        }
    }
    return 0;
}

// The table an alias in a plan line stands for, read from the statement's FROM and JOIN clauses.
std::string table_of(const std::string& sql, const std::string& name) {
    static const std::regex words(R"(\b(?:FROM|JOIN)\s+(\w+)(?:\s+AS)?\s+(\w+))", std::regex::icase);
    for (std::sregex_iterator it(sql.begin(), sql.end(), words), end; it != end; ++it)
        if ((*it)[2] == name) return (*it)[1];
    return name;
}

struct PlanFinding {
    std::vector<std::string> scans;   // growing tables read from end to end
    std::vector<std::string> tables;  // every table the plan reads
    bool sorts = false;               // a temporary B-tree for ORDER BY
};

// A growing table a command may read from end to end, and why that costs no more as it grows.
struct AllowedScan {
    std::string table;
    const char* reason;
};

// Reads the plan of `sql`. A growing table may be scanned only where `allowed` names it.
PlanFinding read_plan(db::Connection& conn, const std::string& sql, const std::vector<AllowedScan>& allowed) {
    PlanFinding out;
    auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(stmt) << sql << ": " << (stmt ? "" : stmt.error());
    if (!stmt) return out;
    static const std::regex read(R"(^(SCAN|SEARCH) (\w+)( VIRTUAL TABLE)?)");
    while (true) {
        auto row = stmt->step();
        if (!row || !*row) break;
        std::string detail = stmt->get_text(3);
        // "RIGHT PART OF ORDER BY" only orders rows that tie on an index's order: not a sort of the table.
        if (detail == "USE TEMP B-TREE FOR ORDER BY") out.sorts = true;
        std::smatch m;
        if (!std::regex_search(detail, m, read)) continue;
        const std::string table = table_of(sql, m[2]);
        // A common table expression or a constant row is no stored table.
        auto stored = conn.query_int("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?1", table);
        if (!stored || stored->value_or(0) == 0) continue;
        out.tables.push_back(table);
        if (m[1] != "SCAN" || m[3].matched || kBoundedTables.contains(table)) continue;
        if (std::ranges::any_of(allowed, [&](const AllowedScan& a) { return a.table == table; })) continue;
        out.scans.push_back(detail);
    }
    return out;
}

class ViewQueryPlans : public quorlen::testing::TempHomeTest, public quorlen::testing::InProcessApp {
protected:
    ViewQueryPlans() {
        auto app_data = platform::app_data_dir().value();
        auto opened = db::open_and_migrate(app_data);
        EXPECT_TRUE(opened) << opened.error();
        auto steps = data_ops::run_one_time_steps(opened->conn, app_data);
        EXPECT_TRUE(steps) << steps.error();
        state_ = std::make_shared<db::DbState>(std::move(opened->conn));
        states.manage(state_);
        startup::register_all_commands(registry);
    }

    std::shared_ptr<db::DbState> state_;
};

}  // namespace

TEST_F(ViewQueryPlans, ViewsOpenWithoutReadingOrSortingAGrowingTable) {
    {
        auto conn = state_->conn.lock().value();
        auto seeded = conn->exec(
            "INSERT INTO nl_workspaces (id, name, created_at) VALUES ('w', 'W', 0);"
            "INSERT INTO nl_nodes (id, workspace_id, parent_id, name, level, created_at) VALUES ('n', 'w', NULL, 'N', 0, 1);");
        ASSERT_TRUE(seeded) << seeded.error();
    }
    struct Case {
        const char* view;
        const char* command;
        Json args;
        std::vector<AllowedScan> scans = {};  // growing tables it may read whole, and why
        std::string sorted = "";  // a statement (part of its text) whose sort the command itself bounds
        // SQL that adds rows to the growing tables it reads. Every command is measured after all of
        // these have run once and again after they have run ten times.
        std::string grow = "";
    };
    // Notes are written over months, not all in one second (a tie on the instant is ordered by
    // row id, which the instant index does not hold).
    const std::string kSomeInstant = "datetime('now', '-' || abs(random() % 10000000) || ' seconds')";
    // A counter of 1..n for the growth statements.
    const auto rows = [](int n) {
        return "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) + ") ";
    };
    const std::vector<Case> cases = {
        {"meetings", "storage_get_meetings", {{"limit", 100}, {"offset", 0}},
         {{"legacy_meetings", "a page newest first off the creation index, unfiltered: it stops at the page's end"}}, "",
         rows(200) + "INSERT INTO legacy_meetings (id, title, created_at, status) "
                     "SELECT lower(hex(randomblob(8))), 'M', abs(random() % 100000), 'completed' FROM k"},
        // A meeting's page reads its own lines, however many other meetings hold.
        {"meetings", "storage_get_transcript_lines", {{"meetingId", "shown"}}, {}, "",
         rows(200) + "INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) "
                     "SELECT lower(hex(randomblob(8))), CASE WHEN i % 100 = 0 THEN 'shown' ELSE lower(hex(randomblob(4))) END, "
                     "'words', abs(random() % 100000) FROM k"},
        {"meetings", "nc_search_notes_for_linking", {{"query", ""}, {"limit", 100}},
         {{"notes", "a page newest first off the instant index: it passes over deleted notes only"}}, "",
         rows(200) + "INSERT INTO notes (id, workspace_id, title, updated_at) "
                     "SELECT lower(hex(randomblob(8))), 'unclassified', 'N', " + kSomeInstant + " FROM k"},
        // The tree notes are read whole and sorted only while the tree holds at most 1,000 nodes
        // (counted first, with a LIMIT); a larger tree is walked in the instant index's order. The
        // tree grows past that bound here, so both sizes measure the walk.
        {"notes", "nc_search_notes_with_content", {{"query", ""}, {"limit", 25}},
         {{"nl_nodes", "counted up to 1,001 only, and read whole only while the tree is at most 1,000 nodes"},
          {"notes", "a page newest first off the instant index: it passes over deleted and tree notes only"}},
         "nl_nodes nl CROSS JOIN notes n",
         // Tree notes: a note and its node under one id.
         rows(1100) + "INSERT INTO notes (id, workspace_id, title, updated_at) "
                      "SELECT 'tree-' || lower(hex(randomblob(8))), 'unclassified', 'T', " + kSomeInstant + " FROM k;"
                      "INSERT INTO nl_nodes (id, workspace_id, parent_id, name, level, created_at) "
                      "SELECT n.id, 'w', NULL, 'N', 0, 0 FROM notes n WHERE n.id LIKE 'tree-%' "
                      "AND NOT EXISTS (SELECT 1 FROM nl_nodes x WHERE x.id = n.id)"},
        {"notes", "list_workspaces", Json::object()},
        {"notes", "list_notes", {{"workspaceId", "unclassified"}}},
        {"tasks", "task_board_list", Json::object()},
        {"tasks", "task_list", {{"filter", {{"includeDone", true}}}}},
        // Finished tasks hidden: the open tasks' own index, in the board's order. Finished tasks
        // added leave the rows it steps over and does not answer where they were.
        {"tasks", "task_list", {{"filter", {{"includeDone", false}}}},
         {{"actions", "the open tasks' partial index, every open top-level task answered"}}, "",
         // Each in a meeting of its own, which adds a count for the board's meeting filter.
         rows(200) + "INSERT INTO meetings (id, title) SELECT 'grown-' || lower(hex(randomblob(8))), 'M' FROM k;"
                     "INSERT INTO actions (id, title, status, meeting_id) "
                     "SELECT lower(hex(randomblob(8))), 'done', 'done', m.id FROM meetings m WHERE m.id LIKE 'grown-%' "
                     "AND NOT EXISTS (SELECT 1 FROM actions a WHERE a.meeting_id = m.id)"},
        {"tasks", "task_assignees_distinct", Json::object()},
        // One kept count per meeting with tasks, every one answered, ordered by the count: no index
        // holds a count. The finished tasks above each add a meeting's count.
        {"tasks", "task_meetings_with_tasks", Json::object(),
         {{"task_meeting_counts", "one row per meeting with tasks, every row answered"}}, "ORDER BY c.task_count DESC"},
        {"library", "nl_get_workspaces", Json::object()},
        {"library", "nl_get_nodes", {{"workspaceId", "w"}}},
        {"library", "nl_get_manual_notes", {{"workspaceId", "w"}}},
        {"library", "nl_get_documents", {{"workspaceId", "w"}, {"nodeId", "n"}}},
        {"memory", "mem_sample_chunks", {{"limit", 20}},
         {{"mem_content_chunks", "a page newest first by row id: it passes over chunks kept out of the memory only"}}, "",
         "INSERT OR IGNORE INTO elements (id, owner_note_id, element_type, source_id) "
         "VALUES ('grown', 'unclassified', 'note_card', 'grown');" +
             rows(200) +
             "INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, content_hash) "
             "SELECT lower(hex(randomblob(8))), 'grown', random(), 'chunk', 0, 5, 'h' FROM k"},
        // Answers every report (what the command is for): it reads no row it does not answer.
        {"reports", "db_get_reports", Json::object(),
         {{"legacy_reports", "every row answered, newest first off the creation index"}}, "",
         rows(200) + "INSERT INTO legacy_reports (id, title, report_type, content, created_at) "
                     "SELECT lower(hex(randomblob(8))), 'R', 'summary', 'c', abs(random() % 100000) FROM k"},
        {"graph", "graph_get_data", Json::object()},
    };
    // Runs a command with every statement traced.
    auto traced = [&](const Case& c) {
        std::vector<StatementRun> runs;
        {
            auto conn = state_->conn.lock().value();
            sqlite3_trace_v2(conn->handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_ROW | SQLITE_TRACE_PROFILE, on_trace, nullptr);
        }
        g_runs = &runs;
        auto result = call(c.command, c.args);
        g_runs = nullptr;
        g_running.clear();
        auto conn = state_->conn.lock().value();
        sqlite3_trace_v2(conn->handle(), 0, nullptr, nullptr);
        EXPECT_TRUE(result) << c.command << ": " << result.error();
        return runs;
    };
    // Per statement, its steps and answered rows over all its runs in one call of the command.
    struct Work {
        std::int64_t steps = 0;
        std::int64_t rows = 0;
    };
    auto work = [](const std::vector<StatementRun>& runs) {
        std::map<std::string, Work> out;
        for (const auto& r : runs) {
            out[r.sql].steps += r.steps;
            out[r.sql].rows += r.rows;
        }
        return out;
    };
    auto grow = [&](int times) {
        auto conn = state_->conn.lock().value();
        for (int i = 0; i < times; ++i)
            for (const auto& c : cases) {
                if (c.grow.empty()) continue;
                auto grown = conn->exec(c.grow);
                ASSERT_TRUE(grown) << c.command << ": " << grown.error();
            }
    };
    auto count = [&](const std::string& table) {
        auto conn = state_->conn.lock().value();
        return conn->query_int("SELECT COUNT(*) FROM " + table).value().value_or(0);
    };

    grow(1);
    std::vector<std::map<std::string, Work>> small;
    std::map<std::string, std::int64_t> allowed_rows;
    for (const auto& c : cases) {
        const auto runs = traced(c);
        EXPECT_FALSE(runs.empty()) << c.command << " ran no statement: the trace missed it";
        small.push_back(work(runs));
        for (const auto& run : runs) {
            const std::string& sql = run.sql;
            auto conn = state_->conn.lock().value();
            auto plan = read_plan(*conn, sql, c.scans);
            for (const auto& scan : plan.scans)
                ADD_FAILURE() << c.view << " view, " << c.command << " reads a growing table whole (" << scan << "): " << sql;
            if (!c.sorted.empty() && sql.find(c.sorted) != std::string::npos) continue;
            bool only_bounded = std::all_of(plan.tables.begin(), plan.tables.end(),
                                            [](const std::string& t) { return kBoundedTables.contains(t); });
            EXPECT_FALSE(plan.sorts && !only_bounded)
                << c.view << " view, " << c.command << " sorts a growing table: " << sql;
        }
        for (const auto& allowed : c.scans) allowed_rows.emplace(allowed.table, count(allowed.table));
    }

    // Ten times the data: a statement may take more steps only in step with the rows its command
    // answers more (a command that answers every task also reads every task's reactions).
    grow(9);
    for (const auto& [table, before] : allowed_rows)
        EXPECT_GT(count(table), before) << "a command may read " << table << " whole, but nothing grows it to measure that";
    auto answered = [](const std::map<std::string, Work>& statements) {
        std::int64_t rows = 0;
        for (const auto& [sql, w] : statements) rows += w.rows;
        return std::max<std::int64_t>(rows, 1);
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto now = work(traced(c));
        const double more = std::max(1.0, static_cast<double>(answered(now)) / static_cast<double>(answered(small[i])));
        for (const auto& [sql, big] : now) {
            const Work was = small[i].contains(sql) ? small[i].at(sql) : Work{};
            const auto fair = static_cast<std::int64_t>(static_cast<double>(was.steps) * more);
            EXPECT_LE(big.steps, fair + fair / 4 + 64)
                << c.view << " view, " << c.command << " works harder for what it answers as the data grows tenfold ("
                << was.steps << " steps, then " << big.steps << ", for " << more << " times the rows answered): " << sql;
        }
    }
}
