// Element links: links from an element to another element or to a note.
#include "commands/note_canvas/commands.h"
#include "commands/note_canvas/element_model.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/content/records.h"
#include "db/commands/content/sql_util.h"

namespace quorlen::note_canvas {

namespace {

using content::col_opt_text;
using content::col_text;

// The note id is mandatory even when the target is an element, but in that case nc_create_link
// does not store it.
struct LinkTarget {
    std::string kind, target_note_id;
    std::optional<std::string> target_element_id;
};

// Rows written by nc_create_link fill exactly one of the two target ids, chosen by target_kind, so
// readers must expect the other to be empty.
struct LinkRow {
    std::string id, source_element_id, target_kind;
    std::optional<std::string> target_element_id, target_note_id, label;
    std::string created_at;
};

// The order of these names is a contract with read_link, which reads by position 0 to 6. Add or
// move a column in both places together.
constexpr const char* kLinkColumns =
    "id, source_element_id, target_kind, target_element_id, target_note_id, label, created_at";

// Reads the row the statement currently stands on, so the caller must have stepped it first. The
// two targets and the label use the optional reader because they can be null.
Result<LinkRow> read_link(const db::Statement& s) {
    LinkRow r;
    r.id = QTRY(col_text(s, 0));
    r.source_element_id = QTRY(col_text(s, 1));
    r.target_kind = QTRY(col_text(s, 2));
    r.target_element_id = QTRY(col_opt_text(s, 3));
    r.target_note_id = QTRY(col_opt_text(s, 4));
    r.label = QTRY(col_opt_text(s, 5));
    r.created_at = QTRY(col_text(s, 6));
    return r;
}

// For an element target the note is looked up from the element's current owner rather than stored
// in the link, so the answer follows the element if its owner changes. A target that lacks its id
// gives "".
std::string target_note_of(db::Connection& conn, const std::string& kind, const std::optional<std::string>& element,
                           const std::optional<std::string>& note) {
    if (kind == "element") return element ? element_owner_note_id(conn, *element) : "";
    return note.value_or("");
}

// Needs the connection because an element target costs one further owner lookup for each link.
Json link_json(db::Connection& conn, const LinkRow& r) {
    return Json{{"id", r.id},
                {"sourceElementId", r.source_element_id},
                {"targetKind", r.target_kind},
                {"targetNoteId", target_note_of(conn, r.target_kind, r.target_element_id, r.target_note_id)},
                {"targetElementId", content::opt_json(r.target_element_id)},
                {"label", content::opt_json(r.label)},
                {"createdAt", parse_sqlite_datetime(r.created_at)}};
}

// The links that start at any of these elements, oldest first.
Result<Json> outgoing_links(db::Connection& conn, const std::vector<std::string>& element_ids) {
    // The ids travel as one JSON array in one parameter, such as ["a","b"], so the SQL stays the
    // same for any number of them. An empty list matches nothing, and a repeated id does not
    // repeat its links. rowid settles ties, since datetime('now') only resolves to whole seconds.
    auto stmt = QTRY(conn.prepare(std::string("SELECT ") + kLinkColumns +
                                  " FROM connections WHERE source_element_id IN (SELECT value FROM json_each(?1)) "
                                  "ORDER BY julianday(created_at) ASC, rowid ASC"));
    stmt.bind(1, dump_json(Json(element_ids)));
    // Rows are gathered first, so the owner lookups in link_json run after this scan has reached
    // its end.
    std::vector<LinkRow> rows;
    while (QTRY(stmt.step())) rows.push_back(QTRY(read_link(stmt)));
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(link_json(conn, r));
    return out;
}

// A link together with the details of its source element and that element's note. source_doc_path
// is empty when no document has the id in source_id; it exists only to help work out the element
// type shown to the client.
struct IncomingRow {
    std::string id, source_element_id, source_note_id, source_note_title, element_type, source_id, target_kind;
    std::optional<std::string> target_element_id, target_note_id, label;
    std::string created_at;
    std::optional<std::string> source_doc_path;
};

}  // namespace

// The links that end at an element, with where their source stands.
Result<Json> list_incoming_links_for_element(db::Connection& conn, const std::string& element_id) {
    // Matching on target_element_id leaves out links that point at a note as a whole. The inner
    // joins also drop a link whose source element or owner note has no row. The selected columns
    // are read by position 0 to 11 below, so both lists must change together.
    auto stmt = QTRY(conn.prepare(
        "SELECT c.id, c.source_element_id, e.owner_note_id, n.title, e.element_type, e.source_id, c.target_kind, "
        "c.target_element_id, c.target_note_id, c.label, c.created_at, (SELECT file_path FROM documents WHERE id = "
        "e.source_id) AS source_doc_path FROM connections c JOIN elements e ON e.id = c.source_element_id JOIN notes "
        "n ON n.id = e.owner_note_id WHERE c.target_element_id = ?1 ORDER BY julianday(c.created_at) ASC"));
    stmt.bind(1, element_id);
    std::vector<IncomingRow> rows;
    while (QTRY(stmt.step())) {
        IncomingRow r;
        r.id = QTRY(col_text(stmt, 0));
        r.source_element_id = QTRY(col_text(stmt, 1));
        r.source_note_id = QTRY(col_text(stmt, 2));
        r.source_note_title = QTRY(col_text(stmt, 3));
        r.element_type = QTRY(col_text(stmt, 4));
        r.source_id = QTRY(col_text(stmt, 5));
        r.target_kind = QTRY(col_text(stmt, 6));
        r.target_element_id = QTRY(col_opt_text(stmt, 7));
        r.target_note_id = QTRY(col_opt_text(stmt, 8));
        r.label = QTRY(col_opt_text(stmt, 9));
        r.created_at = QTRY(col_text(stmt, 10));
        // Position 11 is the subquery on documents, which yields null instead of dropping the row
        // when there is no match.
        r.source_doc_path = QTRY(col_opt_text(stmt, 11));
        rows.push_back(std::move(r));
    }
    Json out = Json::array();
    for (const auto& r : rows) {
        // The type is converted back to the client's naming from the stored kind, the source id
        // and the document path, because the stored kind alone is not what create_element was
        // given.
        out.push_back(Json{
            {"id", r.id},
            {"sourceElementId", r.source_element_id},
            {"sourceNoteId", r.source_note_id},
            {"sourceNoteTitle", r.source_note_title},
            {"sourceElementType", legacy_element_type(r.source_element_id, r.element_type, r.source_id, r.source_doc_path)},
            {"targetKind", r.target_kind},
            {"targetNoteId", target_note_of(conn, r.target_kind, r.target_element_id, r.target_note_id)},
            {"targetElementId", content::opt_json(r.target_element_id)},
            {"label", content::opt_json(r.label)},
            {"createdAt", parse_sqlite_datetime(r.created_at)}});
    }
    return out;
}

}  // namespace quorlen::note_canvas

namespace quorlen {
// Accepts any string as kind. Whether kind and the ids fit together is decided later in
// nc_create_link, so a decoded target is not yet a valid one.
template <>
struct JsonConvert<note_canvas::LinkTarget> {
    static Result<note_canvas::LinkTarget> from(const Json& v) {
        auto d = QTRY(JsonRecord::open(v, "LinkTarget", {"kind", "targetNoteId", "targetElementId"}));
        note_canvas::LinkTarget t;
        t.kind = QTRY(d.required<std::string>("kind"));
        t.target_note_id = QTRY(d.required<std::string>("targetNoteId"));
        t.target_element_id = QTRY(d.optional<std::string>("targetElementId"));
        return t;
    }
};
}  // namespace quorlen

namespace quorlen::note_canvas {

void register_link_commands(lib::CommandRegistry& registry) {
    registry.sync("nc_create_link", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto source = inv.arg<std::string>("sourceElementId");
        auto target = inv.arg<LinkTarget>("target");
        auto label = inv.opt<std::string>("label");
        // An element target must carry an element id and a note target must not. So "note" with an
        // element id is refused, as is any other kind, before the connection is locked.
        const bool valid = (target.kind == "element" && target.target_element_id) ||
                           (target.kind == "note" && !target.target_element_id);
        if (!valid) return fail("invalid_link_target");
        auto conn = QTRY(state.conn.lock());
        const std::string id = uuid_v4();
        const bool to_element = target.kind == "element";
        // Exactly one target column is filled. For an element target the note id sent by the
        // client is dropped here, because target_note_of derives it from the element's owner.
        QTRY(conn->execute(
            "INSERT INTO connections (id, source_element_id, target_element_id, target_note_id, target_kind, label, "
            "relationship_type, strength, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'user_defined', "
            "NULL, datetime('now'), datetime('now'))",
            id, source, to_element ? target.target_element_id : std::nullopt,
            to_element ? std::nullopt : std::optional<std::string>(target.target_note_id), target.kind, label));
        // Reading the row back supplies the created_at that SQLite set, and passing through
        // read_link and link_json gives the reply the same shape as the listings.
        auto stmt = QTRY(conn->prepare(std::string("SELECT ") + kLinkColumns + " FROM connections WHERE id = ?1"));
        stmt.bind(1, id);
        QCHECK(content::step_row(stmt));
        return link_json(*conn, QTRY(read_link(stmt)));
    });

    registry.sync("nc_delete_link", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("linkId");
        auto conn = QTRY(state.conn.lock());
        // The number of deleted rows is not looked at, so deleting an unknown or already deleted
        // link also answers null. nc_delete_element, by contrast, fails on an unknown id.
        QTRY(conn->execute("DELETE FROM connections WHERE id = ?1", id));
        return Json(nullptr);
    });

    registry.sync("nc_list_outgoing_links", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto element_id = inv.arg<std::string>("elementId");
        auto conn = QTRY(state.conn.lock());
        // A list of one id reuses the query for many, which keeps the order and shape of both
        // commands identical.
        return outgoing_links(*conn, {element_id});
    });

    // A canvas asks for the links of many cards at once rather than one command a card.
    registry.sync("nc_list_outgoing_links_for_elements", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        // The reply is one flat array ordered by time across all the ids, not grouped by element;
        // the caller sorts links to their cards by sourceElementId.
        auto element_ids = inv.arg<std::vector<std::string>>("elementIds");
        auto conn = QTRY(state.conn.lock());
        return outgoing_links(*conn, element_ids);
    });

    // Registered through add with the Dispatcher kind, unlike the other link commands, which use
    // sync. The query itself lives outside the unnamed namespace, so other code can call it too.
    registry.add("nc_list_incoming_links_for_element", lib::CommandKind::Dispatcher,
                 [](lib::Invocation& inv) -> Result<Json> {
                     auto& state = db_state(inv);
                     auto element_id = inv.arg<std::string>("elementId");
                     auto conn = QTRY(state.conn.lock());
                     return list_incoming_links_for_element(*conn, element_id);
                 });
}

}  // namespace quorlen::note_canvas
