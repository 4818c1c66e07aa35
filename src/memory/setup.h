#pragma once
#include <memory>

#include "core/result.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "memory/embedding.h"

namespace quorlen::memory {

// Connects the vocabulary code of the memory profile to this embedding service: the rows it
// creates are embedded by it, and active rows still without a vector get one when the model first
// loads (on the runtime's blocking pool, which joins the work at shutdown).
void connect_vocabulary_embedder(Runtime& runtime, std::shared_ptr<EmbeddingState> embedding, std::shared_ptr<db::DbState> db);

// The sentence model's background loader: asked (EmbeddingState::load_in_background), it takes
// the load at once and runs it on a thread of its own ("mem-model-load") that gives way to the
// rest, while the session's worker threads keep the program's priority.
void set_background_model_loader(Runtime& runtime, const std::shared_ptr<EmbeddingState>& embedding);

// Start-up: the embedding service on its model folder (nothing loaded yet), the routed model road,
// the tagging worker and the hand-off from content saves. Needs DbState registered. Fails only
// when the worker thread cannot be started.
Status setup_memory(lib::AppHandle& app);

}  // namespace quorlen::memory
