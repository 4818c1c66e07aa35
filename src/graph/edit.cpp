// Edits of the first-generation meeting graph: positions, clusters, meeting fields and links.
// Each statement runs on its own; the first failure ends the command and earlier ones stay.
#include "core/time.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "graph/graph.h"
#include "lib/command.h"

namespace quorlen::graph {

using lib::Invocation;

namespace {

using db::db_of;
// Direct edits of the legacy graph tables: a command reads its arguments, takes the database lock,
// writes with bound parameters and answers null or, for a new cluster or link, the fields as JSON.
// Lists of strings are kept in one text column as a JSON array, which the helper here produces for
// both creating and updating clusters. The two delete commands share one routine that differs only
// in its SQL. The cluster update has external linkage and takes an open connection, so it can run
// without a command invocation.
std::string list_text(const std::vector<std::string>& items) {
    Json arr = Json::array();
    for (const auto& s : items) arr.push_back(s);
    return arr.dump();
}

// Writes one row per usable position under a single lock. Meetings absent from the list are not
// touched, so a partial layout may be sent.
Result<Json> graph_save_layout(Invocation& inv) {
    auto positions = inv.arg<std::vector<Json>>("positions");
    auto conn = QTRY(db_of(inv).conn.lock());
    // Elements of any shape are skipped or take their defaults; only the id is required.
    for (const auto& p : positions) {
        if (!p.is_object()) continue;
        auto id = p.find("meetingId");
        if (id == p.end() || !id->is_string()) continue;
        // Integers count as numbers too and are widened to double; a missing or non-numeric
        // coordinate is stored as 0.
        auto number = [&](const char* key) {
            auto it = p.find(key);
            return it != p.end() && it->is_number() ? it->get<double>() : 0.0;
        };
        auto pinned = p.find("pinned");
        // Only a JSON true pins a meeting; 1 or "true" leaves it unpinned.
        const bool is_pinned = pinned != p.end() && pinned->is_boolean() && pinned->get<bool>();
        // REPLACE swaps the whole row on a key conflict instead of merging. An entry that leaves
        // out `x` therefore stores 0 and does not keep an earlier value.
        QTRY(conn->execute("INSERT OR REPLACE INTO legacy_graph_layout (meeting_id, x, y, pinned, updated_at) "
                           "VALUES (?,?,?,?,?)",
                           id->get<std::string>(), number("x"), number("y"), is_pinned ? 1 : 0, now_millis()));
    }
    return Json(nullptr);
}

Result<Json> graph_create_cluster(Invocation& inv) {
    auto name = inv.arg<std::string>("name");
    auto colour = inv.arg<std::string>("colour");
    auto meeting_ids = inv.arg<std::vector<std::string>>("meetingIds");
    auto description = inv.opt<std::string>("description");
    // Id and time are drawn once, so the stored row and the answer carry the same values and both
    // stamps start out equal.
    const std::string id = uuid_v4();
    const std::string ids_text = list_text(meeting_ids);
    const std::int64_t now = now_millis();
    auto conn = QTRY(db_of(inv).conn.lock());
    QTRY(conn->execute("INSERT INTO legacy_clusters (id, name, colour, meeting_ids, description, tags, created_at, "
                       "updated_at) VALUES (?,?,?,?,?,?,?,?)",
                       id, name, colour, ids_text, description, "[]", now, now));
    // Built from the values in hand instead of reading the row back; QTRY has already returned if
    // the insert failed.
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["colour"] = colour;
    j["meetingIds"] = Json::array();
    for (const auto& m : meeting_ids) j["meetingIds"].push_back(m);
    j["description"] = description ? Json(*description) : Json(nullptr);
    j["tags"] = Json::array();
    j["createdAt"] = now;
    j["updatedAt"] = now;
    return j;
}

}  // namespace

// An absent optional leaves its column alone, while an empty string or list overwrites it. With
// only `colour` given, two statements run: the colour and the time stamp. An id that matches
// nothing updates no row and still succeeds.
Status update_legacy_cluster(db::Connection& conn, const std::string& id, const std::optional<std::string>& name,
                             const std::optional<std::string>& colour,
                             const std::optional<std::vector<std::string>>& meeting_ids,
                             const std::optional<std::string>& description,
                             const std::optional<std::vector<std::string>>& tags) {
    if (name) QTRY(conn.execute("UPDATE legacy_clusters SET name=? WHERE id=?", *name, id));
    if (colour) QTRY(conn.execute("UPDATE legacy_clusters SET colour=? WHERE id=?", *colour, id));
    // The new list replaces the stored one, so a caller adding one meeting must send all the
    // others as well.
    if (meeting_ids) QTRY(conn.execute("UPDATE legacy_clusters SET meeting_ids=? WHERE id=?", list_text(*meeting_ids), id));
    if (description) QTRY(conn.execute("UPDATE legacy_clusters SET description=? WHERE id=?", *description, id));
    if (tags) QTRY(conn.execute("UPDATE legacy_clusters SET tags=? WHERE id=?", list_text(*tags), id));
    // Runs even when no field was given, and last, so a failed field update leaves the old stamp
    // in place.
    QTRY(conn.execute("UPDATE legacy_clusters SET updated_at=? WHERE id=?", now_millis(), id));
    return {};
}

namespace {

Result<Json> graph_update_cluster(Invocation& inv) {
    auto id = inv.arg<std::string>("id");
    auto name = inv.opt<std::string>("name");
    auto colour = inv.opt<std::string>("colour");
    auto description = inv.opt<std::string>("description");
    auto meeting_ids = inv.opt<std::vector<std::string>>("meetingIds");
    auto tags = inv.opt<std::vector<std::string>>("tags");
    // Held until the command returns, so other users of this lock cannot get between the separate
    // updates.
    auto conn = QTRY(db_of(inv).conn.lock());
    QCHECK(update_legacy_cluster(*conn, id, name, colour, meeting_ids, description, tags));
    return Json(nullptr);
}

// A command that runs one statement on its `id` argument and answers null.
Result<Json> run_on_id(Invocation& inv, const char* sql) {
    // The SQL must have exactly one placeholder, which takes the id. Deleting an unknown id
    // affects no rows and is answered like a success.
    auto id = inv.arg<std::string>("id");
    auto conn = QTRY(db_of(inv).conn.lock());
    QTRY(conn->execute(sql, id));
    return Json(nullptr);
}

Result<Json> graph_delete_cluster(Invocation& inv) {
    return run_on_id(inv, "DELETE FROM legacy_clusters WHERE id=?");
}

// Absent fields stay unchanged. Unlike a cluster's tags, `tags` is a single string here and is
// stored exactly as given, so the caller is responsible for its format.
Result<Json> graph_update_meeting(Invocation& inv) {
    auto id = inv.arg<std::string>("id");
    auto title = inv.opt<std::string>("title");
    auto description = inv.opt<std::string>("description");
    auto tags = inv.opt<std::string>("tags");
    auto conn = QTRY(db_of(inv).conn.lock());
    if (title) {
        // The second statement compares with IS NOT, which treats NULL as an ordinary value: a
        // record without a title gets one, while a record that already has this title is not
        // written and keeps its `updated_at`.
        QTRY(conn->execute("UPDATE legacy_meetings SET title=? WHERE id=?", *title, id));
        // The meeting record of the same id carries the title to the notes, the memory and paired
        // devices; dated like the records' own edits so that sync takes it as the latest change.
        QTRY(conn->execute("UPDATE meetings SET title = ?1, updated_at = ?2 WHERE id = ?3 AND deleted_at IS NULL "
                           "AND title IS NOT ?1",
                           *title, now_rfc3339(), id));
    }
    if (description) QTRY(conn->execute("UPDATE legacy_meetings SET description=? WHERE id=?", *description, id));
    if (tags) QTRY(conn->execute("UPDATE legacy_meetings SET tags=? WHERE id=?", *tags, id));
    return Json(nullptr);
}

// A manual link has the fixed strength 1.0, no shared topics and the type "manual". Source and
// target are stored in the order given.
Result<Json> graph_add_manual_link(Invocation& inv) {
    auto source = inv.arg<std::string>("sourceId");
    auto target = inv.arg<std::string>("targetId");
    const std::string id = uuid_v4();
    const std::int64_t now = now_millis();
    auto conn = QTRY(db_of(inv).conn.lock());
    QTRY(conn->execute("INSERT OR IGNORE INTO legacy_meeting_links (id, source_meeting_id, target_meeting_id, strength, "
                       "shared_topics, link_type, created_at) VALUES (?,?,?,?,?,?,?)",
                       id, source, target, 1.0, "[]", "manual", now));
    Json j = Json::object();
    j["id"] = id;
    j["sourceMeetingId"] = source;
    j["targetMeetingId"] = target;
    j["strength"] = 1.0;
    j["sharedTopics"] = Json::array();
    j["linkType"] = "manual";
    return j;
}

// Selects by link id alone, so it removes automatic links as well as manual ones.
Result<Json> graph_remove_link(Invocation& inv) {
    return run_on_id(inv, "DELETE FROM legacy_meeting_links WHERE id=?");
}

}  // namespace

// All of these are synchronous: they run short database statements and never wait for a model.
void register_edit_commands(lib::CommandRegistry& registry) {
    registry.sync("graph_save_layout", graph_save_layout);
    registry.sync("graph_create_cluster", graph_create_cluster);
    registry.sync("graph_update_cluster", graph_update_cluster);
    registry.sync("graph_delete_cluster", graph_delete_cluster);
    registry.sync("graph_update_meeting", graph_update_meeting);
    registry.sync("graph_add_manual_link", graph_add_manual_link);
    registry.sync("graph_remove_link", graph_remove_link);
}

}  // namespace quorlen::graph
