/*
 * Declares the stored and input shapes of a note card, together with insert and read-by-id
 * functions that work on a connection the caller supplies. The JsonConvert specialisations decode
 * a Json argument into the input records, and to_json turns a stored row back into Json for the
 * reply.
 */
#pragma once
// Note cards: a titled rich-text block placed on a note through an element of kind "note_card"
// whose source id is the card's id.
#include <optional>
#include <string>
#include <string_view>

#include "db/commands/content/records.h"
#include "db/commands/content/sql_util.h"
#include "core/json.h"
#include "core/json_convert.h"

namespace quorlen::content {

struct NoteCardRow {
    std::string id, title;
    std::optional<std::string> body_json, body_text, conversation_id;
    std::string created_at, updated_at;
    std::optional<std::string> deleted_at;
};
Json to_json(const NoteCardRow& r);
// The names stand in the same order as the fields of NoteCardRow; keep the two in step.
inline constexpr const char* kNoteCardColumns =
    "id, title, body_json, body_text, conversation_id, created_at, updated_at, deleted_at";
Result<NoteCardRow> map_note_card_row(const db::Statement& s, int first = 0);

// Any field may be absent, the title included, although a stored row holds its title as a plain
// string.
struct CreateNoteCardInput {
    std::optional<std::string> title, body_json, body_text, conversation_id;
};
// Has no conversation_id, so this record cannot carry a new conversation for a card.
struct UpdateNoteCardInput {
    std::string id;
    std::optional<std::string> title, body_json, body_text;
};

RepoResult<NoteCardRow> insert_note_card(db::Connection& conn, const CreateNoteCardInput& input);
RepoResult<NoteCardRow> get_note_card_by_id(db::Connection& conn, std::string_view id);

}  // namespace quorlen::content

namespace quorlen {
template <>
struct JsonConvert<content::CreateNoteCardInput> {
    static Result<content::CreateNoteCardInput> from(const Json& v);
};
template <>
struct JsonConvert<content::UpdateNoteCardInput> {
    static Result<content::UpdateNoteCardInput> from(const Json& v);
};
}  // namespace quorlen
