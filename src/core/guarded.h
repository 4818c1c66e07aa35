#pragma once
// Guarded<T>: a value behind a mutex that becomes poisoned when a holder leaves its
// section by an exception. Later lockers get kPoisonedLock and the value stays untouched.
#include <exception>
#include <mutex>
#include <utility>

#include "core/result.h"

namespace quorlen {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        T& get() const { return owner_->value_; }
        // Marks the lock poisoned on purpose (a holder that failed without throwing).
        void poison() const { owner_->poisoned_ = true; }

    private:
        friend class Guarded;
        Lock(Guarded* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    Guarded() = default;
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Takes the lock; a poisoned lock answers kPoisonedLock.
    Result<Lock> lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        if (poisoned_) return fail(kPoisonedLock);
        return Lock(this, std::move(guard));
    }

    bool is_poisoned() {
        std::lock_guard<std::mutex> guard(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace quorlen
