/*
 * Reads and writes the SQLite rows behind the user's profile, interests, clusters and tags, and
 * turns them into JSON. A query is built on a shared column list and stepped, and each row passes
 * through strict column readers into a struct; a value of the wrong storage class becomes an
 * error, not a default. The writers run their statement and then read the row back by id, so the
 * caller gets what the table holds. Failures leave as store errors, labelled with the failing step
 * except where a statement could not be prepared. Nothing is kept between calls outside the
 * database.
 */
#include "memory/profile/vocabulary.h"

#include "core/json_fields.h"
#include "core/time.h"
#include "core/uuid.h"

namespace quorlen::fields {
using quorlen::memory::profile::InterestRow;
using quorlen::memory::profile::MemTagRow;
using quorlen::memory::profile::UserProfile;

// The specialisation has to stand before to_json below first uses the codec for this type, since
// C++ does not allow a template to be specialised after it has been instantiated.
// working_style_hints is the one std::optional field and the one entry listed with optional;
// change a field's type and its entry together.
template <>
struct Record<UserProfile> {
    static constexpr const char* name = "UserProfile";
    static constexpr auto list = std::tuple{
        required("id", &UserProfile::id), required("identityDescriptor", &UserProfile::identity_descriptor),
        required("primaryDomains", &UserProfile::primary_domains),
        optional("workingStyleHints", &UserProfile::working_style_hints),
        required("stability", &UserProfile::stability), required("setupMode", &UserProfile::setup_mode),
        required("createdAt", &UserProfile::created_at), required("updatedAt", &UserProfile::updated_at)};
};

// Serves clusters as well, because ClusterRow is an alias of InterestRow: a key added or renamed
// here changes the JSON of both.
template <>
struct Record<InterestRow> {
    static constexpr const char* name = "InterestRow";
    static constexpr auto list = std::tuple{
        required("id", &InterestRow::id), required("name", &InterestRow::name),
        required("displayName", &InterestRow::display_name), required("description", &InterestRow::description),
        required("weight", &InterestRow::weight), required("source", &InterestRow::source),
        required("isActive", &InterestRow::is_active), optional("embeddingId", &InterestRow::embedding_id),
        required("createdAt", &InterestRow::created_at), required("updatedAt", &InterestRow::updated_at)};
};

// A tag's description is optional where an interest's is required. is_active is an integer in the
// struct, as it is in the table, and not a bool.
template <>
struct Record<MemTagRow> {
    static constexpr const char* name = "MemTagRow";
    static constexpr auto list = std::tuple{
        required("id", &MemTagRow::id), required("interestId", &MemTagRow::interest_id),
        required("name", &MemTagRow::name), required("displayName", &MemTagRow::display_name),
        optional("description", &MemTagRow::description), required("weight", &MemTagRow::weight),
        required("useCount", &MemTagRow::use_count), required("source", &MemTagRow::source),
        required("isActive", &MemTagRow::is_active), optional("embeddingId", &MemTagRow::embedding_id),
        required("createdAt", &MemTagRow::created_at), required("updatedAt", &MemTagRow::updated_at)};
};
}  // namespace quorlen::fields

namespace quorlen::memory::profile {

Json to_json(const UserProfile& profile) { return fields::Codec<UserProfile>::to_json(profile); }
Json to_json(const InterestRow& row) { return fields::Codec<InterestRow>::to_json(row); }
Json to_json(const MemTagRow& row) { return fields::Codec<MemTagRow>::to_json(row); }

// Takes both numeric storage classes, as SQLite can hold a whole number as an integer: a stored 1
// gives 1.0f, just as 1.0 does. NULL and text fail here, where SQLite's own conversion would turn
// a NULL into 0.
Result<float> column_f32(const db::Statement& stmt, int col) {
    const int type = stmt.column_type(col);
    if (type == SQLITE_FLOAT) return static_cast<float>(stmt.get_double(col));
    if (type == SQLITE_INTEGER) return static_cast<float>(stmt.get_int(col));
    return fail(stmt.invalid_column_type(col));
}

namespace {

// The type is checked first because SQLite's text accessor would convert a number to its digits
// without an error. NULL is refused too; a column that may be NULL goes through column_opt_text.
Result<std::string> column_text(const db::Statement& stmt, int col) {
    if (stmt.column_type(col) != SQLITE_TEXT) return fail(stmt.invalid_column_type(col));
    return stmt.get_text(col);
}

// Only NULL gives the empty optional. An empty string stays a present value, and a number is still
// an error.
Result<std::optional<std::string>> column_opt_text(const db::Statement& stmt, int col) {
    if (stmt.is_null(col)) return std::optional<std::string>{};
    auto text = column_text(stmt, col);
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
}

// A REAL is refused even when it is whole, so 1.0 fails here although column_f32 would take it.
Result<std::int64_t> column_int(const db::Statement& stmt, int col) {
    if (stmt.column_type(col) != SQLITE_INTEGER) return fail(stmt.invalid_column_type(col));
    return stmt.get_int(col);
}

}  // namespace

// The offsets follow kInterestColumns one for one, so a change to that list needs the same change
// here. A query with other columns in front passes their count as first: with first = 2, id is
// read from column 2 and updated_at from column 11. The first column that fails ends the mapping,
// so no half-filled row gets out.
Result<InterestRow> map_interest_cluster_row(const db::Statement& stmt, int first) {
    InterestRow row;
    row.id = QTRY(column_text(stmt, first + 0));
    row.name = QTRY(column_text(stmt, first + 1));
    row.display_name = QTRY(column_text(stmt, first + 2));
    row.description = QTRY(column_text(stmt, first + 3));
    row.weight = QTRY(column_f32(stmt, first + 4));
    row.source = QTRY(column_text(stmt, first + 5));
    row.is_active = QTRY(column_int(stmt, first + 6));
    row.embedding_id = QTRY(column_opt_text(stmt, first + 7));
    row.created_at = QTRY(column_text(stmt, first + 8));
    row.updated_at = QTRY(column_text(stmt, first + 9));
    return row;
}

// Follows kTagColumns, which has interest_id in second place and use_count after weight. The
// offsets therefore differ from those of an interest: weight is at first + 5 instead of first + 4,
// and embedding_id at first + 9 instead of first + 7.
Result<MemTagRow> map_tag_row(const db::Statement& stmt, int first) {
    MemTagRow row;
    row.id = QTRY(column_text(stmt, first + 0));
    row.interest_id = QTRY(column_text(stmt, first + 1));
    row.name = QTRY(column_text(stmt, first + 2));
    row.display_name = QTRY(column_text(stmt, first + 3));
    row.description = QTRY(column_opt_text(stmt, first + 4));
    row.weight = QTRY(column_f32(stmt, first + 5));
    row.use_count = QTRY(column_int(stmt, first + 6));
    row.source = QTRY(column_text(stmt, first + 7));
    row.is_active = QTRY(column_int(stmt, first + 8));
    row.embedding_id = QTRY(column_opt_text(stmt, first + 9));
    row.created_at = QTRY(column_text(stmt, first + 10));
    row.updated_at = QTRY(column_text(stmt, first + 11));
    return row;
}

namespace {

// Runs a prepared query and maps every row; the labels name the failing step.
template <class Row, class Map>
StoreResult<std::vector<Row>> collect(db::Statement& stmt, Map map, const char* query_label,
                                      const char* collect_label) {
    std::vector<Row> rows;
    // The flag picks the label: an error in the first step counts as the query's, one in a later
    // step as the collecting's. A row that cannot be mapped gets collect_label even when it is the
    // first.
    for (bool first = true;; first = false) {
        auto has = stmt.step();
        if (!has) return store_fail(first ? query_label : collect_label, has.error());
        // A query without matches ends here on its first step and gives an empty list, not an
        // error.
        if (!*has) break;
        auto row = map(stmt);
        // One unreadable row fails the whole call; the rows gathered so far are dropped rather
        // than returned as a list that looks complete.
        if (!row) return store_fail(collect_label, row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

}  // namespace

// The profile is a single row with the fixed id 1. Having none yet is a normal answer, the empty
// optional, which callers must tell apart from a failure.
StoreResult<std::optional<UserProfile>> read_user_profile(db::Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT id, identity_descriptor, primary_domains, working_style_hints, stability, setup_mode, created_at, "
        "updated_at FROM mem_user_profile WHERE id = 1");
    if (!stmt) return store_fail(stmt.error());
    auto has = stmt->step();
    if (!has) return store_fail("read user profile", has.error());
    if (!*has) return std::optional<UserProfile>{};
    // The lambda gives QTRY a function of its own to return a plain error from; the label is then
    // added below, where the result becomes a StoreResult.
    auto map = [&]() -> Result<UserProfile> {
        UserProfile p;
        p.id = QTRY(column_int(*stmt, 0));
        p.identity_descriptor = QTRY(column_text(*stmt, 1));
        p.primary_domains = QTRY(column_text(*stmt, 2));
        p.working_style_hints = QTRY(column_opt_text(*stmt, 3));
        p.stability = QTRY(column_f32(*stmt, 4));
        p.setup_mode = QTRY(column_text(*stmt, 5));
        p.created_at = QTRY(column_text(*stmt, 6));
        p.updated_at = QTRY(column_text(*stmt, 7));
        return p;
    };
    auto profile = map();
    if (!profile) return store_fail("read user profile", profile.error());
    return std::optional<UserProfile>(std::move(*profile));
}

StoreResult<std::vector<InterestRow>> list_active_interests(db::Connection& conn) {
    auto stmt = conn.prepare(std::string("SELECT ") + kInterestColumns +
                             " FROM mem_interests WHERE is_active = 1 ORDER BY display_name ASC");
    if (!stmt) return store_fail(stmt.error());
    // The lambda supplies the default first = 0. A pointer to the mapper would not carry a default
    // argument, and collect passes the statement alone.
    return collect<InterestRow>(*stmt, [](const db::Statement& s) { return map_interest_cluster_row(s); },
                                "list_active_interests query", "list_active_interests collect");
}

// Uses the column list and mapper of the interests, so a column added to kInterestColumns has to
// exist in mem_clusters too.
StoreResult<std::vector<ClusterRow>> cluster_list_active(db::Connection& conn) {
    auto stmt = conn.prepare(std::string("SELECT ") + kInterestColumns +
                             " FROM mem_clusters WHERE is_active = 1 ORDER BY display_name ASC");
    if (!stmt) return store_fail(stmt.error());
    return collect<ClusterRow>(*stmt, [](const db::Statement& s) { return map_interest_cluster_row(s); },
                               "cluster_list_active query", "cluster_list_active collect");
}

// Without an interest id the active tags of all interests are listed; with one, the extra
// condition has to go in before ORDER BY.
StoreResult<std::vector<MemTagRow>> list_mem_tags(db::Connection& conn, const std::optional<std::string>& interest_id) {
    auto stmt = conn.prepare(std::string("SELECT ") + kTagColumns + " FROM mem_tags WHERE is_active = 1" +
                             (interest_id ? " AND interest_id = ?1" : "") + " ORDER BY display_name ASC");
    if (!stmt) return store_fail(stmt.error());
    // Bound only when the condition was added, since the other form of the query has no parameter
    // 1.
    if (interest_id) stmt->bind(1, *interest_id);
    return collect<MemTagRow>(*stmt, [](const db::Statement& s) { return map_tag_row(s); }, "list_tags query",
                              "list_tags collect");
}

// The first call creates the row and later ones overwrite it through the conflict on id 1.
// created_at is missing from the update list on purpose of keeping the first time: written at
// 10:00 and again at 11:00, the row has created_at 10:00 and updated_at 11:00. The other columns
// are replaced, not merged, so a caller must pass the values it wants kept.
StoreResult<UserProfile> upsert_user_profile(db::Connection& conn, const std::string& identity_descriptor,
                                             const std::string& primary_domains,
                                             const std::optional<std::string>& working_style_hints, float stability,
                                             const std::string& setup_mode) {
    const std::string now = now_rfc3339();
    auto written = conn.execute(
        "INSERT INTO mem_user_profile (id, identity_descriptor, primary_domains, working_style_hints, stability, "
        "setup_mode, created_at, updated_at) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?6) "
        "ON CONFLICT(id) DO UPDATE SET identity_descriptor = excluded.identity_descriptor, "
        "primary_domains = excluded.primary_domains, working_style_hints = excluded.working_style_hints, "
        "stability = excluded.stability, setup_mode = excluded.setup_mode, updated_at = excluded.updated_at",
        identity_descriptor, primary_domains, working_style_hints, static_cast<double>(stability), setup_mode, now);
    if (!written) return store_fail("upsert_user_profile", written.error());
    // The row is read back because after an update the stored created_at is older than the time
    // bound above.
    auto profile = PTRY(read_user_profile(conn));
    if (!profile) return store_fail("profile missing after upsert");
    return std::move(*profile);
}

// Has no is_active filter, unlike the lists, so a retired interest is still found by its id.
StoreResult<std::optional<InterestRow>> read_interest(db::Connection& conn, const std::string& id) {
    auto stmt = conn.prepare(std::string("SELECT ") + kInterestColumns + " FROM mem_interests WHERE id = ?1");
    if (!stmt) return store_fail(stmt.error());
    stmt->bind(1, id);
    auto has = stmt->step();
    if (!has) return store_fail("read interest", has.error());
    if (!*has) return std::optional<InterestRow>{};
    auto row = map_interest_cluster_row(*stmt);
    if (!row) return store_fail("read interest", row.error());
    return std::optional<InterestRow>(std::move(*row));
}

StoreResult<std::optional<MemTagRow>> read_mem_tag(db::Connection& conn, const std::string& id) {
    auto stmt = conn.prepare(std::string("SELECT ") + kTagColumns + " FROM mem_tags WHERE id = ?1");
    if (!stmt) return store_fail(stmt.error());
    stmt->bind(1, id);
    auto has = stmt->step();
    if (!has) return store_fail("read tag", has.error());
    if (!*has) return std::optional<MemTagRow>{};
    auto row = map_tag_row(*stmt);
    if (!row) return store_fail("read tag", row.error());
    return std::optional<MemTagRow>(std::move(*row));
}

// One timestamp fills both time columns, so a new row starts with created_at equal to updated_at.
// The weight is widened to double for SQLite and narrowed again on reading, which gives back the
// same float. No embedding is made or linked here.
StoreResult<InterestRow> insert_interest(db::Connection& conn, const std::string& name,
                                         const std::string& display_name, const std::string& description,
                                         float weight, const std::string& source) {
    const std::string id = uuid_v4();
    const std::string now = now_rfc3339();
    auto written = conn.execute(
        "INSERT INTO mem_interests (id, name, display_name, description, weight, source, is_active, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?7)",
        id, name, display_name, description, static_cast<double>(weight), source, now);
    if (!written) return store_fail("insert_interest", written.error());
    auto row = PTRY(read_interest(conn, id));
    if (!row) return store_fail("interest missing after insert");
    return std::move(*row);
}

// use_count starts at 0 and is_active at 1 as literals in the SQL, so a caller cannot choose them.
// The parameter numbers are one higher than for an interest from the second column on, with ?8 as
// the shared timestamp.
StoreResult<MemTagRow> insert_mem_tag(db::Connection& conn, const std::string& interest_id, const std::string& name,
                                      const std::string& display_name, const std::optional<std::string>& description,
                                      float weight, const std::string& source) {
    const std::string id = uuid_v4();
    const std::string now = now_rfc3339();
    auto written = conn.execute(
        "INSERT INTO mem_tags (id, interest_id, name, display_name, description, weight, use_count, source, "
        "is_active, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, 1, ?8, ?8)",
        id, interest_id, name, display_name, description, static_cast<double>(weight), source, now);
    if (!written) return store_fail("insert_tag", written.error());
    auto row = PTRY(read_mem_tag(conn, id));
    if (!row) return store_fail("tag missing after insert");
    return std::move(*row);
}

}  // namespace quorlen::memory::profile
