#pragma once
// Cluster proposals over the vocabulary: the local model groups the active tags (with a retry
// and a one-cluster-per-interest fallback), or k-means groups them by their vectors and the
// model names the groups. Nothing is stored until the proposal is accepted.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/db_state.h"
#include "memory/profile/inference.h"
#include "memory/profile/vocabulary.h"

namespace quorlen::memory::profile {

struct ProposedTagMembership {
    std::string tag_name;
    float weight = 0.0f;
};

struct ProposedCluster {
    std::string name;
    std::string display_name;
    std::string description;
    std::vector<ProposedTagMembership> memberships;
};

struct ClusterProposal {
    std::vector<ProposedCluster> clusters;
};

Json to_json(const ClusterProposal& proposal);
// The strict reading of an accepted proposal (object or array forms, every key required).
Result<ClusterProposal> read_cluster_proposal(const Json& value);

// A cluster as a model writes it.
struct LlmCluster {
    std::string name;
    std::string display_name;
    std::string description;
    std::vector<ProposedTagMembership> member_tags;
};

Result<std::vector<LlmCluster>> parse_cluster_answer(std::string_view json_text);
Result<std::vector<ProposedCluster>> validate_cluster_proposal(std::string_view json_text,
                                                               const std::set<std::string>& known_tag_names,
                                                               std::int64_t target_clusters,
                                                               std::int64_t max_clusters_per_tag);
using TagsByInterest = std::map<std::string, std::vector<MemTagRow>>;
std::string build_interests_and_tags_block(const std::vector<InterestRow>& interests, const TagsByInterest& tags);
std::vector<ProposedCluster> build_per_interest_fallback(const std::vector<InterestRow>& interests,
                                                         const TagsByInterest& tags, std::int64_t target_clusters);

Result<ClusterProposal> propose_clusters_from_vocabulary(db::DbState& db_state, const Completer& complete);
Result<void> accept_cluster_proposal(db::DbState& db_state, const ClusterProposal& proposal);
// `seed`: the k-means generator's start; the clock's when not given.
Result<ClusterProposal> recluster_tags(db::DbState& db_state, const Completer& complete, bool preserve_user_declared,
                                       std::optional<std::uint64_t> seed = std::nullopt);

}  // namespace quorlen::memory::profile
