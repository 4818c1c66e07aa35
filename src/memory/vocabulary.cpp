/*
 * Reads the user profile row and the active interests, clusters and tags from SQLite into records.
 * Each list reader prepares a SELECT and hands the statement, with a row mapper, to collect(),
 * which steps it to the end and builds the vector. Mappers pair columns with members by position,
 * so a SELECT and its mapper must change together. The profile reader expects at most one row and
 * steps its statement itself. A failed step or mapping ends the read with an error, so a partial
 * list is never returned.
 */
#include "memory/vocabulary.h"

#include "db/row_fields.h"

namespace quorlen::memory {

namespace {

// The label names the reader in the error text: with "list_tags", a failing first step gives
// "list_tags query", while a later step or a row that does not map gives "list_tags collect". The
// cause's own text is not carried along.
template <class T, class Map>
Result<std::vector<T>> collect(db::Statement& stmt, Map map, const std::string& label) {
    std::vector<T> out;
    bool first = true;
    while (true) {
        auto has = stmt.step();
        if (!has) return fail(label + (first ? " query" : " collect"));
        first = false;
        if (!*has) break;
        auto item = map(stmt);
        if (!item) return fail(label + " collect");
        out.push_back(std::move(*item));
    }
    return out;
}

// Used by both the interest and the cluster select; the order must stay that of the member list in
// map_interest_cluster_row.
constexpr const char* kInterestColumns =
    "id, name, display_name, description, weight, source, is_active, embedding_id, created_at, updated_at";

}  // namespace

Result<MemInterest> map_interest_cluster_row(const db::Statement& row) {
    using R = MemInterest;
    return db::rows::read_members<R>(row, 0, &R::id, &R::name, &R::display_name, &R::description, &R::weight,
                                     &R::source, &R::is_active, &R::embedding_id, &R::created_at, &R::updated_at);
}

Result<MemTag> map_tag_row(const db::Statement& row) {
    using R = MemTag;
    // Differs from the interest columns in two places: interest_id comes second and use_count
    // follows weight.
    return db::rows::read_members<R>(row, 0, &R::id, &R::interest_id, &R::name, &R::display_name, &R::description,
                                     &R::weight, &R::use_count, &R::source, &R::is_active, &R::embedding_id,
                                     &R::created_at, &R::updated_at);
}

Result<std::optional<MemUserProfile>> read_user_profile(db::Connection& conn) {
    auto stmt = QTRY(conn.prepare(
        "SELECT id, identity_descriptor, primary_domains, working_style_hints, stability, setup_mode, created_at, "
        "updated_at FROM mem_user_profile WHERE id = 1"));
    auto has = stmt.step();
    if (!has) return fail("read user profile");
    // A missing row is a success with an empty optional, so a caller can tell it from a failed
    // read.
    if (!*has) return std::optional<MemUserProfile>{};
    using R = MemUserProfile;
    auto p = db::rows::read_members<R>(stmt, 0, &R::id, &R::identity_descriptor, &R::primary_domains,
                                       &R::working_style_hints, &R::stability, &R::setup_mode, &R::created_at,
                                       &R::updated_at);
    if (!p) return fail("read user profile");
    return std::optional<MemUserProfile>(std::move(*p));
}

Result<std::vector<MemInterest>> list_active_interests(db::Connection& conn) {
    auto stmt = QTRY(conn.prepare(std::string("SELECT ") + kInterestColumns +
                                  " FROM mem_interests WHERE is_active = 1 ORDER BY display_name ASC"));
    return collect<MemInterest>(stmt, map_interest_cluster_row, "list_active_interests");
}

Result<std::vector<MemCluster>> cluster_list_active(db::Connection& conn) {
    auto stmt = QTRY(conn.prepare(std::string("SELECT ") + kInterestColumns +
                                  " FROM mem_clusters WHERE is_active = 1 ORDER BY display_name ASC"));
    return collect<MemCluster>(stmt, map_interest_cluster_row, "cluster_list_active");
}

Result<std::vector<MemTag>> list_mem_tags(db::Connection& conn, const std::optional<std::string>& interest_id) {
    std::string sql =
        "SELECT id, interest_id, name, display_name, description, weight, use_count, source, is_active, embedding_id, "
        "created_at, updated_at FROM mem_tags WHERE is_active = 1";
    // The placeholder exists only with a filter, so the bind below hangs on the same condition.
    if (interest_id) sql += " AND interest_id = ?1";
    sql += " ORDER BY display_name ASC";
    auto stmt = QTRY(conn.prepare(sql));
    if (interest_id) stmt.bind(1, *interest_id);
    return collect<MemTag>(stmt, map_tag_row, "list_tags");
}

}  // namespace quorlen::memory
