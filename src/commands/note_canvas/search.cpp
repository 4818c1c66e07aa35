// Note, folder and element search.
#include "commands/note_canvas/search.h"

#include <vector>

#include "commands/note_canvas/commands.h"
#include "commands/note_canvas/element_model.h"
#include "core/time.h"
#include "db/commands/content/sql_util.h"

namespace quorlen::note_canvas {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `i`; returns its code point and advances `i`. Invalid bytes
// read as themselves (one byte each), which are never white space above ASCII.
char32_t next_code_point(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) {
            len = 1;
            c = b;
            break;
        }
        c = (c << 6) | (cb & 0x3F);
    }
    if (len == 1 && b >= 0x80) c = 0xFFFD;
    i += len;
    return c;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        size_t at = i;
        char32_t c = next_code_point(text, i);
        if (is_white_space(c)) {
            if (start != std::string_view::npos) tokens.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) tokens.push_back(text.substr(start));
    return tokens;
}

using content::col_i64;
using content::col_text;

Json note_hit(const std::string& id, const std::string& title, std::int64_t updated) {
    return Json{{"id", id}, {"title", title}, {"updatedAt", updated}};
}

// Runs a statement whose rows are (id, title, stored time text).
Result<Json> note_hits(db::Connection& conn, const std::string& sql, const std::optional<std::string>& match,
                       std::uint32_t limit) {
    auto stmt = QTRY(conn.prepare(sql));
    if (match) stmt.bind(1, *match).bind(2, static_cast<std::int64_t>(limit));
    else stmt.bind(1, static_cast<std::int64_t>(limit));
    Json out = Json::array();
    while (QTRY(stmt.step()))
        out.push_back(note_hit(QTRY(col_text(stmt, 0)), QTRY(col_text(stmt, 1)),
                               parse_sqlite_datetime(QTRY(col_text(stmt, 2)))));
    return out;
}

struct Query {
    std::string text;
    std::uint32_t limit;
    // The match text, or none for the latest-first listing of an empty query.
    std::optional<std::string> match() const {
        if (trim_unicode_space(text).empty()) return std::nullopt;
        return fts_match_query(text);
    }
};

Query read_query(lib::Invocation& inv) { return Query{inv.arg<std::string>("query"), inv.arg<std::uint32_t>("limit")}; }

}  // namespace

std::string fts_match_query(std::string_view typed) {
    std::string out;
    for (auto token : split_white_space(typed)) {
        if (!out.empty()) out += " OR ";
        out += '"';
        for (char c : token) {
            if (c == '"') out += "\"\"";
            else out += c;
        }
        out += "\"*";
    }
    if (out.empty()) return "\"\\x00\"";
    return out;
}

std::string_view trim_unicode_space(std::string_view text) {
    auto tokens = split_white_space(text);
    if (tokens.empty()) return {};
    const char* begin = tokens.front().data();
    const char* end = tokens.back().data() + tokens.back().size();
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

std::string utf8_prefix(std::string_view text, size_t max_chars) {
    size_t i = 0, count = 0;
    while (i < text.size() && count < max_chars) {
        next_code_point(text, i);
        ++count;
    }
    return std::string(text.substr(0, i));
}

void register_search_commands(lib::CommandRegistry& registry) {
    registry.sync("nc_search_notes_for_linking", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto q = read_query(inv);
        auto conn = QTRY(state.conn.lock());
        auto match = q.match();
        if (match)
            return note_hits(*conn,
                             "SELECT n.id, n.title, n.updated_at FROM notes_fts CROSS JOIN notes n ON n.rowid = "
                             "notes_fts.rowid WHERE notes_fts MATCH ?1 AND n.deleted_at IS NULL ORDER BY "
                             "notes_fts.rank LIMIT ?2",
                             match, q.limit);
        return note_hits(*conn,
                         "SELECT id, title, updated_at FROM notes WHERE deleted_at IS NULL ORDER BY "
                         "julianday(updated_at) DESC LIMIT ?1",
                         std::nullopt, q.limit);
    });

    registry.sync("nc_search_notes_with_content", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto q = read_query(inv);
        auto conn = QTRY(state.conn.lock());
        auto match = q.match();
        const std::string select =
            "SELECT n.id, COALESCE(nl.name, n.title) AS display_title, n.updated_at, CASE WHEN nl.id IS NOT NULL "
            "THEN 1 ELSE 0 END AS is_tree FROM ";
        const std::string rest =
            " LEFT JOIN nl_nodes nl ON nl.id = n.id WHERE n.deleted_at IS NULL AND n.id <> 'unclassified' GROUP BY "
            "n.id ORDER BY is_tree DESC, julianday(n.updated_at) DESC";
        if (match)
            // A note qualifies by its title, its tree name or the text of an active card it owns;
            // each index drives its join (CROSS JOIN fixes the order), so a match never becomes a
            // per-row index probe.
            return note_hits(
                *conn,
                "WITH hits(id) AS MATERIALIZED (SELECT t.id FROM notes_fts CROSS JOIN notes t ON t.rowid = notes_fts.rowid WHERE "
                "notes_fts MATCH ?1 UNION SELECT t.id FROM nl_nodes_fts CROSS JOIN nl_nodes t ON t.rowid = "
                "nl_nodes_fts.rowid WHERE nl_nodes_fts MATCH ?1 AND t.id IS NOT NULL UNION SELECT e.owner_note_id "
                "FROM note_cards_fts CROSS JOIN note_cards c ON c.rowid = note_cards_fts.rowid CROSS JOIN elements e ON "
                "e.element_type = 'note_card' AND e.source_id = c.id WHERE note_cards_fts MATCH ?1 AND c.deleted_at "
                "IS NULL AND e.deleted_at IS NULL) " +
                    select + "hits JOIN notes n ON n.id = hits.id" + rest + " LIMIT ?2",
                match, q.limit);
        return note_hits(*conn, select + "notes n" + rest + " LIMIT ?1", std::nullopt, q.limit);
    });

    registry.sync("nc_search_folders", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto q = read_query(inv);
        auto conn = QTRY(state.conn.lock());
        auto match = q.match();
        auto stmt = QTRY(conn->prepare(
            match ? "SELECT f.id, f.name, f.created_at FROM nl_nodes_fts CROSS JOIN nl_nodes f ON f.rowid = "
                    "nl_nodes_fts.rowid WHERE nl_nodes_fts MATCH ?1 AND f.level = 0 ORDER BY nl_nodes_fts.rank "
                    "LIMIT ?2"
                  : "SELECT id, name, created_at FROM nl_nodes WHERE level = 0 ORDER BY created_at DESC LIMIT ?1"));
        if (match) stmt.bind(1, *match).bind(2, static_cast<std::int64_t>(q.limit));
        else stmt.bind(1, static_cast<std::int64_t>(q.limit));
        Json out = Json::array();
        while (QTRY(stmt.step()))
            out.push_back(note_hit(QTRY(col_text(stmt, 0)), QTRY(col_text(stmt, 1)), QTRY(col_i64(stmt, 2))));
        return out;
    });

    registry.sync("nc_folder_note_ids", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto folder = inv.arg<std::string>("folderId");
        auto conn = QTRY(state.conn.lock());
        // UNION keeps every node once, so a cycle in the parent links ends the walk.
        auto stmt = QTRY(conn->prepare(
            "WITH RECURSIVE below(id) AS (SELECT id FROM nl_nodes WHERE parent_id = ?1 UNION SELECT n.id FROM "
            "nl_nodes n JOIN below b ON n.parent_id = b.id) SELECT id FROM notes WHERE id IN (SELECT id FROM below) "
            "AND deleted_at IS NULL"));
        stmt.bind(1, folder);
        Json out = Json::array();
        while (QTRY(stmt.step())) out.push_back(QTRY(col_text(stmt, 0)));
        return out;
    });

    registry.sync("nc_search_elements_for_linking", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto q = read_query(inv);
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(conn->prepare(
            "SELECT e.id, e.owner_note_id, n.title, e.element_type, e.source_id FROM notes_fts CROSS JOIN notes n "
            "ON n.rowid = notes_fts.rowid CROSS JOIN elements e ON e.owner_note_id = n.id WHERE notes_fts MATCH ?1 AND "
            "n.deleted_at IS NULL AND e.deleted_at IS NULL ORDER BY notes_fts.rank, julianday(n.updated_at) DESC "
            "LIMIT ?2"));
        stmt.bind(1, fts_match_query(q.text)).bind(2, static_cast<std::int64_t>(q.limit));
        struct Row {
            std::string id, note_id, title, kind, source;
        };
        std::vector<Row> rows;
        while (QTRY(stmt.step()))
            rows.push_back(Row{QTRY(col_text(stmt, 0)), QTRY(col_text(stmt, 1)), QTRY(col_text(stmt, 2)),
                               QTRY(col_text(stmt, 3)), QTRY(col_text(stmt, 4))});
        Json out = Json::array();
        PayloadReader reader(*conn);
        for (const auto& r : rows) {
            auto data = reader.read(r.id, r.kind, r.source);
            auto payload = adapt_legacy_payload(r.id, r.source, data);
            out.push_back(Json{{"elementId", r.id},
                               {"noteId", r.note_id},
                               {"noteTitle", r.title},
                               {"elementType", legacy_element_type(r.id, r.kind, r.source, loaded_document_path(data))},
                               {"preview", utf8_prefix(payload, 120)}});
        }
        return out;
    });
}

}  // namespace quorlen::note_canvas
