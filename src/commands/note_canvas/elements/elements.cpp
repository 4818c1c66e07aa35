// Canvas element commands: create, delete and autosave elements in the canvas element model.
#include "commands/note_canvas/commands.h"
#include "commands/note_canvas/element_model.h"
#include "core/uuid.h"
#include "db/commands/content/records.h"
#include "db/commands/content/sql_util.h"

namespace quorlen::note_canvas {

namespace {

// Geometry and type as the client sends them. The payload stays unparsed JSON text because
// create_element stores that exact text for an event_link, next to the parsed form the command
// passes separately.
struct NewElement {
    std::string type;
    double x = 0, y = 0, width = 0, height = 0;
    std::int64_t z_index = 0;
    std::string payload;
};

// An empty optional means "leave the column alone", which differs from zero: x = 0 moves the
// element to 0, while an empty x adds nothing to the UPDATE.
struct ElementPatch {
    std::string id;
    std::optional<double> x, y, width, height;
    std::optional<std::int64_t> z_index;
    std::optional<std::string> payload;
};

// A non-object payload, a missing key and a non-string value all collapse to "", so callers cannot
// tell them apart. An eventId sent as the number 7 is therefore stored as "".
std::string str_member(const Json& payload, const char* key) {
    if (!payload.is_object()) return "";
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : "";
}

// Checks the path with contains before calling at, which would throw on a path that does not
// resolve. {"target":{"mimeType":"text/plain"}} gives text/plain; a number in that place gives no
// value.
std::optional<std::string> mime_type_of(const Json& payload) {
    const auto ptr = Json::json_pointer("/target/mimeType");
    if (!payload.contains(ptr)) return std::nullopt;
    const auto& v = payload.at(ptr);
    return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

std::string link_title(const Json& payload) {
    auto label = str_member(payload, "displayLabel");
    return label.empty() ? "Linked file" : label;
}

// Writes the element, its position and, for some types, a companion row in one transaction, then
// reads the result back. The type must already be checked: one that matches no branch, as
// transcription does by design of the accepted list, simply gets no companion row.
Result<Json> create_element(db::Connection& conn, const std::string& note_id, const NewElement& el,
                            const Json& payload, const std::string& id) {
    // Only the stored row uses the converted kind. The branches below still compare el.type, the
    // name the client sent, whereas delete_element compares the stored kind.
    const std::string kind = element_type_for_legacy(el.type);
    const std::string source = legacy_source_id(el.type, id, payload);
    {
        auto tx = QTRY(db::Transaction::begin(conn, "DEFERRED"));
        QTRY(conn.execute(
            "INSERT INTO elements (id, owner_note_id, element_type, source_id, created_at, updated_at, deleted_at, "
            "exclude_from_memory) VALUES (?1, ?2, ?3, ?4, datetime('now'), datetime('now'), NULL, 0)",
            id, note_id, kind, source));
        // The position id is derived from the element id, so "a1" gives "cp_a1", and replay_upsert
        // builds it the same way. The note written here is also the element's owner, which makes
        // this the row batch_update looks for.
        QTRY(conn.execute(
            "INSERT INTO canvas_positions (id, element_id, note_id, x, y, width, height, z_index, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now'), datetime('now'))",
            "cp_" + id, id, note_id, el.x, el.y, el.width, el.height, el.z_index));
        // The card is keyed by source, the same value stored in source_id, which is how
        // delete_element finds it again.
        if (el.type == "text") {
            // The text goes in beside the document so that the card is found by its words at once.
            QTRY(conn.execute(
                "INSERT INTO note_cards (id, title, body_json, body_text, created_at, updated_at) VALUES (?1, '', "
                "?2, ?3, datetime('now'), datetime('now'))",
                source, card_body_from_payload(payload), card_text_from_payload(payload)));
        } else if (el.type == "image") {
            // An image inserts no document; it must point at one that exists. The three tests run
            // in order, since each dereference relies on the one before, and a failed query is
            // reported with the same error as a count of zero.
            auto count = conn.query_int("SELECT COUNT(*) FROM documents WHERE id = ?1", source);
            if (!count || !*count || **count == 0) return fail("image_asset_missing: " + source);
        } else if (el.type == "file_link") {
            // The document takes the element's own id, which delete_element later uses to tell it
            // from a document that was there before. A payload without a usable path fails the
            // whole creation before the commit.
            auto path = file_link_target_path(payload);
            if (!path) return fail("file_link_target_invalid");
            QTRY(conn.execute(
                "INSERT INTO documents (id, title, file_path, mime_type, size_bytes, created_at, updated_at) VALUES "
                "(?1, ?2, ?3, ?4, NULL, datetime('now'), datetime('now'))",
                id, link_title(payload), *path, mime_type_of(payload)));
        } else if (el.type == "event_link") {
            // raw_json receives the text as sent, not a new serialisation of the parsed payload.
            QTRY(conn.execute(
                "INSERT INTO element_event_links (element_id, event_id, raw_json, created_at, updated_at) VALUES (?1, "
                "?2, ?3, datetime('now'), datetime('now'))",
                id, str_member(payload, "eventId"), el.payload));
        }
        QCHECK(tx.commit());
    }
    // The reply is built from the stored rows, so it reflects values that SQLite filled in, such
    // as the datetime('now') stamps.
    return element_to_json(QTRY(load_element(conn, id)));
}

// Kind and source are read first because they decide which companion row goes, and the row holding
// them is deleted last. An id without an element stops at step_row, so nothing is deleted.
Status delete_element(db::Connection& conn, const std::string& id) {
    auto tx = QTRY(db::Transaction::begin(conn, "DEFERRED"));
    std::string kind, source;
    {
        // The braces end the SELECT statement's life before the deletes and the commit run on the
        // same connection.
        auto stmt = QTRY(conn.prepare("SELECT element_type, source_id FROM elements WHERE id = ?1"));
        stmt.bind(1, id);
        QCHECK(content::step_row(stmt));
        kind = QTRY(content::col_text(stmt, 0));
        source = QTRY(content::col_text(stmt, 1));
    }
    // A card belongs to its element through the source id (the element id for cards made here).
    if (kind == "note_card") QTRY(conn.execute("DELETE FROM note_cards WHERE id = ?1", source));
    // Equality of source and id marks a document inserted along with the element. An image refers
    // to a document that existed earlier under another id, so that document survives the element.
    if (kind == "document" && source == id) QTRY(conn.execute("DELETE FROM documents WHERE id = ?1", id));
    QTRY(conn.execute("DELETE FROM elements WHERE id = ?1", id));
    QCHECK(tx.commit());
    return {};
}

// All patches succeed together or none is committed. Results follow the order of the patches; an
// id given twice is updated twice and appears twice in the reply, both times in its final state.
Result<Json> batch_update(db::Connection& conn, const std::vector<ElementPatch>& patches) {
    {
        auto tx = QTRY(db::Transaction::begin(conn, "DEFERRED"));
        for (const auto& p : patches) {
            // This fixed first assignment lets each later one start with a comma, and keeps the
            // statement valid when a patch sets no column.
            std::string sql = "UPDATE canvas_positions SET updated_at = datetime('now')";
            int n = 1;
            // Numbers a placeholder only for columns that are present. With x and z_index set, the
            // text gains "x = ?1" and "z_index = ?2", and n ends at 3, the number used for the id.
            auto add = [&](bool present, const char* column) {
                if (present) sql += std::string(", ") + column + " = ?" + std::to_string(n++);
            };
            add(p.x.has_value(), "x");
            add(p.y.has_value(), "y");
            add(p.width.has_value(), "width");
            add(p.height.has_value(), "height");
            add(p.z_index.has_value(), "z_index");
            // Only the element's home position: the note the editor has open owns the element.
            const std::string id_param = "?" + std::to_string(n);
            // The same numbered parameter appears twice, so a single bind of the id serves both
            // the match and the subquery.
            sql += " WHERE element_id = " + id_param + " AND note_id = (SELECT owner_note_id FROM elements WHERE id = " +
                   id_param + ")";
            auto stmt = QTRY(conn.prepare(sql));
            // These binds must keep the order of the add calls above. Swapping two lines in one
            // list alone would write, say, a width into the height column without any error.
            int i = 1;
            if (p.x) stmt.bind(i++, *p.x);
            if (p.y) stmt.bind(i++, *p.y);
            if (p.width) stmt.bind(i++, *p.width);
            if (p.height) stmt.bind(i++, *p.height);
            if (p.z_index) stmt.bind(i++, *p.z_index);
            stmt.bind(i, p.id);
            // Zero changed rows means that the id is unknown or has no position in its owner note.
            // Returning here skips the commit for the earlier patches too.
            if (QTRY(stmt.run()) == 0) return fail("not_found: " + p.id);
            QTRY(conn.execute("UPDATE elements SET updated_at = datetime('now') WHERE id = ?1", p.id));
        }
        QCHECK(tx.commit());
    }
    Json out = Json::array();
    for (const auto& p : patches) out.push_back(element_to_json(QTRY(load_element(conn, p.id))));
    return out;
}

}  // namespace

}  // namespace quorlen::note_canvas

namespace quorlen {

// All seven keys are required, and payload must be a JSON string that itself contains JSON, not a
// nested object.
template <>
struct JsonConvert<note_canvas::NewElement> {
    static Result<note_canvas::NewElement> from(const Json& v) {
        auto d = QTRY(JsonRecord::open(v, "NewElement", {"type", "x", "y", "width", "height", "zIndex", "payload"}));
        note_canvas::NewElement e;
        e.type = QTRY(d.required<std::string>("type"));
        e.x = QTRY(d.required<double>("x"));
        e.y = QTRY(d.required<double>("y"));
        e.width = QTRY(d.required<double>("width"));
        e.height = QTRY(d.required<double>("height"));
        e.z_index = QTRY(d.required<std::int64_t>("zIndex"));
        e.payload = QTRY(d.required<std::string>("payload"));
        return e;
    }
};

// Only id is required; an absent geometry key becomes an empty optional and so leaves its column
// untouched.
template <>
struct JsonConvert<note_canvas::ElementPatch> {
    static Result<note_canvas::ElementPatch> from(const Json& v) {
        auto d = QTRY(JsonRecord::open(v, "ElementPatchWithId",
                                          {"id", "x", "y", "width", "height", "zIndex", "payload"}));
        note_canvas::ElementPatch p;
        p.id = QTRY(d.required<std::string>("id"));
        p.x = QTRY(d.optional<double>("x"));
        p.y = QTRY(d.optional<double>("y"));
        p.width = QTRY(d.optional<double>("width"));
        p.height = QTRY(d.optional<double>("height"));
        p.z_index = QTRY(d.optional<std::int64_t>("zIndex"));
        p.payload = QTRY(d.optional<std::string>("payload"));
        return p;
    }
};

}  // namespace quorlen

namespace quorlen::note_canvas {

void register_element_commands(lib::CommandRegistry& registry) {
    // Keep this list in step with the branches in create_element: a new type needs an entry here
    // and, if it owns a companion row, a branch there.
    static const char* const kAccepted[] = {"text", "transcription", "image", "file_link", "event_link"};
    registry.sync("nc_create_element", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto note_id = inv.arg<std::string>("noteId");
        auto element = inv.arg<NewElement>("element");
        bool accepted = false;
        for (const char* t : kAccepted) accepted = accepted || element.type == t;
        if (!accepted) return fail("invalid_type");
        // Parsing happens before the connection is locked, so bad text never reaches the database.
        // Valid JSON that is not an object, such as 5, still passes here.
        auto payload = parse_json(element.payload);
        if (!payload) return fail("invalid_payload: " + payload.error());
        const std::string id = uuid_v4();
        auto conn = QTRY(state.conn.lock());
        return create_element(*conn, note_id, element, *payload, id);
    });

    registry.sync("nc_delete_element", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("elementId");
        auto conn = QTRY(state.conn.lock());
        QCHECK(delete_element(*conn, id));
        return Json(nullptr);
    });

    registry.sync("nc_batch_update_elements", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto patches = inv.arg<std::vector<ElementPatch>>("patches");
        // An empty batch answers with an empty array without locking the connection.
        if (patches.empty()) return Json::array();
        auto conn = QTRY(state.conn.lock());
        return batch_update(*conn, patches);
    });
}

}  // namespace quorlen::note_canvas
