#pragma once
// Clusters and tag memberships: the store operations beneath the cluster commands and the
// cluster proposal's acceptance, the merge of one cluster into another, and the (tag id, weight)
// row reader that retrieval uses to collect a cluster's member tags.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory/profile/vocabulary.h"

namespace quorlen::memory::profile {

StoreResult<ClusterRow> cluster_insert(db::Connection& conn, const std::string& name, const std::string& display_name,
                                       const std::string& description, float weight, const std::string& source);
StoreResult<ClusterRow> cluster_update(db::Connection& conn, const std::string& id, const std::string& display_name,
                                       const std::string& description, float weight);
StoreResult<void> cluster_deprecate(db::Connection& conn, const std::string& id);
StoreResult<void> tag_cluster_insert(db::Connection& conn, const std::string& tag_id, const std::string& cluster_id,
                                     float weight, const std::string& source);
StoreResult<void> tag_cluster_remove(db::Connection& conn, const std::string& tag_id, const std::string& cluster_id);
StoreResult<std::vector<std::pair<MemTagRow, float>>> cluster_tags_list(db::Connection& conn,
                                                                        const std::string& cluster_id);
StoreResult<std::vector<std::pair<ClusterRow, float>>> tag_clusters_list(db::Connection& conn,
                                                                         const std::string& tag_id);

// The next row of a query whose columns are (tag id TEXT, weight REAL or INTEGER); nothing at
// the end of the rows. Collect with it in the database's order; the first error ends the list.
Result<std::optional<std::pair<std::string, float>>> next_tag_weight_row(db::Statement& stmt);

// Folds `from` into `into` in one transaction; refuses a cluster merged into itself.
Result<void> merge_clusters(db::Connection& conn, const std::string& from, const std::string& into);

}  // namespace quorlen::memory::profile
