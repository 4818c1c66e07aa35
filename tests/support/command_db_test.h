#pragma once
// Command tests over a freshly migrated database registered as DbState, with direct SQL helpers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/in_process_app.h"
#include "support/migrated_db.h"

namespace quorlen::testing {

class CommandDbTest : public MigratedDbTest, public InProcessApp {
protected:
    CommandDbTest() { states.manage(db_.shared_state()); }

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
