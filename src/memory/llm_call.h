#pragma once
// How the memory's plain threads reach the routed language model: the call runs as a task of the
// shared runtime and the caller waits for its result. The road itself is a managed state, so tests
// can stand a fake model in for the router; start-up installs the router.
#include <functional>

#include "core/result.h"
#include "lib/app.h"
#include "llm/types.h"

namespace quorlen::memory {

using Completer = std::function<Result<llm::CompletionResponse>(const lib::AppHandle&, llm::RouterRequest)>;

struct MemoryCompleter {
    Completer complete;
};

// Blocks the calling plain thread (never a runtime task) until the completion has ended.
Result<llm::CompletionResponse> tagger_llm_block_on(const lib::AppHandle& app, llm::RouterRequest request);

}  // namespace quorlen::memory
