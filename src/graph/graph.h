#pragma once
// The knowledge graph: the view's data (memory tags as nodes, their co-occurrence on chunks as
// links, memory clusters as coloured hulls) and the edits of the first-generation meeting graph.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "db/sqlite.h"
#include "text/unicode_text.h"

namespace quorlen::lib {
class CommandRegistry;
}

namespace quorlen::graph {

inline constexpr const char* kGraphLogTarget = "quorlen::graph";

// Now in Unix milliseconds, never negative (the graph's rows keep unsigned-looking stamps).
inline std::int64_t now_millis() { return std::max<std::int64_t>(unix_millis_now(), 0); }

using text::lower_case;

// The whole graph view as one object: meetings (tag nodes), links, clusters, layout, topics.
Result<Json> build_graph_data(db::Connection& conn);

// The body of graph_update_cluster: each field given is written, then `updated_at`.
Status update_legacy_cluster(db::Connection& conn, const std::string& id, const std::optional<std::string>& name,
                             const std::optional<std::string>& colour,
                             const std::optional<std::vector<std::string>>& meeting_ids,
                             const std::optional<std::string>& description,
                             const std::optional<std::vector<std::string>>& tags);

// Fallback tags of a cluster: the first 4 words of its lower-cased name of 3 bytes or more.
std::vector<std::string> cluster_name_keyword_tags(std::string_view name);

void register_chat_commands(lib::CommandRegistry& registry);
void register_view_commands(lib::CommandRegistry& registry);
void register_edit_commands(lib::CommandRegistry& registry);
void register_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::graph
