// Note editor reads over a generated store: content search and element search over 100,000
// notes and elements, and loading one note that carries 2,000 elements. The content searches
// print their time beside a bare SQLite statement's from the same run (FTS5 ranking the matches
// of one index, top 10; the newest notes read off the instant index) and the ratio of the two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "commands/note_canvas/commands.h"
#include "data_ops/one_time_steps.h"
#include "db/connection.h"
#include "db/commands/content/commands.h"
#include "db/db_state.h"
#include "command_store.h"
#include "lib/command.h"
#include "smoke.h"

using quorlen::Json;
using quorlen::Result;
using namespace quorlen;

namespace {

using bench::check;

const int kNotes = quorlen::bench::sized(100000, 1000);
constexpr int kBigNoteElements = 2000;

const char* const kWords[] = {"alpha", "budget", "design", "weekly", "review", "roadmap", "hiring", "launch",
                              "retro", "planning", "customer", "metrics", "security", "offsite", "quarterly"};

struct Store : bench::CommandStore {
    Store() : CommandStore("notes", [](db::Connection& c) {
                           generate(c);
                           check(data_ops::notes_instant_index(c));
                       }, [](lib::CommandRegistry& r) {
                           content::register_commands(r);
                           note_canvas::register_commands(r);
                       }) {}

    // Every note owns one note card whose text and title mix a few words; one note owns 2,000 more.
    static void generate(db::Connection& c) {
        check(c.exec("BEGIN"));
        auto note = *c.prepare("INSERT INTO notes (id, workspace_id, title, updated_at) VALUES (?1, 'unclassified', ?2, ?3)");
        auto card = *c.prepare("INSERT INTO note_cards (id, title, body_json, body_text) VALUES (?1, '', ?2, ?3)");
        auto el = *c.prepare("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES (?1, ?2, 'note_card', ?3)");
        auto pos = *c.prepare("INSERT INTO canvas_positions (id, element_id, note_id, x, y, z_index) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        const int words = static_cast<int>(std::size(kWords));
        auto add_element = [&](const std::string& note_id, int i) {
            const std::string id = "el-" + std::to_string(i);
            const std::string text = std::string(kWords[(i * 7) % words]) + " note about " + kWords[(i * 3) % words];
            card.reset();
            card.bind_all(id, R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":")" +
                                  text + R"("}]}]})",
                          text);
            check(card.run());
            el.reset();
            el.bind_all(id, note_id, id);
            check(el.run());
            pos.reset();
            pos.bind_all("cp_" + id, id, note_id, static_cast<double>(i % 50) * 10, static_cast<double>(i / 50),
                         static_cast<std::int64_t>(i % 7));
            check(pos.run());
        };
        for (int i = 0; i < kNotes; ++i) {
            const std::string id = "note-" + std::to_string(i);
            note.reset();
            note.bind_all(id, std::string(kWords[i % words]) + " " + kWords[(i / words) % words] + " " + std::to_string(i),
                          "2030-01-01 00:00:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60));
            check(note.run());
            add_element(id, i);
        }
        for (int i = 0; i < kBigNoteElements; ++i) add_element("note-0", kNotes + i);
        check(c.exec("COMMIT"));
    }
};

Store& store() {
    static Store s;
    return s;
}

// One search through the command against its bare SQLite reference.
template <class Reference>
void compare(benchmark::State& st, const char* command, Json args, Reference reference) {
    auto& s = store();
    bench::time_against_reference(st, [&] { return s.call(command, args); }, [&] { reference(s); });
}

// The reference of a word search: FTS5 alone ranking the matches of one index, top 10.
void raw_fts_top10(Store& s, const char* match) {
    auto conn = s.conn();
    auto stmt = *conn->prepare("SELECT rowid FROM note_cards_fts WHERE note_cards_fts MATCH ?1 ORDER BY rank LIMIT 10");
    stmt.bind(1, match);
    while (*stmt.step()) benchmark::DoNotOptimize(stmt.get_int(0));
}

void BM_ContentSearchOneWord(benchmark::State& st) {
    compare(st, "nc_search_notes_with_content", {{"query", "budget"}, {"limit", 10}},
            [](Store& s) { raw_fts_top10(s, "\"budget\"*"); });
}
BENCHMARK(BM_ContentSearchOneWord)->Unit(benchmark::kMillisecond);

void BM_ContentSearchTwoWords(benchmark::State& st) {
    compare(st, "nc_search_notes_with_content", {{"query", "budget plan"}, {"limit", 10}},
            [](Store& s) { raw_fts_top10(s, "\"budget\"* OR \"plan\"*"); });
}
BENCHMARK(BM_ContentSearchTwoWords)->Unit(benchmark::kMillisecond);

// A word only one note's title holds: the walk over the notes' own text finds too little and
// gives way to the indexes.
void BM_ContentSearchRareWord(benchmark::State& st) {
    compare(st, "nc_search_notes_with_content", {{"query", "42424"}, {"limit", 10}},
            [](Store& s) { raw_fts_top10(s, "\"42424\"*"); });
}
BENCHMARK(BM_ContentSearchRareWord)->Unit(benchmark::kMillisecond);

// The reference of the empty query: the newest ten notes read straight off the instant index.
void BM_ContentSearchEmptyQuery(benchmark::State& st) {
    compare(st, "nc_search_notes_with_content", {{"query", ""}, {"limit", 10}}, [](Store& s) {
        auto conn = s.conn();
        auto stmt = *conn->prepare("SELECT id, title, updated_at FROM notes ORDER BY julianday(updated_at) DESC, id LIMIT 10");
        while (*stmt.step()) benchmark::DoNotOptimize(stmt.get_int(0));
    });
}
BENCHMARK(BM_ContentSearchEmptyQuery)->Unit(benchmark::kMillisecond);

void BM_SearchElementsForLinking(benchmark::State& st) {
    auto& s = store();
    for (auto _ : st)
        benchmark::DoNotOptimize(s.call("nc_search_elements_for_linking", {{"query", "weekly"}, {"limit", 20}}));
}
BENCHMARK(BM_SearchElementsForLinking)->Unit(benchmark::kMillisecond);

void BM_LoadNoteWith2000Elements(benchmark::State& st) {
    auto& s = store();
    for (auto _ : st) {
        auto note = s.call("nc_load_note", {{"noteId", "note-0"}});
        if (note["elements"].size() != kBigNoteElements + 1) st.SkipWithError("unexpected element count");
        benchmark::DoNotOptimize(note);
    }
}
BENCHMARK(BM_LoadNoteWith2000Elements)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
