// Task board read: `task_list` over 2,000 live top-level tasks with 600 sub-tasks and 600
// reactions (target under 100 ms), beside a bare SQLite read of the same rows from the same run.
// And the board's opening calls (the open tasks, the assignee and meeting filters) over a home with
// 200 tasks and one with 100,000 of which 200 are open, side by side: finished tasks are hidden, so
// the two should be within 2x.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "db/connection.h"
#include "db/db_state.h"
#include "command_store.h"
#include "smoke.h"
#include "lib/command.h"

namespace quorlen::task_board {
void register_commands(lib::CommandRegistry& registry);
}

using namespace quorlen;

namespace {

using bench::check;

constexpr int kTasks = 2000;
constexpr int kSubtasks = 600;
constexpr int kReactions = 600;

struct Store : bench::CommandStore {
    Store() : CommandStore("tasks", generate, task_board::register_commands) {}

    static void generate(db::Connection& c) {
        const char* statuses[] = {"pending", "in_progress", "done", "cancelled"};
        const char* priorities[] = {"low", "medium", "high"};
        check(c.exec("BEGIN"));
        check(c.exec("INSERT INTO meetings (id, title) VALUES ('m1', 'Weekly'), ('m2', 'Planning')"));
        auto task = *c.prepare("INSERT INTO actions (id, meeting_id, parent_action_id, title, body_text, assignee, "
                               "due_date, priority, status, sort_order, tags_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                               "?8, ?9, ?10, ?11)");
        auto add = [&](const std::string& id, const std::optional<std::string>& parent, int i) {
            task.reset();
            task.bind_all(id, i % 3 ? std::optional<std::string>(i % 2 ? "m1" : "m2") : std::nullopt, parent,
                          "Task number " + std::to_string(i), "Some words about task " + std::to_string(i),
                          "Person " + std::to_string(i % 9), "2026-0" + std::to_string(1 + i % 9) + "-15",
                          priorities[i % 3], statuses[i % 4], static_cast<std::int64_t>(i) * 65536,
                          R"(["alpha","beta"])");
            check(task.run());
        };
        for (int i = 0; i < kTasks; ++i) add("t" + std::to_string(i), std::nullopt, i);
        for (int i = 0; i < kSubtasks; ++i) add("s" + std::to_string(i), "t" + std::to_string(i * 3), i);
        auto reaction = *c.prepare("INSERT INTO task_reactions (id, action_id, reaction, actor) VALUES (?1, ?2, ?3, ?4)");
        const char* kinds[] = {"ack", "looking", "blocked", "important"};
        for (int i = 0; i < kReactions; ++i) {
            reaction.reset();
            reaction.bind_all("r" + std::to_string(i), "t" + std::to_string(i * 3), kinds[i % 4], i % 2 ? "me" : "ann");
            check(reaction.run());
        }
        check(c.exec("COMMIT"));
    }
};

Store& store() {
    static Store s;
    return s;
}

// The reference: the live top-level rows with their columns read straight off SQLite, no counts,
// meeting titles or reactions.
void raw_rows(Store& s) {
    auto conn = s.conn();
    auto stmt = *conn->prepare("SELECT id, title, status, priority, sort_order, tags_json FROM actions "
                               "WHERE deleted_at IS NULL AND parent_action_id IS NULL ORDER BY status, sort_order");
    std::size_t n = 0;
    while (*stmt.step()) n += stmt.get_text(1).size();
    benchmark::DoNotOptimize(n);
}

void BM_TaskList2000(benchmark::State& st) {
    auto& s = store();
    const Json args = {{"filter", Json::object()}};
    bench::time_against_reference(
        st, [&] { return s.call("task_list", args); }, [&] { raw_rows(s); }, 100,
        [](const Json& tasks) { return tasks.size() == kTasks; });
}
BENCHMARK(BM_TaskList2000)->Unit(benchmark::kMillisecond);

constexpr int kOpenTasks = 200;

struct Board : bench::CommandStore {
    explicit Board(int tasks)
        : CommandStore("board-" + std::to_string(tasks), [tasks](db::Connection& c) { generate(c, tasks); },
                       task_board::register_commands) {}

    // `tasks` top-level tasks over 40 meetings and 9 people, with reactions on some; all but the
    // last 200 are done.
    static void generate(db::Connection& c, int tasks) {
        check(c.exec("BEGIN"));
        for (int m = 0; m < 40; ++m)
            check(c.execute("INSERT INTO meetings (id, title) VALUES (?1, ?2)", "m" + std::to_string(m), "Meeting " + std::to_string(m)));
        auto task = *c.prepare("INSERT INTO actions (id, meeting_id, title, body_text, assignee, priority, status, sort_order) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, 'medium', ?6, ?7)");
        auto reaction = *c.prepare("INSERT INTO task_reactions (id, action_id, reaction, actor) VALUES (?1, ?2, 'ack', ?3)");
        for (int i = 0; i < tasks; ++i) {
            const std::string id = "t" + std::to_string(i);
            task.reset();
            task.bind_all(id, "m" + std::to_string(i % 40), "Task " + std::to_string(i), "Words about task " + std::to_string(i),
                          "Person " + std::to_string(i % 9), i < tasks - kOpenTasks ? "done" : (i % 2 ? "pending" : "in_progress"),
                          static_cast<std::int64_t>(i));
            check(task.run());
            if (i % 5 == 0) {
                reaction.reset();
                reaction.bind_all("r" + std::to_string(i), id, i % 2 ? "me" : "ann");
                check(reaction.run());
            }
        }
        check(c.exec("COMMIT"));
        check(c.exec("ANALYZE"));
    }
};

Board& board(int tasks) {
    static Board small(kOpenTasks);
    static Board large(quorlen::bench::sized(100'000, 1'000));
    return tasks <= kOpenTasks ? small : large;
}

// The three calls the board makes when it opens, finished tasks hidden; the reference reads the
// open rows alone with bare SQLite.
void BM_BoardOpen(benchmark::State& st) {
    auto& b = board(static_cast<int>(st.range(0)));
    const Json none = Json::object();
    bench::time_against_reference(
        st,
        [&] {
            Json open = b.call("task_list", none);
            Json names = b.call("task_assignees_distinct", none);
            Json meetings = b.call("task_meetings_with_tasks", none);
            return Json::array({std::move(open), std::move(names), std::move(meetings)});
        },
        [&] {
            auto conn = b.conn();
            auto stmt = *conn->prepare("SELECT id, title, status, sort_order FROM actions WHERE deleted_at IS NULL AND "
                                       "status != 'done' AND parent_action_id IS NULL ORDER BY status, sort_order");
            std::size_t n = 0;
            while (*stmt.step()) n += stmt.get_text(1).size();
            benchmark::DoNotOptimize(n);
        },
        0, [](const Json& answers) { return answers[0].size() == kOpenTasks && answers[1].size() == 9 && answers[2].size() == 40; });
}
BENCHMARK(BM_BoardOpen)->ArgName("tasks")->Arg(kOpenTasks)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
