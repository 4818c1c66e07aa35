#pragma once
// One row of canvas_layouts and its JSON form for the front end.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"
#include "layouts/layout_format.h"

namespace quorlen::layouts {

struct LayoutRecord {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    LayoutKind kind{};
    LayoutScope scope{};
    std::string spec_json;
    std::optional<std::string> thumbnail;
    std::optional<std::string> workspace_id;
    bool pinned = false;
    std::optional<std::string> last_used_at;
    std::string created_at;
    std::string updated_at;
};

// The twelve columns in table order, for SELECT and INSERT.
inline constexpr const char* kLayoutColumns =
    "id, name, description, kind, scope, spec_json, thumbnail, workspace_id, pinned, last_used_at, created_at, "
    "updated_at";

// Reads the twelve columns of the current row; an unknown kind or scope word fails the read.
Result<LayoutRecord> read_layout_row(const db::Statement& row);
Json layout_record_to_json(const LayoutRecord& record);

}  // namespace quorlen::layouts
