#include "memory/setup.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <system_error>

#include "core/log.h"
#include "db/commands/content/ingest_hook.h"
#include "llm/router.h"
#include "memory/embedding.h"
#include "memory/ingest.h"
#include "memory/llm_call.h"
#include "memory/profile/vectors.h"
#include "memory/retrieval.h"
#include "memory/tagger.h"
#include "memory/warm_up.h"
#include "memory/worker.h"
#include "platform/thread_priority.h"

namespace quorlen::memory {

namespace {

constexpr const char* kMemoryLog = "quorlen::memory";
// Threads started from the blocking pool, whose threads keep the program's normal priority (from
// the caller once the pool has closed).
ThreadStarter blocking_pool_starter(Runtime& runtime) {
    return [&runtime](std::function<void()> work) {
        auto shared = std::make_shared<std::function<void()>>(std::move(work));
        auto made = std::make_shared<std::promise<std::thread>>();
        auto thread = made->get_future();
        bool handed = runtime.spawn_blocking([shared, made] {
            try {
                made->set_value(std::thread(std::move(*shared)));
            } catch (...) {
                made->set_exception(std::current_exception());
            }
        });
        if (!handed) return std::thread(std::move(*shared));
        return thread.get();
    };
}

}  // namespace

void set_background_model_loader(Runtime& runtime, const std::shared_ptr<EmbeddingState>& embedding) {
    std::weak_ptr<EmbeddingState> weak = embedding;
    embedding->set_background_loader([&runtime, weak](std::string_view why) {
        auto state = weak.lock();
        if (!state || runtime.stopping() || !state->take_load()) return;
        auto stopping = std::make_shared<std::atomic<bool>>(false);
        std::thread loader;
        try {
            loader = std::thread([&runtime, state, stopping, why = std::string(why)] {
                // The library's own thread, started with its environment, inherits the priority
                // of this one: both are opened before it gives way. A failure is the load's below.
                if (!stopping->load()) (void)open_onnx_runtime();
                if (stopping->load()) {
                    state->give_back_load();
                    return;
                }
                pthread_setname_np(pthread_self(), "mem-model-load");
                platform::make_this_thread_background();
                auto model = state->run_taken_load(blocking_pool_starter(runtime));
                // The library's first run sets up its buffers: done here, the first question's
                // costs what every later one does.
                if (model) (void)embed_texts(**model, {std::string()});
                if (model)
                    log::debug(kMemoryLog, "sentence model {}: loaded", why);
                else
                    log::warn(kMemoryLog, "sentence model {}: not loaded: {}", why, model.error());
            });
        } catch (const std::system_error& e) {
            state->give_back_load();
            log::warn(kMemoryLog, "sentence model {}: not loaded: {}", why, e.what());
            return;
        }
        // Quitting ends the wait before the load at once, but not a load under way: the library
        // offers no way to abandon one.
        runtime.adopt(std::move(loader), [stopping] { stopping->store(true); });
    });
}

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
    set_background_model_loader(app.runtime(), app.states().get_shared<EmbeddingState>());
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
    // Loading ONNX Runtime and the sentence model takes from a few hundred milliseconds to seconds
    // on a busy machine, which the first question after a start would otherwise wait for.
    start_memory_warm_up(app);

    // The routed meeting features enrich their prompts with the same passages a question gets.
    llm::set_memory_context_hook([](const lib::AppHandle& a, const std::string& query, std::uint32_t budget) {
        return retrieve_memory_context(a, query, budget);
    });
    content::set_background_ingest([](lib::AppHandle& a, const std::string& element_id) { spawn_background_ingest(a, element_id); });
    return {};
}

}  // namespace quorlen::memory
