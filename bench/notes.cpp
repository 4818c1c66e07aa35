// Note editor reads over a generated store: content search and element search over 100,000
// notes and elements, and loading one note that carries 2,000 elements.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "commands/note_canvas/commands.h"
#include "db/connection.h"
#include "db/commands/content/commands.h"
#include "db/db_state.h"
#include "lib/command.h"

using quorlen::Json;
using quorlen::Result;
using namespace quorlen;

namespace {

constexpr int kNotes = 100000;
constexpr int kBigNoteElements = 2000;

const char* const kWords[] = {"alpha", "budget", "design", "weekly", "review", "roadmap", "hiring", "launch",
                              "retro", "planning", "customer", "metrics", "security", "offsite", "quarterly"};

struct Store {
    Store() : app(states, events, runtime, host), dispatcher(registry, app) {
        dir = std::filesystem::temp_directory_path() / ("quorlen-bench-notes-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto conn = db::open_database(dir / db::kDbFileName);
        if (!conn) throw std::runtime_error(conn.error());
        check(db::migrate_database(*conn));
        generate(*conn);
        states.emplace<db::DbState>(std::move(*conn));
        content::register_commands(registry);
        note_canvas::register_commands(registry);
    }
    ~Store() { std::filesystem::remove_all(dir); }

    template <class T>
    static void check(const Result<T>& r) {
        if (!r) throw std::runtime_error(r.error());
    }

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

    Json call(const char* name, Json args) {
        auto r = dispatcher.invoke(name, std::move(args));
        if (!r) throw std::runtime_error(r.error());
        return *r;
    }

    std::filesystem::path dir;
    lib::ManagedStates states;
    EventBus events;
    Runtime runtime{2};
    lib::HostServices host;
    lib::AppHandle app;
    lib::CommandRegistry registry;
    lib::Dispatcher dispatcher;
};

Store& store() {
    static Store s;
    return s;
}

void BM_SearchNotesWithContent(benchmark::State& st) {
    auto& s = store();
    for (auto _ : st) benchmark::DoNotOptimize(s.call("nc_search_notes_with_content", {{"query", "budget plan"}, {"limit", 10}}));
}
BENCHMARK(BM_SearchNotesWithContent)->Unit(benchmark::kMillisecond);

void BM_SearchNotesWithContentLatest(benchmark::State& st) {
    auto& s = store();
    for (auto _ : st) benchmark::DoNotOptimize(s.call("nc_search_notes_with_content", {{"query", ""}, {"limit", 10}}));
}
BENCHMARK(BM_SearchNotesWithContentLatest)->Unit(benchmark::kMillisecond);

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
