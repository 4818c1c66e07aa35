// The setup hook's steps for layouts and integrations: the presets are written before the
// database is shared, every catalogue entry gets a row, and the retention task is started.
#include <gtest/gtest.h>

#include <algorithm>

#include "integrations/manifest.h"
#include "llm/cloud_registry.h"
#include "startup/shell.h"
#include "support/temp_home.h"

using namespace quorlen;
using namespace quorlen::startup;

namespace {

class CatalogueAndLayoutSteps : public quorlen::testing::TempHomeTest {
protected:
    CatalogueAndLayoutSteps() {
        // The shipped catalogue, from the source tree.
        llm::set_resource_root(quorlen::testing::fixtures_dir().parent_path().parent_path());
        // Drops any catalogue cached from another root, so the next read uses the one just set.
        integrations::reset_catalog_cache_for_tests();
    }
    // Undoes the root and the cache together; otherwise later tests could still see this
    // catalogue.
    ~CatalogueAndLayoutSteps() override {
        llm::set_resource_root(std::nullopt);
        integrations::reset_catalog_cache_for_tests();
    }
};

TEST_F(CatalogueAndLayoutSteps, PresetsBeforeTheSharedDatabaseAndRowsForTheCatalogue) {
    auto steps = setup_steps();
    std::vector<std::string> names;
    for (const auto& s : steps) names.push_back(s.name);
    // Gives a step's position, or names.size() when there is no such step, which is why the
    // assertion below also proves that the retention step exists.
    auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    ASSERT_LT(at("notify retention"), static_cast<long>(names.size()));
    EXPECT_LT(at("database"), at("layout presets"));
    EXPECT_LT(at("layout presets"), at("register DbState"));
    EXPECT_LT(at("register DbState"), at("integrations"));

    Shell shell;
    // The shell has to be prepared before the steps run, and the commands are invoked only after
    // setup has succeeded.
    prepare(shell);
    ASSERT_TRUE(run_setup(shell, steps));
    auto layouts = shell.dispatcher().invoke("layouts_list", {{"scope", "both"}});
    ASSERT_TRUE(layouts) << layouts.error();
    EXPECT_EQ(layouts->size(), 3u) << "the three built-in layouts of scope both";
    auto rows = shell.dispatcher().invoke("integration_list_installed");
    ASSERT_TRUE(rows) << rows.error();
    auto catalog = shell.dispatcher().invoke("integration_list_catalog");
    ASSERT_TRUE(catalog) << catalog.error();
    // Compares with the catalogue's own size, so adding an entry needs no change here.
    EXPECT_EQ(rows->size(), catalog->size());
    // Setup creates the rows switched off; having a row does not mean the integration is enabled.
    for (const auto& row : *rows) EXPECT_EQ(row["enabled"], false) << row["id"];
}

}  // namespace
