#include "core/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

#include "core/log.h"

namespace quorlen {

struct Runtime::Impl {
    explicit Impl(unsigned threads) : pool(threads), timer_work(asio::make_work_guard(timers)) {
        timer_thread = std::thread([this] { timers.run(); });
    }
    asio::thread_pool pool;
    asio::io_context timers;
    asio::executor_work_guard<asio::io_context::executor_type> timer_work;
    std::thread timer_thread;
    bool stopped = false;
};

namespace {

void run_guarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        log::error("quorlen::runtime", "background task failed: {}", e.what());
    } catch (...) {
        log::error("quorlen::runtime", "background task failed");
    }
}

// A periodic task never overlaps itself: the next tick is armed only when a run has ended. A
// run that ended after its next tick was due gets that late tick at once; then Delay restarts
// the schedule a full period from there, while Burst keeps the old schedule and so catches the
// missed ticks up one after another.
struct Periodic : std::enable_shared_from_this<Periodic> {
    Periodic(asio::io_context& ctx, asio::thread_pool& pool) : timer(ctx), pool(pool) {}
    asio::steady_timer timer;
    asio::thread_pool& pool;
    std::chrono::milliseconds period{};
    MissedTick missed{};
    std::function<void()> task;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point next;

    // On the timer thread: the tick is due, run the task on the pool.
    void fire() {
        if (cancelled->load()) return;
        auto self = shared_from_this();
        asio::post(pool, [self] {
            run_guarded(self->task);
            asio::post(self->timer.get_executor(), [self] { self->arm_next(); });
        });
    }

    // On the timer thread, after a run.
    void arm_next() {
        if (cancelled->load()) return;
        auto now = std::chrono::steady_clock::now();
        next += period;
        if (next < now && missed == MissedTick::Delay) next = now;
        auto self = shared_from_this();
        timer.expires_at(next);
        timer.async_wait([self](const std::error_code& ec) {
            if (!ec) self->fire();
        });
    }
};

}  // namespace

Runtime::Runtime(unsigned worker_threads)
    : impl_(std::make_unique<Impl>(worker_threads ? worker_threads
                                                  : std::max(2u, std::thread::hardware_concurrency()))) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
    asio::post(impl_->pool, [task = std::move(task)] { run_guarded(task); });
}

Runtime::PeriodicHandle Runtime::every(std::chrono::milliseconds period, MissedTick missed,
                                       std::function<void()> task) {
    auto p = std::make_shared<Periodic>(impl_->timers, impl_->pool);
    p->period = period;
    p->missed = missed;
    p->task = std::move(task);
    p->next = std::chrono::steady_clock::now();
    PeriodicHandle handle;
    handle.cancelled_ = p->cancelled;
    asio::post(impl_->timers, [p] { p->fire(); });
    return handle;
}

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
    auto timer = std::make_shared<asio::steady_timer>(impl_->timers, delay);
    asio::thread_pool* pool = &impl_->pool;
    timer->async_wait([timer, pool, task = std::move(task)](const std::error_code& ec) {
        if (!ec) asio::post(*pool, [task] { run_guarded(task); });
    });
}

void Runtime::shutdown() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    impl_->timer_work.reset();
    impl_->timers.stop();
    if (impl_->timer_thread.joinable()) impl_->timer_thread.join();
    impl_->pool.join();
}

}  // namespace quorlen
