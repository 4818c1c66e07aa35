#pragma once
// The canvas element model: one flat record per element with a canvas type, its home position
// and a payload given as JSON text, and the mapping to and from the stored element kinds.
// Database reads take a connection whose DbState lock the caller holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <array>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::note_canvas {

inline constexpr const char* kNoteLinkPrefix = "quorlen://note/";
inline constexpr const char* kElementLinkPrefix = "quorlen://element/";

struct LegacyElement {
    std::string id, note_id, type;
    double x = 0, y = 0, width = 320, height = 200;
    std::int64_t z_index = 0;
    std::string payload;
    std::int64_t created_at = 0, updated_at = 0;
};
Json element_to_json(const LegacyElement& e);
Json elements_to_json(const std::vector<LegacyElement>& list);

namespace loaded {
struct NoteCard {
    std::optional<std::string> body;
};
struct Meeting {};
struct Document {
    std::optional<std::string> file_path, mime_type, linked_owner_note;
};
struct EventLink {
    std::string event_id;
    std::optional<std::string> raw_json;
};
struct Nothing {};
}  // namespace loaded
using LoadedPayload = std::variant<loaded::NoteCard, loaded::Meeting, loaded::Document, loaded::EventLink, loaded::Nothing>;

// The active elements owned by the note, each with its home canvas position.
Result<std::vector<LegacyElement>> load_note_elements(db::Connection& conn, std::string_view note_id);
// One active element by id (its home position, or the default box).
Result<LegacyElement> load_element(db::Connection& conn, std::string_view element_id);

// Per-kind data of one element; failures read as absent values. A note card's body is read by
// the element's source id, which is the element id for cards the canvas made.
LoadedPayload load_element_payload(db::Connection& conn, std::string_view element_id, std::string_view kind,
                                   std::string_view source_id);

// load_element_payload for many elements, with each statement prepared once.
class PayloadReader {
public:
    explicit PayloadReader(db::Connection& conn) : conn_(&conn) {}
    LoadedPayload read(std::string_view element_id, std::string_view kind, std::string_view source_id);

private:
    std::optional<std::string> text(size_t slot, const char* sql, std::string_view arg,
                                    std::optional<std::string>* second = nullptr);
    db::Connection* conn_;
    std::optional<db::Statement> statements_[4];
};
std::string adapt_legacy_payload(std::string_view element_id, std::string_view source_id, const LoadedPayload& data);
std::string legacy_element_type(std::string_view element_id, std::string_view kind, std::string_view source_id,
                                const std::optional<std::string>& document_path);
// The document path a loaded payload carries, for legacy_element_type.
std::optional<std::string> loaded_document_path(const LoadedPayload& data);

std::string element_type_for_legacy(std::string_view type);
std::string legacy_source_id(std::string_view type, std::string_view element_id, const Json& payload);
std::optional<std::string> file_link_target_path(const Json& payload);
std::string element_owner_note_id(db::Connection& conn, std::string_view element_id);

// The body a "text" element stores for its card: the payload's `content` as compact sorted JSON,
// or "{}" without one.
std::string card_body_from_payload(const Json& payload);

// The search text of a card body (a ProseMirror document): every "text" string in document order,
// joined with single blanks and cut to 500 characters, the rule that filled body_text for the
// cards that existed before it was kept; none when the body holds no text.
std::optional<std::string> card_text_from_body(const Json& body);
// The search text a "text" element carries: its `bodyText` when that is a string, else the text
// of its `content` (a string taken as it is, a document by card_text_from_body).
std::optional<std::string> card_text_from_payload(const Json& payload);

}  // namespace quorlen::note_canvas
