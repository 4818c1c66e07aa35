#pragma once
// The shared async runtime: one worker pool for async commands and background tasks, and one
// timer thread that drives periodic tasks.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace quorlen {

enum class MissedTick {
    Delay,  // a late tick pushes the schedule back by a full period
    Burst,  // missed ticks are caught up at once
};

class Runtime {
public:
    explicit Runtime(unsigned worker_threads = 0);  // 0: one per core, at least 2
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs a task on the worker pool.
    void spawn(std::function<void()> task);

    // Runs `task` on the pool now and then every `period`; the handle cancels further runs.
    class PeriodicHandle {
    public:
        void cancel() { if (cancelled_) cancelled_->store(true); }
        std::shared_ptr<std::atomic<bool>> cancelled_;
    };
    PeriodicHandle every(std::chrono::milliseconds period, MissedTick missed, std::function<void()> task);

    // Runs `task` on the pool once after `delay`.
    void after(std::chrono::milliseconds delay, std::function<void()> task);

    // Waits for running tasks and stops the threads.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorlen
