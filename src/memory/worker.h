#pragma once
// The tagging worker: one plain thread that drains the job queue, tags each job's element and
// reports through "mem:tagging_progress" / "mem:tagging_complete". Producers wake it after queueing.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/guarded.h"
#include "lib/app.h"

namespace quorlen::memory {

struct WakeSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;  // set by a wake, cleared by the worker before it drains
    std::atomic<bool> stopping{false};
};

struct TaggingProgress {
    std::string element_id;
    std::uint64_t chunks_done = 0;
    std::uint64_t chunks_total = 0;
};

struct TaggerWorkerState {
    std::shared_ptr<WakeSignal> wake_signal = std::make_shared<WakeSignal>();
    std::shared_ptr<Guarded<std::optional<TaggingProgress>>> current_progress =
        std::make_shared<Guarded<std::optional<TaggingProgress>>>();
};

inline constexpr std::chrono::milliseconds kWorkerWait{2000};

// Marks the queue as worth a look and wakes a waiting worker. A wake that arrives while the
// worker is busy is kept and ends its next wait at once, so no job waits for the timeout.
void notify_tagger_worker(WakeSignal& signal);
inline void wake_tagger_worker(WakeSignal& signal) { notify_tagger_worker(signal); }
// Wakes the registered worker, if any.
void notify_tagger_worker(const lib::AppHandle& app);

void set_tagging_progress(Guarded<std::optional<TaggingProgress>>& slot, const std::string& element_id,
                          std::uint64_t done, std::uint64_t total);
void clear_tagging_progress(Guarded<std::optional<TaggingProgress>>& slot);

// Starts the worker thread ("mem-tagger-worker"). The program hands it to the runtime, which
// stops it with stop_tagger_worker and joins it at shutdown; tests do the same by hand.
Result<std::thread> spawn_tagger_worker(const lib::AppHandle& app, std::shared_ptr<WakeSignal> signal);
void stop_tagger_worker(WakeSignal& signal);

// Test hook: runs right before each wait, with the wake mutex not held.
void set_before_wait_hook(std::function<void()> hook);

}  // namespace quorlen::memory
