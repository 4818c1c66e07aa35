// Cluster commands: clusters and memberships, the merge, and the two proposing commands with
// their acceptance. Lock failures carry the "db lock: " prefix here.
#include "llm/llm_log.h"
#include "llm/local_runner.h"
#include "memory/profile/cluster_proposal.h"
#include "memory/profile/clusters.h"
#include "memory/profile/commands/args.h"
#include "memory/profile/store_error.h"
#include "memory/profile/vectors.h"

namespace quorlen::memory::profile {
namespace {

using ClusterAddInput = VocabularyAddInput<ClusterInputNames>;
using ClusterUpdateInput = VocabularyUpdateInput<ClusterInputNames>;

// Registers handlers that turn an invocation into a store call and its result into JSON or an
// error text. Handlers that work on one connection read their arguments first, then lock through
// this helper and keep the lock in a local until they return, so a bad argument is refused before
// any wait for the lock. The proposing and accepting handlers take no lock here and pass the whole
// DbState on, with a completer where a model is needed.
Result<Guarded<db::Connection>::Lock> lock_db(lib::Invocation& inv) {
    auto conn = db_state(inv).conn.lock();
    if (!conn) return fail("db lock: " + conn.error());
    return conn;
}

// Shared ending for store calls: a failure is worded by answer_message under the command's name,
// and a void success becomes JSON null. The `if constexpr` is needed because `to_json(*r)` would
// not compile for a void result.
template <class T>
Result<Json> answer(std::string_view command, const StoreResult<T>& r) {
    if (!r) return fail(answer_message(command, r.error()));
    if constexpr (std::is_void_v<T>) return Json(nullptr);
    else return to_json(*r);
}

Json pairs_json(const auto& rows, const char* row_key) {
    Json out = Json::array();
    for (const auto& [row, weight] : rows) {
        Json item = Json::object();
        item[row_key] = to_json(row);
        item["weight"] = fields::Codec<float>::to_json(weight);
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

// The returned function holds pointers to the app and the LlmState, not to the invocation, so it
// may outlive `inv` but must not outlive those two objects. Both are looked up here, before a
// prompt is run.
Completer local_completer(lib::Invocation& inv) {
    auto* app = &inv.app();
    auto* llm_state = &inv.state<llm::LlmState>("llmState");
    return [app, llm_state](std::string_view system, std::string_view user, std::uint32_t max_tokens,
                            std::uint64_t timeout, std::string_view event) {
        return llm::run_local_completion(*app, system, user, max_tokens, timeout, event, *llm_state);
    };
}

// Handlers that report through answer or answer_message repeat their registered name as a string,
// so renaming a command means changing both places.
void register_cluster_commands(lib::CommandRegistry& registry) {
    registry.async("mem_clusters_list", [](lib::Invocation& inv) -> Result<Json> {
        auto conn = QTRY(lock_db(inv));
        auto rows = cluster_list_active(*conn);
        if (!rows) return fail(answer_message("mem_clusters_list", rows.error()));
        Json out = Json::array();
        for (const auto& row : *rows) out.push_back(to_json(row));
        return out;
    });
    registry.async("mem_cluster_add", [](lib::Invocation& inv) -> Result<Json> {
        const auto input = record_arg<ClusterAddInput>(inv, "input");
        // Declared outside the block so that the row survives the release of the lock.
        ClusterRow row;
        {
            auto conn = QTRY(lock_db(inv));
            auto inserted = cluster_insert(*conn, input.name, input.display_name, input.description, input.weight, input.source);
            if (!inserted) return fail(answer_message("mem_cluster_add", inserted.error()));
            row = std::move(*inserted);
        }
        // Runs after the block has released the connection, because it is given the DbState and
        // not the held connection. No result is checked, so the inserted row is answered whatever
        // becomes of its vector.
        store_row_vector_best_effort(db_state(inv), "mem_cluster", row.id,
                                     vocabulary_vector_text(row.display_name, row.description));
        return to_json(row);
    });
    registry.async("mem_cluster_update", [](lib::Invocation& inv) -> Result<Json> {
        const auto id = inv.arg<std::string>("id");
        const auto input = record_arg<ClusterUpdateInput>(inv, "input");
        auto conn = QTRY(lock_db(inv));
        // The updated row comes back from the store call itself, so answer can turn it into JSON
        // without a second read.
        return answer("mem_cluster_update", cluster_update(*conn, id, input.display_name, input.description, input.weight));
    });
    registry.async("mem_cluster_deprecate", [](lib::Invocation& inv) -> Result<Json> {
        const auto id = inv.arg<std::string>("id");
        auto conn = QTRY(lock_db(inv));
        return answer("mem_cluster_deprecate", cluster_deprecate(*conn, id));
    });
    registry.async("mem_cluster_tags_list", [](lib::Invocation& inv) -> Result<Json> {
        const auto id = inv.arg<std::string>("clusterId");
        auto conn = QTRY(lock_db(inv));
        auto rows = cluster_tags_list(*conn, id);
        if (!rows) return fail(answer_message("mem_cluster_tags_list", rows.error()));
        return pairs_json(*rows, "tag");
    });
    registry.async("mem_tag_clusters_list", [](lib::Invocation& inv) -> Result<Json> {
        const auto id = inv.arg<std::string>("tagId");
        auto conn = QTRY(lock_db(inv));
        auto rows = tag_clusters_list(*conn, id);
        if (!rows) return fail(answer_message("mem_tag_clusters_list", rows.error()));
        return pairs_json(*rows, "cluster");
    });
    registry.async("mem_cluster_assign_tag", [](lib::Invocation& inv) -> Result<Json> {
        const auto tag = inv.arg<std::string>("tagId");
        const auto cluster = inv.arg<std::string>("clusterId");
        const auto weight = inv.arg<float>("weight");
        const auto source = inv.arg<std::string>("source");
        auto conn = QTRY(lock_db(inv));
        return answer("mem_cluster_assign_tag", tag_cluster_insert(*conn, tag, cluster, weight, source));
    });
    registry.async("mem_cluster_remove_tag", [](lib::Invocation& inv) -> Result<Json> {
        const auto tag = inv.arg<std::string>("tagId");
        const auto cluster = inv.arg<std::string>("clusterId");
        auto conn = QTRY(lock_db(inv));
        return answer("mem_cluster_remove_tag", tag_cluster_remove(*conn, tag, cluster));
    });
    registry.async("mem_cluster_merge", [](lib::Invocation& inv) -> Result<Json> {
        const auto from = inv.arg<std::string>("fromClusterId");
        const auto into = inv.arg<std::string>("intoClusterId");
        auto conn = QTRY(lock_db(inv));
        // merge_clusters returns a plain Result, not a StoreResult, so its error goes back
        // unchanged instead of through answer_message. Equal ids are refused there, not here.
        QCHECK(merge_clusters(*conn, from, into));
        return Json(nullptr);
    });
    registry.async("mem_cluster_propose_from_vocabulary", [](lib::Invocation& inv) -> Result<Json> {
        // The proposal is only returned to the caller; this handler keeps no copy, and
        // mem_cluster_accept_proposal receives it back as an argument.
        auto proposal = QTRY(propose_clusters_from_vocabulary(db_state(inv), local_completer(inv)));
        return to_json(proposal);
    });
    registry.async("mem_cluster_recluster", [](lib::Invocation& inv) -> Result<Json> {
        const bool preserve = inv.arg<bool>("preserveUserDeclared");
        auto proposal = QTRY(recluster_tags(db_state(inv), local_completer(inv), preserve));
        return to_json(proposal);
    });
    registry.async("mem_cluster_accept_proposal", [](lib::Invocation& inv) -> Result<Json> {
        // Read by its own reader instead of the default field-list codec. A record that the reader
        // rejects throws lib::ArgumentError, so acceptance is not reached with a half-read
        // proposal.
        const auto proposal = record_arg<ClusterProposal>(inv, "proposal", read_cluster_proposal);
        QCHECK(accept_cluster_proposal(db_state(inv), proposal));
        return Json(nullptr);
    });
}

}  // namespace quorlen::memory::profile
