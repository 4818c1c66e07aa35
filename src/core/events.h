#pragma once
// Events from the back end to the front end: a name and a JSON payload.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quorlen {

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, const Json& payload) = 0;
};

// Fans every event out to the listeners the hosts (and tests) attach.
class EventBus final : public EventSink {
public:
    using Listener = std::function<void(const std::string& name, const Json& payload)>;

    // Returns an id for remove_listener.
    int add_listener(Listener listener);
    void remove_listener(int id);
    void emit(std::string_view name, const Json& payload) override;

private:
    std::mutex mutex_;
    int next_id_ = 1;
    std::vector<std::pair<int, Listener>> listeners_;
};

}  // namespace quorlen
