// Cluster and membership commands, and the merge with its rollback.
#include "memory/profile/clusters.h"
#include "profile_fixture.h"

namespace quorlen::memory::profile::testing {
namespace {

// Sends the cluster commands through ok and err and then reads the tables with SQL, so that both
// the answer and the stored rows are checked. Rows build on each other: a tag needs its interest,
// and a membership needs its tag and its cluster. Retiring a cluster clears its active flag and
// keeps the row, which is why later steps can still list or revive it. The merge tests look at the
// finished result and at the state after a failure halfway. The last test reads weight rows
// straight from a statement.
class ClusterCommands : public ProfileTest {
protected:
    Json cluster_input(const std::string& name, const std::string& display, double weight, const std::string& source) {
        return Json{{"input", Json{{"name", name}, {"displayName", display}, {"description", "about " + display},
                                   {"weight", weight}, {"source", source}}}};
    }
    // Gives "weight:source" as stored, or "none" without a row. Weights show the widened 32-bit
    // value, so 0.4 reads 0.400000005960464.
    std::string membership(const std::string& tag, const std::string& cluster) {
        return text("SELECT weight || ':' || source FROM mem_tag_clusters WHERE tag_id = '" + tag + "' AND cluster_id = '" +
                    cluster + "'")
            .value_or("none");
    }
};

TEST_F(ClusterCommands, AddReviveUpdateAndRetire) {
    Json first = ok("mem_cluster_add", cluster_input("focus", "Focus", 5, "user_declared"));
    EXPECT_EQ(dump_json(first["weight"]), "5.0") << "cluster weights have no range";
    const std::string id = first["id"];
    ok("mem_cluster_deprecate", Json{{"id", id}});
    EXPECT_TRUE(ok("mem_clusters_list").empty());
    // Adding a name that belongs to a retired cluster brings the old row back: id and createdAt
    // stay, while the display name and weight come from the new input.
    Json revived = ok("mem_cluster_add", cluster_input("focus", "Focus Again", 0.7, "ai_proposed"));
    EXPECT_EQ(revived["id"], id);
    EXPECT_EQ(revived["createdAt"], first["createdAt"]);
    EXPECT_EQ(revived["isActive"], 1);
    EXPECT_EQ(revived["displayName"], "Focus Again");
    EXPECT_EQ(dump_json(revived["weight"]), "0.7");
    // The column holds the nearest 32-bit float to 0.7, which widens to this number, while the
    // answer above prints the short form.
    EXPECT_EQ(text("SELECT CAST(weight AS TEXT) FROM mem_clusters WHERE id = '" + id + "'"), "0.699999988079071");
    EXPECT_EQ(ok("mem_cluster_add", cluster_input("Focus", "F", -1, "user_declared"))["id"] == id, false)
        << "names that differ in case are different clusters";
    // A cluster may not have the source user_manual, although a membership may.
    EXPECT_EQ(err("mem_cluster_add", cluster_input("x", "x", 1, "user_manual")), "cluster_insert");
    // A missing field is refused while the arguments are read, so the message names the field and
    // not the insert.
    EXPECT_EQ(err("mem_cluster_add", Json{{"input", Json{{"name", "x"}, {"displayName", "x"}, {"description", "x"}, {"weight", 1}}}}),
              "invalid args `input` for command `mem_cluster_add`: missing field `source`");
    // Updating an unknown id is an error, whereas retiring one or removing an unknown membership
    // answers null like a success.
    EXPECT_EQ(err("mem_cluster_update", Json{{"id", "nope"}, {"input", Json{{"displayName", "x"}, {"description", "x"}, {"weight", 1}}}}),
              "cluster not found after update: nope");
    EXPECT_TRUE(ok("mem_cluster_deprecate", Json{{"id", "nope"}}).is_null());
    EXPECT_TRUE(ok("mem_cluster_remove_tag", Json{{"tagId", "a"}, {"clusterId", "b"}}).is_null());
}

TEST_F(ClusterCommands, MembershipsAndTheirLists) {
    const std::string interest = add_interest("i");
    // The display names sort differently from the plain names, so the list order below shows which
    // of the two is used.
    const std::string a = add_tag(interest, "a", "beta");
    const std::string b = add_tag(interest, "b", "Alpha");
    const std::string c = add_tag(interest, "c", "gamma");
    const std::string cluster = add_cluster("k");
    const std::string retired = add_cluster("old");
    ok("mem_cluster_deprecate", Json{{"id", retired}});

    // Both ends of the range 0 to 1 are accepted. The pair is the same both times, so the second
    // call updates the row of the first.
    for (double w : {0.0, 1.0}) assign(a, cluster, w);
    EXPECT_EQ(err("mem_cluster_assign_tag", Json{{"tagId", a}, {"clusterId", cluster}, {"weight", 1.2}, {"source", "user_manual"}}),
              "tag_cluster_insert");
    // An unknown cluster gives the same message as a weight out of range.
    EXPECT_EQ(err("mem_cluster_assign_tag", Json{{"tagId", a}, {"clusterId", "nope"}, {"weight", 1}, {"source", "user_manual"}}),
              "tag_cluster_insert");
    const std::string created = text("SELECT created_at FROM mem_tag_clusters WHERE tag_id = '" + a + "'").value();
    // Assigning again replaces the weight and source in place, without adding a row.
    ok("mem_cluster_assign_tag", Json{{"tagId", a}, {"clusterId", cluster}, {"weight", 0.5}, {"source", "ai_auto"}});
    EXPECT_EQ(membership(a, cluster), "0.5:ai_auto");
    EXPECT_EQ(text("SELECT created_at FROM mem_tag_clusters WHERE tag_id = '" + a + "'"), created) << "first created_at kept";
    assign(b, cluster, 0.5);
    assign(c, cluster, 0.9);
    assign(a, retired, 0.4);

    Json listed = ok("mem_cluster_tags_list", Json{{"clusterId", cluster}});
    Json order = Json::array();
    for (const auto& item : listed) order.push_back(item["tag"]["displayName"]);
    // gamma leads with 0.9. Alpha and beta tie at 0.5, and the byte for "A" (65) comes before the
    // one for "b" (98).
    EXPECT_EQ(order, Json::array({"gamma", "Alpha", "beta"})) << "weight first, then display name in byte order";
    EXPECT_EQ(dump_json(listed[0]["weight"]), "0.9");
    EXPECT_EQ(ok("mem_cluster_tags_list", Json{{"clusterId", retired}}).size(), 1u) << "a retired cluster still lists its tags";
    EXPECT_EQ(ok("mem_tag_clusters_list", Json{{"tagId", a}}).size(), 1u) << "but is left out of a tag's clusters";
    // Retiring c takes the list from 3 to 2, but the table keeps all 4 rows: a, b and c in the
    // first cluster, and a in the retired one.
    ok("mem_tag_deprecate", Json{{"id", c}});
    EXPECT_EQ(ok("mem_cluster_tags_list", Json{{"clusterId", cluster}}).size(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tag_clusters"), 4) << "a retired tag keeps its memberships";
    EXPECT_TRUE(ok("mem_tag_clusters_list", Json{{"tagId", "nope"}}).empty());
}

TEST_F(ClusterCommands, MergeMovesKeepsTheHigherWeightAndRetires) {
    const std::string interest = add_interest("i");
    const std::string a = add_tag(interest, "a");
    const std::string b = add_tag(interest, "b");
    const std::string from = add_cluster("from");
    const std::string into = add_cluster("into");
    assign(a, from, 0.4);
    assign(b, from, 0.9);
    // Tag a is only in the source, so its membership is moved. Tag b is in both with different
    // weights and sources, so its two rows must become one.
    ok("mem_cluster_assign_tag", Json{{"tagId", b}, {"clusterId", into}, {"weight", 0.6}, {"source", "ai_auto"}});
    put_vector("mem_cluster", from, {1, 2});

    // Refused before any write, since a merge ends by retiring its source, which here would also
    // be the target.
    EXPECT_EQ(err("mem_cluster_merge", Json{{"fromClusterId", from}, {"intoClusterId", from}}), "cannot merge a cluster into itself");
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tag_clusters WHERE cluster_id = '" + from + "'"), 2) << "nothing changes";

    EXPECT_TRUE(ok("mem_cluster_merge", Json{{"fromClusterId", from}, {"intoClusterId", into}}).is_null());
    EXPECT_EQ(membership(a, into), "0.400000005960464:user_manual") << "moved with its own weight and source";
    // b had 0.9 in the source and 0.6 in the target: the larger weight wins, but the row keeps the
    // target's ai_auto.
    EXPECT_EQ(membership(b, into), "0.899999976158142:ai_auto") << "the higher weight, the target's source";
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tag_clusters WHERE cluster_id = '" + from + "'"), 0);
    EXPECT_EQ(count("SELECT is_active FROM mem_clusters WHERE id = '" + from + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE parent_id = '" + from + "'"), 0);
    // An unknown source has nothing to move and succeeds, unlike the unknown target in the next
    // test.
    EXPECT_TRUE(ok("mem_cluster_merge", Json{{"fromClusterId", "nobody"}, {"intoClusterId", into}}).is_null());
}

TEST_F(ClusterCommands, FailedMergeRollsBackWhole) {
    const std::string interest = add_interest("i");
    const std::string a = add_tag(interest, "a");
    const std::string from = add_cluster("from");
    const std::string into = add_cluster("into");
    assign(a, from, 0.4);
    put_vector("mem_cluster", from, {1, 2});

    // The source has a member, so pointing its row at an unknown cluster breaks the foreign key.
    // Only the start of the message is compared, as more text may follow.
    std::string missing_target = err("mem_cluster_merge", Json{{"fromClusterId", from}, {"intoClusterId", "nobody"}});
    EXPECT_EQ(missing_target.rfind("rewrite row: FOREIGN KEY constraint failed", 0), 0u) << missing_target;

    // Makes the removal of the source's vector fail, which comes after the membership has been
    // moved. Everything done up to then has to be undone: the member, the active flag and the
    // vector are checked in turn.
    exec("CREATE TRIGGER refuse BEFORE DELETE ON embeddings BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    EXPECT_EQ(err("mem_cluster_merge", Json{{"fromClusterId", from}, {"intoClusterId", into}}), "delete embedding: kept");
    EXPECT_EQ(membership(a, from), "0.400000005960464:user_manual") << "the membership is back in the source";
    EXPECT_EQ(count("SELECT is_active FROM mem_clusters WHERE id = '" + from + "'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE parent_id = '" + from + "'"), 1);
}

TEST_F(ClusterCommands, TagWeightRowsReader) {
    auto conn = db_.lock();
    // The columns have no declared type, so SQLite keeps 0.5 as a real, 1 as an integer and 'x' as
    // text, one row for each case.
    ASSERT_TRUE(conn->exec("CREATE TABLE w (t, v); INSERT INTO w VALUES ('a', 0.5), ('b', 1), ('c', 'x');"));
    auto stmt = conn->prepare("SELECT t, v FROM w ORDER BY rowid").value();
    // Each call steps the statement by one row, so the three checks depend on the order by rowid.
    EXPECT_EQ(next_tag_weight_row(stmt).value(), (std::pair<std::string, float>{"a", 0.5f}));
    EXPECT_EQ(next_tag_weight_row(stmt).value(), (std::pair<std::string, float>{"b", 1.0f})) << "an integer is a float";
    EXPECT_FALSE(next_tag_weight_row(stmt)) << "text in the weight column is an error";
}

}  // namespace
}  // namespace quorlen::memory::profile::testing
