#pragma once
// The shell's pieces in one object for command tests: managed states, events, a small runtime, a
// registry and the dispatcher that calls into it in process.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/events.h"
#include "core/json.h"
#include "core/runtime.h"
#include "lib/command.h"

namespace quorlen::testing {

class InProcessApp {
public:
    InProcessApp() : app(states, events, runtime, host), dispatcher(registry, app) {}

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
    Runtime runtime{2};
    lib::HostServices host;
    lib::AppHandle app;
    lib::CommandRegistry registry;
    lib::Dispatcher dispatcher;
};

}  // namespace quorlen::testing
