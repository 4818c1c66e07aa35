#pragma once
// A dispatcher with the content store's and the note canvas's commands over a fresh database in a
// temporary home.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "db/db_state.h"
#include "lib/command.h"
#include "support/in_process_app.h"
#include "support/migrated_db.h"
#include "support/temp_home.h"

namespace quorlen::testing {

class ContentTest : public MigratedDbTest, public InProcessApp {
protected:
    ContentTest();

    // Registers a command family (the area's register function).
    void add_commands(void (*register_fn)(lib::CommandRegistry&)) { register_fn(registry); }


    // Direct SQL on the test's database (the command lock is free between calls).
    void sql(const std::string& statements);
    std::optional<std::int64_t> int_of(const std::string& query);
    std::optional<std::string> text_of(const std::string& query);

    db::DbState* db = nullptr;
};

}  // namespace quorlen::testing
