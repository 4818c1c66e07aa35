/*
 * Turns the tag vocabulary into a proposal of named clusters and writes an accepted proposal to
 * the database. propose_clusters_from_vocabulary lets the model do the grouping: its reply is
 * checked by validate_cluster_proposal, asked for once more if unusable, and replaced by a plain
 * grouping per interest after that. recluster_tags groups by stored vectors and asks the model
 * only for names, which it matches to the groups by position. Both read their input under short
 * locks and release them before the model is called. accept_cluster_proposal is the step that
 * stores rows, and it embeds them after letting its lock go.
 */
#include "memory/profile/cluster_proposal.h"

#include <algorithm>
#include <initializer_list>

#include "core/json_fields.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "llm/llm_log.h"
#include "llm/router.h"
#include "memory/profile/bounds.h"
#include "memory/profile/clusters.h"
#include "memory/profile/kmeans.h"
#include "memory/profile/names.h"
#include "memory/profile/prompts.h"
#include "memory/profile/store_error.h"
#include "memory/profile/vectors.h"

namespace quorlen::fields {
using quorlen::memory::profile::ClusterProposal;
using quorlen::memory::profile::ProposedCluster;
using quorlen::memory::profile::ProposedTagMembership;

// The JSON keys of the proposal are fixed here, apart from the C++ field names. These
// specializations have to stand before the first use of Codec<ClusterProposal> further down,
// because a template cannot be specialized after it has been instantiated.
template <>
struct Record<ProposedTagMembership> {
    static constexpr const char* name = "ProposedTagMembership";
    static constexpr auto list =
        std::tuple{required("tagName", &ProposedTagMembership::tag_name), required("weight", &ProposedTagMembership::weight)};
};
template <>
struct Record<ProposedCluster> {
    static constexpr const char* name = "ProposedCluster";
    static constexpr auto list = std::tuple{
        required("name", &ProposedCluster::name), required("displayName", &ProposedCluster::display_name),
        required("description", &ProposedCluster::description), required("memberships", &ProposedCluster::memberships)};
};
template <>
struct Record<ClusterProposal> {
    static constexpr const char* name = "ClusterProposal";
    static constexpr auto list = std::tuple{required("clusters", &ClusterProposal::clusters)};
};
}  // namespace quorlen::fields

namespace quorlen::memory::profile {
namespace {

constexpr const char* kClusterProposalLog = "quorlen::memory";
constexpr const char* kClusterTokenEvent = "mem_cluster_token";
constexpr const char* kTaxonomySystem =
    "You are a JSON-only taxonomy architect. Output ONLY valid JSON. No prose, no markdown.";
constexpr const char* kNoVariant = "data did not match any variant of untagged enum Repr";
constexpr float kDefaultMemberWeight = 0.7f;

// The lenient reader of a model's clusters answer. Each function answers false when the value
// does not fit its shape.
bool read_string(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

// The value of a field under any of its names; a second name (or the same twice) does not fit.
bool find_alias(const Json& object, std::initializer_list<const char*> names, const Json*& out) {
    // Cleared first, so a caller can tell an absent field (true with a null pointer) from a misfit
    // (false). The pointer refers into the parsed document and is valid only while that lives.
    out = nullptr;
    for (const char* name : names) {
        auto it = object.find(name);
        if (it == object.end()) continue;
        if (out) return false;
        out = &*it;
    }
    return true;
}

// Takes a member in three shapes: "rust", {"tag": "rust", "weight": 0.9} or ["rust", 0.9]. A
// missing name is accepted and leaves tag_name empty; a name that is present but not a string,
// null included, rejects the member.
bool read_member(const Json& v, ProposedTagMembership& out) {
    // Set before the shape is looked at, so a bare string, an object without a weight and a
    // one-element array all end up with 0.7.
    out.weight = kDefaultMemberWeight;
    if (v.is_string()) {
        out.tag_name = v.get<std::string>();
        return true;
    }
    const Json* name = nullptr;
    const Json* weight = nullptr;
    if (v.is_object()) {
        if (!find_alias(v, {"tagName", "tag", "name", "slug", "tag_name"}, name)) return false;
        if (!find_alias(v, {"weight"}, weight)) return false;
    } else if (v.is_array()) {
        if (v.size() > 2) return false;
        if (v.size() > 0) name = &v[0];
        if (v.size() > 1) weight = &v[1];
    } else {
        return false;
    }
    out.tag_name.clear();
    if (name && !read_string(*name, out.tag_name)) return false;
    if (weight) {
        if (!weight->is_number()) return false;
        out.weight = static_cast<float>(weight->get<double>());
    }
    return true;
}

// One misfit member rejects the whole list, and through read_cluster and read_cluster_list the
// whole answer. On false, out may already hold the members read before the misfit.
bool read_members(const Json& v, std::vector<ProposedTagMembership>& out) {
    if (!v.is_array()) return false;
    for (const auto& m : v) {
        ProposedTagMembership member;
        if (!read_member(m, member)) return false;
        out.push_back(std::move(member));
    }
    return true;
}

bool read_cluster(const Json& v, LlmCluster& out) {
    const Json* name = nullptr;
    const Json* display = nullptr;
    const Json* description = nullptr;
    const Json* members = nullptr;
    if (v.is_object()) {
        if (!find_alias(v, {"name"}, name) || !find_alias(v, {"displayName", "display_name"}, display) ||
            !find_alias(v, {"description"}, description) ||
            !find_alias(v, {"memberTags", "tags", "members", "tagNames", "member_tags"}, members))
            return false;
    } else if (v.is_array()) {
        // The positional form fills name, display name, description and members in that order. The
        // size test also keeps the index below inside the four slots; a shorter array such as
        // ["a", "b"] leaves the description and members empty.
        if (v.size() > 4) return false;
        const Json** slots[] = {&name, &display, &description, &members};
        for (std::size_t i = 0; i < v.size(); ++i) *slots[i] = &v[i];
    } else {
        return false;
    }
    // Absent fields stay empty and are not an error at this level. validate_cluster_proposal fills
    // or drops such clusters later, while recluster_tags takes the texts as they come.
    if (name && !read_string(*name, out.name)) return false;
    if (display && !read_string(*display, out.display_name)) return false;
    if (description && !read_string(*description, out.description)) return false;
    if (members && !read_members(*members, out.member_tags)) return false;
    return true;
}

bool read_cluster_list(const Json& v, std::vector<LlmCluster>& out) {
    if (!v.is_array()) return false;
    for (const auto& c : v) {
        LlmCluster cluster;
        if (!read_cluster(c, cluster)) return false;
        out.push_back(std::move(cluster));
    }
    return true;
}

}  // namespace

// Reads the answer in its wrapped shape or as a bare list of clusters. Success may still mean zero
// clusters: {} and [] both give an empty list, so callers have to deal with that themselves.
Result<std::vector<LlmCluster>> parse_cluster_answer(std::string_view json_text) {
    StrictJsonOptions options;
    options.base.allow_bom = false;
    options.max_nesting = 128;
    auto parsed = parse_json_strict(json_text, options);
    if (!parsed) return fail(parsed.error());
    const Json& v = *parsed;
    std::vector<LlmCluster> clusters;
    // The wrapped shape first: {"clusters": [...]} or a one-element array holding the list.
    if (v.is_object()) {
        auto it = v.find("clusters");
        // An object without the "clusters" key counts as an empty list. Only a "clusters" value of
        // the wrong shape is an error.
        if (it == v.end() || read_cluster_list(*it, clusters)) return clusters;
        return fail(kNoVariant);
    }
    // An array of one element is ambiguous. [[{"name": "a"}]] is a wrapped list and succeeds here,
    // while [{"name": "a"}] fails because its element is an object, and is then read below as a
    // bare list of one cluster.
    if (v.is_array() && v.size() <= 1) {
        if (v.empty() || read_cluster_list(v[0], clusters)) return clusters;
        // The failed attempt may have stored some clusters before it met the misfit; without this
        // they would be counted twice or mixed into the second reading.
        clusters.clear();
    }
    if (read_cluster_list(v, clusters)) return clusters;
    return fail(kNoVariant);
}

// Keeps the clusters that have a name and at least one known tag, and fails when none is left. The
// failures matter to propose_clusters_from_vocabulary, which takes them as the sign to retry or
// fall back.
Result<std::vector<ProposedCluster>> validate_cluster_proposal(std::string_view json_text,
                                                               const std::set<std::string>& known_tag_names,
                                                               std::int64_t target_clusters,
                                                               std::int64_t max_clusters_per_tag) {
    auto parsed = parse_cluster_answer(json_text);
    if (!parsed) return fail("cluster JSON parse error: " + parsed.error());
    if (parsed->empty()) return fail("LLM returned no clusters");
    // Counts uses across all clusters, not within one, so clusters earlier in the answer take a
    // tag's places first. With a limit of 4, the fifth mention of a tag is skipped.
    std::map<std::string, std::int64_t> use_count;
    std::vector<ProposedCluster> result;
    // A negative target is raised to 0 before the cast, which would otherwise make it huge. With a
    // target of 8 and 12 clusters in the answer, only the first 8 are looked at; if one of those
    // is dropped, the ninth does not take its place.
    const auto considered = std::min<std::size_t>(parsed->size(), static_cast<std::size_t>(std::max<std::int64_t>(0, target_clusters)));
    for (std::size_t i = 0; i < considered; ++i) {
        const auto& cluster = (*parsed)[i];
        ProposedCluster out;
        for (const auto& member : cluster.member_tags) {
            if (!known_tag_names.contains(member.tag_name)) continue;
            auto& used = use_count[member.tag_name];
            if (used >= max_clusters_per_tag) continue;
            ++used;
            // Weights are forced into 0.3 to 1.0, so 0.1 is stored as 0.3 and 1.4 as 1.0.
            out.memberships.push_back({member.tag_name, std::clamp(member.weight, 0.3f, 1.0f)});
        }
        // Each text falls back on another, so the order of these three lines matters: the name
        // comes from the display name if blank, the display name from the finished name
        // ("rust_tools" gives "rust tools"), and the description from the finished display name.
        out.name = normalize_name(is_blank(cluster.name) ? cluster.display_name : cluster.name);
        out.display_name = !is_blank(cluster.display_name) ? cluster.display_name : replace_all(out.name, "_", " ");
        out.description = !is_blank(cluster.description) ? cluster.description : out.display_name;
        if (!is_blank(out.name) && !out.memberships.empty()) result.push_back(std::move(out));
    }
    if (result.empty()) return fail("All cluster proposals had invalid or no tag references");
    return result;
}

// Writes each interest as a "Display (name):" line with one "  - Display (name)" line per tag, and
// a blank line between interests. The name in parentheses is what the model has to return, since
// validation compares against names and not display names. Interests without tags are left out.
std::string build_interests_and_tags_block(const std::vector<InterestRow>& interests, const TagsByInterest& tags) {
    std::string block;
    for (const auto& interest : interests) {
        auto it = tags.find(interest.id);
        if (it == tags.end() || it->second.empty()) continue;
        if (!block.empty()) block += "\n\n";
        block += interest.display_name + " (" + interest.name + "):";
        for (const auto& tag : it->second) block += "\n  - " + tag.display_name + " (" + tag.name + ")";
    }
    return block;
}

// Needs no model: each interest with tags becomes one cluster holding its first 8 tags in list
// order, all at weight 0.8. Interests without tags are passed over and do not count towards the
// target. The result is empty when no interest has tags.
std::vector<ProposedCluster> build_per_interest_fallback(const std::vector<InterestRow>& interests,
                                                         const TagsByInterest& tags, std::int64_t target_clusters) {
    std::vector<ProposedCluster> out;
    for (const auto& interest : interests) {
        auto it = tags.find(interest.id);
        if (it == tags.end() || it->second.empty()) continue;
        ProposedCluster cluster{normalize_name(interest.name), interest.display_name,
                                "Tags grouped from " + interest.display_name + ".", {}};
        for (std::size_t i = 0; i < it->second.size() && i < 8; ++i) cluster.memberships.push_back({it->second[i].name, 0.8f});
        out.push_back(std::move(cluster));
        // Tested after the push, so a target of 0 or less still yields one cluster when there is
        // something to group.
        if (static_cast<std::int64_t>(out.size()) >= target_clusters) break;
    }
    return out;
}

Json to_json(const ClusterProposal& proposal) { return fields::Codec<ClusterProposal>::to_json(proposal); }

Result<ClusterProposal> read_cluster_proposal(const Json& value) {
    fields::ReadContext ctx;
    return fields::Codec<ClusterProposal>::read(value, ctx);
}

// Gathers bounds, interests and tags, asks the model for clusters and falls back on the interests
// when two replies are unusable. A call that fails outright is returned as an error instead; the
// retry is only for a reply that came but did not pass the check.
Result<ClusterProposal> propose_clusters_from_vocabulary(db::DbState& db_state, const Completer& complete) {
    Bounds bounds;
    std::vector<InterestRow> interests;
    std::vector<MemTagRow> tag_rows;
    {
        auto conn = db_state.conn.lock();
        if (!conn) return fail(db_lock_error(conn.error()));
        bounds = QTRY(load_bounds(**conn));
    }
    {
        auto conn = db_state.conn.lock();
        if (!conn) return fail(db_lock_error(conn.error()));
        auto listed = list_active_interests(**conn);
        if (!listed) return fail(answer_message("mem_cluster_propose_from_vocabulary", listed.error()));
        interests = std::move(*listed);
    }
    if (interests.empty()) return fail("No interests found. Run personality inference first.");
    {
        auto conn = db_state.conn.lock();
        if (!conn) return fail(db_lock_error(conn.error()));
        auto listed = list_mem_tags(**conn, std::nullopt);
        if (!listed) return fail(answer_message("mem_cluster_propose_from_vocabulary", listed.error()));
        tag_rows = std::move(*listed);
    }
    if (tag_rows.size() < 2) return fail("Need at least 2 tags to propose clusters.");
    TagsByInterest tags;
    std::set<std::string> known;
    for (const auto& tag : tag_rows) {
        tags[tag.interest_id].push_back(tag);
        // The set of names a reply may refer to. A name the model made up is not in it, and
        // validation drops that member without rejecting the cluster.
        known.insert(tag.name);
    }
    // Called with no lock held, as it is given db_state and not an open connection.
    std::string prompt = memory::resolve_prompt_template(db_state, "cluster_proposal");
    prompt = replace_all(std::move(prompt), "{target_clusters}", std::to_string(bounds.target_clusters));
    prompt = replace_all(std::move(prompt), "{max_clusters_per_tag}", std::to_string(bounds.max_clusters_per_tag));
    // Filled in last on purpose: the block carries stored display names, and a name that happened
    // to contain "{target_clusters}" would be rewritten if the block went in before the other
    // replacements.
    prompt = replace_all(std::move(prompt), "{interests_and_tags_block}", build_interests_and_tags_block(interests, tags));

    // Gives nothing for every kind of failure, whether no JSON was found, the shape was wrong or
    // no cluster survived validation. The caller treats them alike, so the reason is not passed
    // on.
    auto check = [&](const std::string& raw) -> std::optional<std::vector<ProposedCluster>> {
        auto json = extract_json_object(raw);
        if (!json) return std::nullopt;
        auto valid = validate_cluster_proposal(*json, known, bounds.target_clusters, bounds.max_clusters_per_tag);
        if (!valid) return std::nullopt;
        return std::move(*valid);
    };
    auto first = complete(kTaxonomySystem, prompt, 1024, 120, kClusterTokenEvent);
    if (!first) return fail("LLM failed: " + first.error());
    llm::write_llm_debug_log("cluster_proposal attempt 1 raw output", *first);
    if (auto clusters = check(*first)) return ClusterProposal{std::move(*clusters)};

    // The retry sends the full prompt again behind a prefix and with a stricter system text. The
    // first reply is not included.
    auto retry = complete("You are a JSON generator. Output ONLY a JSON object with a \"clusters\" array. Nothing else.",
                          std::string(kRetryPrefix) + "\n\n" + prompt, 1024, 120, kClusterTokenEvent);
    if (!retry) return fail("LLM retry failed: " + retry.error());
    llm::write_llm_debug_log("cluster_proposal retry raw output", *retry);
    if (auto clusters = check(*retry)) return ClusterProposal{std::move(*clusters)};

    log::warn(kClusterProposalLog, "cluster_proposal: no usable JSON after retry — using per-interest fallback");
    return ClusterProposal{build_per_interest_fallback(interests, tags, bounds.target_clusters)};
}

// Stores the clusters and their tag links under one lock, then embeds the descriptions. Tags are
// looked up again by name, because the proposal carries no ids and the vocabulary may have changed
// since it was made; a tag no longer listed is skipped.
Result<void> accept_cluster_proposal(db::DbState& db_state, const ClusterProposal& proposal) {
    std::vector<RowToEmbed> stored;  // the new clusters, with their proposed descriptions
    {
        auto conn = db_state.conn.lock();
        if (!conn) return fail(db_lock_error(conn.error()));
        auto& c = **conn;
        auto tags = list_mem_tags(c, std::nullopt);
        if (!tags) return fail(answer_message("mem_cluster_accept_proposal", tags.error()));
        std::map<std::string, std::string> tag_ids;
        for (const auto& tag : *tags) tag_ids[tag.name] = tag.id;
        for (const auto& cluster : proposal.clusters) {
            // Inserting a name that already exists updates that cluster, so row->id may belong to
            // an older one. The links below are then added to those it already has.
            auto row = cluster_insert(c, cluster.name, cluster.display_name, cluster.description, 1.0f, "ai_proposed");
            if (!row) return fail(answer_message("mem_cluster_accept_proposal", row.error()));
            stored.push_back({"mem_cluster", row->id, cluster.description});
            for (const auto& member : cluster.memberships) {
                auto tag = tag_ids.find(member.tag_name);
                if (tag == tag_ids.end()) continue;
                if (auto linked = tag_cluster_insert(c, tag->second, row->id, member.weight, "ai_auto"); !linked)
                    return fail(answer_message("mem_cluster_accept_proposal", linked.error()));
            }
        }
    }
    // Runs after the block above has released its lock, since it takes db_state itself.
    return store_vocabulary_vectors(db_state, stored);
}

namespace {

// A tag with its closeness to the centroid of its group. The one number serves to sort the group,
// to inform the model and, once clamped, as the membership weight.
struct GroupMember {
    std::string tag_name;
    float similarity;
};

}  // namespace

// Groups the tags with k-means, then has the model name the groups. Membership comes from the
// vectors alone, so a short or odd answer can affect only the texts. There is no retry or fallback
// here: a failed call or unreadable answer is an error.
Result<ClusterProposal> recluster_tags(db::DbState& db_state, const Completer& complete, bool preserve_user_declared,
                                       std::optional<std::uint64_t> seed) {
    std::int64_t target_clusters = 8;
    std::vector<MemTagRow> tags;
    std::set<std::string> protected_ids;
    {
        auto conn = db_state.conn.lock();
        if (!conn) return fail(db_lock_error(conn.error()));
        target_clusters = QTRY(load_bounds(**conn)).target_clusters;
    }
    {
        auto conn = db_state.conn.lock();
        if (!conn) return fail(db_lock_error(conn.error()));
        auto listed = list_mem_tags(**conn, std::nullopt);
        if (!listed) return fail(answer_message("mem_cluster_recluster", listed.error()));
        tags = std::move(*listed);
    }
    if (tags.empty()) return fail("No active tags found.");
    // Sets aside tags that belong to an active cluster the user declared, so they take no part in
    // the new grouping. Tags whose user-declared clusters are all inactive remain candidates.
    if (preserve_user_declared) {
        auto conn = db_state.conn.lock();
        if (!conn) return fail(db_lock_error(conn.error()));
        // Declared after the lock guard and therefore destroyed before it, so the statement never
        // outlives the lock on its connection.
        auto stmt = (*conn)->prepare(
            "SELECT DISTINCT mtc.tag_id FROM mem_tag_clusters mtc JOIN mem_clusters c ON c.id = mtc.cluster_id "
            "WHERE c.source = 'user_declared' AND c.is_active = 1");
        if (!stmt) return fail(stmt.error());
        while (true) {
            auto has = stmt->step();
            if (!has) return fail(has.error());
            if (!*has) break;
            protected_ids.insert(stmt->get_text(0));
        }
    }
    // These pointers refer into tags, which must not grow, shrink or be moved from while they are
    // in use.
    std::vector<const MemTagRow*> candidates;
    for (const auto& tag : tags)
        if (!protected_ids.contains(tag.id)) candidates.push_back(&tag);
    if (candidates.size() < 2) return fail("Not enough candidate tags to recluster (need at least 2).");
    std::unordered_map<std::string, std::vector<float>> stored;
    {
        auto conn = db_state.conn.lock();
        if (!conn) return fail(db_lock_error(conn.error()));
        std::vector<std::string> ids;
        for (const auto* tag : candidates) ids.push_back(tag->id);
        stored = QTRY(read_embeddings_batch(**conn, ids));
    }
    // Parallel arrays: names[i] belongs to vectors[i]. A tag without a stored vector is left out
    // of both, which keeps them aligned and makes a second count necessary below.
    std::vector<std::string> names;
    std::vector<std::vector<float>> vectors;
    for (const auto* tag : candidates) {
        auto it = stored.find(tag->id);
        if (it == stored.end()) continue;
        names.push_back(tag->name);
        vectors.push_back(std::move(it->second));
    }
    const std::size_t n = vectors.size();
    if (n < 2)
        return fail("Not enough tag embeddings for clustering (found " + std::to_string(n) + ", need at least 2).");
    // A zero target would leave no group to put the items in; a negative one counts as huge.
    if (target_clusters == 0) return fail("target_clusters must be at least 1 to recluster");
    for (const auto& v : vectors)
        if (v.size() != vectors.front().size())
            return fail("tag vectors differ in length (" + std::to_string(vectors.front().size()) + " and " +
                        std::to_string(v.size()) + " values); re-embed the tags first");
    // No more groups than vectors: 5 vectors with a target of 8 give k = 5. The tests above ensure
    // that k is at least 1.
    const std::size_t k = static_cast<std::size_t>(
        std::min<std::uint64_t>(n, static_cast<std::uint64_t>(target_clusters)));

    const auto grouping = kmeans(vectors, k, seed ? *seed : clock_seed());
    std::vector<std::vector<GroupMember>> groups(k);
    for (std::size_t i = 0; i < n; ++i) {
        const auto g = grouping.labels[i];
        groups[g].push_back({names[i], cosine_similarity(vectors[i], grouping.centroids[g])});
    }
    // Each group is sorted with the closest tags first and then cut to 8, so the cut drops the
    // least typical ones; those tags do not appear in the proposal. Empty groups are removed, so
    // an index into kept is not a k-means label and m can be smaller than k.
    std::vector<std::vector<GroupMember>> kept;
    for (auto& group : groups) {
        std::stable_sort(group.begin(), group.end(),
                         [](const GroupMember& a, const GroupMember& b) { return a.similarity > b.similarity; });
        if (group.size() > 8) group.resize(8);
        if (!group.empty()) kept.push_back(std::move(group));
    }
    const std::size_t m = kept.size();
    std::string prompt = "You are naming semantic cluster groups for a knowledge base.\nBelow are " + std::to_string(m) +
                         " clusters derived from content analysis. Each cluster is described by its most "
                         "representative tags (cosine similarity in parentheses).\nFor each cluster in the same order, "
                         "provide a snake_case name, a 2–4 word display name, and a one-sentence description.\n\n";
    // Gives lines such as "Cluster 1: rust (0.91), async (0.85)". The rounding is for the prompt
    // only; the weights below use the full value.
    for (std::size_t j = 0; j < m; ++j) {
        prompt += "Cluster " + std::to_string(j + 1) + ": ";
        for (std::size_t i = 0; i < kept[j].size(); ++i)
            prompt += (i ? ", " : "") + kept[j][i].tag_name + " (" + fmt::format("{:.2f}", kept[j][i].similarity) + ")";
        prompt += "\n";
    }
    prompt += "\nReturn ONLY valid JSON:\n"
              R"({"clusters": [{"name": "snake_case", "displayName": "Short Name", "description": "One sentence.", "memberTags": []}]})";

    auto raw = complete(kTaxonomySystem, prompt, 1024, 120, kClusterTokenEvent);
    if (!raw) return fail("LLM cluster naming failed: " + raw.error());
    auto json = llm::extract_json_from_reply(*raw);
    if (!json) return fail("LLM returned no valid JSON for cluster naming");
    auto parsed = parse_cluster_answer(*json);
    if (!parsed) return fail("JSON parse error for cluster naming: " + parsed.error());

    ClusterProposal proposal;
    // Names are matched by position, which is why the prompt asks for the same order. Surplus
    // clusters in the answer are ignored; with 5 groups and 3 answers, groups 4 and 5 become
    // "cluster_4" and "cluster_5".
    const std::size_t named = std::min(m, parsed->size());
    for (std::size_t j = 0; j < m; ++j) {
        ProposedCluster cluster;
        if (j < named) {
            cluster.name = normalize_name((*parsed)[j].name);
            cluster.display_name = (*parsed)[j].display_name;
            cluster.description = (*parsed)[j].description;
        } else {
            cluster.name = "cluster_" + std::to_string(j + 1);
            cluster.display_name = "Cluster " + std::to_string(j + 1);
            // front() exists because empty groups were removed, and it is the tag nearest the
            // centroid because of the sort.
            cluster.description = "Semantic group related to " + kept[j].front().tag_name + ".";
        }
        // Members come from the group and never from the answer's memberTags. Cosine similarity
        // can be negative, so -0.1 is raised to 0.3, the same floor that validation uses.
        for (const auto& member : kept[j])
            cluster.memberships.push_back({member.tag_name, std::min(std::max(member.similarity, 0.3f), 1.0f)});
        proposal.clusters.push_back(std::move(cluster));
    }
    return proposal;
}

}  // namespace quorlen::memory::profile
