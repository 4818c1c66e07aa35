/*
 * Counts calls taken and answered under one mutex and lets background threads wait for a lull. A
 * call is open while the answered count lags behind the taken count, and every change to either
 * count wakes the waiters, which then check all conditions again against the clock.
 */
#include "lib/command_activity.h"

namespace quorlen::lib {

void CommandActivity::taken() {
    {
        std::lock_guard lock(mutex_);
        ++taken_;
        last_taken_ = Clock::now();
    }
    changed_.notify_all();
}

void CommandActivity::answered() {
    {
        std::lock_guard lock(mutex_);
        ++answered_;
    }
    changed_.notify_all();
}

std::uint64_t CommandActivity::answered_count() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

bool CommandActivity::call_under_way(Clock::duration taken_within) const {
    std::lock_guard lock(mutex_);
    return answered_ < taken_ && Clock::now() - last_taken_ < taken_within;
}

void CommandActivity::wake() const { changed_.notify_all(); }

bool CommandActivity::wait_quiet(std::chrono::milliseconds quiet, Clock::time_point no_calls_by, Clock::time_point give_up,
                                 const std::atomic<bool>& stop, std::uint64_t since_answered) const {
    std::unique_lock lock(mutex_);
    while (!stop.load()) {
        const auto now = Clock::now();
        // Running out of time counts as success; the stop flag is the one way to false.
        if (now >= give_up) return true;
        if (taken_ == 0 && now >= no_calls_by) return true;
        Clock::time_point next = taken_ == 0 ? no_calls_by : give_up;
        if (taken_ > 0 && answered_ > since_answered && answered_ >= taken_) {
            // With quiet at 500 ms, a call taken at 0 and answered at 200 sets the wake-up at 500;
            // a newer call moves it on.
            const auto quiet_from = last_taken_ + quiet;
            if (now >= quiet_from) return true;
            next = quiet_from;
        }
        changed_.wait_until(lock, std::min(next, give_up));
    }
    return false;
}

}  // namespace quorlen::lib
