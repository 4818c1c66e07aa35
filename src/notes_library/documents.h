#pragma once
// The library document record, shared by the document commands and the attachment commands.
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::notes_library {

// The 14 columns of a document in record order.
inline constexpr const char* kDocumentColumns =
    "id, workspace_id, node_id, meeting_id, manual_note_id, title, doc_type, body, file_path, file_name, file_size, "
    "mime_type, created_at, updated_at";

Result<Json> map_document(const db::Statement& s);

}  // namespace quorlen::notes_library
