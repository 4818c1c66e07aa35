#pragma once
// The notes library's commands over a freshly migrated database, with its onboarding row seeded
// as start-up seeds it.
#include <gtest/gtest.h>

#include <string>

#include "notes_library/common.h"
#include "support/command_db_test.h"

namespace quorlen::testing {

class LibraryTest : public CommandDbTest {
protected:
    LibraryTest() {
        notes_library::register_commands(registry);
        notes_library::seed_library_onboarding(db_.state());
    }

    std::string workspace(const std::string& name = "W") {
        return ok("nl_create_workspace", {{"data", {{"name", name}}}})["id"];
    }
    std::string node(const std::string& ws, const std::string& name, const Json& parent = nullptr, int level = 1) {
        return ok("nl_create_node", {{"data", {{"workspaceId", ws}, {"name", name}, {"parentId", parent}, {"level", level}}}})["id"];
    }
};

}  // namespace quorlen::testing
