#pragma once
// Start-up builds the compiled-in application context on a thread of its own with a fixed
// 8 MiB stack and waits for it at once.
#include <cstddef>
#include <functional>

#include "config/app_context.h"
#include "core/result.h"

namespace quorlen::startup {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `body` on a new thread whose stack is exactly `stack_bytes` and waits for it to end.
// Fails when the thread cannot be created. An exception that leaves `body` is caught on that
// thread and reported as the error of the second kind (`panicked` set, message in the error).
struct ThreadOutcome {
    bool started = false;
    bool panicked = false;
    std::string message;
};
ThreadOutcome run_on_thread_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& body);

// Builds the application context on the context thread. The thread not starting stops the
// process with "unable to create thread with 8MiB stack"; a failure while building writes one
// line to standard error and ends the process with status 101.
config::ApplicationContext create_app_context(config::EmbeddedAssetTable assets);

}  // namespace quorlen::startup
