/*
 * Turns a completion into a blocking call: a runtime task fulfils a promise while the calling
 * thread waits on its future.
 */
#include "memory/llm_call.h"

#include <future>

namespace quorlen::memory {

Result<llm::CompletionResponse> tagger_llm_block_on(const lib::AppHandle& app, llm::RouterRequest request) {
    auto completer = app.states().get_shared<MemoryCompleter>();
    if (!completer || !completer->complete) return fail("no language model is set up for the memory");
    auto promise = std::make_shared<std::promise<Result<llm::CompletionResponse>>>();
    auto future = promise->get_future();
    bool started = app.runtime().spawn_blocking([app, completer, promise, request = std::move(request)]() mutable {
        // The waiting function holds the promise too, so an exception that left it unset would
        // make get() wait forever.
        try {
            promise->set_value(completer->complete(app, std::move(request)));
        } catch (const std::exception& e) {
            promise->set_value(fail(e.what()));
        }
    });
    // Without a task nothing fulfils the promise, so get() must not be reached.
    if (!started) return fail("the program is shutting down");
    return future.get();
}

}  // namespace quorlen::memory
