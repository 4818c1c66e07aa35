#pragma once
// The vocabulary rows (profile, interests, clusters, tags) with their JSON forms, their row
// readers and the store operations on them. Every operation takes the one connection of DbState
// while the caller holds its lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/sqlite.h"
#include "memory/profile/store_error.h"

namespace quorlen::memory::profile {

struct UserProfile {
    std::int64_t id = 1;
    std::string identity_descriptor;
    std::string primary_domains;
    std::optional<std::string> working_style_hints;
    float stability = 0.5f;
    std::string setup_mode;
    std::string created_at;
    std::string updated_at;
};

// A row of mem_interests or of mem_clusters: the two tables share one shape.
struct InterestRow {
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
using ClusterRow = InterestRow;

struct MemTagRow {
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

Json to_json(const UserProfile& profile);
Json to_json(const InterestRow& row);
Json to_json(const MemTagRow& row);

// A weight or stability column: REAL or INTEGER storage, anything else an error.
Result<float> column_f32(const db::Statement& stmt, int col);

// Column lists the row readers expect, in order.
inline constexpr const char* kInterestColumns =
    "id, name, display_name, description, weight, source, is_active, embedding_id, created_at, updated_at";
inline constexpr const char* kTagColumns =
    "id, interest_id, name, display_name, description, weight, use_count, source, is_active, embedding_id, "
    "created_at, updated_at";

// Map the current row (columns from `first` on) of a statement that has just stepped onto it.
Result<InterestRow> map_interest_cluster_row(const db::Statement& stmt, int first = 0);
Result<MemTagRow> map_tag_row(const db::Statement& stmt, int first = 0);

StoreResult<std::optional<UserProfile>> read_user_profile(db::Connection& conn);
StoreResult<std::vector<InterestRow>> list_active_interests(db::Connection& conn);
StoreResult<std::vector<ClusterRow>> cluster_list_active(db::Connection& conn);
StoreResult<std::vector<MemTagRow>> list_mem_tags(db::Connection& conn, const std::optional<std::string>& interest_id);

StoreResult<UserProfile> upsert_user_profile(db::Connection& conn, const std::string& identity_descriptor,
                                             const std::string& primary_domains,
                                             const std::optional<std::string>& working_style_hints, float stability,
                                             const std::string& setup_mode);
StoreResult<InterestRow> insert_interest(db::Connection& conn, const std::string& name,
                                         const std::string& display_name, const std::string& description,
                                         float weight, const std::string& source);
StoreResult<MemTagRow> insert_mem_tag(db::Connection& conn, const std::string& interest_id, const std::string& name,
                                      const std::string& display_name, const std::optional<std::string>& description,
                                      float weight, const std::string& source);
StoreResult<std::optional<InterestRow>> read_interest(db::Connection& conn, const std::string& id);
StoreResult<std::optional<MemTagRow>> read_mem_tag(db::Connection& conn, const std::string& id);

}  // namespace quorlen::memory::profile
