#pragma once
// A migrated database in a temporary folder behind a command dispatcher, for benchmarks that time
// commands against bare SQLite on the same connection. Each benchmark seeds its own rows and
// registers the commands it times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "command_shell.h"
#include "core/json.h"
#include "core/result.h"
#include "db/connection.h"
#include "db/db_state.h"
#include "lib/app.h"

namespace quorlen::bench {

template <class T>
void check(const Result<T>& r) {
    if (!r) throw std::runtime_error(r.error());
}

struct CommandStore : CommandShell {
    using Seed = std::function<void(db::Connection&)>;
    using Register = std::function<void(lib::CommandRegistry&)>;

    CommandStore(const std::string& name, const Seed& seed, const Register& register_commands) {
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
};

// Any answer passes.
inline constexpr auto kAnyAnswer = [](const auto&) { return true; };

// Times `project` (the command call) and then `reference` (bare SQLite doing the heart of the same
// work) in each iteration, and reports both in milliseconds per call with their ratio, so the
// comparison comes from the same run. `check` looks at each answer outside both spans; a wrong one
// ends the benchmark with an error.
template <class Project, class Reference, class Check = decltype(kAnyAnswer)>
void time_against_reference(benchmark::State& st, Project project, Reference reference, double target_ms = 0,
                            Check check = kAnyAnswer) {
    using Clock = std::chrono::steady_clock;
    double project_ms = 0, reference_ms = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        auto answer = project();
        auto t1 = Clock::now();
        const bool right = check(answer);
        // Freed outside both spans: the reference then reads with the allocator as the command found it.
        answer = decltype(answer){};
        auto t2 = Clock::now();
        reference();
        auto t3 = Clock::now();
        if (!right) st.SkipWithError("unexpected answer");
        project_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        reference_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
    }
    const double n = static_cast<double>(st.iterations());
    st.counters["project_ms"] = project_ms / n;
    st.counters["reference_ms"] = reference_ms / n;
    st.counters["ratio"] = reference_ms > 0 ? project_ms / reference_ms : 0;
    if (target_ms > 0) st.counters["target_ms"] = target_ms;
}

}  // namespace quorlen::bench
