#pragma once
// The application handle every command and background task reaches the shell through:
// the managed states, the event sink, the async runtime and the host's own services.
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/events.h"
#include "core/result.h"
#include "core/runtime.h"

namespace quorlen::lib {

// Shared state objects registered once and looked up by type for the life of the process.
class ManagedStates {
public:
    template <class T>
    T& manage(std::shared_ptr<T> state) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), state);
        return *std::static_pointer_cast<T>(it->second);
    }
    template <class T, class... Args>
    T& emplace(Args&&... args) {
        return manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
    }
    // nullptr while not registered.
    template <class T>
    T* get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    template <class T>
    std::shared_ptr<T> get_shared() const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// What the host (desktop window or headless bridge) provides to commands.
class HostServices {
public:
    virtual ~HostServices() = default;
    // Opens a URL or path with the system's default handler.
    virtual Status open_url(const std::string& url);
    // Native dialogs; nullopt when the user cancels.
    struct FileFilter {
        std::string name;
        std::vector<std::string> extensions;
    };
    virtual Result<std::optional<std::string>> pick_file(const std::string& title, const std::vector<FileFilter>& filters);
    virtual Result<std::optional<std::string>> pick_save_file(const std::string& title, const std::string& suggested_name,
                                                              const std::vector<FileFilter>& filters);
    virtual Result<std::optional<std::string>> pick_folder(const std::string& title);
    // The main window's native light (false) or dark (true) look; nullopt follows the system.
    // Fails with "main window not found" where there is no main window.
    virtual Status set_window_theme(std::optional<bool> dark);
    // Shows and focuses the main window (no-op without a window).
    virtual void show_main_window() {}
    virtual void request_exit() {}
};

class AppHandle {
public:
    AppHandle(ManagedStates& states, EventSink& events, Runtime& runtime, HostServices& host)
        : states_(&states), events_(&events), runtime_(&runtime), host_(&host) {}

    ManagedStates& states() const { return *states_; }
    EventSink& events() const { return *events_; }
    Runtime& runtime() const { return *runtime_; }
    HostServices& host() const { return *host_; }
    void set_host(HostServices& host) { host_ = &host; }
    void emit(std::string_view name, const Json& payload) const { events_->emit(name, payload); }

private:
    ManagedStates* states_;
    EventSink* events_;
    Runtime* runtime_;
    HostServices* host_;
};

}  // namespace quorlen::lib
