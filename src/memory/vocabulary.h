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

namespace quorlen::memory {

struct MemUserProfile {
    std::int64_t id = 1;
    std::string identity_descriptor;
    std::string primary_domains;
    std::optional<std::string> working_style_hints;
    float stability = 0.5f;
    std::string setup_mode;
    std::string created_at;
    std::string updated_at;
};

// Interests and clusters share one record shape.
struct MemInterest {
    std::string id;
    std::string name;
    std::string display_name;
    std::string description;
    float weight = 1.0f;
    std::string source;
    std::int64_t is_active = 1;
    std::optional<std::string> embedding_id;
    std::string created_at;
    std::string updated_at;
};
using MemCluster = MemInterest;

struct MemTag {
    std::string id;
    std::string interest_id;
    std::string name;
    std::string display_name;
    std::optional<std::string> description;
    float weight = 1.0f;
    std::int64_t use_count = 0;
    std::string source;
    std::int64_t is_active = 1;
    std::optional<std::string> embedding_id;
    std::string created_at;
    std::string updated_at;
};

Result<std::optional<MemUserProfile>> read_user_profile(db::Connection& conn);
Result<std::vector<MemInterest>> list_active_interests(db::Connection& conn);
Result<std::vector<MemCluster>> cluster_list_active(db::Connection& conn);
Result<std::vector<MemTag>> list_mem_tags(db::Connection& conn, const std::optional<std::string>& interest_id);

// Row mappers over the column orders of the selects above; errors name the offending column.
Result<MemInterest> map_interest_cluster_row(const db::Statement& row);
Result<MemTag> map_tag_row(const db::Statement& row);

Json to_json(const MemUserProfile& p);
Json to_json(const MemInterest& i);
Json to_json(const MemTag& t);

}  // namespace quorlen::memory
