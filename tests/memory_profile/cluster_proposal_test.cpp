// The cluster proposal (answer reading, checks, retry, fallback), its acceptance, and
// re-clustering with a fixed seed over hand-made vectors.
#include "memory/profile/cluster_proposal.h"
#include "memory/profile/kmeans.h"
#include "profile_fixture.h"
#include "scripted_model.h"

namespace quorlen::memory::profile::testing {
namespace {

// Follows a cluster proposal from the model's raw text to stored rows. parse_cluster_answer only
// reads shapes, and validate_cluster_proposal then applies names, weight limits and caps. The
// fixtures run the proposal and the re-clustering with a ScriptedModel, whose replies are filled
// in before a run and whose recorded calls show the prompts afterwards. Acceptance goes through
// its command, and the grouping functions are called on plain vectors with fixed seeds.
TEST(ProfileClusterAnswer, ShapesAliasesAndRefusals) {
    // Flattens an answer into "name/display[tag=weight,]" for each cluster, or "error: ..." if it
    // was refused, so that one string comparison covers the whole shape.
    auto names = [](std::string_view text) -> std::string {
        auto parsed = parse_cluster_answer(text);
        if (!parsed) return "error: " + parsed.error();
        std::string out;
        for (const auto& c : *parsed) {
            out += c.name + "/" + c.display_name + "[";
            for (const auto& m : c.member_tags) out += m.tag_name + "=" + fmt::format("{}", m.weight) + ",";
            out += "]";
        }
        return out;
    };
    // display_name, tags and tag are accepted as other spellings of the fields. A member given as
    // a bare string gets weight 0.7, and the unknown key "note" is ignored.
    EXPECT_EQ(names(R"({"clusters": [{"name": "a", "display_name": "A", "tags": ["x", {"tag": "y", "weight": 1}]}], "note": 1})"),
              "a/A[x=0.7,y=1,]");
    // Objects may also come as arrays with their fields by position: name, display name,
    // description, members, and for a member its tag and weight.
    EXPECT_EQ(names(R"([[["a", "A", "d", [["x", 0.5]]]]])"), "a/A[x=0.5,]") << "a one-element array wraps the list";
    EXPECT_EQ(names(R"([{"name": "a"}, {"name": "b"}])"), "a/[]b/[]") << "the bare list";
    // An object without a clusters key reads as an empty list. Refusing an empty answer is left to
    // the validation step.
    EXPECT_EQ(names(R"({"other": 1})"), "");
    EXPECT_EQ(names("[]"), "");
    // In order: the member list given under two spellings, a weight as text, a null name, a fifth
    // element in a positional cluster, and a bare string.
    const char* refused[] = {
        R"({"clusters": [{"name": "a", "tags": [], "memberTags": []}]})",
        R"({"clusters": [{"name": "a", "memberTags": [{"tagName": "x", "weight": "1"}]}]})",
        R"({"clusters": [{"name": null}]})",
        R"({"clusters": [["a", "b", "c", [], 5]]})",
        R"("text")",
    };
    for (const char* text : refused) EXPECT_EQ(names(text), "error: data did not match any variant of untagged enum Repr") << text;
    // Text after the JSON fails with another message, so only the prefix is checked.
    EXPECT_EQ(names(R"({"clusters": []} trailing)").rfind("error: ", 0), 0u);
}

TEST(ProfileClusterCheck, CapsClampsAndNames) {
    const std::set<std::string> known{"deep_work", "focus", "reading"};
    // The target is 3 clusters and the cap is 2 clusters per tag. deep_work is used by the first
    // two clusters, so the third has no member left, and the fourth, with reading, is not
    // considered at all.
    auto v = validate_cluster_proposal(R"({"clusters": [
        {"name": "Deep Work!!", "memberTags": [{"tagName": "deep_work", "weight": 1.7}, {"tagName": "focus", "weight": 0.1}, "Deep Work"]},
        {"name": "", "displayName": "Focus Time", "memberTags": [{"tagName": "deep_work", "weight": 0.55}, "focus"]},
        {"name": "focus_time", "displayName": " ", "memberTags": ["deep_work"]},
        {"name": "third", "memberTags": ["reading"]}]})",
                                       known, 3, 2);
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->size(), 2u) << "the third considered cluster lost its only member to the cap; the fourth is beyond the target";
    EXPECT_EQ((*v)[0].name, "deep_work");
    // Weights are pulled into the range 0.3 to 1.0: 1.7 becomes 1.0 and 0.1 becomes 0.3.
    EXPECT_EQ((*v)[0].memberships[0].weight, 1.0f);
    EXPECT_EQ((*v)[0].memberships[1].weight, 0.3f);
    // Cluster names are normalised but member names must match a known tag exactly, so "Deep Work"
    // is dropped even though deep_work exists.
    EXPECT_EQ((*v)[0].memberships.size(), 2u) << "a member name is never normalised";
    // An empty name is made from the display name, and a missing description is filled with the
    // display name as well.
    EXPECT_EQ((*v)[1].name, "focus_time");
    EXPECT_EQ((*v)[1].description, "Focus Time");
    EXPECT_EQ((*v)[1].memberships[0].weight, 0.55f);
    EXPECT_EQ((*v)[1].memberships[1].weight, 0.7f);
    auto fallback_names = validate_cluster_proposal(R"([{"name": "focus_time", "memberTags": ["focus"]}])", known, 8, 4);
    // Without a display name the name is used with its underscores as spaces; capitals are not
    // added.
    EXPECT_EQ((*fallback_names)[0].display_name, "focus time");
    // The three refusals have different messages: no clusters at all, clusters without one known
    // tag, and text that is not JSON.
    EXPECT_EQ(validate_cluster_proposal(R"({"clusters": []})", known, 8, 4).error(), "LLM returned no clusters");
    EXPECT_EQ(validate_cluster_proposal(R"({"clusters": [{"name": "a", "memberTags": ["nope"]}]})", known, 8, 4).error(),
              "All cluster proposals had invalid or no tag references");
    EXPECT_EQ(validate_cluster_proposal("{", known, 8, 4).error().rfind("cluster JSON parse error: ", 0), 0u);
}

class ClusterProposals : public ProfileTest {
protected:
    void vocabulary() {
        // Research is added before Health, so the order in the prompt below cannot come from the
        // order of insertion.
        research = add_interest("research", "Research");
        health = add_interest("health", "Health");
        add_tag(research, "deep_work", "Deep Work");
        add_tag(research, "reading_notes", "Reading Notes");
        add_tag(health, "sleep", "Sleep");
    }
    Result<ClusterProposal> propose(ScriptedModel& model) { return propose_clusters_from_vocabulary(db_.state(), model.completer()); }
    std::string research, health;
};

TEST_F(ClusterProposals, RefusesAnEmptyVocabulary) {
    ScriptedModel model;
    // The vocabulary is checked before the model is asked, first for interests and then for two
    // tags, which is why no call is recorded at the end.
    EXPECT_EQ(propose(model).error(), "No interests found. Run personality inference first.");
    const std::string i = add_interest("i");
    add_tag(i, "t");
    EXPECT_EQ(propose(model).error(), "Need at least 2 tags to propose clusters.");
    EXPECT_TRUE(model.calls.empty());
}

TEST_F(ClusterProposals, PromptRetryAndFallback) {
    vocabulary();
    ScriptedModel model;
    // The first reply is valid JSON without clusters, the second is not JSON. Either is unusable,
    // so after one retry the proposal is built from the interests.
    model.replies = {R"({"clusters": []})", "not json either"};
    auto p = propose(model);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(model.calls.size(), 2u);
    // Interests and their tags are listed by name: Health before Research, Deep Work before
    // Reading Notes.
    EXPECT_NE(model.calls[0].user.find("Health (health):\n  - Sleep (sleep)\n\nResearch (research):\n  - Deep Work (deep_work)\n  - Reading Notes (reading_notes)\n"),
              std::string::npos);
    // The prompt asks for the configured target of 8 even though the vocabulary has only three
    // tags.
    EXPECT_NE(model.calls[0].user.find("Propose exactly 8 clusters"), std::string::npos);
    // The retry uses a system text of its own; its length is checked here, so a change of wording
    // shows up.
    EXPECT_EQ(model.calls[1].system.size(), 90u);
    EXPECT_EQ(model.calls[1].event, "mem_cluster_token");
    // The fallback makes one cluster per interest with all its tags at weight 0.8.
    ASSERT_EQ(p->clusters.size(), 2u);
    EXPECT_EQ(dump_json(to_json(*p)["clusters"][0]),
              R"({"name":"health","displayName":"Health","description":"Tags grouped from Health.","memberships":[{"tagName":"sleep","weight":0.8}]})");

    ScriptedModel failing;
    // An empty optional makes the model run itself fail. That ends the proposal with an error on
    // the first try and on the retry alike; the fallback is only for answers that cannot be used.
    failing.replies = {std::nullopt};
    EXPECT_EQ(propose(failing).error(), "LLM failed: Local model not found");
    ScriptedModel retry_fails;
    retry_fails.replies = {"prose", std::nullopt};
    EXPECT_EQ(propose(retry_fails).error(), "LLM retry failed: Local model not found");
    ScriptedModel good;
    // Prose before the JSON is skipped, so this answer needs no retry.
    good.replies = {R"(Here: {"clusters": [{"name": "Focus", "memberTags": ["deep_work", "sleep"]}]})"};
    EXPECT_EQ(propose(good)->clusters[0].name, "focus");
    // An override replaces the whole prompt, and each occurrence of a placeholder is filled in,
    // giving exactly "8/8".
    exec("INSERT INTO mem_prompt_overrides (prompt_id, template) VALUES ('cluster_proposal', '{target_clusters}/{target_clusters}')");
    ScriptedModel overridden;
    overridden.replies = {R"({"clusters": [{"name": "x", "memberTags": ["sleep"]}]})"};
    (void)propose(overridden);
    EXPECT_EQ(overridden.calls[0].user, "8/8");
}

TEST_F(ClusterProposals, CommandFailsWithoutALocalModel) {
    vocabulary();
    EXPECT_EQ(err("mem_cluster_propose_from_vocabulary"), "LLM failed: Local model not found");
}

TEST_F(ClusterProposals, AcceptStoresClustersMembershipsAndVectors) {
    vocabulary();
    // A cluster the user declared under a name that the proposal also uses.
    const std::string declared = add_cluster("focus");
    use_test_embedder();
    // Drops the texts recorded so far, so that only those embedded by the acceptance are compared.
    embedded.clear();
    // Acceptance takes names as written: Deep_Work matches no tag and is skipped, and the two
    // deep_work entries end as one membership of 0.6. The second cluster uses the form by
    // position.
    Json proposal = js(R"({"clusters": [
        {"name": "focus", "displayName": "Focus", "description": "Deep focus", "memberships": [
            {"tagName": "deep_work", "weight": 0.2}, {"tagName": "Deep_Work", "weight": 1}, {"tagName": "deep_work", "weight": 0.6}]},
        ["Deep Work", "DW", "", [["sleep", 1.0]]]]})");
    EXPECT_TRUE(ok("mem_cluster_accept_proposal", Json{{"proposal", proposal}}).is_null());
    // "Deep Work" is stored without normalising, and focus changes from user_declared to
    // ai_proposed. Capitals sort first in byte order.
    EXPECT_EQ(column("SELECT name || ':' || source || ':' || weight FROM mem_clusters ORDER BY name"),
              (std::vector<std::string>{"Deep Work:ai_proposed:1.0", "focus:ai_proposed:1.0"}));
    EXPECT_EQ(text("SELECT id FROM mem_clusters WHERE name = 'focus'"), declared) << "taken over under its old id";
    EXPECT_EQ(column("SELECT CAST(weight AS TEXT) || ':' || source FROM mem_tag_clusters ORDER BY weight"),
              (std::vector<std::string>{"0.600000023841858:ai_auto", "1.0:ai_auto"}));
    // The description is the text embedded, in proposal order; an empty one is still embedded and
    // gets its vector.
    EXPECT_EQ(embedded, (std::vector<std::string>{"Deep focus", ""}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE parent_kind = 'mem_cluster'"), 2);

    EXPECT_TRUE(ok("mem_cluster_accept_proposal", Json{{"proposal", js(R"({"clusters": []})")}}).is_null());
    // Stricter than reading a model's answer: here a cluster without its memberships field is
    // refused.
    EXPECT_EQ(err("mem_cluster_accept_proposal", Json{{"proposal", js(R"({"clusters": [{"name": "a", "displayName": "A", "description": ""}]})")}}),
              "invalid args `proposal` for command `mem_cluster_accept_proposal`: missing field `memberships`");
    // Weights are not pulled into range on acceptance, so 1.2 reaches the table and is refused
    // there.
    EXPECT_EQ(err("mem_cluster_accept_proposal",
                  Json{{"proposal", js(R"({"clusters": [{"name": "b", "displayName": "B", "description": "", "memberships": [{"tagName": "sleep", "weight": 1.2}]}]})")}}),
              "tag_cluster_insert");
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_clusters WHERE name = 'b'"), 1) << "the cluster before the failing membership stays";
}

TEST(ProfileKMeans, FixedSeedTiesAndCentroids) {
    // Two close pairs and a point between them. The fifth lies at squared distance 50 from both
    // pair means, (0, 0.5) and (10, 10.5), so its group is not asserted.
    const std::vector<std::vector<float>> items{{0, 0}, {0, 1}, {10, 10}, {10, 11}, {5, 5.5f}};
    auto a = kmeans(items, 2, 42);
    auto b = kmeans(items, 2, 42);
    EXPECT_EQ(a.labels, b.labels) << "a fixed seed gives a fixed grouping";
    EXPECT_EQ(a.labels[0], a.labels[1]);
    EXPECT_EQ(a.labels[2], a.labels[3]);
    EXPECT_NE(a.labels[0], a.labels[2]);
    // Equidistant from both centroids: the lower group index wins.
    auto tie = kmeans({{0}, {2}, {1}}, 2, 7);
    // Which end gets group 0 depends on the seed, so the expected label is the smaller of the two
    // and not a fixed number.
    EXPECT_EQ(tie.labels[2], std::min(tie.labels[0], tie.labels[1]));
    auto one = kmeans(items, 1, 1);
    EXPECT_EQ(one.passes, 1) << "every item in group 0 on the first pass stops at once";
    // The mean of the first coordinates: (0 + 0 + 10 + 10 + 5) / 5 = 5.
    EXPECT_FLOAT_EQ(one.centroids[0][0], 5.0f);
    EXPECT_EQ(compute_centroids({{1, 1}}, {0}, 2)[1], (std::vector<float>{0, 0})) << "an empty group gets a zero vector";
    // Vectors of different length, or of length zero as below, count as not similar at all, so no
    // division by zero occurs.
    EXPECT_EQ(cosine_similarity({1, 0}, {1}), 0.0f);
    EXPECT_EQ(cosine_similarity({0, 0}, {1, 0}), 0.0f);
}

class Recluster : public ProfileTest {
protected:
    // Tags t00..t(n-1) with display names in the same order; tag i's vector from `vec(i)`.
    std::vector<std::string> tags(int n, const std::function<std::vector<float>(int)>& vec) {
        const std::string interest = add_interest("i");
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            // Padded to two digits so that text order equals index order: t02 comes before t10.
            const std::string name = fmt::format("t{:02}", i);
            ids.push_back(add_tag(interest, name));
            // An empty vector from vec means a tag without an embedding.
            if (auto v = vec(i); !v.empty()) put_vector("mem_tag", ids.back(), v);
        }
        return ids;
    }
    Result<ClusterProposal> run(ScriptedModel& model, bool preserve = false, std::int64_t target = 8) {
        // The target is read from the settings, not passed as an argument. Replacing the row lets
        // one test run several targets in turn.
        exec("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('mem.bounds.target_clusters', '" + std::to_string(target) + "')");
        // The constant seed makes repeated runs over the same vectors group them alike.
        return recluster_tags(db_.state(), model.completer(), preserve, 99);
    }
};

TEST_F(Recluster, RefusalsBeforeAnyModelRun) {
    ScriptedModel model;
    EXPECT_EQ(run(model).error(), "No active tags found.");
    // Only the first of the three tags has a vector, hence "found 1".
    auto ids = tags(3, [](int i) { return i == 0 ? std::vector<float>{1, 0} : std::vector<float>{}; });
    EXPECT_EQ(run(model).error(), "Not enough tag embeddings for clustering (found 1, need at least 2).");
    // Now two tags have vectors, enough to pass the count, but with 2 and 3 values.
    put_vector("mem_tag", ids[1], {1, 0, 0});
    // The vectors already differ in length here, so this message shows that the target is checked
    // first.
    EXPECT_EQ(run(model, false, 0).error(), "target_clusters must be at least 1 to recluster");
    EXPECT_EQ(run(model).error(), "tag vectors differ in length (2 and 3 values); re-embed the tags first");
    const std::string declared = add_cluster("mine");
    // With preserve on, tags in a cluster the user declared are left out. All three are in one, so
    // no candidates remain.
    for (const auto& id : ids) assign(id, declared, 1.0);
    EXPECT_EQ(run(model, true).error(), "Not enough candidate tags to recluster (need at least 2).");
    ok("mem_cluster_deprecate", Json{{"id", declared}});
    EXPECT_EQ(run(model, true).error(), "tag vectors differ in length (2 and 3 values); re-embed the tags first")
        << "a retired user cluster protects nothing";
    EXPECT_TRUE(model.calls.empty());
}

TEST_F(Recluster, GroupsNamesAndCuts) {
    // Twelve tags near one direction and two near another.
    tags(14, [](int i) {
        // Tags 0 to 11 point along (1, 0) up to (1, 0.11), tags 12 and 13 along (-1, 1.2) and (-1,
        // 1.3), so two groups stand well apart.
        return i < 12 ? std::vector<float>{1.0f, 0.01f * static_cast<float>(i)} : std::vector<float>{-1.0f, 0.1f * static_cast<float>(i)};
    });
    ScriptedModel model;
    // Only one name for two groups, so the second has to get a made-up one.
    model.replies = {R"({"clusters": [{"name": "Big Group!", "displayName": "Big", "description": "Many tags."}]})"};
    auto p = run(model, false, 2);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->clusters.size(), 2u);
    const auto& prompt = model.calls[0].user;
    EXPECT_NE(prompt.find("Below are 2 clusters"), std::string::npos);
    EXPECT_EQ(model.calls[0].max_tokens, 1024u);
    // The order of the groups is not fixed by the test, so the larger is found by its size after
    // the cut to 8.
    const auto& big = p->clusters[0].memberships.size() == 8 ? p->clusters[0] : p->clusters[1];
    const auto& small = &big == &p->clusters[0] ? p->clusters[1] : p->clusters[0];
    EXPECT_EQ(big.memberships.size(), 8u) << "a group of twelve keeps its eight most similar tags";
    EXPECT_EQ(small.memberships.size(), 2u);
    // Names are given by position, whichever group comes first, and are normalised: "Big Group!"
    // becomes big_group.
    EXPECT_EQ(p->clusters[0].name, "big_group");
    EXPECT_EQ(p->clusters[0].display_name, "Big");
    // The group without an answer is numbered from 1, and its description names its first member.
    EXPECT_EQ(p->clusters[1].name, "cluster_2");
    EXPECT_EQ(p->clusters[1].display_name, "Cluster 2");
    EXPECT_EQ(p->clusters[1].description, "Semantic group related to " + p->clusters[1].memberships[0].tag_name + ".");
    for (const auto& c : p->clusters)
        for (const auto& m : c.memberships) EXPECT_TRUE(m.weight >= 0.3f && m.weight <= 1.0f);
    // Members appear with their similarity to two decimals. The twelve tags lie so close together
    // that theirs rounds to 1.00.
    EXPECT_NE(prompt.find(" (1.00)"), std::string::npos);

    ScriptedModel prose;
    // Unlike the proposal from the vocabulary, naming has no second try and no fallback when the
    // answer holds no JSON.
    prose.replies = {"no json"};
    EXPECT_EQ(run(prose, false, 2).error(), "LLM returned no valid JSON for cluster naming");
    ScriptedModel wrong;
    wrong.replies = {R"({"clusters": [{"name": 3}]})"};
    EXPECT_EQ(run(wrong, false, 2).error(), "JSON parse error for cluster naming: data did not match any variant of untagged enum Repr");
    ScriptedModel failing;
    failing.replies = {std::nullopt};
    // A target of 0 is refused before the model is asked, but -1 gets through to it, so the error
    // is the failed run.
    EXPECT_EQ(run(failing, false, -1).error(), "LLM cluster naming failed: Local model not found");
    EXPECT_NE(failing.calls[0].user.find("Below are"), std::string::npos) << "a negative target counts as huge";
}

}  // namespace
}  // namespace quorlen::memory::profile::testing
