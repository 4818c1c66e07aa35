// The graph view over seeded memory tables, and the edits of the meeting graph.
#include <gtest/gtest.h>

#include <random>

#include "graph/graph.h"
#include "support/command_db_test.h"

namespace quorlen::testing {
namespace {

// Seeds the memory tables by plain SQL so that each test knows the exact input of the view. The
// helpers paste ids and texts straight into the statements, so an id or description with a single
// quote in it would break the SQL.
class GraphTest : public CommandDbTest {
protected:
    GraphTest() {
        graph::register_commands(registry);
        // Chunks need elements and tags need interests; the view reads none of those.
        exec("PRAGMA foreign_keys = OFF");
    }
    ~GraphTest() override { exec("PRAGMA foreign_keys = ON"); }
    // The interest 'i' has no row of its own, which is why foreign keys must be off. A null
    // description is written as SQL NULL, not as an empty text, so that a test can see how the
    // view answers it.
    void tag(const std::string& id, double weight, int uses, const char* description = "d") {
        exec("INSERT INTO mem_tags (id, interest_id, name, display_name, description, weight, use_count, source) "
             "VALUES ('" + id + "', 'i', 'n" + id + "', 'T " + id + "', " +
             (description ? "'" + std::string(description) + "'" : "NULL") + ", " + std::to_string(weight) + ", " +
             std::to_string(uses) + ", 'user_declared')");
    }
    // The range is half open: from 0 to 3 writes c0, c1 and c2. Two tags share the chunks where
    // their ranges overlap, and that overlap sets the strength of their link.
    void chunk_tags(const std::string& tag_id, int from, int to, double strength = 0.5) {
        for (int i = from; i < to; ++i)
            exec("INSERT INTO mem_chunk_tags (chunk_id, tag_id, strength, source) VALUES ('c" + std::to_string(i) +
                 "', '" + tag_id + "', " + std::to_string(strength) + ", 'ai_auto')");
    }
    // The creation time is passed in because the view's cluster order, and with it the colours,
    // depends on it.
    void cluster(const std::string& id, const std::string& created) {
        exec("INSERT INTO mem_clusters (id, name, display_name, description, source, created_at) VALUES ('" + id +
             "', 'n" + id + "', 'C " + id + "', 'about', 'user_declared', '" + created + "')");
    }
};

// The whole object is compared, so a missing key, a null in place of an array or a sixth key fails
// as well.
TEST_F(GraphTest, EmptyMemoryGivesFiveEmptyArrays) {
    Json g = ok("graph_get_data");
    EXPECT_EQ(g, (Json{{"meetings", Json::array()},
                       {"links", Json::array()},
                       {"clusters", Json::array()},
                       {"layout", Json::array()},
                       {"topics", Json::array()}}));
}

TEST_F(GraphTest, NodesLinksAndClusters) {
    // Tag a has the higher use count but the lower weight, so its place before b below shows that
    // weight does not decide the order.
    tag("a", 0.5, 7, nullptr);
    tag("b", 1.0, 3);
    tag("c", 0.2, 1);
    tag("d", 0.2, 0);
    // Created one day apart, from k0 on the 10th to k10 on the 20th. Eleven clusters are needed to
    // see the colours start again after the tenth.
    for (int i = 0; i < 11; ++i) cluster("k" + std::to_string(i), "2026-01-" + std::to_string(10 + i));
    exec("INSERT INTO mem_tag_clusters (tag_id, cluster_id, source) VALUES ('b', 'k1', 'user_manual'), "
         "('b', 'k2', 'user_manual')");
    // The shared chunks are 3 for a and b, 3 for a and c, and 12 for b and c. Tag d gets none, so
    // it is a node without links.
    chunk_tags("a", 0, 3);
    chunk_tags("b", 0, 12);
    chunk_tags("c", 0, 12, 0.0);  // rejected tags still count
    // Rows written by the meeting-graph commands never show.
    exec("INSERT INTO legacy_clusters (id, name) VALUES ('lc', 'x')");
    exec("INSERT INTO legacy_graph_layout (meeting_id, x, y) VALUES ('a', 1, 2)");

    Json g = ok("graph_get_data");
    const Json& nodes = g["meetings"];
    // Four tags give five nodes, because b belongs to two clusters and appears once for each of
    // them.
    ASSERT_EQ(nodes.size(), 5u);
    EXPECT_EQ(nodes[0]["id"], "a");
    // The tag's weight of 0.5 is shown as 50, and its use count of 7 as the participants.
    EXPECT_DOUBLE_EQ(nodes[0]["duration"].get<double>(), 50.0);
    EXPECT_EQ(nodes[0]["participantCount"], 7);
    EXPECT_EQ(nodes[0]["status"], "active");
    // The NULL description written for a arrives as an empty text.
    EXPECT_EQ(nodes[0]["description"], "");
    EXPECT_EQ(nodes[0]["createdAt"], nodes[0]["created_at"]);
    EXPECT_TRUE(nodes[0]["clusterId"].is_null());
    // Both nodes of b carry the same id and their order is left open, so the cluster ids are
    // compared as a set.
    std::set<std::string> b_clusters{nodes[1]["clusterId"], nodes[2]["clusterId"]};
    EXPECT_EQ(nodes[1]["id"], "b");
    EXPECT_EQ(nodes[2]["id"], "b");
    EXPECT_EQ(b_clusters, (std::set<std::string>{"k1", "k2"}));

    std::map<std::pair<std::string, std::string>, double> links;
    for (const auto& l : g["links"]) {
        // Keyed by the pair, so the order of the links does not matter, but a pair given the wrong
        // way round does fail.
        links[{l["sourceMeetingId"], l["targetMeetingId"]}] = l["strength"];
        EXPECT_EQ(l["linkType"], "auto");
        // The length of a UUID in its usual text form with hyphens.
        EXPECT_EQ(l["id"].get<std::string>().size(), 36u);
    }
    // Strength is a tenth for each shared chunk, capped at 1: 3 chunks give 0.3, while 12 give 1.0
    // and not 1.2.
    EXPECT_EQ(links, (std::map<std::pair<std::string, std::string>, double>{
                         {{"a", "b"}, 0.3}, {{"a", "c"}, 0.3}, {{"b", "c"}, 1.0}}));

    const Json& clusters = g["clusters"];
    ASSERT_EQ(clusters.size(), 11u);
    // The newest cluster comes first, so k10 leads and k0 is last. Colours follow this position,
    // and the eleventh entry takes the first colour again.
    EXPECT_EQ(clusters[0]["id"], "k10");
    EXPECT_EQ(clusters[0]["colour"], "#FF6B6B");
    EXPECT_EQ(clusters[10]["colour"], "#FF6B6B");
    EXPECT_EQ(clusters[1]["colour"], "#4ECDC4");
    // The name shown is the display name 'C k10', not the stored name 'nk10'.
    EXPECT_EQ(clusters[0]["name"], "C k10");

    // A second call: same nodes and clusters, fresh link ids.
    Json again = ok("graph_get_data");
    EXPECT_EQ(again["meetings"], g["meetings"]);
    EXPECT_EQ(again["clusters"], g["clusters"]);
    EXPECT_NE(again["links"][0]["id"], g["links"][0]["id"]);
}

// The pair counts the view reads are kept by the database: after chunk tags are added, moved and
// removed by plain SQL (as a sync, an import or a repair writes them), they equal a recount.
TEST_F(GraphTest, KeptPairCountsEqualARecountAfterAnyWrites) {
    for (const char* id : {"a", "b", "c", "d", "e"}) tag(id, 0.5, 1);
    // The fixed seed gives the same 400 steps on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* tags[] = {"a", "b", "c", "d", "e"};
    for (int step = 0; step < 400; ++step) {
        // Chunk and tag are drawn before the switch, so each step takes three draws whichever case
        // it runs. Both texts already carry their SQL quotes.
        std::string chunk = "'c" + std::to_string(pick(12)) + "'";
        std::string tag_id = std::string("'") + tags[pick(5)] + "'";
        switch (pick(5)) {
            // Two of the five cases insert, to keep rows in the table against the deletes. A chunk
            // and tag already present are ignored.
            case 0:
            case 1:
                exec("INSERT OR IGNORE INTO mem_chunk_tags (chunk_id, tag_id, strength, source) VALUES (" + chunk + ", " + tag_id +
                     ", 0.5, 'ai_auto')");
                break;
            case 2:
                exec("DELETE FROM mem_chunk_tags WHERE chunk_id = " + chunk + " AND tag_id = " + tag_id);
                break;
            // Moves the chunk's lowest tag to the drawn one. With no tags on the chunk MIN gives
            // NULL and no row matches; if the chunk already has the drawn tag, the update is
            // ignored.
            case 3:
                exec("UPDATE OR IGNORE mem_chunk_tags SET tag_id = " + tag_id + " WHERE chunk_id = " + chunk +
                     " AND tag_id = (SELECT MIN(tag_id) FROM mem_chunk_tags WHERE chunk_id = " + chunk + ")");
                break;
            // Moves the row with the highest rowid to another chunk, which can change pairs on the
            // chunk it leaves and on the one it joins.
            case 4:
                exec("UPDATE OR IGNORE mem_chunk_tags SET chunk_id = " + chunk + " WHERE rowid = (SELECT MAX(rowid) FROM mem_chunk_tags)");
                break;
        }
    }
    // One statement that removes several rows at once, unlike the deletes in the loop.
    exec("DELETE FROM mem_chunk_tags WHERE chunk_id = 'c3'");
    // The condition t1.tag_id < t2.tag_id counts each pair once and no tag with itself: a chunk
    // with a, b and c adds one to a-b, a-c and b-c.
    const std::string recount =
        "SELECT group_concat(a || '-' || b || ':' || n, ',') FROM (SELECT t1.tag_id AS a, t2.tag_id AS b, COUNT(*) AS n "
        "FROM mem_chunk_tags t1 JOIN mem_chunk_tags t2 ON t1.chunk_id = t2.chunk_id AND t1.tag_id < t2.tag_id "
        "GROUP BY 1, 2 ORDER BY 1, 2)";
    const std::string kept =
        "SELECT group_concat(a || '-' || b || ':' || n, ',') FROM (SELECT tag_a AS a, tag_b AS b, shared AS n "
        "FROM mem_tag_pair_counts ORDER BY 1, 2)";
    // Over no rows group_concat gives NULL, so without this check two empty results would pass as
    // equal.
    ASSERT_TRUE(text(recount));
    EXPECT_EQ(text(kept), text(recount)) << "no pair is left with a stale or zero count";

    Json g = ok("graph_get_data");
    std::size_t pairs = static_cast<std::size_t>(count("SELECT COUNT(*) FROM mem_tag_pair_counts"));
    EXPECT_EQ(g["links"].size(), pairs);
}

TEST_F(GraphTest, SaveLayoutSkipsOrDefaultsElementsOfAnyShape) {
    // Only the elements with a text meetingId are stored. The second one for m1 overwrites the
    // first, so x ends as 11, and m2 gets 0 for the unreadable x and the missing y.
    Json positions = Json::array({Json{{"meetingId", "m1"}, {"x", 10}, {"y", -2.5}, {"pinned", true}},
                                  Json{{"x", 3}}, Json{{"meetingId", 7}}, "bare", Json{{"meetingId", "m2"}, {"x", "far"}},
                                  Json{{"meetingId", "m1"}, {"x", 11}, {"y", -2.5}, {"pinned", true}}});
    EXPECT_TRUE(ok("graph_save_layout", {{"positions", positions}}).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_graph_layout"), 2);
    EXPECT_EQ(text("SELECT x || ',' || y || ',' || pinned FROM legacy_graph_layout WHERE meeting_id = 'm1'"),
              "11.0,-2.5,1");
    EXPECT_EQ(text("SELECT x || ',' || y || ',' || pinned FROM legacy_graph_layout WHERE meeting_id = 'm2'"),
              "0.0,0.0,0");
    // Odd elements are tolerated, but a call without the positions argument fails.
    EXPECT_FALSE(call("graph_save_layout", Json::object()));
}

TEST_F(GraphTest, ClusterMeetingAndLinkEdits) {
    Json c = ok("graph_create_cluster", {{"name", "N"}, {"colour", "#fff"}, {"meetingIds", {"a", "b"}}});
    EXPECT_TRUE(c["description"].is_null());
    EXPECT_EQ(c["createdAt"], c["updatedAt"]);
    const std::string id = c["id"];
    // Joining with NULL gives NULL in SQL, so this also shows that tags is stored as an empty list
    // and not left NULL.
    EXPECT_EQ(text("SELECT meeting_ids || tags FROM legacy_clusters WHERE id = '" + id + "'"), "[\"a\",\"b\"][]");
    EXPECT_TRUE(text("SELECT description FROM legacy_clusters WHERE id = '" + id + "'") == std::nullopt);

    // The time is set to 0 so that the check for a later value can only pass if the update writes
    // it.
    exec("UPDATE legacy_clusters SET updated_at = 0, description = 'keep'");
    // An empty list is a value and clears the meetings, while a null description means no change
    // and leaves 'keep'.
    ok("graph_update_cluster", {{"id", id}, {"meetingIds", Json::array()}, {"description", nullptr}});
    EXPECT_EQ(text("SELECT meeting_ids || description FROM legacy_clusters"), "[]keep");
    EXPECT_GT(count("SELECT updated_at FROM legacy_clusters"), 0);
    EXPECT_TRUE(ok("graph_update_cluster", {{"id", "none"}}).is_null());

    exec("INSERT INTO legacy_meetings (id, title) VALUES ('m', 'Old')");
    exec("INSERT INTO meetings (id, title, updated_at) VALUES ('m', 'Old', '2026-01-01T10:00:00Z')");
    // Taken after the seeding, so the differences below count only what the commands log.
    const auto logged = count("SELECT COUNT(*) FROM sync_oplog");
    // Without a title or tags there is nothing to change. The single log row counted below covers
    // this call and the next.
    ok("graph_update_meeting", {{"id", "m"}});
    ok("graph_update_meeting", {{"id", "m"}, {"title", "New"}, {"tags", "x,y"}});
    EXPECT_EQ(text("SELECT title || tags FROM legacy_meetings"), "Newx,y");
    // The rename reaches the meeting record, which paired devices receive, as the newest change.
    EXPECT_EQ(text("SELECT title FROM meetings WHERE id = 'm'"), "New");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog") - logged, 1);
    EXPECT_EQ(text("SELECT json_extract(payload_json, '$.title') FROM sync_oplog ORDER BY seq DESC LIMIT 1"), "New");
    // Times in this form sort as text in time order. A NULL becomes an empty text, which sorts
    // first and fails the check.
    EXPECT_GT(text("SELECT updated_at FROM meetings WHERE id = 'm'").value_or(""), "2026-01-01T10:00:00Z");
    ok("graph_update_meeting", {{"id", "m"}, {"title", "New"}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog") - logged, 1) << "the same title again is no change";

    // Adding the same link twice is no error and gives two rows with their own ids, so removing
    // one by id leaves the other.
    Json l1 = ok("graph_add_manual_link", {{"sourceId", "m"}, {"targetId", "n"}});
    Json l2 = ok("graph_add_manual_link", {{"sourceId", "m"}, {"targetId", "n"}});
    EXPECT_NE(l1["id"], l2["id"]);
    EXPECT_EQ(l1["linkType"], "manual");
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meeting_links WHERE link_type = 'manual' AND strength = 1.0"), 2);
    ok("graph_remove_link", {{"id", l1["id"]}});
    // Removing a link or cluster that does not exist succeeds and touches no other row.
    ok("graph_remove_link", {{"id", "none"}});
    ok("graph_delete_cluster", {{"id", id}});
    ok("graph_delete_cluster", {{"id", "none"}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meeting_links"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_clusters"), 0);
}

}  // namespace
}  // namespace quorlen::testing
