#pragma once
// What the first question after a start would pay once, paid in the background instead: the
// sentence model loaded and run once (where it is installed, passages or not), the vectors of the
// active tags and clusters decoded into the question's cache, the index of the active chunk tags
// read tag by tag, so that its pages are in memory, and the credential store asked which cloud
// providers have a key, as the question's route asks. It waits until the window's first
// commands have been answered, runs at a low priority and gives way to every command between its
// steps; without a model it loads nothing.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include "core/result.h"
#include "lib/app.h"
#include "lib/command_activity.h"

namespace quorlen::memory {

struct WarmUpOptions {
    // The window's first burst of calls is over once none has come for this long.
    std::chrono::milliseconds quiet{300};
    // With no call at all by then (no window), it starts anyway.
    std::chrono::milliseconds no_calls{2000};
    // From then on no call under way holds it back (one that never ends must not, for ever).
    std::chrono::milliseconds give_up{20000};
    // Run once the model's load has been asked for: a thread started before keeps the priority
    // (and the name) of the one that asks, as the loader and ONNX Runtime's threads must.
    std::function<void()> after_load_asked = {};
};

struct WarmUpReport {
    bool model = false;               // the model is loaded and has run once
    std::size_t vectors = 0;          // tag and cluster vectors in the question's cache
    std::size_t tags_read = 0;        // tags whose chunk tags were read
    std::size_t providers_asked = 0;  // providers the credential store was asked about
};

// The steps on the calling thread, which keeps its priority; `activity` may be null (no waits).
// Stops between steps once `stop` is set.
Result<WarmUpReport> warm_up_memory(const lib::AppHandle& app, const lib::CommandActivity* activity,
                                    const std::atomic<bool>& stop, const WarmUpOptions& options = {});

// Runs warm_up_memory on a thread of its own ("mem-warm-up"), at a low priority once the load is
// asked for, which the runtime stops and joins at shutdown; the activity is the managed
// lib::CommandActivity.
void start_memory_warm_up(lib::AppHandle& app, WarmUpOptions options = {});

}  // namespace quorlen::memory
