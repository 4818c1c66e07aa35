#pragma once
// For fixtures that look at what the program announced: every event the bus sends, recorded in
// order, and a polling wait for work that ends on another thread.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/json.h"

namespace quorlen::testing {

class EventLog {
public:
    explicit EventLog(EventBus& bus) : bus_(bus) {
        id_ = bus_.add_listener([this](const std::string& name, const Json& payload) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.emplace_back(name, payload);
        });
    }
    ~EventLog() { bus_.remove_listener(id_); }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // The payloads of the events of one name, in order.
    std::vector<Json> named(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Json> out;
        for (const auto& [n, p] : seen_)
            if (n == name) out.push_back(p);
        return out;
    }

private:
    EventBus& bus_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> seen_;
    int id_ = 0;
};

// Polls `ready` every `step` until it holds (true) or `limit` has passed (false).
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace quorlen::testing
