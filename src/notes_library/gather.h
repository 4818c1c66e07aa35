#pragma once
// Gathering the texts that describe one library card.
#include <string>
#include <vector>

#include "core/json.h"
#include "db/sqlite.h"

namespace quorlen::notes_library {

// The node and its descendants in depth-first pre-order, the node first (also when no node has
// that identifier). Children come in the order the table delivers them. A node is visited once,
// so parent links that loop (an old database) end the walk instead of repeating it.
std::vector<std::string> collect_descendant_node_ids(db::Connection& conn, const std::string& node_id);

// The plain text of a rich-text document tree: each "text" string followed by a blank, then the
// texts of the "content" array's elements in order.
std::string extract_rich_text(const Json& value);

}  // namespace quorlen::notes_library
