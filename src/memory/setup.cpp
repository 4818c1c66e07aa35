#include "memory/setup.h"

#include "core/log.h"
#include "db/commands/content/ingest_hook.h"
#include "llm/router.h"
#include "memory/embedding.h"
#include "memory/ingest.h"
#include "memory/llm_call.h"
#include "memory/profile/vectors.h"
#include "memory/retrieval.h"
#include "memory/tagger.h"
#include "memory/worker.h"

namespace quorlen::memory {

void connect_vocabulary_embedder(Runtime& runtime, std::shared_ptr<EmbeddingState> embedding, std::shared_ptr<db::DbState> db) {
    profile::set_vocabulary_embedder([embedding](const std::vector<std::string>& texts) -> Result<std::vector<std::vector<float>>> {
        auto model = embedding->init();
        // A model that cannot be loaded is told apart from a failed run, as the callers report it so.
        if (!model) return fail(std::string(profile::kEmbeddingUnavailable) + model.error());
        return embed_texts(**model, texts);
    });
    // Rows that came in while there was no model (an import, an add) get their vectors once it is
    // there, off the thread that happened to load it.
    embedding->set_on_loaded([db, &runtime] {
        bool started = runtime.spawn_blocking([db] {
            auto stored = profile::embed_missing_vocabulary_vectors(*db);
            if (!stored)
                log::warn("quorlen::memory", "vocabulary vectors not made: {}", stored.error());
            else if (*stored > 0)
                log::info("quorlen::memory", "vocabulary vectors made for {} rows", *stored);
        });
        if (!started) log::warn("quorlen::memory", "could not start the vocabulary vectors: the runtime has shut down");
    });
}

Status setup_memory(lib::AppHandle& app) {
    auto folder = default_embedding_model_folder();
    if (!embedding_model_present(folder))
        log::warn("quorlen::memory", "Embedding model not found at {}. Memory Layer embeddings disabled.", folder.string());
    app.states().manage(std::make_shared<EmbeddingState>(folder));
    app.states().manage(std::make_shared<TagVocabularyCache>());
    app.states().manage(std::make_shared<MemoryCompleter>(MemoryCompleter{
        [](const lib::AppHandle& a, llm::RouterRequest request) { return llm::router_complete(a, std::move(request)); }}));

    auto state = std::make_shared<TaggerWorkerState>();
    auto worker = spawn_tagger_worker(app, state->wake_signal);
    if (!worker) return fail(worker.error());
    // The runtime stops and joins the worker at shutdown, before the event bus it reports to goes.
    app.runtime().adopt(std::move(*worker), [signal = state->wake_signal] { stop_tagger_worker(*signal); });
    app.states().manage(state);

    // The vocabulary commands embed the rows they create and wake the tagger through these two.
    connect_vocabulary_embedder(app.runtime(), app.states().get_shared<EmbeddingState>(), app.states().get_shared<db::DbState>());
    profile::set_tagger_wake([signal = state->wake_signal] { wake_tagger_worker(*signal); });

    // The routed meeting features enrich their prompts with the same passages a question gets.
    llm::set_memory_context_hook([](const lib::AppHandle& a, const std::string& query, std::uint32_t budget) {
        return retrieve_memory_context(a, query, budget);
    });
    content::set_background_ingest([](lib::AppHandle& a, const std::string& element_id) { spawn_background_ingest(a, element_id); });
    return {};
}

}  // namespace quorlen::memory
