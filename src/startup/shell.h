#pragma once
// The running program's shell: the managed states, events, async runtime, command registry and
// dispatcher that every host drives, and the setup hook that brings the back end up.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/result.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "lib/command.h"

namespace quorlen::platform {
class ChildrenStopped;
}

namespace quorlen::startup {

// How a failed start-up step ends: the process stops at once with the message (Fatal), the
// setup hook returns the error and the shell stops with "Failed to setup app: " (HookError),
// or a log line is written and start-up goes on (the step logs and succeeds).
enum class FailureKind { Fatal, HookError };

struct StepFailure {
    FailureKind kind;
    std::string message;
};
using StepResult = std::expected<void, StepFailure>;

inline std::unexpected<StepFailure> fatal_failure(std::string message) {
    return std::unexpected(StepFailure{FailureKind::Fatal, std::move(message)});
}
inline std::unexpected<StepFailure> hook_error(std::string message) {
    return std::unexpected(StepFailure{FailureKind::HookError, std::move(message)});
}

class Shell;

// A host drives the shell: it owns the main thread's event loop and offers the platform
// services (URL opener, dialogs, window) to commands.
class Host : public lib::HostServices {
public:
    // Tray and main window, the first steps of the setup hook. Hosts without them succeed.
    virtual StepResult setup_window(Shell&) { return {}; }
    // Runs the event loop on the calling (main) thread. `ready` is the setup hook: the host calls
    // it once, before it serves any command or scheme request. Returns the exit code.
    virtual int run(Shell& shell, const std::function<Status()>& ready) = 0;
};

class Shell {
public:
    Shell();
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    lib::ManagedStates& states() { return states_; }
    EventBus& events() { return events_; }
    Runtime& runtime() { return runtime_; }
    lib::AppHandle& app() { return app_; }
    lib::CommandRegistry& registry() { return registry_; }
    lib::Dispatcher& dispatcher() { return dispatcher_; }

    void attach_host(Host& host);
    Host* host() const { return host_; }

    // The first step of quitting, taken where the stop is asked for (a stop signal's own thread):
    // every child is ended, within platform::kChildGrace, and none starts again. A synchronous
    // command that waits on a child holds the host's loop; with its child gone it returns, and
    // the loop can end. Safe to call more than once and from any thread.
    void begin_quit();

private:
    lib::ManagedStates states_;
    EventBus events_;
    Runtime runtime_;
    lib::HostServices no_host_;
    lib::AppHandle app_;
    lib::CommandRegistry registry_;
    lib::Dispatcher dispatcher_;
    Host* host_ = nullptr;
    std::unique_ptr<platform::ChildrenStopped> children_stopped_;
    std::mutex quit_mutex_;
    std::unique_ptr<platform::ChildrenStopped> quit_children_stopped_;  // under quit_mutex_
};

// One step of the setup hook, in the hook's fixed order.
struct SetupStep {
    std::string name;
    std::function<StepResult(Shell&)> run;
};

// The setup hook's steps as built so far, in order.
std::vector<SetupStep> setup_steps();

// Starts opening and migrating the database on a thread of its own, so that the work overlaps
// what start-up does before the setup hook (settings, the credential store, the application
// context). The next setup_steps() hands it to its "database" step, which then waits for the
// outcome instead of doing the work; its failures are reported there, as before.
void open_database_early();

// Runs the steps in order. A fatal failure stops the process through fatal(); a hook error
// ends the run and is returned; later steps do not run after either.
Status run_setup(Shell& shell, const std::vector<SetupStep>& steps);

// Stops the process with `message` on standard error (exit status 101). Tests may install a
// handler that throws instead; the handler must not return.
[[noreturn]] void fatal(const std::string& message);
void set_fatal_handler(std::function<void(const std::string&)> handler);

// Everything before the event loop: the user-data folder brought up to date, the settings
// record, the recordings folder, the command registry and the managed states.
void prepare(Shell& shell);

}  // namespace quorlen::startup
