// The graph view's one read. Rows whose columns hold an unexpected type are left out of their
// list; a stepping error ends that list where it stands.
#include <cmath>

#include "core/time.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "graph/analysis.h"
#include "graph/graph.h"
#include "lib/command.h"

namespace quorlen::graph {

namespace {

// Answers one command with a JSON graph read from the database in three passes: clusters, tags as
// nodes, and tag pairs as links. Each pass prepares its own query, checks a row's column types
// before reading it, and appends one object per accepted row. build_graph_data joins the three
// lists under the keys the view reads, so tags travel as "meetings". The command holds the
// connection's lock across all three passes.
constexpr const char* kPalette[] = {"#FF6B6B", "#4ECDC4", "#45B7D1", "#96CEB4", "#FFEEAD",
                                    "#FFCC5C", "#D4A5A5", "#9B59B6", "#3498DB", "#1ABC9C"};

bool is_text(const db::Statement& s, int c) { return s.column_type(c) == SQLITE_TEXT; }
bool is_text_or_null(const db::Statement& s, int c) { return is_text(s, c) || s.is_null(c); }

Result<Json> build_graph_clusters(db::Connection& conn) {
    auto stmt = QTRY(conn.prepare(
        "SELECT id, display_name, description, created_at, updated_at FROM mem_clusters ORDER BY created_at DESC"));
    Json out = Json::array();
    size_t index = 0;
    for (;;) {
        auto has = stmt.step();
        if (!has || !*has) break;
        bool ok = true;
        // All five columns must be text, so a cluster with a NULL description is left out, whereas
        // a tag may lack one.
        for (int c = 0; c < 5; ++c) ok = ok && is_text(stmt, c);
        if (!ok) continue;
        Json j = Json::object();
        j["id"] = stmt.get_text(0);
        j["name"] = stmt.get_text(1);
        // The index advances only for rows that are kept, so a skipped row uses up no colour. The
        // eleventh cluster gets the first colour again, and a newly created cluster, sorted first,
        // shifts the colours of those after it.
        j["colour"] = kPalette[index++ % 10];
        j["meetingIds"] = Json::array();
        j["description"] = stmt.get_text(2);
        j["tags"] = Json::array();
        j["createdAt"] = stmt.get_text(3);
        j["updatedAt"] = stmt.get_text(4);
        out.push_back(std::move(j));
    }
    return out;
}

Result<Json> build_graph_tag_nodes(db::Connection& conn) {
    // The LEFT JOIN keeps a tag that belongs to no cluster, with a NULL cluster_id. A tag matched
    // by two cluster rows would yield two nodes with the same id.
    auto stmt = QTRY(conn.prepare(
        "SELECT t.id, t.display_name, t.created_at, t.weight * 100, t.use_count, t.description, tc.cluster_id "
        "FROM mem_tags t LEFT JOIN mem_tag_clusters tc ON t.id = tc.tag_id ORDER BY t.use_count DESC"));
    Json out = Json::array();
    for (;;) {
        auto has = stmt.step();
        if (!has || !*has) break;
        // SQLite gives weight * 100 as an integer or a float depending on how the weight is
        // stored, so both pass; a NULL weight stays NULL and drops the row.
        const int weight_type = stmt.column_type(3);
        if (!is_text(stmt, 0) || !is_text(stmt, 1) || !is_text(stmt, 2) ||
            (weight_type != SQLITE_FLOAT && weight_type != SQLITE_INTEGER) || stmt.column_type(4) != SQLITE_INTEGER ||
            !is_text_or_null(stmt, 5) || !is_text_or_null(stmt, 6))
            continue;
        const double duration = stmt.get_double(3);
        Json j = Json::object();
        j["id"] = stmt.get_text(0);
        j["title"] = stmt.get_text(1);
        j["createdAt"] = stmt.get_text(2);
        j["created_at"] = stmt.get_text(2);
        // JSON has no way to write infinity or NaN, so such a value goes out as null.
        j["duration"] = std::isfinite(duration) ? Json(duration) : Json(nullptr);
        j["status"] = "active";
        j["participants"] = Json::array();
        j["participantCount"] = stmt.get_int(4);
        j["description"] = stmt.get_text(5);
        j["tags"] = Json::array();
        j["clusterId"] = stmt.is_null(6) ? Json(nullptr) : Json(stmt.get_text(6));
        out.push_back(std::move(j));
    }
    return out;
}

// Reads the columns unchecked: the caller must have verified two texts and an integer first.
Json graph_link_from_row(const db::Statement& row) {
    Json j = Json::object();
    // The id is made afresh on every read, so it cannot identify a link across two calls.
    j["id"] = uuid_v4();
    j["sourceMeetingId"] = row.get_text(0);
    j["targetMeetingId"] = row.get_text(1);
    // Three shared chunks give 0.3; ten or more give 1.0.
    j["strength"] = std::min(static_cast<double>(row.get_int(2)) / 10.0, 1.0);
    j["sharedTopics"] = Json::array();
    j["linkType"] = "auto";
    // This is the time of the read in milliseconds, not a stored date, and is held at 0 if the
    // clock stands before 1970.
    j["createdAt"] = std::max<std::int64_t>(unix_millis_now(), 0);
    return j;
}

Result<Json> build_graph_links(db::Connection& conn) {
    // The database keeps each pair's count of shared chunks as chunk tags are written, so the view
    // reads the pairs instead of counting every chunk's tags at each open. Only pairs whose first tag
    // is in the vocabulary count, as the foreign keys keep true for every chunk tag.
    auto stmt = QTRY(conn.prepare(
        "SELECT p.tag_a, p.tag_b, p.shared FROM mem_tag_pair_counts p "
        "WHERE p.shared > 0 AND EXISTS (SELECT 1 FROM mem_tags g WHERE g.id = p.tag_a) ORDER BY p.tag_a, p.tag_b"));
    Json out = Json::array();
    for (;;) {
        auto has = stmt.step();
        if (!has || !*has) break;
        if (!is_text(stmt, 0) || !is_text(stmt, 1) || stmt.column_type(2) != SQLITE_INTEGER) continue;
        out.push_back(graph_link_from_row(stmt));
    }
    return out;
}

}  // namespace

Result<Json> build_graph_data(db::Connection& conn) {
    auto clusters = QTRY(build_graph_clusters(conn));
    auto nodes = QTRY(build_graph_tag_nodes(conn));
    auto links = QTRY(build_graph_links(conn));
    Json out = Json::object();
    out["meetings"] = std::move(nodes);
    out["links"] = std::move(links);
    out["clusters"] = std::move(clusters);
    out["layout"] = Json::array();
    out["topics"] = Json::array();
    return out;
}

void register_view_commands(lib::CommandRegistry& registry) {
    registry.sync("graph_get_data", [](lib::Invocation& inv) -> Result<Json> {
        auto conn = QTRY(inv.state<db::DbState>("state").conn.lock());
        return build_graph_data(*conn);
    });
}

void register_commands(lib::CommandRegistry& registry) {
    register_view_commands(registry);
    register_edit_commands(registry);
    register_analysis_commands(registry);
    register_chat_commands(registry);
}

}  // namespace quorlen::graph
