// The road of a question through the memory: embedding, stage A, stage B, chunks, packing, and
// the answer streamed from the memory's cloud client or through the router.
#include "memory/retrieval.h"

#include "core/log.h"
#include "db/db_state.h"
#include "llm/local_runner.h"
#include "llm/router.h"
#include "memory/prompts.h"
#include "memory/text.h"
#include "net/http_client.h"

namespace quorlen::memory {
namespace {

constexpr const char* kRetrievalLog = "quorlen::memory::retrieval";
constexpr const char* kPlainSystem = "You are Quorlen AI, a helpful personal assistant.";
constexpr const char* kMemorySystem = "You are Quorlen AI, a personal knowledge assistant. Answer concisely and cite sources.";
constexpr const char* kTokenEvent = "mem:answer_token";

struct Selection {
    std::vector<WeightedTag> final_tags;
    std::vector<WeightedTag> clusters;
    profile::Bounds bounds;
    std::string identity;
};

// A caller that can do without the memory (a meeting feature) does not wait for the model to
// load: it has it loaded in the background and goes on without passages meanwhile.
Result<Vector> embed_question(const lib::AppHandle& app, const std::string& query, bool wait_for_model) {
    auto* state = app.states().get<EmbeddingState>();
    if (!state) return fail("embedding service unavailable: the embedding service is not set up");
    if (!wait_for_model && !state->loaded() && state->load_in_background("for a meeting feature") && !state->loaded())
        return fail("embedding service unavailable: the sentence model is still loading");
    auto model = state->init();
    if (!model) return fail("embedding service unavailable: " + model.error());
    auto vectors = QTRY(embed_texts(**model, {query}));
    if (vectors.empty()) return Vector{};
    return std::move(vectors.back());
}

Result<db::DbState*> open_memory_db(const lib::AppHandle& app) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("db lock: the database is not open");
    return db;
}

// Stage A under the lock, then stage B without it. The question's own road (with_identity) waits
// for the sentence model to load; a meeting feature's does not.
Result<Selection> select_tags(const lib::AppHandle& app, const std::string& query, bool with_identity) {
    auto vector = QTRY(embed_question(app, query, with_identity));
    auto* db = QTRY(open_memory_db(app));
    Selection s;
    StageAResult stage_a;
    std::vector<RerankCandidate> labels;
    {
        auto conn = QTRY_CTX("db lock: ", db->conn.lock());
        const auto params = read_stage_a_params(*conn);
        s.bounds = QTRY(profile::load_bounds(*conn));
        stage_a = QTRY(stage_a_weight_tags(vector, *conn, params, embedding_scan_cache(app)));
        std::vector<std::string> ids;
        ids.reserve(stage_a.tags.size());
        for (const auto& t : stage_a.tags) ids.push_back(t.id);
        labels = load_tag_labels(*conn, ids);
        s.clusters = stage_a.clusters;
        if (with_identity) s.identity = read_identity_descriptor(*conn);
    }
    const auto top_final = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.bounds.top_tags_final));
    switch (parse_stage_b_mode(s.bounds.stage_b_mode)) {
        case StageBMode::Cloud:
            s.final_tags = stage_b_cloud_rerank(app, parse_cloud_provider(s.bounds.stage_b_cloud_provider), query,
                                                stage_a.tags, labels, top_final);
            break;
        case StageBMode::Local:
            s.final_tags = stage_b_rerank(app, query, stage_a.tags, labels, top_final);
            break;
        case StageBMode::Disabled:
            s.final_tags = first_candidates(stage_a.tags, top_final);
            break;
    }
    return s;
}

Result<PackedContext> pack_selection(const lib::AppHandle& app, const Selection& s, std::uint64_t budget) {
    auto* db = QTRY(open_memory_db(app));
    auto conn = QTRY_CTX("db lock: ", db->conn.lock());
    const auto top_chunks = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.bounds.top_chunks));
    auto hits = QTRY(query_weighted_chunks(*conn, s.final_tags, top_chunks));
    auto scored = score_chunks(*conn, std::move(hits), s.clusters, s.bounds);
    return pack_passages(scored, budget);
}

llm::RouterRequest qna_request(std::string system, std::string user_text) {
    return llm::one_message_request(llm::RouterTask::Qna, std::move(system), std::move(user_text), 1024, 0.5f);
}

}  // namespace

std::string read_identity_descriptor(db::Connection& conn) {
    auto text = conn.query_text("SELECT identity_descriptor FROM mem_user_profile LIMIT 1");
    if (!text || !*text) return {};
    return std::move(**text);
}

Result<std::string> retrieve_memory_context(const lib::AppHandle& app, const std::string& query, std::uint32_t budget) {
    auto selection = QTRY(select_tags(app, query, false));
    auto packed = QTRY(pack_selection(app, selection, budget));
    return std::move(packed.context);
}

Result<std::string> answer_query(const lib::AppHandle& app, const std::string& query, bool use_memory,
                                 const std::optional<std::string>& request_id) {
    // The user waits from now: the engine is not handed to background work during the retrieval.
    llm::UserCallAhead ahead(app, llm::RouterTask::Qna);
    // An answer cut short keeps what came: the view shows it with the note of the end event.
    const llm::StreamTarget target{kTokenEvent, request_id, true};
    if (!use_memory) {
        QCHECK(llm::router_stream_complete(app, qna_request(kPlainSystem, query), target));
        return std::string("[]");
    }

    auto selection = QTRY(select_tags(app, query, true));
    // The answer road follows the stage-B mode alone, not the route of the "qna" task.
    const bool cloud = selection.bounds.stage_b_mode == "cloud";
    const auto budget = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, cloud ? selection.bounds.context_tokens_cloud : selection.bounds.context_tokens_local));
    auto packed = QTRY(pack_selection(app, selection, budget));

    const std::string context = packed.context.empty() ? std::string(kNoPassagesText) : packed.context;
    // One placeholder after the other, as plain text: an inserted text is not protected from later steps.
    auto prompt = fill_prompt_template(app, "answer",
                                       {{"{identity_descriptor}", selection.identity},
                                        {"{context_passages_block}", context},
                                        {"{user_query}", query}});

    bool answered = false;
    if (cloud) {
        auto provider = parse_cloud_provider(selection.bounds.stage_b_cloud_provider);
        auto streamed = cloud_llm_answer(app, provider, std::string(kMemorySystem) + "\n\n" + prompt, kTokenEvent, 2048, request_id);
        if (streamed) {
            answered = true;
        } else if (streamed.error().ends_with(net::kRequestCancelled)) {
            return fail(streamed.error());  // stopped by the user or the program's end: no second answer
        } else {
            log::error(kRetrievalLog, "Cloud answer generation failed ({}); trying local fallback", streamed.error());
            app.emit("mem:answer_cloud_failed", Json(streamed.error()));
        }
    }
    // The result names the cited passages only; the log line is the trace of what the model said.
    if (answered) {
        log::info(kRetrievalLog, "memory answer streamed by the cloud client, {} passages cited", packed.sources.size());
    } else {
        auto reply = QTRY(llm::router_stream_complete(app, qna_request(kMemorySystem, prompt), target));
        log::info(kRetrievalLog, "memory answer of {} bytes from the router, {} passages cited", reply.content.size(),
                  packed.sources.size());
    }

    const std::string sources = dump_json(answer_sources_to_json(packed.sources));
    if (!packed.sources.empty()) app.emit("mem:answer_manifest", Json(sources));
    return sources;
}

}  // namespace quorlen::memory
