#include "memory/vocabulary.h"

namespace quorlen::memory {

namespace {

// Typed column reads: a text field takes text only, a float a real or an integer, an integer an
// integer; anything else names the column as the database layer does.
Result<std::string> text_col(const db::Statement& row, int col) {
    if (row.column_type(col) != SQLITE_TEXT) return fail(row.invalid_column_type(col));
    return row.get_text(col);
}
Result<std::optional<std::string>> opt_text_col(const db::Statement& row, int col) {
    if (row.column_type(col) == SQLITE_NULL) return std::optional<std::string>{};
    return QTRY(text_col(row, col));
}
Result<float> float_col(const db::Statement& row, int col) {
    int t = row.column_type(col);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return fail(row.invalid_column_type(col));
    return static_cast<float>(row.get_double(col));
}
Result<std::int64_t> int_col(const db::Statement& row, int col) {
    if (row.column_type(col) != SQLITE_INTEGER) return fail(row.invalid_column_type(col));
    return row.get_int(col);
}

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

constexpr const char* kInterestColumns =
    "id, name, display_name, description, weight, source, is_active, embedding_id, created_at, updated_at";

}  // namespace

Result<MemInterest> map_interest_cluster_row(const db::Statement& row) {
    MemInterest i;
    i.id = QTRY(text_col(row, 0));
    i.name = QTRY(text_col(row, 1));
    i.display_name = QTRY(text_col(row, 2));
    i.description = QTRY(text_col(row, 3));
    i.weight = QTRY(float_col(row, 4));
    i.source = QTRY(text_col(row, 5));
    i.is_active = QTRY(int_col(row, 6));
    i.embedding_id = QTRY(opt_text_col(row, 7));
    i.created_at = QTRY(text_col(row, 8));
    i.updated_at = QTRY(text_col(row, 9));
    return i;
}

Result<MemTag> map_tag_row(const db::Statement& row) {
    MemTag t;
    t.id = QTRY(text_col(row, 0));
    t.interest_id = QTRY(text_col(row, 1));
    t.name = QTRY(text_col(row, 2));
    t.display_name = QTRY(text_col(row, 3));
    t.description = QTRY(opt_text_col(row, 4));
    t.weight = QTRY(float_col(row, 5));
    t.use_count = QTRY(int_col(row, 6));
    t.source = QTRY(text_col(row, 7));
    t.is_active = QTRY(int_col(row, 8));
    t.embedding_id = QTRY(opt_text_col(row, 9));
    t.created_at = QTRY(text_col(row, 10));
    t.updated_at = QTRY(text_col(row, 11));
    return t;
}

Result<std::optional<MemUserProfile>> read_user_profile(db::Connection& conn) {
    auto stmt = QTRY(conn.prepare(
        "SELECT id, identity_descriptor, primary_domains, working_style_hints, stability, setup_mode, created_at, "
        "updated_at FROM mem_user_profile WHERE id = 1"));
    auto has = stmt.step();
    if (!has) return fail("read user profile");
    if (!*has) return std::optional<MemUserProfile>{};
    auto map = [&]() -> Result<MemUserProfile> {
        MemUserProfile p;
        p.id = QTRY(int_col(stmt, 0));
        p.identity_descriptor = QTRY(text_col(stmt, 1));
        p.primary_domains = QTRY(text_col(stmt, 2));
        p.working_style_hints = QTRY(opt_text_col(stmt, 3));
        p.stability = QTRY(float_col(stmt, 4));
        p.setup_mode = QTRY(text_col(stmt, 5));
        p.created_at = QTRY(text_col(stmt, 6));
        p.updated_at = QTRY(text_col(stmt, 7));
        return p;
    };
    auto p = map();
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
    if (interest_id) sql += " AND interest_id = ?1";
    sql += " ORDER BY display_name ASC";
    auto stmt = QTRY(conn.prepare(sql));
    if (interest_id) stmt.bind(1, *interest_id);
    return collect<MemTag>(stmt, map_tag_row, "list_tags");
}

}  // namespace quorlen::memory
