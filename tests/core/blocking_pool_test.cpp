#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/runtime.h"

using namespace std::chrono_literals;

namespace {

// Tasks that wait until the test opens the gate, the way a task waits on a slow peer.
class Gate {
public:
    std::function<void()> waiting_task() {
        return [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            ++started_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
            ++finished_;
            changed_.notify_all();
        };
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits (generously) until `n` tasks have started / finished.
    bool started(int n) { return wait_for(started_, n); }
    bool finished(int n) { return wait_for(finished_, n); }
    int started_now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

private:
    bool wait_for(const int& counter, int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return counter >= n; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int started_ = 0;
    int finished_ = 0;
};

// Polls a condition for up to 20 s.
bool eventually(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

}  // namespace

TEST(BlockingPool, GrowsPastTheCpuPoolForWaitingTasksAndReusesIdleThreads) {
    quorlen::Runtime rt(2, {.max_threads = 64, .idle_timeout = 60s});
    Gate gate;
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(rt.spawn_blocking(gate.waiting_task()));
    ASSERT_TRUE(gate.started(40)) << "only " << gate.started_now() << " of 40 waiting tasks started";
    EXPECT_EQ(rt.blocking_load().threads, 40u);

    // The CPU-sized pool is untouched by all that waiting.
    std::promise<void> cpu;
    rt.spawn([&] { cpu.set_value(); });
    EXPECT_EQ(cpu.get_future().wait_for(20s), std::future_status::ready);

    gate.open();
    ASSERT_TRUE(gate.finished(40));
    ASSERT_TRUE(eventually([&] { return rt.blocking_load().idle == 40; }));

    // A second burst of the same size runs on the threads of the first.
    Gate again;
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(rt.spawn_blocking(again.waiting_task()));
    ASSERT_TRUE(again.started(40));
    EXPECT_EQ(rt.blocking_load().threads, 40u);
    again.open();
    ASSERT_TRUE(again.finished(40));
}

TEST(BlockingPool, IdleThreadsEndAfterTheirTimeout) {
    quorlen::Runtime rt(2, {.max_threads = 8, .idle_timeout = 50ms});
    Gate gate;
    for (int i = 0; i < 4; ++i) rt.spawn_blocking(gate.waiting_task());
    ASSERT_TRUE(gate.started(4));
    gate.open();
    ASSERT_TRUE(gate.finished(4));
    EXPECT_TRUE(eventually([&] { return rt.blocking_load().threads == 0; }))
        << rt.blocking_load().threads << " threads left";
    // The pool starts over when work comes again.
    std::promise<void> ran;
    rt.spawn_blocking([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
}

TEST(BlockingPool, PastItsLimitTasksQueueForTheNextFreeThread) {
    quorlen::Runtime rt(2, {.max_threads = 2, .idle_timeout = 60s});
    Gate gate;
    for (int i = 0; i < 3; ++i) rt.spawn_blocking(gate.waiting_task());
    ASSERT_TRUE(gate.started(2));
    auto load = rt.blocking_load();
    EXPECT_EQ(load.threads, 2u);
    EXPECT_EQ(load.queued, 1u);
    EXPECT_EQ(gate.started_now(), 2);
    gate.open();
    EXPECT_TRUE(gate.finished(3));
    EXPECT_EQ(rt.blocking_load().threads, 2u);
}

TEST(BlockingPool, ShutdownRunsWhatWasHandedInAndJoinsEveryThread) {
    quorlen::Runtime rt(2, {.max_threads = 1, .idle_timeout = 60s});
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i)
        rt.spawn_blocking([&] {
            std::this_thread::sleep_for(10ms);
            ++ran;
        });
    // Work handed on while the runtime shuts down still runs: from a blocking task to another,
    // and from a CPU task to the pool that closes after it.
    rt.spawn_blocking([&] { rt.spawn_blocking([&] { ++ran; }); });
    rt.spawn([&] {
        std::this_thread::sleep_for(50ms);
        rt.spawn([&] { ++ran; });
    });
    rt.shutdown();
    EXPECT_EQ(ran.load(), 7);
    EXPECT_EQ(rt.blocking_load().threads, 0u);

    // Afterwards a task is refused and never runs.
    EXPECT_FALSE(rt.spawn_blocking([&] { ++ran; }));
    EXPECT_EQ(ran.load(), 7);
}

// A long-lived loop handed to the runtime: shutdown tells it to stop, lets it hand its last work
// to the blocking pool, and joins it; one handed in after shutdown is stopped and joined at once.
TEST(BlockingPool, ShutdownStopsAndJoinsAdoptedThreads) {
    quorlen::Runtime rt(2);
    std::atomic<bool> stop{false};
    std::atomic<int> handed_on{0};
    std::thread loop([&] {
        while (!stop.load()) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(rt.stopping());
        rt.spawn_blocking([&] { ++handed_on; });
    });
    EXPECT_FALSE(rt.stopping());
    rt.adopt(std::move(loop), [&] { stop = true; });
    rt.shutdown();
    EXPECT_TRUE(stop.load());
    EXPECT_EQ(handed_on.load(), 1);

    std::atomic<bool> late_stop{false};
    std::atomic<bool> late_done{false};
    rt.adopt(std::thread([&] {
                 while (!late_stop.load()) std::this_thread::sleep_for(1ms);
                 late_done = true;
             }),
             [&] { late_stop = true; });
    EXPECT_TRUE(late_done.load());
}
