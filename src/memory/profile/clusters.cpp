/*
 * Stores clusters and their weighted links to tags in SQLite, and folds one cluster into another.
 * The functions work on a connection the caller has already locked and take no lock of their own.
 * Clusters are retired by clearing is_active, whereas links are really deleted; the list queries
 * leave out the inactive rows on the far side of a link. merge_clusters opens its own transaction
 * and so needs a connection without one, while the other functions can run inside a caller's.
 */
#include "memory/profile/clusters.h"

#include <algorithm>

#include "core/time.h"
#include "core/uuid.h"
#include "memory/profile/vectors.h"

namespace quorlen::memory::profile {
namespace {

// Finds one cluster by a column, active or not. The column name is pasted into the SQL and must be
// a literal from the code, while the value is bound. No match is an empty optional and not an
// error, so each caller decides what absence means.
StoreResult<std::optional<ClusterRow>> read_cluster_where(db::Connection& conn, const char* column,
                                                          const std::string& value, const char* label) {
    auto stmt = conn.prepare(std::string("SELECT ") + kInterestColumns + " FROM mem_clusters WHERE " + column + " = ?1");
    if (!stmt) return store_fail(label, stmt.error());
    stmt->bind(1, value);
    auto has = stmt->step();
    if (!has) return store_fail(label, has.error());
    if (!*has) return std::optional<ClusterRow>{};
    auto row = map_interest_cluster_row(*stmt);
    if (!row) return store_fail(label, row.error());
    return std::optional<ClusterRow>(std::move(*row));
}

// Rows joined to their membership weight (in column `weight_col`), for the one id bound as ?1;
// the labels name the failing step.
template <class Row, class Map>
StoreResult<std::vector<std::pair<Row, float>>> list_with_weight(db::Connection& conn, const char* sql, const std::string& id,
                                                                 Map map, int weight_col, const char* query_label,
                                                                 const char* collect_label) {
    auto prepared = conn.prepare(sql);
    if (!prepared) return store_fail(prepared.error());
    auto& stmt = *prepared;
    stmt.bind(1, id);
    std::vector<std::pair<Row, float>> out;
    // SQLite runs a query as it is stepped, so a failure on the first step is reported as the
    // query failing and a later one as a failure to collect rows.
    for (bool first = true;; first = false) {
        auto has = stmt.step();
        if (!has) return store_fail(first ? query_label : collect_label, has.error());
        if (!*has) break;
        auto row = map(stmt);
        if (!row) return store_fail(collect_label, row.error());
        // The weight sits right after the row's own columns, so weight_col equals their number.
        // Adding a column to either SELECT means moving this index too.
        auto weight = column_f32(stmt, weight_col);
        if (!weight) return store_fail(collect_label, weight.error());
        out.emplace_back(std::move(*row), *weight);
    }
    return out;
}

}  // namespace

// Creates a cluster, or overwrites the one of the same name and makes it active again if it was
// retired. On a conflict the existing id and created_at stay, so links made earlier remain
// attached.
StoreResult<ClusterRow> cluster_insert(db::Connection& conn, const std::string& name, const std::string& display_name,
                                       const std::string& description, float weight, const std::string& source) {
    const std::string now = now_rfc3339();
    auto written = conn.execute(
        "INSERT INTO mem_clusters (id, name, display_name, description, weight, source, is_active, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?7) ON CONFLICT(name) DO UPDATE SET "
        "display_name = excluded.display_name, description = excluded.description, weight = excluded.weight, "
        "source = excluded.source, is_active = 1, updated_at = excluded.updated_at",
        uuid_v4(), name, display_name, description, static_cast<double>(weight), source, now);
    if (!written) return store_fail("cluster_insert", written.error());
    advance_embedding_generation();
    // Read back by name because the new uuid is discarded on a conflict; only the stored row tells
    // which id is in force.
    auto row = PTRY(read_cluster_where(conn, "name", name, "read cluster by name"));
    if (!row) return store_fail("cluster missing after insert: " + name);
    return std::move(*row);
}

// Changes the texts and weight but not the name, source or active state. An UPDATE that matches no
// row still succeeds in SQLite, so the read afterwards is what reports an unknown id.
StoreResult<ClusterRow> cluster_update(db::Connection& conn, const std::string& id, const std::string& display_name,
                                       const std::string& description, float weight) {
    auto written = conn.execute(
        "UPDATE mem_clusters SET display_name = ?1, description = ?2, weight = ?3, updated_at = ?4 WHERE id = ?5",
        display_name, description, static_cast<double>(weight), now_rfc3339(), id);
    if (!written) return store_fail("cluster_update", written.error());
    auto row = PTRY(read_cluster_where(conn, "id", id, "read cluster by id"));
    if (!row) return store_fail("cluster not found after update: " + id);
    return std::move(*row);
}

// Retires the cluster but keeps its row and links, so a later cluster_insert with the same name
// brings it back with its tags. An unknown id changes nothing and still counts as success.
StoreResult<void> cluster_deprecate(db::Connection& conn, const std::string& id) {
    auto written = conn.execute("UPDATE mem_clusters SET is_active = 0, updated_at = ?1 WHERE id = ?2", now_rfc3339(), id);
    if (!written) return store_fail("cluster_deprecate", written.error());
    advance_embedding_generation();
    return {};
}

// Links a tag to a cluster, or replaces the weight and source of an existing link while its
// created_at stays. The weight is stored as given; clamping is left to the callers.
StoreResult<void> tag_cluster_insert(db::Connection& conn, const std::string& tag_id, const std::string& cluster_id,
                                     float weight, const std::string& source) {
    auto written = conn.execute(
        "INSERT INTO mem_tag_clusters (tag_id, cluster_id, weight, source, created_at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(tag_id, cluster_id) DO UPDATE SET weight = excluded.weight, source = excluded.source",
        tag_id, cluster_id, static_cast<double>(weight), source, now_rfc3339());
    if (!written) return store_fail("tag_cluster_insert", written.error());
    return {};
}

// Removing a link that does not exist succeeds as well.
StoreResult<void> tag_cluster_remove(db::Connection& conn, const std::string& tag_id, const std::string& cluster_id) {
    auto written = conn.execute("DELETE FROM mem_tag_clusters WHERE tag_id = ?1 AND cluster_id = ?2", tag_id, cluster_id);
    if (!written) return store_fail("tag_cluster_remove", written.error());
    return {};
}

// Lists the active tags of a cluster, heaviest link first and then by display name. The cluster's
// own state is not tested, so a retired cluster still lists its tags. The tag columns fill 0 to
// 11, which puts the link weight at 12.
StoreResult<std::vector<std::pair<MemTagRow, float>>> cluster_tags_list(db::Connection& conn,
                                                                        const std::string& cluster_id) {
    return list_with_weight<MemTagRow>(
        conn,
        "SELECT t.id, t.interest_id, t.name, t.display_name, t.description, t.weight, t.use_count, t.source, "
        "t.is_active, t.embedding_id, t.created_at, t.updated_at, mtc.weight AS edge_weight "
        "FROM mem_tag_clusters mtc JOIN mem_tags t ON t.id = mtc.tag_id "
        "WHERE mtc.cluster_id = ?1 AND t.is_active = 1 ORDER BY mtc.weight DESC, t.display_name ASC",
        cluster_id, [](const db::Statement& s) { return map_tag_row(s); }, 12, "cluster_tags_list query",
        "cluster_tags_list collect");
}

// The mirror of cluster_tags_list: the active clusters of a tag. Ten cluster columns come first,
// so the link weight is at 10.
StoreResult<std::vector<std::pair<ClusterRow, float>>> tag_clusters_list(db::Connection& conn,
                                                                         const std::string& tag_id) {
    return list_with_weight<ClusterRow>(
        conn,
        "SELECT c.id, c.name, c.display_name, c.description, c.weight, c.source, c.is_active, c.embedding_id, "
        "c.created_at, c.updated_at, mtc.weight AS edge_weight "
        "FROM mem_tag_clusters mtc JOIN mem_clusters c ON c.id = mtc.cluster_id "
        "WHERE mtc.tag_id = ?1 AND c.is_active = 1 ORDER BY mtc.weight DESC, c.display_name ASC",
        tag_id, [](const db::Statement& s) { return map_interest_cluster_row(s); }, 10, "tag_clusters_list query",
        "tag_clusters_list collect");
}

// Has three outcomes: an error, an empty optional at the end of the rows, or the next pair.
Result<std::optional<std::pair<std::string, float>>> next_tag_weight_row(db::Statement& stmt) {
    auto has = stmt.step();
    if (!has) return fail(has.error());
    if (!*has) return std::optional<std::pair<std::string, float>>{};
    // SQLite converts other types to text when asked for text, so the type is tested before
    // reading to keep a non-text id from passing as one.
    if (stmt.column_type(0) != SQLITE_TEXT) return fail(stmt.invalid_column_type(0));
    auto weight = column_f32(stmt, 1);
    if (!weight) return fail(weight.error());
    return std::optional<std::pair<std::string, float>>(std::pair{stmt.get_text(0), *weight});
}

// Moves every link of one cluster to another, then retires the emptied cluster and deletes its
// vector. Either all of it is committed or none of it is kept.
Result<void> merge_clusters(db::Connection& conn, const std::string& from, const std::string& into) {
    // Moving a cluster's memberships onto themselves would delete every one of them as a
    // duplicate; refused before anything starts.
    if (from == into) return fail("cannot merge a cluster into itself");
    // SQLite refuses a BEGIN inside an open transaction, so a caller that already has one gets the
    // "tx begin" error and its transaction is left alone.
    if (auto begun = conn.exec("BEGIN DEFERRED"); !begun) return fail("tx begin: " + begun.error());

    // Wrapped in a lambda so that each early return passes through the single rollback below, with
    // the statements already destroyed by then.
    auto body = [&]() -> Result<void> {
        auto select = conn.prepare("SELECT tag_id, weight FROM mem_tag_clusters WHERE cluster_id = ?1");
        if (!select) return fail("prepare: " + select.error());
        select->bind(1, from);
        // All links are read before the first change, because the loop below rewrites the very
        // rows this query selects.
        std::vector<std::pair<std::string, float>> members;
        for (bool first = true;; first = false) {
            auto row = next_tag_weight_row(*select);
            if (!row) return fail((first ? "query: " : "read from rows: ") + row.error());
            if (!*row) break;
            members.push_back(std::move(**row));
        }
        for (const auto& [tag, weight] : members) {
            // A failed lookup also leaves this empty and leads to the plain move. If the link does
            // exist in the target, the move breaks the uniqueness of the tag and cluster pair, and
            // the error undoes the merge.
            std::optional<float> in_target;
            if (auto look = conn.prepare("SELECT weight FROM mem_tag_clusters WHERE tag_id = ?1 AND cluster_id = ?2")) {
                look->bind_all(tag, into);
                if (auto has = look->step(); has && *has) {
                    if (auto w = column_f32(*look, 0)) in_target = *w;
                }
            }
            if (in_target) {
                // A tag in both clusters keeps the stronger link: 0.4 and 0.7 give 0.7. Its old
                // link has to be deleted, since moving it would make a second row for the same
                // pair.
                const float larger = std::max(weight, *in_target);
                auto updated = conn.execute("UPDATE mem_tag_clusters SET weight = ?1 WHERE tag_id = ?2 AND cluster_id = ?3",
                                            static_cast<double>(larger), tag, into);
                if (!updated) return fail("update weight: " + updated.error());
                auto removed = conn.execute("DELETE FROM mem_tag_clusters WHERE tag_id = ?1 AND cluster_id = ?2", tag, from);
                if (!removed) return fail("delete dup: " + removed.error());
            } else {
                auto moved = conn.execute("UPDATE mem_tag_clusters SET cluster_id = ?1 WHERE tag_id = ?2 AND cluster_id = ?3",
                                          into, tag, from);
                if (!moved) return fail("rewrite row: " + moved.error());
            }
        }
        auto retired = conn.execute("UPDATE mem_clusters SET is_active = 0, updated_at = ?1 WHERE id = ?2", now_rfc3339(), from);
        if (!retired) return fail("deprecate from cluster: " + retired.error());
        auto vector = conn.execute("DELETE FROM embeddings WHERE parent_kind = 'mem_cluster' AND parent_id = ?1", from);
        if (!vector) return fail("delete embedding: " + vector.error());
        advance_embedding_generation();
        if (auto committed = conn.exec("COMMIT"); !committed) return fail("tx commit: " + committed.error());
        return {};
    };
    auto result = body();
    // Some SQLite errors end the transaction by themselves, and a ROLLBACK would then fail, hence
    // the test. The outcome of the rollback is dropped so that the caller sees the original error.
    if (!result && conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return result;
}

}  // namespace quorlen::memory::profile
