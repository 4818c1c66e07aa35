#pragma once
// The shell's pieces in process: managed states, events and a small runtime behind an app handle,
// and, for benchmarks that call commands, the registry and the dispatcher that calls into it.
#include "core/events.h"
#include "core/runtime.h"
#include "lib/command.h"

namespace quorlen::bench {

struct AppShell {
    lib::ManagedStates states;
    EventBus events;
    Runtime runtime{2};
    lib::HostServices host;
    lib::AppHandle app{states, events, runtime, host};
};

struct CommandShell : AppShell {
    lib::CommandRegistry registry;
    lib::Dispatcher dispatcher{registry, app};
};

}  // namespace quorlen::bench
