#pragma once
// A migrated database behind an in-process dispatcher that knows the meeting store's commands.
#include <gtest/gtest.h>

#include "lib/command.h"
#include "support/migrated_db.h"

namespace quorlen::storage {
void register_commands(lib::CommandRegistry& registry);
}

namespace quorlen::testing {

class StoreTest : public MigratedDbTest {
protected:
    StoreTest() : app(states, events, runtime, host), dispatcher(registry, app) {
        states.manage(db_.shared_state());
        storage::register_commands(registry);
    }

    Result<Json> call(std::string_view name, Json args = Json::object()) { return dispatcher.invoke(name, std::move(args)); }
    Json ok(std::string_view name, Json args = Json::object()) {
        auto r = call(name, std::move(args));
        EXPECT_TRUE(r) << name << ": " << r.error();
        return r ? *r : Json();
    }
    void exec(const std::string& sql) {
        auto conn = db_.lock();
        auto r = conn->exec(sql);
        ASSERT_TRUE(r) << r.error();
    }
    std::optional<std::string> text(const std::string& sql) {
        auto conn = db_.lock();
        return conn->query_text(sql).value();
    }
    std::int64_t count(const std::string& sql) {
        auto conn = db_.lock();
        return conn->query_int(sql).value().value_or(-1);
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
