#pragma once
// Pieces every notes-library command shares: the connection, statements whose prepare errors
// name the statement and the offset, times, and column reads that refuse the wrong storage type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/commands/content/sql_util.h"
#include "db/db_state.h"
#include "db/sqlite.h"
#include "lib/command.h"

namespace quorlen::notes_library {

inline constexpr const char* kLog = "quorlen_desktop_lib::notes_library";

inline db::DbState& db_state(lib::Invocation& inv) { return inv.state<db::DbState>("state"); }

// Prepares `sql`; a statement SQLite refuses fails with "{message} in {sql} at offset {offset}"
// so the caller sees where the text went wrong.
Result<db::Statement> prepare(db::Connection& conn, std::string_view sql);

// Prepares, binds in order and runs a write.
template <class... Args>
Status run(db::Connection& conn, std::string_view sql, Args&&... args) {
    auto stmt = QTRY(prepare(conn, sql));
    stmt.bind_all(std::forward<Args>(args)...);
    QTRY(stmt.run());
    return {};
}

// Unix milliseconds from the wall clock; a clock before 1970 gives 0.
std::int64_t now_millis();

// A text or JSON null.
inline Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
inline Json opt_json(std::optional<std::string>&& v) { return v ? Json(std::move(*v)) : Json(nullptr); }
inline Json opt_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Reads every row of `stmt` with `map`; the first failure (step or read) fails the whole list.
template <class Map>
Result<Json> collect_strict(db::Statement& stmt, Map&& map) {
    Json out = Json::array();
    while (QTRY(stmt.step())) out.push_back(QTRY(map(stmt)));
    return out;
}

// Reads the rows of `stmt` with `map`, leaving out rows that cannot be read; a failure while
// stepping ends the list with what was read before it.
template <class Map>
Json collect_lenient(db::Statement& stmt, Map&& map) {
    Json out = Json::array();
    while (true) {
        auto has = stmt.step();
        if (!has || !*has) break;
        auto row = map(stmt);
        if (row) out.push_back(std::move(*row));
    }
    return out;
}

// The first `n` code points of `text` (the whole text when shorter).
std::string first_chars(std::string_view text, std::size_t n);

// The command families, one per source file.
void register_workspace_commands(lib::CommandRegistry& registry);
void register_node_commands(lib::CommandRegistry& registry);
void register_manual_note_commands(lib::CommandRegistry& registry);
void register_card_tag_commands(lib::CommandRegistry& registry);
void register_document_commands(lib::CommandRegistry& registry);
void register_file_commands(lib::CommandRegistry& registry);
void register_gather_commands(lib::CommandRegistry& registry);
void register_suggest_commands(lib::CommandRegistry& registry);
void register_node_tag_commands(lib::CommandRegistry& registry);
void register_board_commands(lib::CommandRegistry& registry);
void register_people_commands(lib::CommandRegistry& registry);

void register_commands(lib::CommandRegistry& registry);

// Adds the library's onboarding row (not completed) when it is missing. Start-up runs it once.
Status seed_onboarding_row(db::Connection& conn);

}  // namespace quorlen::notes_library

namespace quorlen::notes_library {

// The start-up step around seed_onboarding_row: a failure is logged and start-up goes on.
void seed_library_onboarding(db::DbState& state);

}  // namespace quorlen::notes_library
