#include "core/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"

namespace quorlen {

namespace {

constexpr const char* kLogTarget = "quorlen::runtime";

void run_guarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        log::error(kLogTarget, "background task failed: {}", e.what());
    } catch (...) {
        log::error(kLogTarget, "background task failed");
    }
}

// Threads for tasks that wait. A task goes to an idle thread when there is one, else to a new
// thread, up to the limit; past it, tasks queue for the next thread that becomes free. A thread
// idle for the timeout ends, so a burst of waiting work leaves nothing behind once it is over.
class BlockingPool {
public:
    explicit BlockingPool(BlockingPoolLimits limits) : limits_(limits) {
        limits_.max_threads = std::max<std::size_t>(1, limits_.max_threads);
    }
    ~BlockingPool() { shutdown(); }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    bool submit(std::function<void()> task) {
        std::list<std::thread> ended;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return false;
            queue_.push_back(std::move(task));
            if (queue_.size() <= idle_) {
                wake_.notify_one();
            } else if (threads_.size() < limits_.max_threads) {
                try {
                    start_thread_locked();
                } catch (const std::system_error& e) {
                    // Without a thread of its own the task still runs once a busy one frees up;
                    // with no thread at all it never would.
                    if (threads_.empty()) {
                        queue_.pop_back();
                        log::error(kLogTarget, "cannot start a blocking thread: {}", e.what());
                        return false;
                    }
                    log::warn(kLogTarget, "cannot start another blocking thread, the task waits: {}", e.what());
                }
            }
            ended.swap(ended_);
        }
        for (auto& t : ended) t.join();
        return true;
    }

    Runtime::BlockingLoad load() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {threads_.size(), idle_, queue_.size()};
    }

    // Runs what was handed in (also what running tasks hand in meanwhile), then joins every thread.
    void shutdown() {
        std::list<std::thread> ended;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (closed_) return;
            stopping_ = true;
            wake_.notify_all();
            all_ended_.wait(lock, [this] { return threads_.empty(); });
            closed_ = true;
            ended.swap(ended_);
        }
        for (auto& t : ended) t.join();
    }

private:
    void start_thread_locked() {
        auto self = threads_.emplace(threads_.end());
        try {
            // The new thread waits for the lock held here, so `self` holds its handle before it runs.
            *self = std::thread([this, self] { work(self); });
        } catch (...) {
            threads_.erase(self);
            throw;
        }
    }

    void work(std::list<std::thread>::iterator self) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            if (!queue_.empty()) {
                auto task = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                run_guarded(task);
                task = nullptr;  // what the task captured is released outside the lock
                lock.lock();
                continue;
            }
            if (stopping_) break;
            ++idle_;
            bool woken = wake_.wait_for(lock, limits_.idle_timeout, [this] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woken) break;
        }
        // A thread cannot join itself: its handle moves to the ended list for the next caller.
        ended_.splice(ended_.end(), threads_, self);
        if (threads_.empty()) all_ended_.notify_all();
    }

    BlockingPoolLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_ended_;
    std::deque<std::function<void()>> queue_;
    std::list<std::thread> threads_;
    std::list<std::thread> ended_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    bool closed_ = false;
};

}  // namespace

struct Runtime::Impl {
    Impl(unsigned threads, BlockingPoolLimits limits)
        : pool(threads), blocking(limits), timer_work(asio::make_work_guard(timers)) {
        timer_thread = std::thread([this] { timers.run(); });
    }
    asio::thread_pool pool;
    BlockingPool blocking;
    asio::io_context timers;
    asio::executor_work_guard<asio::io_context::executor_type> timer_work;
    std::thread timer_thread;
    std::atomic<bool> pool_closing{false};
    std::atomic<bool> stopping{false};
    struct Adopted {
        std::thread thread;
        std::function<void()> stop;
    };
    std::mutex adopted_mutex;
    std::vector<Adopted> adopted;
    bool adopted_closed = false;
    bool stopped = false;
};

namespace {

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

Runtime::Runtime(unsigned worker_threads, BlockingPoolLimits blocking)
    : impl_(std::make_unique<Impl>(
          worker_threads ? worker_threads : std::max(2u, std::thread::hardware_concurrency()), blocking)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
    // A joined pool would drop the task without a word; while it closes, the blocking pool,
    // which closes last, still runs what arrives.
    if (impl_->pool_closing.load()) {
        if (!impl_->blocking.submit(std::move(task))) log::warn(kLogTarget, "task dropped: the runtime has shut down");
        return;
    }
    asio::post(impl_->pool, [task = std::move(task)] { run_guarded(task); });
}

bool Runtime::spawn_blocking(std::function<void()> task) { return impl_->blocking.submit(std::move(task)); }

Runtime::BlockingLoad Runtime::blocking_load() const { return impl_->blocking.load(); }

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

void Runtime::adopt(std::thread thread, std::function<void()> stop) {
    {
        std::lock_guard<std::mutex> lock(impl_->adopted_mutex);
        if (!impl_->adopted_closed) {
            impl_->adopted.push_back({std::move(thread), std::move(stop)});
            return;
        }
    }
    if (stop) stop();
    if (thread.joinable()) thread.join();
}

bool Runtime::stopping() const { return impl_->stopping.load(); }

void Runtime::shutdown() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping.store(true);
    std::vector<Impl::Adopted> adopted;
    {
        std::lock_guard<std::mutex> lock(impl_->adopted_mutex);
        impl_->adopted_closed = true;
        adopted.swap(impl_->adopted);
    }
    for (auto& a : adopted)
        if (a.stop) a.stop();
    impl_->timer_work.reset();
    impl_->timers.stop();
    if (impl_->timer_thread.joinable()) impl_->timer_thread.join();
    impl_->pool_closing.store(true);
    impl_->pool.join();
    for (auto& a : adopted)
        if (a.thread.joinable()) a.thread.join();
    impl_->blocking.shutdown();
}

}  // namespace quorlen
