/*
 * Runs a callable on a joined pthread with a chosen stack size and turns an exception that escapes
 * it into a flag and a message. create_app_context uses this to fill an optional in its own frame,
 * which it reads only after the join, so no lock is needed.
 */
#include "startup/context_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "startup/shell.h"

namespace quorlen::startup {

namespace {

// Borrows the callable and the outcome from the caller's frame; they stay valid because
// run_on_thread_with_stack joins before it returns.
struct ThreadJob {
    const std::function<void()>* body;
    std::string name;
    ThreadOutcome* outcome;
};

void* thread_main(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    // Linux allows 15 characters plus the terminator and rejects a longer name outright, hence the
    // cut.
    if (!job->name.empty()) pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
    try {
        (*job->body)();
    } catch (const std::exception& e) {
        job->outcome->panicked = true;
        job->outcome->message = e.what();
    } catch (...) {
        job->outcome->panicked = true;
        job->outcome->message = "unknown error";
    }
    return nullptr;
}

}  // namespace

ThreadOutcome run_on_thread_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& body) {
    ThreadOutcome outcome;
    ThreadJob job{&body, name ? name : "", &outcome};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return outcome;
    pthread_t thread;
    const bool created =
        pthread_attr_setstacksize(&attr, stack_bytes) == 0 && pthread_create(&thread, &attr, thread_main, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!created) return outcome;
    outcome.started = true;
    pthread_join(thread, nullptr);
    return outcome;
}

config::ApplicationContext create_app_context(config::EmbeddedAssetTable assets) {
    std::optional<config::ApplicationContext> context;
    auto outcome = run_on_thread_with_stack(kContextThreadStack, "app-context", [&] {
        context.emplace(config::app_context_thread_body(std::move(assets)));
    });
    if (!outcome.started) fatal("unable to create thread with 8MiB stack");
    if (outcome.panicked || !context) {
        std::fprintf(stderr, "creating the generated application context failed: %s\n", outcome.message.c_str());
        std::fflush(stderr);
        // _Exit runs no destructors or exit handlers and need not flush streams, so stderr is
        // flushed first.
        std::_Exit(101);
    }
    return std::move(*context);
}

}  // namespace quorlen::startup
