/*
 * Declares the plain aggregates that command handlers receive, together with the JsonConvert
 * specializations that build them from JSON. A handler asks for one of these types by name, the
 * matching `from` decodes it, and the handler then tests the optional members to choose a default
 * or skip a column. A new input needs its struct, its line in the macro list here and a definition
 * of `from` in records.cpp.
 */
#pragma once
// The input records of the library's commands. Each decodes from an object with camelCase keys
// or from an array of its values in field order (JsonRecord); absent and null optional fields
// are both "not given".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_convert.h"
#include "core/json_record.h"

namespace quorlen::notes_library {

using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;

// The members other than the name may be empty; nl_create_workspace puts in its own colour and
// icon but stores a missing description as null.
struct CreateWorkspaceInput { std::string name; OptText description, colour, icon; };
// An is_active that holds false is a given value and differs from an empty one, so test the
// optional before its content.
struct UpdateWorkspaceInput { std::string id; OptText name, description, colour, icon; std::optional<bool> is_active; };
struct CreateNodeInput {
    std::string workspace_id; OptText parent_id; std::string name; OptInt level;
    OptText description, colour, icon; OptInt sort_order;
};
// `parent_id`: absent (nullopt), null (holds nullopt) or a node identifier.
struct UpdateNodeInput {
    // JsonConvert<UpdateNodeInput>::from fills this struct by position. Swapping two members of
    // the same type would still compile but would mix up their values.
    std::string id; OptText name, description, colour; OptInt sort_order;
    std::optional<OptText> parent_id;
};
struct CreateManualNoteInput { std::string workspace_id, title; OptText body; };
struct UpdateManualNoteInput { std::string id; OptText title, body; };
struct CreateTagInput { std::string workspace_id, name; OptText colour; };
struct ApplyTagInput { std::string workspace_id, tag_id; OptText node_id, meeting_id, manual_note_id; };
struct CreateDocumentInput {
    std::string workspace_id; OptText node_id, meeting_id, manual_note_id; std::string title, doc_type;
    OptText body, file_path, file_name; OptInt file_size; OptText mime_type;
};
struct UpdateDocumentInput { std::string id; OptText title, body; };
struct AddNodeTagInput { std::string node_id; OptText meeting_id, manual_note_id; };
struct SaveCardPositionInput { std::string workspace_id, entity_type, entity_id; double x = 0, y = 0; };
struct AddLinkInput { std::string workspace_id, from_type, from_id, to_type, to_id; OptText label; };
struct AddCollaboratorInput { std::string workspace_id, name, role; OptText avatar_colour; };
struct SetUserRoleInput { std::string workspace_id, role_title; };
struct SuggestTagsInput { std::string card_title, card_type; std::vector<std::string> parent_names; OptText content; };

}  // namespace quorlen::notes_library

namespace quorlen {
// Each specialization has to be declared before code first uses JsonConvert for that type, so the
// declarations sit beside the structs.
#define QUORLEN_NL_RECORD(T) \
    template <> struct JsonConvert<notes_library::T> { static Result<notes_library::T> from(const Json& v); };
QUORLEN_NL_RECORD(CreateWorkspaceInput)
QUORLEN_NL_RECORD(UpdateWorkspaceInput)
QUORLEN_NL_RECORD(CreateNodeInput)
QUORLEN_NL_RECORD(UpdateNodeInput)
QUORLEN_NL_RECORD(CreateManualNoteInput)
QUORLEN_NL_RECORD(UpdateManualNoteInput)
QUORLEN_NL_RECORD(CreateTagInput)
QUORLEN_NL_RECORD(ApplyTagInput)
QUORLEN_NL_RECORD(CreateDocumentInput)
QUORLEN_NL_RECORD(UpdateDocumentInput)
QUORLEN_NL_RECORD(AddNodeTagInput)
QUORLEN_NL_RECORD(SaveCardPositionInput)
QUORLEN_NL_RECORD(AddLinkInput)
QUORLEN_NL_RECORD(AddCollaboratorInput)
QUORLEN_NL_RECORD(SetUserRoleInput)
QUORLEN_NL_RECORD(SuggestTagsInput)
#undef QUORLEN_NL_RECORD
}  // namespace quorlen
