/*
 * Keeps listeners under a mutex and calls a snapshot of them for each event, in the order they
 * were added.
 */
#include "core/events.h"

#include <algorithm>

namespace quorlen {

int EventBus::add_listener(Listener listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    int id = next_id_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void EventBus::remove_listener(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void EventBus::emit(std::string_view name, const Json& payload) {
    // The copies are called with the mutex released, so a listener may add or remove listeners;
    // one removed meanwhile can still get this event.
    std::vector<Listener> snapshot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : listeners_) snapshot.push_back(entry.second);
    }
    const std::string event_name(name);
    for (const auto& listener : snapshot) listener(event_name, payload);
}

}  // namespace quorlen
