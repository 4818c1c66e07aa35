// Recovery journal: per-key editor operations that can be summarised, replayed or discarded.
#include <cmath>
#include <limits>

#include "commands/note_canvas/commands.h"
#include "commands/note_canvas/element_model.h"
#include "commands/note_canvas/search.h"
#include "core/time.h"
#include "core/utf8.h"
#include "db/commands/content/records.h"
#include "db/commands/content/sql_util.h"

namespace quorlen::note_canvas {

// How many entries one key keeps; the oldest go first.
inline constexpr std::int64_t kRecoveryEntriesPerKey = 1000;

namespace {

// The defaults stand in for whatever a journal entry leaves out, so an entry without a size still
// yields a 100 by 100 element.
struct UpsertOp {
    std::string id, note_id, type = "text";
    double x = 0, y = 0, width = 100, height = 100;
    std::int64_t z_index = 0;
    std::string payload = "{}";
};

// Deliberately lenient, unlike the decoding of NewElement: a missing member or one of the wrong
// type keeps its default and raises no error. A payload that is not an object gives an operation
// made entirely of defaults.
UpsertOp read_upsert(const Json& p) {
    UpsertOp op;
    if (!p.is_object()) return op;
    auto str = [&](const char* key, std::string& out) {
        auto it = p.find(key);
        if (it != p.end() && it->is_string()) out = it->get<std::string>();
    };
    auto num = [&](const char* key, double& out) {
        auto it = p.find(key);
        if (it != p.end() && it->is_number()) out = it->get<double>();
    };
    str("id", op.id);
    str("noteId", op.note_id);
    str("type", op.type);
    num("x", op.x);
    num("y", op.y);
    num("width", op.width);
    num("height", op.height);
    str("payload", op.payload);
    // A zIndex that does not convert to a 64-bit integer counts as 0.
    if (auto it = p.find("zIndex"); it != p.end()) {
        auto z = from_json<std::int64_t>(*it);
        op.z_index = z ? *z : 0;
    }
    return op;
}

// Mirrors create_element with upserts, so replaying the same entry again ends in the same state
// apart from the timestamps. It is also more forgiving: the type is not checked against the
// accepted list, and an image is not required to have its document.
Status replay_upsert(db::Connection& conn, const UpsertOp& op) {
    // Payload text that does not parse is replaced by an empty object, so the element still gets
    // its row and its place.
    Json payload = parse_json(op.payload).value_or(Json::object());
    const std::string kind = element_type_for_legacy(op.type);
    const std::string source = legacy_source_id(op.type, op.id, payload);
    auto tx = QTRY(db::Transaction::begin(conn, "DEFERRED"));
    // For an element that already exists only updated_at changes; its owner, kind and source keep
    // their stored values, whatever the entry says.
    QTRY(conn.execute(
        "INSERT INTO elements (id, owner_note_id, element_type, source_id, created_at, updated_at, deleted_at, "
        "exclude_from_memory) VALUES (?1, ?2, ?3, ?4, datetime('now'), datetime('now'), NULL, 0) ON CONFLICT(id) DO "
        "UPDATE SET updated_at = excluded.updated_at",
        op.id, op.note_id, kind, source));
    // The conflict is on the pair of element and note, so a later entry moves the existing
    // position instead of adding a second one.
    QTRY(conn.execute(
        "INSERT INTO canvas_positions (id, element_id, note_id, x, y, width, height, z_index, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now'), datetime('now')) ON CONFLICT(element_id, note_id) "
        "DO UPDATE SET x = excluded.x, y = excluded.y, width = excluded.width, height = excluded.height, z_index = "
        "excluded.z_index, updated_at = excluded.updated_at",
        "cp_" + op.id, op.id, op.note_id, op.x, op.y, op.width, op.height, op.z_index));
    if (op.type == "text") {
        // The card a card element already points at, so a replay never makes a second card.
        auto card_id =
            QTRY(conn.query_text("SELECT source_id FROM elements WHERE id = ?1 AND element_type = 'note_card'", op.id))
                .value_or(op.id);
        // card_id was read after the element upsert, so it is the source just inserted for a new
        // element and the original source for an existing one. Using the entry's own source
        // instead could miss a card stored under another id.
        QTRY(conn.execute(
            "INSERT INTO note_cards (id, title, body_json, body_text, created_at, updated_at) VALUES (?1, '', ?2, ?3, "
            "datetime('now'), datetime('now')) ON CONFLICT(id) DO UPDATE SET body_json = excluded.body_json, "
            "body_text = excluded.body_text, updated_at = excluded.updated_at",
            card_id, card_body_from_payload(payload), card_text_from_payload(payload)));
    } else if (op.type == "file_link") {
        // Without a usable path the document is skipped but the element and position are still
        // committed, where create_element would fail.
        if (auto path = file_link_target_path(payload)) {
            std::string title = "Linked file";
            // Same rule as for a newly created link: a missing, non-string or empty label falls
            // back to "Linked file".
            if (auto it = payload.find("displayLabel");
                payload.is_object() && it != payload.end() && it->is_string() && !it->get<std::string>().empty())
                title = it->get<std::string>();
            std::optional<std::string> mime;
            const auto ptr = Json::json_pointer("/target/mimeType");
            if (payload.contains(ptr) && payload.at(ptr).is_string()) mime = payload.at(ptr).get<std::string>();
            // Keyed by the element id, as in create_element, so a replay refreshes the title, path
            // and type of the same document.
            QTRY(conn.execute(
                "INSERT INTO documents (id, title, file_path, mime_type, size_bytes, created_at, updated_at) VALUES "
                "(?1, ?2, ?3, ?4, NULL, datetime('now'), datetime('now')) ON CONFLICT(id) DO UPDATE SET title = "
                "excluded.title, file_path = excluded.file_path, mime_type = excluded.mime_type, updated_at = "
                "excluded.updated_at",
                op.id, title, *path, mime));
        }
    } else if (op.type == "event_link") {
        std::string event_id;
        if (payload.is_object())
            if (auto it = payload.find("eventId"); it != payload.end() && it->is_string()) event_id = it->get<std::string>();
        // One row per element: a later entry replaces the event id and the raw text.
        QTRY(conn.execute(
            "INSERT INTO element_event_links (element_id, event_id, raw_json, created_at, updated_at) VALUES (?1, ?2, "
            "?3, datetime('now'), datetime('now')) ON CONFLICT(element_id) DO UPDATE SET event_id = excluded.event_id, "
            "raw_json = excluded.raw_json, updated_at = excluded.updated_at",
            op.id, event_id, op.payload));
    }
    QCHECK(tx.commit());
    return {};
}

// The key only selects the journal, although its column is called note_id. The real note id comes
// from a set_note_id entry. A title found on the way is returned to the caller, not written to the
// note.
Result<Json> replay(db::Connection& conn, const std::string& key) {
    std::vector<std::string> entries;
    {
        // Entries must be applied in the order they were made, since later ones override earlier
        // ones. Equal created_at values are settled by id, which ends in a microsecond count.
        auto stmt = QTRY(conn.prepare(
            "SELECT entry FROM note_recovery_journals WHERE note_id = ?1 ORDER BY julianday(created_at), id"));
        stmt.bind(1, key);
        while (QTRY(stmt.step())) entries.push_back(QTRY(content::col_text(stmt, 0)));
    }
    std::optional<std::string> note_id, title;
    for (const auto& text : entries) {
        if (is_blank(text)) continue;
        // A malformed entry stops the replay with an error. Entries before it stay applied, as
        // each was written on its own, but the journal is still there, so the replay can be run
        // again.
        auto value = QTRY(parse_json(text));
        std::string op;
        Json payload = nullptr;
        // A value that is not an object leaves op empty, matches no branch below and is passed
        // over, as is an unknown op.
        if (value.is_object()) {
            if (auto it = value.find("op"); it != value.end() && it->is_string()) op = it->get<std::string>();
            if (auto it = value.find("payload"); it != value.end()) payload = *it;
        }
        // A payload that is not a string gives no value, so the last entry wins even when it
        // clears: set_title with "A" followed by set_title with null returns no title.
        auto text_or_none = [&]() -> std::optional<std::string> {
            return payload.is_string() ? std::optional<std::string>(payload.get<std::string>()) : std::nullopt;
        };
        if (op == "upsert_element") {
            QCHECK(replay_upsert(conn, read_upsert(payload)));
        } else if (op == "delete_element") {
            // Deleting an id that has no row is not an error here, unlike in delete_element, so
            // entries can be replayed over an already updated store.
            QTRY(conn.execute("DELETE FROM elements WHERE id = ?1", text_or_none().value_or("")));
        } else if (op == "set_title") {
            title = text_or_none();
        } else if (op == "set_note_id") {
            note_id = text_or_none();
        }
    }
    Json elements = Json::array();
    // Loaded after the last entry so the reply shows the final state. If no entry named a note,
    // the list is empty even though upserts may have been applied.
    if (note_id) elements = elements_to_json(QTRY(load_note_elements(conn, *note_id)));
    // Comes last on purpose: any earlier error returns before this point and leaves the journal in
    // place for another try.
    QTRY(conn.execute("DELETE FROM note_recovery_journals WHERE note_id = ?1", key));
    return Json{{"noteId", content::opt_json(note_id)}, {"title", content::opt_json(title)}, {"elements", elements}};
}

}  // namespace

void register_recovery_commands(lib::CommandRegistry& registry) {
    registry.sync("nc_append_recovery_entry", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto key = inv.arg<std::string>("key");
        auto op_json = inv.arg<std::string>("opJson");
        // An entry that is not one JSON value could never be replayed or summarised.
        if (auto parsed = parse_json(op_json); !parsed) return fail("invalid_entry: " + parsed.error());
        auto conn = QTRY(state.conn.lock());
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now().time_since_epoch()).count();
        // Key "k" at microsecond 1700000000000000 gives "rj-k-1700000000000000". The suffix makes
        // ids of one key sort by time, which both the replay and the trimming below rely on.
        const std::string id = "rj-" + key + "-" + std::to_string(micros);
        // The insert and the trimming share a transaction, so a commit does not leave a key above
        // its limit.
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        QTRY(conn->execute("INSERT INTO note_recovery_journals (id, note_id, entry) VALUES (?1, ?2, ?3)", id, key,
                           op_json));
        // Keeps the newest entries by the reverse of the replay order. With 1001 rows for a key,
        // the one replay would apply first is removed; other keys are not touched.
        QTRY(conn->execute(
            "DELETE FROM note_recovery_journals WHERE note_id = ?1 AND id NOT IN (SELECT id FROM "
            "note_recovery_journals WHERE note_id = ?1 ORDER BY julianday(created_at) DESC, id DESC LIMIT ?2)",
            key, kRecoveryEntriesPerKey));
        QCHECK(tx.commit());
        return Json(nullptr);
    });

    registry.sync("nc_list_recovery_journals", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto conn = QTRY(state.conn.lock());
        // Entries that are not well-formed JSON (older stores) count but carry no time.
        auto stmt = QTRY(conn->prepare(
            "SELECT note_id, COUNT(*) AS entry_count, COALESCE(MAX(CASE WHEN json_valid(entry) THEN "
            "CAST(json_extract(entry, '$.timestamp') AS INTEGER) END), 0) AS latest_timestamp FROM "
            "note_recovery_journals GROUP BY note_id ORDER BY latest_timestamp DESC"));
        // latestTimestamp is taken from the timestamp member inside the entries, not from
        // created_at. A key with no such value gets 0 and so sorts after those with a positive
        // time.
        Json out = Json::array();
        while (QTRY(stmt.step())) {
            auto key = QTRY(content::col_text(stmt, 0));
            auto entry_count = QTRY(content::col_i64(stmt, 1));
            auto latest = QTRY(content::col_i64(stmt, 2));
            out.push_back(Json{{"key", std::move(key)}, {"entryCount", entry_count}, {"latestTimestamp", latest}});
        }
        return out;
    });

    registry.sync("nc_consume_recovery_journal", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto key = inv.arg<std::string>("key");
        auto accept = inv.arg<bool>("accept");
        auto conn = QTRY(state.conn.lock());
        // Refusing discards the key's whole journal without reading it and answers null, while
        // accepting answers with the replayed note id, title and elements.
        if (!accept) {
            QTRY(conn->execute("DELETE FROM note_recovery_journals WHERE note_id = ?1", key));
            return Json(nullptr);
        }
        return replay(*conn, key);
    });
}

}  // namespace quorlen::note_canvas
