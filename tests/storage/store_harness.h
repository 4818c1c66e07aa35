#pragma once
// A migrated database behind an in-process dispatcher that knows the meeting store's commands.
#include <gtest/gtest.h>

#include "lib/command.h"
#include "support/command_db_test.h"

namespace quorlen::storage {
void register_commands(lib::CommandRegistry& registry);
}

namespace quorlen::testing {

class StoreTest : public CommandDbTest {
protected:
    StoreTest() {
        storage::register_commands(registry);
    }
};

}  // namespace quorlen::testing
