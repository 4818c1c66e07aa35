#pragma once
// The calls a dispatcher has taken and answered, for background work that gives way to them: a
// start's work that can wait lets the window's first commands be answered first, and gives way
// to every later one between its steps.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorlen::lib {

class CommandActivity {
public:
    using Clock = std::chrono::steady_clock;

    // A call was taken; its answer went out.
    void taken();
    void answered();

    std::uint64_t answered_count() const;

    // Waits until at least one call has been answered since `since_answered` calls, none is under
    // way and none was taken within `quiet`; or, while none has been taken at all, until
    // `no_calls_by`. Gives up at `give_up` (a call that never ends must not hold the work back for
    // ever) and at once when `stop` is set: false then (for `stop`).
    bool wait_quiet(std::chrono::milliseconds quiet, Clock::time_point no_calls_by, Clock::time_point give_up,
                    const std::atomic<bool>& stop, std::uint64_t since_answered = 0) const;

    // A call is under way and the newest was taken within `taken_within`: long background reads
    // wait for its answer. A call older than that (a stream, a long run) does not hold them back.
    bool call_under_way(Clock::duration taken_within) const;

    // Wakes the waiters, so that they see a stop flag they were handed.
    void wake() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t taken_ = 0;
    std::uint64_t answered_ = 0;
    Clock::time_point last_taken_{};
};

}  // namespace quorlen::lib
