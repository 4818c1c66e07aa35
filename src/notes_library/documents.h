#pragma once
// The library document record, shared by the document commands and the attachment commands.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::notes_library {

// The 14 columns of a document in record order.
inline constexpr const char* kDocumentColumns =
    "id, workspace_id, node_id, meeting_id, manual_note_id, title, doc_type, body, file_path, file_name, file_size, "
    "mime_type, created_at, updated_at";

struct DocumentRow {
    std::string id, workspace_id;
    std::optional<std::string> node_id, meeting_id, manual_note_id;
    std::string title, doc_type;
    std::optional<std::string> body, file_path, file_name;
    std::optional<std::int64_t> file_size;
    std::optional<std::string> mime_type;
    std::int64_t created_at = 0, updated_at = 0;
};

Result<Json> map_document(const db::Statement& s);
Json to_json(const DocumentRow& document);

}  // namespace quorlen::notes_library
