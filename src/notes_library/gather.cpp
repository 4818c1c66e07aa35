// Card content gathering: a card's name, description, meeting titles and summaries, transcript
// excerpts, manual-note and document bodies and its tag names, for describing the card.
#include "notes_library/gather.h"

#include <unordered_map>
#include <unordered_set>

#include "core/json_fields.h"
#include "core/log.h"
#include "notes_library/common.h"

namespace quorlen::notes_library {
namespace {

// Collects the texts around a card into one bundle and returns it as JSON. The command holds the
// database connection and runs up to three sections, for a node, a meeting and a manual note,
// which all write into the same Bundle. The node section first walks the tree for the node's
// descendants, then runs one statement per kind of text for the whole subtree and sorts the rows
// by node. Reading is lenient: a statement or row that fails leaves its text out, and the command
// carries on. Long texts are cut to a fixed number of characters per entry.
struct Bundle {
    std::string node_name;
    std::optional<std::string> node_description;
    std::vector<std::string> meeting_titles, meeting_summaries, transcript_excerpts, manual_note_bodies,
        document_bodies, existing_tag_names;
};

}  // namespace
}  // namespace quorlen::notes_library

// The specialisation stands at global scope because C++ allows it only in a namespace that
// encloses the template, and notes_library doesn't enclose quorlen::fields.
template <>
struct quorlen::fields::Record<quorlen::notes_library::Bundle> {
    using R = quorlen::notes_library::Bundle;
    static constexpr const char* name = "Bundle";
    // Ties each JSON key to its member. Only the description is optional; the lists are required
    // fields, whether or not they hold anything.
    static constexpr auto list = std::tuple{
        required("nodeName", &R::node_name), optional("nodeDescription", &R::node_description),
        required("meetingTitles", &R::meeting_titles), required("meetingSummaries", &R::meeting_summaries),
        required("transcriptExcerpts", &R::transcript_excerpts),
        required("manualNoteBodies", &R::manual_note_bodies), required("documentBodies", &R::document_bodies),
        required("existingTagNames", &R::existing_tag_names)};
};

namespace quorlen::notes_library {

namespace {

using content::col_opt_text;
using content::col_text;

// One well-formed JSON value (white space around it allowed), or none.
std::optional<Json> as_json(const std::string& text) {
    // With exceptions switched off the parser returns a discarded value for malformed text.
    // Trailing text counts as malformed too, so "{} x" is not JSON.
    Json v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// A JSON summary gives its whole "tldr" string (or nothing); other text its first 300 characters.
void add_summary(Bundle& b, const std::string& summary) {
    if (auto v = as_json(summary)) {
        if (v->is_object()) {
            auto it = v->find("tldr");
            if (it != v->end() && it->is_string()) b.meeting_summaries.push_back(it->get<std::string>());
        }
        // Reached for every text that parses as JSON, so an object without a "tldr" string, an
        // array or a bare number adds nothing and isn't quoted as raw text.
        return;
    }
    b.meeting_summaries.push_back(first_chars(summary, 300));
}

// The text column `col` of every readable row; a failing statement gives what it read.
template <class Bind>
std::vector<std::string> texts(db::Connection& conn, std::string_view sql, Bind&& bind, int col = 0) {
    std::vector<std::string> out;
    auto stmt = prepare(conn, sql);
    if (!stmt) return out;
    bind(*stmt);
    while (true) {
        auto has = stmt->step();
        if (!has || !*has) break;
        if (auto t = col_text(*stmt, col)) out.push_back(std::move(*t));
    }
    return out;
}

// The column name is spliced into the statement because a parameter can't stand for a column; the
// callers pass fixed literals. The identifier itself is bound.
std::vector<std::string> tag_names(db::Connection& conn, const char* column, const std::string& id) {
    return texts(conn,
                 std::string("SELECT td.name FROM nl_tag_definitions td\nJOIN nl_card_tags ct ON ct.tag_id = td.id\n"
                             "WHERE ct.") + column + " = ?1",
                 [&](db::Statement& s) { s.bind(1, id); });
}

// Rows of a per-node statement that runs once for the whole subtree (bound as a JSON array in
// ?1), sorted into one bucket per subtree position in the order the rows arrive. Column 0 is
// the node identifier. The tables have no index on their node columns, so one scan for the
// subtree instead of one per node keeps a large subtree fast.
template <class Row>
void per_node(db::Connection& conn, std::string_view sql, const std::string& ids_json,
              const std::unordered_map<std::string, std::size_t>& position, std::vector<std::vector<Row>>& buckets,
              auto&& read) {
    // If the statement can't be prepared, the buckets stay as they were and the section simply
    // lacks this kind of text.
    auto stmt = prepare(conn, sql);
    if (!stmt) return;
    // The whole subtree travels as one parameter that json_each unfolds in the statement, so the
    // SQL text is the same for one node and for thousands.
    stmt->bind(1, ids_json);
    while (true) {
        auto has = stmt->step();
        if (!has || !*has) break;
        auto node = col_text(*stmt, 0);
        if (!node) continue;
        auto at = position.find(*node);
        if (at == position.end()) continue;
        // The reader decides per row: when it returns none the row is dropped, otherwise its value
        // joins the bucket of its node.
        if (auto row = read(*stmt)) buckets[at->second].push_back(std::move(*row));
    }
}

// Fills the bundle for a tree node. Name and description are taken together or not at all; a row
// whose description is NULL still counts, since that reads as an empty optional. The texts come
// from the node and its descendants, but the tag names only from the node itself.
void node_section(db::Connection& conn, Bundle& b, const std::string& node_id) {
    if (auto stmt = prepare(conn, "SELECT name, description FROM nl_nodes WHERE id = ?1")) {
        stmt->bind(1, node_id);
        auto has = stmt->step();
        if (has && *has) {
            auto name = col_text(*stmt, 0);
            auto description = col_opt_text(*stmt, 1);
            if (name && description) {
                b.node_name = *name;
                b.node_description = *description;
            }
        }
    }

    const auto subtree = collect_descendant_node_ids(conn, node_id);
    std::string listed;
    for (const auto& id : subtree) listed += (listed.empty() ? "\"" : ", \"") + id + "\"";
    log::error(kLog, "[AutoTag] Node subtree IDs: [{}]", listed);

    // Maps each identifier to its place in the pre-order list. The identifiers are distinct, so
    // every place has exactly one key, and the bucket vectors below are all sized and indexed by
    // the same places.
    std::unordered_map<std::string, std::size_t> position;
    position.reserve(subtree.size());
    for (std::size_t i = 0; i < subtree.size(); ++i) position.emplace(subtree[i], i);
    const std::string ids_json = Json(subtree).dump();
    const std::size_t n = subtree.size();

    struct Meeting {
        std::string title;
        std::optional<std::string> summary;
    };
    std::vector<std::vector<Meeting>> meetings(n);
    // The LEFT JOIN keeps a meeting that has no summary: its title is still used and its summary
    // stays empty. A meeting tied to several nodes of the subtree comes back once for each of
    // them.
    per_node<Meeting>(conn,
                      "SELECT ct.node_id, m.title, s.tldr FROM legacy_meetings m\n"
                      "JOIN nl_card_tags ct ON ct.meeting_id = m.id\n"
                      "LEFT JOIN legacy_summaries s ON s.meeting_id = m.id\n"
                      "WHERE ct.node_id IN (SELECT value FROM json_each(?1))",
                      ids_json, position, meetings, [](const db::Statement& s) -> std::optional<Meeting> {
                          auto title = col_text(s, 1);
                          auto summary = col_opt_text(s, 2);
                          if (!title || !summary) return std::nullopt;
                          return Meeting{*title, *summary};
                      });

    // The first 20 final lines per node, in time order, of all meetings tied to it.
    std::vector<std::vector<std::string>> excerpts(n);
    // ROW_NUMBER restarts for each node, so the limit counts per node: with 25 final lines on one
    // and 3 on another, 20 and 3 are joined. Grouping by node leaves at most one excerpt per node,
    // which is then cut to 500 characters.
    per_node<std::string>(conn,
                          "SELECT node_id, GROUP_CONCAT(text, ' ') FROM (\n"
                          "SELECT ct.node_id AS node_id, tl.text AS text, ROW_NUMBER() OVER (PARTITION BY ct.node_id "
                          "ORDER BY tl.timestamp ASC) AS line_no\n"
                          "FROM legacy_transcript_lines tl\nJOIN nl_card_tags ct ON ct.meeting_id = tl.meeting_id\n"
                          "WHERE ct.node_id IN (SELECT value FROM json_each(?1)) AND tl.is_final = 1\n"
                          "ORDER BY node_id, line_no) WHERE line_no <= 20 GROUP BY node_id",
                          ids_json, position, excerpts, [](const db::Statement& s) -> std::optional<std::string> {
                              // GROUP_CONCAT gives NULL when a node's lines hold no text at all;
                              // such a node gets no excerpt.
                              if (s.column_type(1) != SQLITE_TEXT) return std::nullopt;
                              return first_chars(s.get_text(1), 500);
                          });

    std::vector<std::vector<std::string>> notes(n);
    per_node<std::string>(conn,
                          "SELECT ct.node_id, n.body FROM nl_manual_notes n\n"
                          "JOIN nl_card_tags ct ON ct.manual_note_id = n.id\n"
                          "WHERE ct.node_id IN (SELECT value FROM json_each(?1)) AND n.body IS NOT NULL",
                          ids_json, position, notes, [](const db::Statement& s) -> std::optional<std::string> {
                              auto body = col_text(s, 1);
                              if (!body) return std::nullopt;
                              return first_chars(*body, 300);
                          });

    std::vector<std::vector<std::string>> documents(n);
    per_node<std::string>(conn,
                          "SELECT node_id, body FROM nl_documents\n"
                          "WHERE node_id IN (SELECT value FROM json_each(?1)) AND doc_type = 'note' AND body IS NOT NULL",
                          ids_json, position, documents, [](const db::Statement& s) -> std::optional<std::string> {
                              auto body = col_text(s, 1);
                              if (!body) return std::nullopt;
                              // A rich-text body is reduced to its words before the cut, so the
                              // 300 characters are spent on text and not on JSON markup. A body
                              // that doesn't parse is taken as plain text.
                              if (auto v = as_json(*body)) return first_chars(extract_rich_text(*v), 300);
                              return first_chars(*body, 300);
                          });

    // Emptying the buckets by position puts the card's own texts first and then those of its
    // descendants in tree order, whatever order the tables delivered them in.
    for (std::size_t i = 0; i < n; ++i) {
        for (auto& m : meetings[i]) {
            b.meeting_titles.push_back(std::move(m.title));
            if (m.summary) add_summary(b, *m.summary);
        }
        for (auto& e : excerpts[i]) b.transcript_excerpts.push_back(std::move(e));
        for (auto& t : notes[i]) b.manual_note_bodies.push_back(std::move(t));
        for (auto& d : documents[i]) b.document_bodies.push_back(std::move(d));
    }
    b.existing_tag_names = tag_names(conn, "node_id", node_id);
}

// Fills the bundle for a single meeting: its title serves both as the card's name and as a meeting
// title. The transcript excerpt is longer than in the node section, up to 30 final lines and 800
// characters, since it is the only one added here.
void meeting_section(db::Connection& conn, Bundle& b, const std::string& meeting_id) {
    if (auto stmt = prepare(conn,
                            "SELECT m.title, s.tldr FROM legacy_meetings m\n"
                            "LEFT JOIN legacy_summaries s ON s.meeting_id = m.id WHERE m.id = ?1")) {
        stmt->bind(1, meeting_id);
        auto has = stmt->step();
        if (has && *has) {
            auto title = col_text(*stmt, 0);
            auto summary = col_opt_text(*stmt, 1);
            if (title && summary) {
                b.node_name = *title;
                b.meeting_titles.push_back(*title);
                // Two layers are opened here: the outer one says that the column was read, the
                // inner one that it wasn't NULL.
                if (*summary) add_summary(b, **summary);
            }
        }
    }
    if (auto stmt = prepare(conn,
                            "SELECT GROUP_CONCAT(text, ' ') FROM (SELECT text FROM legacy_transcript_lines\n"
                            "WHERE meeting_id = ?1 AND is_final = 1 ORDER BY timestamp ASC LIMIT 30)")) {
        stmt->bind(1, meeting_id);
        auto has = stmt->step();
        // An aggregate without GROUP BY returns a row even when no line matches, with NULL in it,
        // so the type check is what tells a meeting without a transcript apart.
        if (has && *has && stmt->column_type(0) == SQLITE_TEXT)
            b.transcript_excerpts.push_back(first_chars(stmt->get_text(0), 800));
    }
    for (auto& body : texts(conn, "SELECT body FROM nl_documents WHERE meeting_id = ?1 AND body IS NOT NULL",
                            [&](db::Statement& s) { s.bind(1, meeting_id); }))
        b.document_bodies.push_back(first_chars(body, 300));
    b.existing_tag_names = tag_names(conn, "meeting_id", meeting_id);
}

// Fills the bundle for a manual note. The title becomes the card's name, and the body, if there is
// one, is kept up to 800 characters, more than the 300 a note gets when it is reached through a
// node.
void manual_note_section(db::Connection& conn, Bundle& b, const std::string& note_id) {
    if (auto stmt = prepare(conn, "SELECT title, body FROM nl_manual_notes WHERE id = ?1")) {
        stmt->bind(1, note_id);
        auto has = stmt->step();
        if (has && *has) {
            auto title = col_text(*stmt, 0);
            auto body = col_opt_text(*stmt, 1);
            if (title && body) {
                b.node_name = *title;
                if (*body) b.manual_note_bodies.push_back(first_chars(**body, 800));
            }
        }
    }
    b.existing_tag_names = tag_names(conn, "manual_note_id", note_id);
}

}  // namespace

std::vector<std::string> collect_descendant_node_ids(db::Connection& conn, const std::string& node_id) {
    // One read of the whole parent relation, then the walk in memory: the table has no index on
    // parent_id, so a query per node would scan it once per node.
    std::unordered_map<std::string, std::vector<std::string>> children;
    // Rows without a parent are left out, as they are nobody's child. If the read fails, the map
    // stays empty and the result is just the starting node.
    if (auto stmt = prepare(conn, "SELECT id, parent_id FROM nl_nodes WHERE parent_id IS NOT NULL")) {
        while (true) {
            auto has = stmt->step();
            if (!has || !*has) break;
            auto id = col_text(*stmt, 0);
            auto parent = col_text(*stmt, 1);
            if (id && parent) children[*parent].push_back(std::move(*id));
        }
    }
    std::vector<std::string> out;
    std::unordered_set<std::string> visited;
    std::vector<std::string> stack{node_id};
    while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        // An identifier can be on the stack twice, because the check before pushing only knows
        // nodes already taken off it. This test is what keeps the result free of duplicates.
        if (!visited.insert(id).second) continue;
        out.push_back(id);
        auto it = children.find(id);
        if (it == children.end()) continue;
        // Pushed in reverse so that the first child is popped first. With children a and b of the
        // root, b goes in below a; a and everything under it come out before b.
        for (auto child = it->second.rbegin(); child != it->second.rend(); ++child)
            if (!visited.count(*child)) stack.push_back(*child);
    }
    return out;
}

// Recurses through "content", and a node's own text goes before that of its children. A paragraph
// holding {"text":"a"} and a nested element with {"text":"b"} gives "a b ", with the trailing
// blank. A value that isn't an object adds nothing.
std::string extract_rich_text(const Json& value) {
    std::string out;
    if (!value.is_object()) return out;
    auto text = value.find("text");
    if (text != value.end() && text->is_string()) out += text->get<std::string>() + " ";
    auto content = value.find("content");
    if (content != value.end() && content->is_array())
        for (const auto& child : *content) out += extract_rich_text(child);
    return out;
}

void register_gather_commands(lib::CommandRegistry& registry) {
    registry.sync("nl_gather_card_content", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        (void)inv.arg<std::string>("workspaceId");
        auto node = inv.opt<std::string>("nodeId");
        auto meeting = inv.opt<std::string>("meetingId");
        auto manual_note = inv.opt<std::string>("manualNoteId");
        auto conn = QTRY(state.conn.lock());
        Bundle b;
        // The sections run in this order on one bundle. Their lists add up, but the name and the
        // existing tag names are assigned, so when several identifiers are given the last section
        // that sets them wins, while the description can come only from the node.
        if (node) node_section(*conn, b, *node);
        if (meeting) meeting_section(*conn, b, *meeting);
        if (manual_note) manual_note_section(*conn, b, *manual_note);
        log::error(kLog, "[AutoTag] Bundle: meetings={} summaries={} transcripts={} notes={} docs={}",
                   b.meeting_titles.size(), b.meeting_summaries.size(), b.transcript_excerpts.size(),
                   b.manual_note_bodies.size(), b.document_bodies.size());
        return fields::Codec<Bundle>::to_json(b);
    });
}

}  // namespace quorlen::notes_library
