/*
 * Reads stored elements into flat canvas records, and maps canvas types and payloads back to
 * stored kinds, ids and text. A load runs in stages: the element row gives a head, the position
 * row a box, PayloadReader the data of that kind, and build joins them into one record. The stored
 * kind picks the variant alternative, and for documents the path and the source id then decide
 * between image and file link. An unreadable element column fails the load, while unreadable
 * position or payload values fall back to defaults.
 */
#include "commands/note_canvas/element_model.h"

#include "commands/note_canvas/search.h"

#include "core/time.h"
#include "core/utf8.h"
#include "db/commands/content/records.h"
#include "db/commands/content/sql_util.h"

namespace quorlen::note_canvas {

using content::col_opt_f64;
using content::col_opt_i64;
using content::col_text;

namespace {

// `substr` clamps its length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Json empty_doc() { return Json{{"content", Json::array()}, {"type", "doc"}}; }

struct ElementHead {
    std::string id, owner, kind, source, created, updated;
    // Optional, so that a missing position stays apart from a stored zero: in build an absent
    // width becomes 320, a stored 0 stays 0.
    std::optional<double> x, y, w, h;
    std::optional<std::int64_t> z;
};

// Relies on column order: id, owner, element type, source id, created, updated. Both element
// queries must keep selecting these six first.
Result<ElementHead> read_head(const db::Statement& s) {
    ElementHead h;
    h.id = QTRY(col_text(s, 0));
    h.owner = QTRY(col_text(s, 1));
    h.kind = QTRY(col_text(s, 2));
    h.source = QTRY(col_text(s, 3));
    h.created = QTRY(col_text(s, 4));
    h.updated = QTRY(col_text(s, 5));
    return h;
}

// `c` is the column of x, and y, width, height and z follow it. Each value stands alone: one that
// fails to read becomes absent, just as a NULL from the outer join does, and the other four are
// kept.
void read_box(const db::Statement& s, int c, ElementHead& h) {
    h.x = col_opt_f64(s, c).value_or(std::nullopt);
    h.y = col_opt_f64(s, c + 1).value_or(std::nullopt);
    h.w = col_opt_f64(s, c + 2).value_or(std::nullopt);
    h.h = col_opt_f64(s, c + 3).value_or(std::nullopt);
    h.z = col_opt_i64(s, c + 4).value_or(std::nullopt);
}

LegacyElement build(PayloadReader& reader, const ElementHead& h) {
    LegacyElement e;
    e.id = h.id;
    e.note_id = h.owner;
    e.x = h.x.value_or(0);
    e.y = h.y.value_or(0);
    e.width = h.w.value_or(320);
    e.height = h.h.value_or(200);
    e.z_index = h.z.value_or(0);
    // Payload and type are both derived from this one read, so they are judged on the same
    // document path.
    auto data = reader.read(h.id, h.kind, h.source);
    e.payload = adapt_legacy_payload(h.id, h.source, data);
    e.type = legacy_element_type(h.id, h.kind, h.source, loaded_document_path(data));
    e.created_at = parse_sqlite_datetime(h.created);
    e.updated_at = parse_sqlite_datetime(h.updated);
    return e;
}

// The first column of the first row as optional text; any failure reads as absent.
std::optional<std::string> query_opt_text(db::Connection& conn, const char* sql, std::string_view arg) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::nullopt;
    stmt->bind(1, arg);
    auto has = stmt->step();
    if (!has || !*has) return std::nullopt;
    return content::col_opt_text(*stmt, 0).value_or(std::nullopt);
}

}  // namespace

Json element_to_json(const LegacyElement& e) {
    return Json{{"id", e.id},         {"noteId", e.note_id},     {"type", e.type},
                {"x", e.x},           {"y", e.y},                {"width", e.width},
                {"height", e.height}, {"zIndex", e.z_index},     {"payload", e.payload},
                {"createdAt", e.created_at}, {"updatedAt", e.updated_at}};
}

Json elements_to_json(const std::vector<LegacyElement>& list) {
    Json out = Json::array();
    for (const auto& e : list) out.push_back(element_to_json(e));
    return out;
}

Result<std::vector<LegacyElement>> load_note_elements(db::Connection& conn, std::string_view note_id) {
    // The outer join keeps elements that have no position; they sort as z 0. Matching on the owner
    // note as well ignores positions the element may have on other notes. Equal z values are
    // ordered by creation time, compared as dates rather than as text.
    auto stmt = QTRY(conn.prepare(
        "SELECT e.id, e.owner_note_id, e.element_type, e.source_id, e.created_at, e.updated_at, cp.x, cp.y, "
        "cp.width, cp.height, cp.z_index FROM elements e LEFT JOIN canvas_positions cp ON cp.element_id = e.id AND "
        "cp.note_id = e.owner_note_id WHERE e.owner_note_id = ?1 AND e.deleted_at IS NULL ORDER BY "
        "COALESCE(cp.z_index, 0) ASC, julianday(e.created_at) ASC"));
    stmt.bind(1, note_id);
    std::vector<ElementHead> heads;
    // All rows are collected before the first payload query, so the reader's statements never
    // interleave with this cursor.
    while (QTRY(stmt.step())) {
        auto h = QTRY(read_head(stmt));
        read_box(stmt, 6, h);
        heads.push_back(std::move(h));
    }
    std::vector<LegacyElement> out;
    out.reserve(heads.size());
    PayloadReader reader(conn);
    for (const auto& h : heads) out.push_back(build(reader, h));
    return out;
}

Result<LegacyElement> load_element(db::Connection& conn, std::string_view element_id) {
    ElementHead h;
    {
        // The enclosing block ends this statement before the position and payload queries run on
        // the same connection.
        auto stmt = QTRY(conn.prepare(
            "SELECT id, owner_note_id, element_type, source_id, created_at, updated_at FROM elements WHERE id = ?1 "
            "AND deleted_at IS NULL"));
        stmt.bind(1, element_id);
        QCHECK(content::step_row(stmt));
        h = QTRY(read_head(stmt));
    }
    // The position is best effort: if the query fails or finds no row, the box stays unset and
    // build supplies 0, 0, 320, 200 and z 0.
    auto pos = conn.prepare("SELECT x, y, width, height, z_index FROM canvas_positions WHERE element_id = ?1 AND "
                            "note_id = ?2");
    if (pos) {
        pos->bind(1, element_id).bind(2, h.owner);
        auto has = pos->step();
        if (has && *has) {
            auto x = content::col_f64(*pos, 0);
            auto y = content::col_f64(*pos, 1);
            auto w = content::col_f64(*pos, 2);
            auto hh = content::col_f64(*pos, 3);
            auto z = content::col_i64(*pos, 4);
            // All five values or none: one column that fails to read drops the whole box here,
            // whereas the list load replaces just that value.
            if (x && y && w && hh && z) {
                h.x = *x;
                h.y = *y;
                h.w = *w;
                h.h = *hh;
                h.z = *z;
            }
        }
    }
    PayloadReader reader(conn);
    return build(reader, h);
}

// Runs the query of one slot and returns its first column. A slot must always be used with the
// same SQL, because `sql` is ignored once the slot holds a statement. A failed prepare leaves the
// slot empty, so the next call tries again. `second` is written only when a row was found.
std::optional<std::string> PayloadReader::text(size_t slot, const char* sql, std::string_view arg,
                                               std::optional<std::string>* second) {
    auto& stmt = statements_[slot];
    // A reused statement may still stand on its last row, and SQLite refuses new bindings until it
    // is reset.
    if (!stmt) {
        auto prepared = conn_->prepare(sql);
        if (!prepared) return std::nullopt;
        stmt = std::move(*prepared);
    } else {
        (void)stmt->reset();
    }
    stmt->bind(1, arg);
    auto has = stmt->step();
    if (!has || !*has) return std::nullopt;
    if (second) *second = content::col_opt_text(*stmt, 1).value_or(std::nullopt);
    return content::col_opt_text(*stmt, 0).value_or(std::nullopt);
}

// Note cards and documents are looked up by source id, event links by element id. A meeting needs
// no query, since its payload is built from the source id alone. An unknown kind gives Nothing,
// which later becomes an empty object.
LoadedPayload PayloadReader::read(std::string_view element_id, std::string_view kind, std::string_view source_id) {
    if (kind == "meeting") return loaded::Meeting{};
    if (kind == "note_card")
        return loaded::NoteCard{text(0, "SELECT body_json FROM note_cards WHERE id = ?1", source_id)};
    if (kind == "document") {
        loaded::Document d;
        d.file_path = text(1, "SELECT file_path, mime_type FROM documents WHERE id = ?1", source_id, &d.mime_type);
        if (d.file_path && starts_with(*d.file_path, kElementLinkPrefix)) {
            std::string linked = d.file_path->substr(std::string_view(kElementLinkPrefix).size());
            d.linked_owner_note = text(2, "SELECT owner_note_id FROM elements WHERE id = ?1", linked);
        }
        return d;
    }
    if (kind == "event_link") {
        loaded::EventLink ev;
        std::optional<std::string> raw;
        auto id = text(3, "SELECT event_id, raw_json FROM element_event_links WHERE element_id = ?1", element_id, &raw);
        // Without an event id the raw text is dropped too, and the payload gets empty strings.
        if (id) {
            ev.event_id = *id;
            ev.raw_json = raw;
        }
        return ev;
    }
    return loaded::Nothing{};
}

LoadedPayload load_element_payload(db::Connection& conn, std::string_view element_id, std::string_view kind,
                                   std::string_view source_id) {
    return PayloadReader(conn).read(element_id, kind, source_id);
}

std::optional<std::string> loaded_document_path(const LoadedPayload& data) {
    if (auto* d = std::get_if<loaded::Document>(&data)) return d->file_path;
    return std::nullopt;
}

std::string adapt_legacy_payload(std::string_view element_id, std::string_view source_id, const LoadedPayload& data) {
    Json out = Json::object();
    if (std::holds_alternative<loaded::Meeting>(data)) {
        out = Json{{"endSegmentId", ""}, {"meetingId", source_id}, {"startSegmentId", ""}};
    } else if (auto* card = std::get_if<loaded::NoteCard>(&data)) {
        // A body that is absent or does not parse leaves this empty document in place, so the
        // payload of a card has `content` in each case.
        Json content = empty_doc();
        if (card->body) {
            auto parsed = parse_json(*card->body);
            if (parsed) content = std::move(*parsed);
        }
        out = Json{{"content", content}, {"textAlign", "left"}};
    } else if (auto* doc = std::get_if<loaded::Document>(&data)) {
        const auto& path = doc->file_path;
        Json target;
        if (path && starts_with(*path, kNoteLinkPrefix)) {
            target = Json{{"kind", "note"}, {"noteId", path->substr(std::string_view(kNoteLinkPrefix).size())}};
        } else if (path && starts_with(*path, kElementLinkPrefix)) {
            target = Json{{"elementId", path->substr(std::string_view(kElementLinkPrefix).size())},
                          {"kind", "element"},
                          {"noteId", doc->linked_owner_note.value_or("")}};
        } else if (path && source_id == element_id) {
            // A plain path counts as a local file only when the element is its own source. Element
            // "e1" with source "e1" and path "/a.pdf" lands here; with source "d9" the target
            // stays null and the payload becomes an image with asset id "d9".
            target = Json{{"kind", "local_file"}};
            if (doc->mime_type) target["mimeType"] = *doc->mime_type;
            target["path"] = *path;
        }
        if (target.is_null()) out = Json{{"altText", ""}, {"assetId", source_id}};
        else out = Json{{"displayLabel", ""}, {"target", target}};
    } else if (auto* ev = std::get_if<loaded::EventLink>(&data)) {
        std::string source;
        // Raw text that is malformed, or has no string `calendarSource`, gives an empty source
        // rather than an error.
        if (ev->raw_json) {
            auto parsed = parse_json(*ev->raw_json);
            if (parsed && parsed->is_object()) {
                auto it = parsed->find("calendarSource");
                if (it != parsed->end() && it->is_string()) source = it->get<std::string>();
            }
        }
        out = Json{{"calendarSource", source}, {"eventId", ev->event_id}};
    }
    return content::dump_sorted_json(out);
}

// The document tests must match those in adapt_legacy_payload, or an element could be typed as a
// file link while carrying an image payload. Kinds not named here, note cards among them, show as
// text.
std::string legacy_element_type(std::string_view element_id, std::string_view kind, std::string_view source_id,
                                const std::optional<std::string>& document_path) {
    if (kind == "meeting") return "transcription";
    if (kind == "event_link") return "event_link";
    if (kind == "task_board") return "task_board";
    if (kind == "document") {
        if (document_path && (starts_with(*document_path, kNoteLinkPrefix) ||
                              starts_with(*document_path, kElementLinkPrefix) || source_id == element_id))
            return "file_link";
        return "image";
    }
    return "text";
}

// Not a full inverse of legacy_element_type: images and file links both become "document", and
// reading tells them apart again by path and source id. Unknown types are stored as note cards.
std::string element_type_for_legacy(std::string_view type) {
    if (type == "image" || type == "file_link") return "document";
    if (type == "transcription" || type == "meeting") return "meeting";
    if (type == "document" || type == "event_link" || type == "task_board") return std::string(type);
    return "note_card";
}

// Images, event links and transcriptions take their source from the payload, or "" when the member
// is missing or not a string. Other types are their own source; for a file link, that equality is
// what marks a plain path as a local file when it is read back.
std::string legacy_source_id(std::string_view type, std::string_view element_id, const Json& payload) {
    auto member = [&](const char* key) -> std::string {
        if (!payload.is_object()) return "";
        auto it = payload.find(key);
        return it != payload.end() && it->is_string() ? it->get<std::string>() : "";
    };
    if (type == "image") return member("assetId");
    if (type == "event_link") return member("eventId");
    if (type == "transcription") return member("meetingId");
    return std::string(element_id);
}

std::optional<std::string> file_link_target_path(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto t = payload.find("target");
    if (t == payload.end() || !t->is_object()) return std::nullopt;
    auto kind = t->find("kind");
    if (kind == t->end() || !kind->is_string()) return std::nullopt;
    auto str = [&](const char* key) -> std::optional<std::string> {
        auto it = t->find(key);
        if (it == t->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto& k = kind->get_ref<const std::string&>();
    if (k == "note") {
        if (auto id = str("noteId")) return kNoteLinkPrefix + *id;
    } else if (k == "element") {
        if (auto id = str("elementId")) return kElementLinkPrefix + *id;
    } else if (k == "local_file") {
        return str("path");
    }
    return std::nullopt;
}

// An empty result covers a missing row and a failed query alike. Deleted elements are found too.
std::string element_owner_note_id(db::Connection& conn, std::string_view element_id) {
    return query_opt_text(conn, "SELECT owner_note_id FROM elements WHERE id = ?1", element_id).value_or("");
}

std::string card_body_from_payload(const Json& payload) {
    if (payload.is_object()) {
        auto it = payload.find("content");
        // `content` may be of any JSON type, so a plain string is stored with its quotes.
        if (it != payload.end()) return content::dump_sorted_json(*it);
    }
    return "{}";
}

namespace {

constexpr std::size_t kCardTextChars = 500;

// `any` records that a text was already added, which `out` cannot show when that text was empty:
// "" followed by "b" gives " b". A "text" member that is not a string is searched like any other
// value.
void collect_text(const Json& value, std::string& out, bool& any) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "text" && it->is_string()) {
                if (any) out += ' ';
                out += it->get_ref<const std::string&>();
                any = true;
            } else {
                collect_text(*it, out, any);
            }
        }
    } else if (value.is_array()) {
        for (const auto& item : value) collect_text(item, out, any);
    }
}

// An empty text becomes none, so callers see no difference between a blank card and one without
// text.
std::optional<std::string> cut_card_text(std::string text) {
    if (text.empty()) return std::nullopt;
    return std::string(first_characters(text, kCardTextChars));
}

}  // namespace

std::optional<std::string> card_text_from_body(const Json& body) {
    std::string out;
    bool any = false;
    collect_text(body, out, any);
    return cut_card_text(std::move(out));
}

std::optional<std::string> card_text_from_payload(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    // A string `bodyText` settles the result even when empty: the answer is then none, and
    // `content` is not consulted.
    if (auto it = payload.find("bodyText"); it != payload.end() && it->is_string()) return cut_card_text(*it);
    auto content = payload.find("content");
    if (content == payload.end()) return std::nullopt;
    if (content->is_string()) return cut_card_text(*content);
    return card_text_from_body(*content);
}

}  // namespace quorlen::note_canvas
