// The commands a view calls when it opens must cost the same whether the user has ten rows or a
// hundred thousand: no statement they run may read a growing table from end to end or sort it.
// The database is opened as the program opens it (migrations, then the start-up steps that add
// indexes), every statement each command runs is caught by a trace, and its query plan is read.
// Plans, not timings: a plan says what a statement will do at any size.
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
// interests, clusters and tags).
const std::set<std::string> kBoundedTables = {
    "app_settings", "workspaces",       "nl_workspaces", "task_boards",      "task_board_columns", "mem_interests",
    "mem_clusters", "mem_tag_clusters", "mem_tags",      "schema_history",   "nl_onboarding",      "themes",
    "mem_prompts",  "layouts",          "local_model_state"};

std::vector<std::string>* g_statements = nullptr;

int on_trace(unsigned kind, void*, void* stmt, void*) {
    if (kind != SQLITE_TRACE_STMT || !g_statements) return 0;
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    // Statements of triggers arrive as "-- TRIGGER name" comments; their plans are not the view's.
    if (sql && std::string_view(sql).find_first_not_of(" \t\n") != std::string_view::npos &&
        !std::string_view(sql).starts_with("--"))
        g_statements->push_back(sql);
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

// Reads the plan of `sql`. A growing table may be scanned only as the statement's first loop, in
// the order the statement asks for and ended by a LIMIT (the first page, read off an index or the
// rowid), or when `whole` names it: the command answers that table's rows, every one of them, in
// an order its index gives.
PlanFinding read_plan(db::Connection& conn, const std::string& sql, const std::string& whole) {
    PlanFinding out;
    auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(stmt) << sql << ": " << (stmt ? "" : stmt.error());
    if (!stmt) return out;
    static const std::regex read(R"(^(SCAN|SEARCH) (\w+)( VIRTUAL TABLE)?)");
    static const std::regex paged(R"(\bLIMIT\b)", std::regex::icase);
    struct Read {
        std::string detail, table;
        bool scan;
    };
    std::vector<Read> reads;
    while (true) {
        auto row = stmt->step();
        if (!row || !*row) break;
        std::string detail = stmt->get_text(3);
        // "RIGHT PART OF ORDER BY" only orders rows that tie on an index's order: not a sort of the table.
        if (detail == "USE TEMP B-TREE FOR ORDER BY") out.sorts = true;
        std::smatch m;
        if (!std::regex_search(detail, m, read)) continue;
        reads.push_back({detail, table_of(sql, m[2]), m[1] == "SCAN" && !m[3].matched});
    }
    const bool walk_is_order = !out.sorts && std::regex_search(sql, paged);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const auto& r = reads[i];
        out.tables.push_back(r.table);
        if (!r.scan || kBoundedTables.contains(r.table)) continue;
        if (i == 0 && walk_is_order) continue;
        if (r.table == whole && !out.sorts) continue;
        out.scans.push_back(r.detail);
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
        std::string whole = "";    // the table whose every row the command answers
        std::string bounded = "";  // a statement (part of its text) bounded by the command itself
    };
    const std::vector<Case> cases = {
        {"meetings", "storage_get_meetings", {{"limit", 100}, {"offset", 0}}},
        {"meetings", "nc_search_notes_for_linking", {{"query", ""}, {"limit", 100}}},
        // The tree notes are read whole and sorted only while the tree holds at most 1,000 nodes
        // (counted first, with a LIMIT); a larger tree is walked in the instant index's order.
        {"notes", "nc_search_notes_with_content", {{"query", ""}, {"limit", 25}}, "", "nl_nodes nl CROSS JOIN notes n"},
        {"notes", "list_workspaces", Json::object()},
        {"notes", "list_notes", {{"workspaceId", "unclassified"}}},
        {"tasks", "task_board_list", Json::object()},
        {"tasks", "task_list", {{"filter", {{"includeDone", true}}}}},
        {"tasks", "task_list", {{"filter", {{"includeDone", false}}}}},
        {"tasks", "task_assignees_distinct", Json::object(), "actions"},
        // Orders its groups (one per meeting with tasks) by their count: no index holds a count.
        {"tasks", "task_meetings_with_tasks", Json::object(), "", "ORDER BY task_count DESC"},
        {"library", "nl_get_workspaces", Json::object()},
        {"library", "nl_get_nodes", {{"workspaceId", "w"}}},
        {"library", "nl_get_manual_notes", {{"workspaceId", "w"}}},
        {"library", "nl_get_documents", {{"workspaceId", "w"}, {"nodeId", "n"}}},
        {"memory", "mem_sample_chunks", {{"limit", 20}}},
        {"reports", "db_get_reports", Json::object(), "legacy_reports"},
        {"graph", "graph_get_data", Json::object()},
    };
    for (const auto& c : cases) {
        std::vector<std::string> statements;
        {
            auto conn = state_->conn.lock().value();
            sqlite3_trace_v2(conn->handle(), SQLITE_TRACE_STMT, on_trace, nullptr);
        }
        g_statements = &statements;
        auto result = call(c.command, c.args);
        g_statements = nullptr;
        auto conn = state_->conn.lock().value();
        sqlite3_trace_v2(conn->handle(), 0, nullptr, nullptr);
        ASSERT_TRUE(result) << c.command << ": " << result.error();
        EXPECT_FALSE(statements.empty()) << c.command << " ran no statement: the trace missed it";
        for (const auto& sql : statements) {
            if (!c.bounded.empty() && sql.find(c.bounded) != std::string::npos) continue;
            auto plan = read_plan(*conn, sql, c.whole);
            EXPECT_TRUE(plan.scans.empty()) << c.view << " view, " << c.command << " reads a growing table whole ("
                                            << plan.scans.front() << "): " << sql;
            bool only_bounded = std::all_of(plan.tables.begin(), plan.tables.end(),
                                            [](const std::string& t) { return kBoundedTables.contains(t); });
            EXPECT_FALSE(plan.sorts && !only_bounded)
                << c.view << " view, " << c.command << " sorts a growing table: " << sql;
        }
    }
}
