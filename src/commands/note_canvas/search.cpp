// Note, folder and element search.
#include "commands/note_canvas/search.h"

#include <algorithm>
#include <vector>

#include "commands/note_canvas/commands.h"
#include "commands/note_canvas/element_model.h"
#include "core/time.h"
#include "core/utf8.h"
#include "db/commands/content/sql_util.h"

namespace quorlen::note_canvas {

namespace {

// NUL separates words too: the full-text parser reads text up to a NUL, so one kept inside a
// quoted phrase would leave the phrase unterminated, and the tokenizer never indexes it anyway.
bool is_white_space(char32_t c) { return c == 0 || is_unicode_white_space(c); }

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
    while (QTRY(stmt.step())) {
        auto id = QTRY(col_text(stmt, 0));
        auto title = QTRY(col_text(stmt, 1));
        auto updated = QTRY(col_text(stmt, 2));
        out.push_back(note_hit(id, title, parse_sqlite_datetime(updated)));
    }
    return out;
}

struct Query {
    std::string text;
    std::uint32_t limit;
    // The match text, or none for the latest-first listing of an empty query.
    std::optional<std::string> match() const {
        if (split_white_space(text).empty()) return std::nullopt;
        return fts_match_query(text);
    }
};

Query read_query(lib::Invocation& inv) { return Query{inv.arg<std::string>("query"), inv.arg<std::uint32_t>("limit")}; }

// ---- content search ----------------------------------------------------------------------------
//
// The content search lists tree notes first, then the others, each run newest first with equal
// instants by id. Rather than collecting every note a common word matches and sorting them all,
// it walks the notes in that order (the instant index serves it) and keeps each note that
// matches until the limit is reached: the rowids each full-text index matches are read once into
// sorted lists, and a walked note is tested against them. A rare word would make that walk long,
// so few matches are ordered by SQLite instead (and so is a walk that runs long after all).
// Plain words are first tried by a short walk that tests each note's own text: a common word fills
// the limit within a few notes that way, without reading any index.

// Tree notes are read whole and sorted while the tree is this small; a larger tree is walked in
// instant order like the other notes.
constexpr std::int64_t kSmallTree = 1000;
// The walk is chosen when it should meet the limit within this many notes...
constexpr std::int64_t kWalkBudget = 2000;
// ...and given up for the sort after this many.
constexpr std::int64_t kWalkCap = 4 * kWalkBudget;
// The text walk of plain words gives up after this many notes of a run (or eight per hit asked
// for, when more)...
constexpr std::int64_t kTextWalkCap = 256;
// ...and, after this many, as soon as its hits so far say it would not meet the limit by then.
constexpr std::int64_t kTextWalkProbe = 32;

constexpr const char* kNotLive = "n.deleted_at IS NULL AND n.id <> 'unclassified'";
constexpr const char* kNewestFirst = " ORDER BY julianday(n.updated_at) DESC, n.id";

Result<std::vector<std::int64_t>> matching_rowids(db::Connection& conn, const char* index, const std::string& match) {
    auto stmt = QTRY(conn.prepare(std::string("SELECT rowid FROM ") + index + " WHERE " + index + " MATCH ?1"));
    stmt.bind(1, match);
    std::vector<std::int64_t> out;
    while (QTRY(stmt.step())) out.push_back(stmt.get_int(0));
    std::sort(out.begin(), out.end());
    return out;
}

bool holds(const std::vector<std::int64_t>& sorted, std::int64_t rowid) {
    return std::binary_search(sorted.begin(), sorted.end(), rowid);
}

// Plain words are ASCII letters and digits only. The indexes' tokenizer splits ASCII text at
// every other ASCII character and folds ASCII case, so for plain words a note's own text can be
// tested without the index: a word matches a token that starts with it.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::vector<std::string>> plain_words(std::string_view typed) {
    std::vector<std::string> words;
    for (auto token : split_white_space(typed)) {
        std::string word;
        for (char c : token) {
            if (!ascii_alnum(c)) return std::nullopt;
            word += ascii_lower(c);
        }
        words.push_back(std::move(word));
    }
    if (words.empty()) return std::nullopt;
    return words;
}

enum class TextMatch { Yes, No, Unsure };

// Whether `text` holds a token that starts with one of `words`. Runs of ASCII letters and digits
// between ASCII separators are the tokenizer's own tokens; a run with other bytes may fold or
// split in ways only the tokenizer knows, so without a plain hit such text is Unsure.
TextMatch text_matches(std::string_view text, const std::vector<std::string>& words) {
    bool unsure = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80 && !ascii_alnum(text[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        bool plain = true;
        for (; i < text.size(); ++i) {
            if (static_cast<unsigned char>(text[i]) >= 0x80) plain = false;
            else if (!ascii_alnum(text[i])) break;
        }
        if (!plain) {
            unsure = true;
            continue;
        }
        const std::string_view token = text.substr(start, i - start);
        for (const auto& w : words) {
            if (w.size() > token.size()) continue;
            bool same = true;
            for (std::size_t k = 0; k < w.size() && same; ++k)
                same = ascii_lower(token[k]) == w[k];
            if (same) return TextMatch::Yes;
        }
    }
    return unsure ? TextMatch::Unsure : TextMatch::No;
}

// What a query matches: for plain words, the walked notes' own texts; otherwise, by index, the
// rowids of note titles, tree names and card texts.
struct Matches {
    const std::vector<std::string>* words = nullptr;
    std::vector<std::int64_t> notes, nodes, cards;
    std::optional<db::Statement> note_cards;  // the active cards of a note

    std::size_t size() const { return notes.size() + nodes.size() + cards.size(); }

    // One walked note (rowid, tree node rowid or none, id, title, tree name): nullopt when its
    // text alone cannot tell.
    Result<std::optional<bool>> note_matches(db::Connection& conn, std::int64_t note_rowid,
                                             std::optional<std::int64_t> node_rowid, const std::string& note_id,
                                             const std::string& title, const std::optional<std::string>& name) {
        if (words) return by_text(conn, note_id, title, name);
        if (holds(notes, note_rowid) || (node_rowid && holds(nodes, *node_rowid))) return true;
        if (cards.empty()) return false;
        QCHECK(bind_cards(conn, note_id));
        while (QTRY(note_cards->step()))
            if (holds(cards, note_cards->get_int(0))) return true;
        return false;
    }

private:
    Status bind_cards(db::Connection& conn, const std::string& note_id) {
        if (!note_cards)
            note_cards = QTRY(conn.prepare(
                "SELECT c.rowid, c.title, c.body_text FROM elements e CROSS JOIN note_cards c ON c.id = e.source_id "
                "WHERE e.owner_note_id = ?1 AND e.deleted_at IS NULL AND e.element_type = 'note_card' AND "
                "c.deleted_at IS NULL"));
        QCHECK(note_cards->reset());
        note_cards->bind(1, note_id);
        return {};
    }

    Result<std::optional<bool>> by_text(db::Connection& conn, const std::string& note_id, const std::string& title,
                                        const std::optional<std::string>& name) {
        bool unsure = false;
        auto test = [&](std::string_view text) {
            auto m = text_matches(text, *words);
            unsure = unsure || m == TextMatch::Unsure;
            return m == TextMatch::Yes;
        };
        if (test(title) || (name && test(*name))) return std::optional<bool>(true);
        QCHECK(bind_cards(conn, note_id));
        while (QTRY(note_cards->step()))
            if (test(note_cards->get_text(1)) || test(note_cards->get_text(2))) return std::optional<bool>(true);
        if (unsure) return std::optional<bool>();
        return std::optional<bool>(false);
    }
};

// Steps through one run of notes (rows: note rowid, node rowid or NULL, id, display title, time
// text, note title, tree name or NULL) and adds the matching ones to `out` until it holds `limit`
// hits. False when the run stopped at its cap before it ended, or (walking by text) met a note its
// text could not judge or found too few hits to meet the limit within the cap.
Result<bool> take_run(db::Connection& conn, const std::string& sql, std::int64_t cap, Matches* matches,
                      std::uint32_t limit, Json& out) {
    auto stmt = QTRY(conn.prepare(sql));
    stmt.bind(1, cap);
    std::int64_t seen = 0;
    while (out.size() < limit && QTRY(stmt.step())) {
        ++seen;
        auto id = QTRY(col_text(stmt, 2));
        if (matches) {
            auto hit = QTRY(matches->note_matches(conn, stmt.get_int(0), stmt.get_opt_int(1), id, stmt.get_text(5),
                                                  stmt.get_opt_text(6)));
            if (!hit) return false;
            if (!*hit) {
                if (matches->words && seen >= kTextWalkProbe &&
                    static_cast<std::int64_t>(out.size()) * cap < seen * static_cast<std::int64_t>(limit))
                    return false;
                continue;
            }
        }
        auto title = QTRY(col_text(stmt, 3));
        auto updated = QTRY(col_text(stmt, 4));
        out.push_back(note_hit(id, title, parse_sqlite_datetime(updated)));
    }
    return out.size() >= limit || seen < cap;
}

// The walk: tree notes, then the others, at most `cap` notes of each run. `matches` is null for
// the empty query (every note counts). False when the walk gave up.
Result<bool> walk_notes(db::Connection& conn, Matches* matches, std::uint32_t limit, std::int64_t cap, Json& out) {
    const std::string columns = "SELECT n.rowid, nl.rowid, n.id, nl.name, n.updated_at, n.title, nl.name FROM ";
    auto tree_rows = QTRY(conn.query_int("SELECT COUNT(*) FROM (SELECT 1 FROM nl_nodes LIMIT ?1)", kSmallTree + 1));
    const bool small_tree = tree_rows.value_or(0) <= kSmallTree;
    const std::string tree = columns +
                             (small_tree ? "nl_nodes nl CROSS JOIN notes n ON n.id = nl.id"
                                         : "notes n CROSS JOIN nl_nodes nl ON nl.id = n.id") +
                             " WHERE " + kNotLive + kNewestFirst + " LIMIT ?1";
    const std::int64_t tree_cap = matches && small_tree ? std::min(cap, kSmallTree + 1) : cap;
    if (!QTRY(take_run(conn, tree, tree_cap, matches, limit, out))) return false;
    if (out.size() >= limit) return true;
    const std::string others =
        std::string("SELECT n.rowid, NULL, n.id, n.title, n.updated_at, n.title, NULL FROM notes n WHERE ") + kNotLive +
        " AND NOT EXISTS (SELECT 1 FROM nl_nodes nl WHERE nl.id = n.id)" + kNewestFirst + " LIMIT ?1";
    return take_run(conn, others, cap, matches, limit, out);
}

Result<Json> content_search(db::Connection& conn, const Query& q) {
    Json out = Json::array();
    const auto limit = q.limit;
    if (limit == 0) return out;
    const auto match = q.match();
    if (!match) {
        // Every note counts, so the walk never runs past the limit.
        QTRY(walk_notes(conn, nullptr, limit, limit, out));
        return out;
    }
    // Plain words that are common meet the limit within the first notes of the walk, tested on
    // their own text; reading every match out of the indexes would cost far more.
    if (auto words = plain_words(q.text)) {
        Matches by_text;
        by_text.words = &*words;
        const std::int64_t cap = std::max<std::int64_t>(kTextWalkCap, 8 * static_cast<std::int64_t>(limit));
        if (QTRY(walk_notes(conn, &by_text, limit, cap, out))) return out;
        out = Json::array();
    }
    Matches matches;
    matches.notes = QTRY(matching_rowids(conn, "notes_fts", *match));
    matches.nodes = QTRY(matching_rowids(conn, "nl_nodes_fts", *match));
    matches.cards = QTRY(matching_rowids(conn, "note_cards_fts", *match));
    if (matches.size() == 0) return out;
    auto notes = QTRY(conn.query_int("SELECT MAX(rowid) FROM notes")).value_or(0);
    if (static_cast<std::int64_t>(matches.size()) * kWalkBudget >= notes * static_cast<std::int64_t>(limit)) {
        if (QTRY(walk_notes(conn, &matches, limit, kWalkCap, out))) return out;
        out = Json::array();
    }
    // A note qualifies by its title, its tree name or the text of an active card it owns; each
    // index drives its join (CROSS JOIN fixes the order), so a match never becomes a per-row
    // index probe.
    return note_hits(
        conn,
        std::string("WITH hits(id) AS MATERIALIZED (SELECT t.id FROM notes_fts CROSS JOIN notes t ON t.rowid = "
                    "notes_fts.rowid WHERE notes_fts MATCH ?1 UNION SELECT t.id FROM nl_nodes_fts CROSS JOIN nl_nodes t "
                    "ON t.rowid = nl_nodes_fts.rowid WHERE nl_nodes_fts MATCH ?1 AND t.id IS NOT NULL UNION SELECT "
                    "e.owner_note_id FROM note_cards_fts CROSS JOIN note_cards c ON c.rowid = note_cards_fts.rowid "
                    "CROSS JOIN elements e ON e.element_type = 'note_card' AND e.source_id = c.id WHERE note_cards_fts "
                    "MATCH ?1 AND c.deleted_at IS NULL AND e.deleted_at IS NULL) SELECT n.id, COALESCE(nl.name, "
                    "n.title), n.updated_at FROM hits CROSS JOIN notes n ON n.id = hits.id LEFT JOIN nl_nodes nl ON "
                    "nl.id = n.id WHERE ") +
            kNotLive + " ORDER BY nl.id IS NULL, julianday(n.updated_at) DESC, n.id LIMIT ?2",
        match, limit);
}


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
        // Equal instants keep the order the notes were made in (rowid); the instant index
        // serves the order, so only notes of one instant are ever sorted.
        return note_hits(*conn,
                         "SELECT id, title, updated_at FROM notes WHERE deleted_at IS NULL ORDER BY "
                         "julianday(updated_at) DESC, rowid LIMIT ?1",
                         std::nullopt, q.limit);
    });

    registry.sync("nc_search_notes_with_content", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto q = read_query(inv);
        auto conn = QTRY(state.conn.lock());
        return content_search(*conn, q);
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
        while (QTRY(stmt.step())) {
            auto id = QTRY(col_text(stmt, 0));
            auto name = QTRY(col_text(stmt, 1));
            auto created = QTRY(col_i64(stmt, 2));
            out.push_back(note_hit(id, name, created));
        }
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
        while (QTRY(stmt.step())) {
            Row row;
            row.id = QTRY(col_text(stmt, 0));
            row.note_id = QTRY(col_text(stmt, 1));
            row.title = QTRY(col_text(stmt, 2));
            row.kind = QTRY(col_text(stmt, 3));
            row.source = QTRY(col_text(stmt, 4));
            rows.push_back(std::move(row));
        }
        Json out = Json::array();
        PayloadReader reader(*conn);
        std::optional<db::Statement> card_text;
        for (const auto& r : rows) {
            auto data = reader.read(r.id, r.kind, r.source);
            // A card previews its words; other elements have none and preview their payload.
            std::string preview;
            if (r.kind == "note_card") {
                if (!card_text) card_text = QTRY(conn->prepare("SELECT body_text, body_json FROM note_cards WHERE id = ?1"));
                QCHECK(card_text->reset());
                card_text->bind(1, r.source);
                if (QTRY(card_text->step())) {
                    auto text = card_text->get_opt_text(0);
                    if (!text)
                        if (auto body = parse_json(card_text->get_opt_text(1).value_or("")))
                            text = card_text_from_body(*body);
                    preview = std::string(first_characters(text.value_or(""), 120));
                }
            } else {
                preview = std::string(first_characters(adapt_legacy_payload(r.id, r.source, data), 120));
            }
            out.push_back(Json{{"elementId", r.id},
                               {"noteId", r.note_id},
                               {"noteTitle", r.title},
                               {"elementType", legacy_element_type(r.id, r.kind, r.source, loaded_document_path(data))},
                               {"preview", preview}});
        }
        return out;
    });
}

}  // namespace quorlen::note_canvas
