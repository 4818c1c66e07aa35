/*
 * Exercises a lock that remembers failures, the task runtime with its periodic timer, and the
 * escaping of logged text. The runtime cases wait with a time limit, so a task that never runs
 * fails the test instead of hanging it. The log case uses a store of recent lines shared by the
 * whole process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/guarded.h"
#include "core/runtime.h"

TEST(Guarded, ExceptionWhileHeldPoisonsForEveryLaterLocker) {
    quorlen::Guarded<int> g(5);
    {
        auto lock = g.lock();
        ASSERT_TRUE(lock);
        **lock = 6;
    }
    try {
        // The guard is destroyed while the exception unwinds, and that is what poisons the value.
        // The normal release above does not.
        auto lock = g.lock();
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(g.is_poisoned());
    auto again = g.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

TEST(Runtime, SpawnsTasksAndRunsPeriodicTasksAtOnceThenRepeatedly) {
    quorlen::Runtime rt(2);
    std::promise<void> ran;
    rt.spawn([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    std::atomic<int> ticks{0};
    auto handle = rt.every(std::chrono::milliseconds(20), quorlen::MissedTick::Delay, [&] { ++ticks; });
    for (int i = 0; i < 200 && ticks < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    handle.cancel();
    EXPECT_GE(ticks.load(), 3);
    // The task spawned next has to run even though this one throws.
    rt.spawn([] { throw std::runtime_error("a failing task does not bring the pool down"); });
    std::promise<void> after;
    rt.spawn([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(Runtime, APeriodicTaskSlowerThanItsPeriodNeverOverlapsItself) {
    quorlen::Runtime rt(4);
    for (auto missed : {quorlen::MissedTick::Delay, quorlen::MissedTick::Burst}) {
        struct Counts {
            std::atomic<int> active{0}, most{0}, runs{0};
        };
        auto c = std::make_shared<Counts>();  // a run may still end after cancel()
        auto handle = rt.every(std::chrono::milliseconds(2), missed, [c] {
            int now_active = ++c->active;
            int seen = c->most.load();
            // A failed exchange reloads `seen`, so the loop ends once the recorded peak is at
            // least now_active.
            while (now_active > seen && !c->most.compare_exchange_weak(seen, now_active)) {
            }
            // Each run outlasts about seven 2 ms periods, so overlapping runs would push `most`
            // above 1.
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            --c->active;
            ++c->runs;
        });
        for (int i = 0; i < 500 && c->runs < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        handle.cancel();
        EXPECT_GE(c->runs.load(), 5);
        EXPECT_EQ(c->most.load(), 1);
    }
}

#include "core/log.h"

TEST(Log, OutsideTextCannotStartALineOfItsOwn) {
    // Lines logged by earlier tests would break the count of one below.
    quorlen::log::clear_recent_lines();
    // The space after \x01 ends the hex escape. Without it the `e` of `end` would be read as
    // another digit.
    quorlen::log::error("quorlen::test", "payload {}", "a\nERROR forged: line\r\x01 end");
    auto lines = quorlen::log::recent_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ERROR quorlen::test: payload a\\nERROR forged: line\\r\\x01 end");
}
