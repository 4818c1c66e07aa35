#pragma once
// A migrated database in a temporary folder behind a command dispatcher, for benchmarks that time
// commands against bare SQLite on the same connection. Each benchmark seeds its own rows and
// registers the commands it times.
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "core/events.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "db/connection.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "lib/command.h"

namespace quorlen::bench {

template <class T>
void check(const Result<T>& r) {
    if (!r) throw std::runtime_error(r.error());
}

struct CommandStore {
    using Seed = std::function<void(db::Connection&)>;
    using Register = std::function<void(lib::CommandRegistry&)>;

    CommandStore(const std::string& name, const Seed& seed, const Register& register_commands)
        : app(states, events, runtime, host), dispatcher(registry, app) {
        dir = std::filesystem::temp_directory_path() / ("quorlen-bench-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto conn = db::open_database(dir / db::kDbFileName);
        if (!conn) throw std::runtime_error(conn.error());
        check(db::migrate_database(*conn));
        seed(*conn);
        states.emplace<db::DbState>(std::move(*conn));
        register_commands(registry);
    }
    ~CommandStore() { std::filesystem::remove_all(dir); }

    // The connection behind the commands, for the bare SQLite references.
    auto conn() { return *states.get<db::DbState>()->conn.lock(); }

    // The answer is moved out, so copying a large one is not part of what is timed.
    Json call(const char* name, const Json& args) {
        auto r = dispatcher.invoke(name, args);
        if (!r) throw std::runtime_error(r.error());
        return std::move(*r);
    }

    std::filesystem::path dir;
    lib::ManagedStates states;
    EventBus events;
    Runtime runtime{2};
    lib::HostServices host;
    lib::AppHandle app;
    lib::CommandRegistry registry;
    lib::Dispatcher dispatcher;
};

}  // namespace quorlen::bench
