#pragma once
// The shared async runtime: a CPU-sized worker pool for background work, a blocking pool that
// grows on demand for work that waits, and one timer thread that drives periodic tasks.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace quorlen {

enum class MissedTick {
    Delay,  // a late tick pushes the schedule back by a full period
    Burst,  // missed ticks are caught up at once
};

// How far the blocking pool grows and how long a thread it no longer needs stays around.
struct BlockingPoolLimits {
    std::size_t max_threads = 512;                     // past this, tasks queue for the next free thread
    std::chrono::milliseconds idle_timeout{10'000};  // an idle thread ends after this long
};

class Runtime {
public:
    explicit Runtime(unsigned worker_threads = 0, BlockingPoolLimits blocking = {});  // 0: one per core, at least 2
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs a task on the CPU-sized worker pool. Only for work that never waits: a task that
    // blocks there holds up every other task behind it.
    void spawn(std::function<void()> task);

    // Runs a task that may block (network, child process, disk copy, model run, credential
    // store) on a thread of the blocking pool: a free one is reused, else a new one starts.
    // False once the runtime has shut down; the task is then dropped without running.
    bool spawn_blocking(std::function<void()> task);

    // What the blocking pool holds right now.
    struct BlockingLoad {
        std::size_t threads = 0;  // busy or idle
        std::size_t idle = 0;     // waiting for a task
        std::size_t queued = 0;   // tasks no thread has taken yet
    };
    BlockingLoad blocking_load() const;

    // Runs `task` on the pool now and then every `period`; the handle cancels further runs.
    class PeriodicHandle {
    public:
        void cancel() { if (cancelled_) cancelled_->store(true); }
        std::shared_ptr<std::atomic<bool>> cancelled_;
    };
    PeriodicHandle every(std::chrono::milliseconds period, MissedTick missed, std::function<void()> task);

    // Runs `task` on the pool once after `delay`.
    void after(std::chrono::milliseconds delay, std::function<void()> task);

    // Keeps a long-lived thread started elsewhere (a worker loop): at shutdown `stop` is called
    // to end its loop and the thread is joined, before the blocking pool closes, so the thread may
    // still hand work to it while it winds down. Once the runtime has shut down, `stop` is called
    // and the thread joined at once.
    void adopt(std::thread thread, std::function<void()> stop);

    // True from the start of shutdown: work that runs for long (a stream being read) checks it
    // between pieces and ends early, so shutdown does not wait for it to run its course.
    bool stopping() const;

    // Stops the timers, tells adopted threads to stop, lets every task already handed to either
    // pool finish, and joins all threads.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorlen
