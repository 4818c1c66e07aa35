#pragma once
// A migrated database behind an in-process dispatcher that knows the meeting store's commands.
#include <gtest/gtest.h>

#include "lib/command.h"
#include "support/in_process_app.h"
#include "support/migrated_db.h"

namespace quorlen::storage {
void register_commands(lib::CommandRegistry& registry);
}

namespace quorlen::testing {

class StoreTest : public MigratedDbTest, public InProcessApp {
protected:
    StoreTest() {
        states.manage(db_.shared_state());
        storage::register_commands(registry);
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

};

}  // namespace quorlen::testing
