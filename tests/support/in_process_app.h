#pragma once
// The shell's pieces in one object for command tests: managed states, events, a small runtime, a
// registry and the dispatcher that calls into it in process. `Host` stands in for the desktop's
// services; a test's own records what the commands asked of it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/events.h"
#include "core/json.h"
#include "core/runtime.h"
#include "lib/command.h"

namespace quorlen::testing {

template <class Host>
class InProcessAppWith {
public:
    explicit InProcessAppWith(unsigned workers = 2)
        : runtime(workers), app(states, events, runtime, host), dispatcher(registry, app) {}

    Result<Json> call(std::string_view name, Json args = Json::object()) {
        return dispatcher.invoke(name, std::move(args));
    }
    // The result of a call expected to succeed.
    Json ok(std::string_view name, Json args = Json::object()) {
        auto r = call(name, std::move(args));
        EXPECT_TRUE(r) << name << ": " << r.error();
        return r ? *r : Json();
    }
    // The error text of a call expected to fail.
    std::string err(std::string_view name, Json args = Json::object()) {
        auto r = call(name, std::move(args));
        EXPECT_FALSE(r) << name << " succeeded: " << dump_json(*r);
        return r ? std::string() : r.error();
    }

    lib::ManagedStates states;
    EventBus events;
    Runtime runtime;
    Host host;
    lib::AppHandle app;
    lib::CommandRegistry registry;
    lib::Dispatcher dispatcher;
};

using InProcessApp = InProcessAppWith<lib::HostServices>;

}  // namespace quorlen::testing
