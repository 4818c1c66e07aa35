// Notes-library reads over a generated workspace: the tree of 10,000 nodes, the gathered content
// of a 2,000-node subtree carrying 5,000 card tags, and the node tags of 5,000 nodes. Each prints
// its time beside a bare SQLite reading of the same rows from the same run, and the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "db/connection.h"
#include "db/db_state.h"
#include "command_store.h"
#include "lib/command.h"
#include "notes_library/common.h"

using namespace quorlen;

namespace {

using bench::check;

// The sizes depend on each other: kQueriedNodes must not exceed kOtherNodes, or the tag benchmark
// would ask for nodes that don't exist, and kMeetings sets the number of meetings and of manual
// notes alike, since card tags pick both with t % kMeetings.
constexpr int kSubtreeNodes = 2000;
constexpr int kOtherNodes = 8000;
constexpr int kCardTags = 5000;
constexpr int kMeetings = 500;
constexpr int kQueriedNodes = 5000;

struct Store : bench::CommandStore {
    Store() : CommandStore("library", generate, notes_library::register_commands) {}

    template <class... A>
    static void insert(db::Statement& s, A&&... values) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset comes first. A reset keeps the old bindings, so callers pass a value for every
        // parameter, an empty optional included.
        check(s.reset());
        s.bind_all(std::forward<A>(values)...);
        check(s.run());
    }

    // Two trees with five children per node: "sub-*" (the gathered subtree) and "n-*".
    static void generate(db::Connection& c) {
        // One transaction spans all the inserts; otherwise SQLite would commit each row on its own
        // and generation would take far longer.
        check(c.exec("BEGIN"));
        check(c.exec("INSERT INTO nl_workspaces (id, name, created_at) VALUES ('ws', 'Bench', 0)"));
        auto node = *c.prepare(
            "INSERT INTO nl_nodes (id, workspace_id, parent_id, name, level, description, sort_order, created_at) "
            "VALUES (?1, 'ws', ?2, ?3, ?4, 'about ' || ?3, ?5, ?6)");
        // Nodes are numbered breadth first, so a parent is inserted before its children: nodes 1
        // to 5 hang under 0, and 6 to 10 under (6 - 1) / 5 = 1. Node 0 keeps an empty parent and
        // is the root. Siblings are five consecutive numbers, so i % 5 gives them distinct sort
        // orders.
        auto add_tree = [&](const std::string& prefix, int count) {
            for (int i = 0; i < count; ++i) {
                std::optional<std::string> parent;
                if (i) parent = prefix + std::to_string((i - 1) / 5);
                insert(node, prefix + std::to_string(i), parent, "Node " + prefix + std::to_string(i),
                       static_cast<std::int64_t>(i % 3 ? 1 : 0), static_cast<std::int64_t>(i % 5), static_cast<std::int64_t>(i));
            }
        };
        add_tree("sub-", kSubtreeNodes);
        add_tree("n-", kOtherNodes);

        auto meeting = *c.prepare("INSERT INTO legacy_meetings (id, title, created_at) VALUES (?1, ?2, 0)");
        auto summary = *c.prepare("INSERT INTO legacy_summaries (meeting_id, tldr) VALUES (?1, ?2)");
        auto line = *c.prepare(
            "INSERT INTO legacy_transcript_lines (id, meeting_id, text, is_final, timestamp) VALUES (?1, ?2, ?3, 1, ?4)");
        auto manual = *c.prepare(
            "INSERT INTO nl_manual_notes (id, workspace_id, title, body, created_at, updated_at) VALUES (?1, 'ws', ?2, ?3, 0, 0)");
        for (int m = 0; m < kMeetings; ++m) {
            const std::string id = "m-" + std::to_string(m);
            insert(meeting, id, "Meeting " + std::to_string(m));
            // Odd meetings get a JSON summary and even ones 400 characters of plain text, so the
            // gathered rows hold both forms.
            insert(summary, id, m % 2 ? std::string(R"({"tldr":"decided the roadmap"})") : std::string(400, 's'));
            for (int l = 0; l < 10; ++l)
                insert(line, id + "-" + std::to_string(l), id, "we talked about the plan for a while " + std::to_string(l),
                       static_cast<std::int64_t>(l));
            insert(manual, "mn-" + std::to_string(m), "Manual " + std::to_string(m), std::string(500, 'b'));
        }
        auto def = *c.prepare("INSERT INTO nl_tag_definitions (id, workspace_id, name, created_at) VALUES (?1, 'ws', ?2, 0)");
        for (int d = 0; d < 20; ++d) insert(def, "td-" + std::to_string(d), "tag " + std::to_string(d));
        auto card = *c.prepare(
            "INSERT INTO nl_card_tags (id, workspace_id, node_id, meeting_id, manual_note_id, tag_id, created_at) "
            "VALUES (?1, 'ws', ?2, ?3, ?4, ?5, 0)");
        // A card tag points at a meeting, a manual note or neither, by t % 3. With 5,000 tags over
        // 2,000 nodes, sub-0 to sub-999 get three each and the rest two. For example, sub-0 gets t
        // = 0 (meeting m-0), t = 2000 (neither) and t = 4000 (manual note mn-0), all under td-0.
        for (int t = 0; t < kCardTags; ++t) {
            std::optional<std::string> m, mn;
            if (t % 3 == 0) m = "m-" + std::to_string(t % kMeetings);
            if (t % 3 == 1) mn = "mn-" + std::to_string(t % kMeetings);
            insert(card, "ct-" + std::to_string(t), "sub-" + std::to_string(t % kSubtreeNodes), m, mn,
                   "td-" + std::to_string(t % 20));
        }
        auto doc = *c.prepare(
            "INSERT INTO nl_documents (id, workspace_id, node_id, title, doc_type, body, created_at, updated_at) "
            "VALUES (?1, 'ws', ?2, 'Doc', 'note', ?3, 0, 0)");
        // Exactly one document per subtree node, which the gather benchmark relies on when it
        // expects kSubtreeNodes document bodies.
        for (int d = 0; d < kSubtreeNodes; ++d)
            insert(doc, "doc-" + std::to_string(d), "sub-" + std::to_string(d),
                   std::string(R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"notes )") +
                       std::to_string(d) + "\"}]}]}");
        auto tag = *c.prepare("INSERT INTO nl_tags (id, node_id, meeting_id, created_at) VALUES (?1, ?2, ?3, ?4)");
        // 10,000 tags wrap around 8,000 nodes: n-0 to n-1999 get two and the others one, so each
        // queried node has at least one. The rising created_at gives the two tags of a node a
        // definite order.
        for (int t = 0; t < 2 * kQueriedNodes; ++t)
            insert(tag, "nt-" + std::to_string(t), "n-" + std::to_string(t % kOtherNodes), "m-" + std::to_string(t % kMeetings),
                   static_cast<std::int64_t>(t));
        check(c.exec("COMMIT"));
    }
};

Store& store() {
    // Built on the first call and then shared by the benchmarks in this process, so they must
    // leave the rows as they found them.
    static Store s;
    return s;
}

// One read through the command against its bare SQLite reference; `check` judges the answer.
template <class Check, class Reference>
void compare(benchmark::State& st, const char* command, const Json& args, Check check, Reference reference) {
    // Fetched before the timing helper is called, so generating the store on first use stays out
    // of both measured callables.
    auto& s = store();
    bench::time_against_reference(st, [&] { return s.call(command, args); }, [&] { reference(s); }, 0, check);
}

// Steps a statement and reads every column as text, the least a reader of those rows does.
void read_all(db::Statement& stmt) {
    // Reads through the optional getter because some columns are NULL, such as the parent_id of a
    // root node.
    while (*stmt.step())
        for (int c = 0; c < stmt.column_count(); ++c) benchmark::DoNotOptimize(stmt.get_opt_text(c));
}

void BM_GetNodes10000(benchmark::State& st) {
    // Both trees live in workspace 'ws', so the answer must hold 2,000 + 8,000 nodes. Equal
    // numbers in the two trees share sort_order and created_at (sub-0 and n-0, for instance), so
    // the reference query leaves their relative order open.
    compare(st, "nl_get_nodes", {{"workspaceId", "ws"}},
            [](const Json& a) { return a.size() == kSubtreeNodes + kOtherNodes; },
            [](Store& s) {
                auto conn = s.conn();
                auto stmt = *conn->prepare(
                    "SELECT id, workspace_id, parent_id, name, level, description, colour, icon, sort_order, created_at "
                    "FROM nl_nodes WHERE workspace_id = ?1 ORDER BY sort_order ASC, created_at ASC");
                stmt.bind(1, "ws");
                read_all(stmt);
            });
}
BENCHMARK(BM_GetNodes10000)->Unit(benchmark::kMillisecond);

// The reference reads the subtree with a recursive query and the rows the bundle is made of
// (tagged meetings with summaries, manual-note bodies, note documents) in one pass each.
void BM_GatherSubtree2000(benchmark::State& st) {
    // The nodeId here and the 'sub-0' seeded in the reference's recursive query must name the same
    // root, or the two sides would read different subtrees.
    compare(st, "nl_gather_card_content", {{"workspaceId", "ws"}, {"nodeId", "sub-0"}},
            [](const Json& b) { return b["documentBodies"].size() == kSubtreeNodes && !b["meetingTitles"].empty(); },
            [](Store& s) {
                auto conn = s.conn();
                // UNION ALL removes no duplicates and would not stop on a cycle; it works because
                // the generated nodes form a tree, where each is reached once through its single
                // parent.
                const char* subtree =
                    "WITH RECURSIVE t(id) AS (SELECT 'sub-0' UNION ALL SELECT n.id FROM nl_nodes n JOIN t ON n.parent_id = t.id) ";
                // Each tail is a std::string so that it can be appended to the const char* prefix.
                // The recursive walk runs anew for each of the three statements. The inner joins
                // drop card tags without a meeting or a manual note, while the LEFT JOIN would
                // keep a meeting that has no summary.
                for (const std::string tail :
                     {"SELECT ct.node_id, m.title, s.tldr FROM t JOIN nl_card_tags ct ON ct.node_id = t.id "
                      "JOIN legacy_meetings m ON m.id = ct.meeting_id LEFT JOIN legacy_summaries s ON s.meeting_id = m.id",
                      "SELECT ct.node_id, n.body FROM t JOIN nl_card_tags ct ON ct.node_id = t.id "
                      "JOIN nl_manual_notes n ON n.id = ct.manual_note_id WHERE n.body IS NOT NULL",
                      "SELECT d.node_id, d.body FROM t JOIN nl_documents d ON d.node_id = t.id "
                      "WHERE d.doc_type = 'note' AND d.body IS NOT NULL"}) {
                    auto stmt = *conn->prepare(subtree + tail);
                    read_all(stmt);
                }
            });
}
BENCHMARK(BM_GatherSubtree2000)->Unit(benchmark::kMillisecond);

void BM_TagsForNodes5000(benchmark::State& st) {
    Json ids = Json::array();
    for (int i = 0; i < kQueriedNodes; ++i) ids.push_back("n-" + std::to_string(i));
    // The expected size counts nodes, not tags: the 5,000 ids match 7,000 tag rows, since the
    // first 2,000 nodes have two each.
    compare(st, "nl_get_tags_for_nodes", {{"nodeIds", ids}},
            [](const Json& a) { return a.size() == kQueriedNodes; },
            [&](Store& s) {
                auto conn = s.conn();
                std::string sql = "SELECT id, node_id, meeting_id, manual_note_id, created_at FROM nl_tags WHERE node_id IN (";
                // One placeholder per id, so three ids would give "?,?,?". The count has to stay
                // within SQLite's limit on bound variables.
                for (int i = 0; i < kQueriedNodes; ++i) sql += i ? ",?" : "?";
                auto stmt = *conn->prepare(sql + ") ORDER BY created_at DESC");
                // SQLite numbers parameters from 1, hence i + 1. The ids are read by reference
                // from the same array the command receives, which outlives the calls because
                // compare finishes before this function returns.
                for (int i = 0; i < kQueriedNodes; ++i) stmt.bind(i + 1, ids[i].get_ref<const std::string&>());
                read_all(stmt);
            });
}
BENCHMARK(BM_TagsForNodes5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
