#pragma once
// Shared reads of the memory profile and vocabulary (active interests, clusters and tags), on a
// connection whose lock the caller holds. Nothing is cached; nothing is written.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"
#include "memory/profile/vocabulary.h"

namespace quorlen::memory {

// The row records are the profile area's; these are the names the memory's readers use.
using MemUserProfile = profile::UserProfile;
using MemInterest = profile::InterestRow;  // interests and clusters share one record shape
using MemCluster = profile::ClusterRow;
using MemTag = profile::MemTagRow;

Result<std::optional<MemUserProfile>> read_user_profile(db::Connection& conn);
Result<std::vector<MemInterest>> list_active_interests(db::Connection& conn);
Result<std::vector<MemCluster>> cluster_list_active(db::Connection& conn);
Result<std::vector<MemTag>> list_mem_tags(db::Connection& conn, const std::optional<std::string>& interest_id);

// Row mappers over the column orders of the selects above; errors name the offending column.
Result<MemInterest> map_interest_cluster_row(const db::Statement& row);
Result<MemTag> map_tag_row(const db::Statement& row);

}  // namespace quorlen::memory
