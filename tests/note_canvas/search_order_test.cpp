// The exact rows and order of every query-driven search over one fixture: matching words,
// prefixes, quoted and operator words, empty queries, limits, soft-deleted rows and ties in
// score and time. The fixture mixes the two stored time forms and an unparseable time, puts
// rows in an insertion order that differs from their id order, and makes some notes tree notes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/note_canvas/search.h"
#include "data_ops/one_time_steps.h"
#include "note_canvas/canvas_fixture.h"

using namespace quorlen;
using quorlen::testing::CanvasStoreTest;
using Ids = std::vector<std::string>;

namespace {

class CanvasSearchOrder : public CanvasStoreTest {
protected:
    CanvasSearchOrder() {
        sql("UPDATE notes SET updated_at = '2030-01-01 00:00:00' WHERE id = 'unclassified';"
            "INSERT INTO notes (id, workspace_id, title, updated_at, deleted_at) VALUES "
            "('m-late', 'unclassified', 'Weekly budget review', '2030-01-05 10:00:00', NULL),"
            // The same instant as m-late in the other stored form.
            "('b-same', 'unclassified', 'Budget planning', '2030-01-05T10:00:00Z', NULL),"
            "('p-plan', 'unclassified', 'Planning offsite', '2030-01-03 00:00:00', NULL),"
            "('r-card', 'unclassified', 'Retro notes', '2030-01-04T00:00:00+00:00', NULL),"
            "('d-gone', 'unclassified', 'Deleted budget', '2030-01-09 00:00:00', '2030-01-09 00:00:00'),"
            "('g-bad', 'unclassified', 'Budget with a bad time', 'not a time', NULL),"
            "('t-tree', 'unclassified', 'Tree budget', '2030-01-02 00:00:00', NULL),"
            "('s-tree', 'unclassified', 'Second tree', '2030-01-02 00:00:00', NULL),"
            "('h-card', 'unclassified', 'Hiring', '2030-01-06 00:00:00', NULL),"
            "('l-card', 'unclassified', 'Launch', '2030-01-07 00:00:00', NULL),"
            "('z-tie', 'unclassified', 'Budget', '2030-01-01 12:00:00', NULL),"
            "('a-tie', 'unclassified', 'Budget', '2030-01-01 12:00:00', NULL),"
            "('k-many', 'unclassified', 'budget budget budget', '2029-12-31 00:00:00', NULL),"
            "('o-ops', 'unclassified', 'NOT AND NEAR', '2029-12-30 00:00:00', NULL),"
            "('q-quote', 'unclassified', 'say \"hi\" there', '2029-12-29 00:00:00', NULL),"
            "('c-both', 'unclassified', 'Budget both ways', '2029-12-28 00:00:00', NULL);"
            "INSERT INTO note_cards (id, title, body_text, deleted_at) VALUES "
            "('c-live', '', 'the quarterly budget', NULL),"
            "('c-dead', '', 'a budget in a deleted card', '2030-01-01 00:00:00'),"
            "('c-orphan', '', 'budget of a deleted element', NULL),"
            "('c-title', 'Budget card title', 'plain words', NULL),"
            "('c-both', '', 'budget again', NULL);"
            "INSERT INTO elements (id, owner_note_id, element_type, source_id, deleted_at) VALUES "
            "('e-r', 'r-card', 'note_card', 'c-live', NULL),"
            "('e-h', 'h-card', 'note_card', 'c-dead', NULL),"
            "('e-l', 'l-card', 'note_card', 'c-orphan', '2030-01-01 00:00:00'),"
            "('e-p', 'p-plan', 'note_card', 'c-title', NULL),"
            "('e-c', 'c-both', 'note_card', 'c-both', NULL),"
            "('e-m1', 'm-late', 'task_board', 'board', NULL),"
            "('e-m2', 'm-late', 'meeting', 'meet', NULL),"
            "('e-m3', 'm-late', 'meeting', 'gone', '2030-01-01 00:00:00'),"
            "('e-b', 'b-same', 'meeting', 'meet2', NULL),"
            "('e-d', 'd-gone', 'meeting', 'meet3', NULL),"
            "('e-z', 'z-tie', 'meeting', 'mz', NULL),"
            "('e-a', 'a-tie', 'meeting', 'ma', NULL);"
            "INSERT INTO nl_workspaces (id, name, created_at) VALUES ('w', 'W', 0);"
            "INSERT INTO nl_nodes (id, workspace_id, parent_id, name, level, created_at) VALUES "
            "('f-old', 'w', NULL, 'Budget folder', 0, 5), ('f-new', 'w', NULL, 'Archive', 0, 9),"
            "('f-tie', 'w', NULL, 'Budget tie', 0, 9),"
            "('t-tree', 'w', 'f-old', 'Library plan', 1, 7), ('s-tree', 'w', 'f-old', 'Roadmap', 1, 8);");
    }

    Ids ids(const char* command, const std::string& query, std::int64_t limit) {
        const char* key = std::string(command) == "nc_search_elements_for_linking" ? "elementId" : "id";
        Ids out;
        for (const auto& hit : ok(command, {{"query", query}, {"limit", limit}})) out.push_back(hit[key]);
        return out;
    }
};

}  // namespace

TEST_F(CanvasSearchOrder, EveryQueryKeepsItsRowsAndOrder) {
    struct Case {
        const char* command;
        std::string query;
        std::int64_t limit;
        Ids expected;
    } cases[] = {
        // Titles only, best match first; latest first with equal instants in insertion order.
        {"nc_search_notes_for_linking", "budget", 20, {"k-many", "z-tie", "a-tie", "b-same", "t-tree", "m-late", "c-both", "g-bad"}},
        {"nc_search_notes_for_linking", "budget", 3, {"k-many", "z-tie", "a-tie"}},
        {"nc_search_notes_for_linking", "bud plan", 20,
         {"b-same", "p-plan", "k-many", "z-tie", "a-tie", "t-tree", "m-late", "c-both", "g-bad"}},
        {"nc_search_notes_for_linking", "NOT", 20, {"r-card", "o-ops"}},
        {"nc_search_notes_for_linking", "say \"hi\"", 20, {"q-quote", "h-card"}},
        {"nc_search_notes_for_linking", "", 20,
         {"l-card", "h-card", "m-late", "b-same", "r-card", "p-plan", "t-tree", "s-tree", "z-tie", "a-tie", "unclassified",
          "k-many", "o-ops", "q-quote", "c-both", "g-bad"}},
        {"nc_search_notes_for_linking", " \t", 4, {"l-card", "h-card", "m-late", "b-same"}},
        {"nc_search_notes_for_linking", "nothing", 20, {}},
        // Title, tree name or live card text; tree notes first, then newest first, equal instants
        // by id. The two stored time forms compare by instant; an unparseable time comes last.
        {"nc_search_notes_with_content", "budget", 20,
         {"t-tree", "b-same", "m-late", "r-card", "p-plan", "a-tie", "z-tie", "k-many", "c-both", "g-bad"}},
        {"nc_search_notes_with_content", "budget", 4, {"t-tree", "b-same", "m-late", "r-card"}},
        {"nc_search_notes_with_content", "budget", 1, {"t-tree"}},
        {"nc_search_notes_with_content", "budget", 0, {}},
        {"nc_search_notes_with_content", "budget plan", 20,
         {"t-tree", "b-same", "m-late", "r-card", "p-plan", "a-tie", "z-tie", "k-many", "c-both", "g-bad"}},
        {"nc_search_notes_with_content", "quart", 20, {"r-card"}},
        {"nc_search_notes_with_content", "card title", 20, {"p-plan"}},
        {"nc_search_notes_with_content", "roadmap", 20, {"s-tree"}},
        {"nc_search_notes_with_content", "AND NEAR", 20, {"o-ops"}},
        {"nc_search_notes_with_content", "\"hi\"", 20, {"h-card", "q-quote"}},
        {"nc_search_notes_with_content", "deleted", 20, {}},
        {"nc_search_notes_with_content", "", 20,
         {"s-tree", "t-tree", "l-card", "h-card", "b-same", "m-late", "r-card", "p-plan", "a-tie", "z-tie", "k-many", "o-ops",
          "q-quote", "c-both", "g-bad"}},
        {"nc_search_notes_with_content", "", 3, {"s-tree", "t-tree", "l-card"}},
        {"nc_search_notes_with_content", "\xE3\x80\x80", 5, {"s-tree", "t-tree", "l-card", "h-card", "b-same"}},
        // A NUL separates words like white space (the full-text parser would stop reading there).
        {"nc_search_notes_with_content", std::string("budget\0plan", 11), 4, {"t-tree", "b-same", "m-late", "r-card"}},
        {"nc_search_notes_with_content", std::string("\0", 1), 3, {"s-tree", "t-tree", "l-card"}},
        {"nc_search_notes_for_linking", std::string("\0say\0", 5), 20, {"q-quote"}},
        // Folders by name, or newest first.
        {"nc_search_folders", "budget", 20, {"f-old", "f-tie"}},
        {"nc_search_folders", "", 20, {"f-new", "f-tie", "f-old"}},
        {"nc_search_folders", "", 1, {"f-new"}},
        // Elements of notes whose title matches; the limit counts elements.
        {"nc_search_elements_for_linking", "budget", 20, {"e-z", "e-a", "e-b", "e-m1", "e-m2", "e-c"}},
        {"nc_search_elements_for_linking", "budget", 2, {"e-z", "e-a"}},
        {"nc_search_elements_for_linking", "weekly review", 20, {"e-m1", "e-m2"}},
        {"nc_search_elements_for_linking", "", 20, {}},
        {"nc_search_elements_for_linking", std::string("weekly\0", 7), 20, {"e-m1", "e-m2"}},
    };
    // The same answers however the search gets there: without the start-up index or with it, a
    // small tree read whole or a large one walked in time order, many matches walked or few
    // sorted. Tree nodes without a note make the tree large; a soft-deleted note with a huge
    // rowid makes every match look rare.
    const char* variants[] = {
        "",
        "-- index",
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 1100) INSERT INTO nl_nodes "
        "(id, workspace_id, parent_id, name, level, created_at) SELECT 'filler-' || i, 'w', NULL, 'filler', 1, 0 FROM k;",
        "INSERT INTO notes (rowid, id, workspace_id, title, updated_at, deleted_at) VALUES (1000000000, 'x-far', "
        "'unclassified', 'far away', '2031-01-01 00:00:00', '2031-01-01 00:00:00');",
    };
    for (const char* variant : variants) {
        if (std::string_view(variant) == "-- index") ASSERT_TRUE(data_ops::notes_instant_index(*db_.lock()));
        else sql(variant);
        for (const auto& c : cases)
            EXPECT_EQ(ids(c.command, c.query, c.limit), c.expected)
                << c.command << " \"" << c.query << "\" limit " << c.limit << " after: " << variant;
    }
}

namespace {

// Notes whose texts sit on the edges of the index's tokenizer: case, punctuation inside words,
// words inside longer tokens, digits, and letters the tokenizer folds (accents) or splits on
// (a dash outside ASCII).
class CanvasContentWords : public CanvasStoreTest {
protected:
    CanvasContentWords() {
        sql("INSERT INTO notes (id, workspace_id, title, updated_at) VALUES "
            "('n01', 'unclassified', 'BUDGETING day', '2030-01-20 00:00:00'),"
            "('n02', 'unclassified', 'mybudget', '2030-01-19 00:00:00'),"
            "('n03', 'unclassified', 'pre-budget,plan', '2030-01-18 00:00:00'),"
            "('n04', 'unclassified', 'Budg\xC3\xA9t review', '2030-01-17 00:00:00'),"
            "('n05', 'unclassified', 'na\xC3\xAFve x2budget', '2030-01-16 00:00:00'),"
            "('n06', 'unclassified', 'roadmap\xE2\x80\x94plan', '2030-01-15 00:00:00'),"
            "('n07', 'unclassified', 'Card only', '2030-01-14 00:00:00'),"
            "('n08', 'unclassified', 'Card folded', '2030-01-13 00:00:00'),"
            "('n09', 'unclassified', '2budget 42', '2030-01-12 00:00:00'),"
            "('n10', 'unclassified', 'Deleted card', '2030-01-11 00:00:00');"
            "INSERT INTO note_cards (id, title, body_text, deleted_at) VALUES "
            "('c7', 'Q3', '\xC3\x9C" "ber budget_plan', NULL),"
            "('c8', '', 'r\xC3\xA9sum\xC3\xA9 of the planning', NULL),"
            "('c10', '', 'budget', '2030-01-01 00:00:00');"
            "INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES "
            "('e7', 'n07', 'note_card', 'c7'), ('e8', 'n08', 'note_card', 'c8'), ('e10', 'n10', 'note_card', 'c10');");
    }

    Ids search(const std::string& query, std::int64_t limit) {
        Ids out;
        for (const auto& hit : ok("nc_search_notes_with_content", {{"query", query}, {"limit", limit}}))
            out.push_back(hit["id"]);
        return out;
    }

    // What the indexes themselves match, newest first.
    Ids indexed(const std::string& query, std::int64_t limit) {
        auto conn = db_.lock();
        auto stmt = *conn->prepare(
            "SELECT n.id FROM notes n WHERE n.deleted_at IS NULL AND n.id <> 'unclassified' AND (n.rowid IN "
            "(SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?1) OR EXISTS (SELECT 1 FROM elements e JOIN "
            "note_cards c ON c.id = e.source_id WHERE e.owner_note_id = n.id AND e.element_type = 'note_card' AND "
            "e.deleted_at IS NULL AND c.deleted_at IS NULL AND c.rowid IN (SELECT rowid FROM note_cards_fts WHERE "
            "note_cards_fts MATCH ?1))) ORDER BY julianday(n.updated_at) DESC, n.id LIMIT ?2");
        stmt.bind(1, note_canvas::fts_match_query(query)).bind(2, limit);
        Ids out;
        while (*stmt.step()) out.push_back(stmt.get_text(0));
        return out;
    }
};

}  // namespace

TEST_F(CanvasContentWords, PlainWordsMatchWhatTheIndexesMatch) {
    const std::pair<const char*, Ids> spelled_out[] = {
        {"budget", {"n01", "n03", "n04", "n07"}},
        {"naive resume", {"n05", "n08"}},
        {"PLAN", {"n03", "n06", "n07", "n08"}},
        {"x2 q3", {"n05", "n07"}},
    };
    for (const auto& [query, expected] : spelled_out) EXPECT_EQ(search(query, 20), expected) << query;

    // Many newer notes that never match make the walk by text give up on rarer words.
    for (const char* extra : {"", "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 300) "
                                  "INSERT INTO notes (id, workspace_id, title, updated_at) SELECT 'f' || i, "
                                  "'unclassified', 'filler', '2031-01-01 00:00:00' FROM k;"}) {
        sql(extra);
        for (const char* query : {"budget", "bud", "budget plan", "naive", "resume", "plan", "roadmap", "42", "2",
                                  "card", "x2", "q3", "ber", "uber", "budget_plan", "BUDG\xC3\x89T", "nothing"})
            for (std::int64_t limit : {1, 2, 20})
                EXPECT_EQ(search(query, limit), indexed(query, limit)) << query << " limit " << limit << " " << extra;
    }
}
