#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/time.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "support/migrated_db.h"

using namespace quorlen;
using quorlen::testing::MigratedDb;

namespace {

// The migration files of the source tree, in version order: every one of them is embedded.
std::vector<std::string> migration_files() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QUORLEN_SOURCE_DIR) / "src/db/migrations")) {
        auto name = entry.path().filename().string();
        if (name.starts_with("V") && name.ends_with(".sql")) names.push_back(name.substr(0, name.size() - 4));
    }
    // Directory iteration has no set order, so the names are sorted as text. That is version order
    // only while the numbers compare alike as strings: V10 would come before V2.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(Migrations, EmbeddedListHasEveryVersionInOrder) {
    const auto& list = db::embedded_migrations();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < list.size(); ++i) {
        names.push_back(list[i].file_name());
        if (i) {
            // Strictly less, so a repeated version fails as well as a misplaced one.
            EXPECT_LT(list[i - 1].version, list[i].version) << list[i].file_name();
        }
    }
    EXPECT_EQ(names, migration_files());
    EXPECT_EQ(list.front().name, "initial_schema");
    EXPECT_EQ(list.front().version, 1);
}

TEST(Migrations, FreshDatabaseMigratesThroughAllAndRecordsHistory) {
    MigratedDb mdb;
    auto conn = mdb.lock();
    auto stmt = conn->prepare("SELECT version, name, applied_on, checksum FROM schema_history ORDER BY version").value();
    std::vector<int> versions;
    const auto& list = db::embedded_migrations();
    size_t i = 0;
    while (stmt.step().value()) {
        versions.push_back(static_cast<int>(stmt.get_int(0)));
        // Stops the test when the history holds more rows than the list, before list[i] is read
        // past the end. Too few rows show up in the comparison of versions below.
        ASSERT_LT(i, list.size());
        EXPECT_EQ(stmt.get_text(1), list[i].name);
        EXPECT_TRUE(parse_rfc3339(stmt.get_text(2)).has_value()) << stmt.get_text(2);
        EXPECT_EQ(stmt.get_text(3), std::to_string(list[i].checksum));
        ++i;
    }
    std::vector<int> embedded;
    for (const auto& m : list) embedded.push_back(m.version);
    EXPECT_EQ(versions, embedded);
    EXPECT_EQ(conn->query_int("PRAGMA foreign_keys").value(), 1);
    EXPECT_EQ(conn->query_text("PRAGMA journal_mode").value(), "wal");
    // No dangling foreign key and no reference to a table that does not exist.
    EXPECT_FALSE(conn->prepare("PRAGMA foreign_key_check").value().step().value());
    auto dangling = conn->query_int(
                            "SELECT COUNT(*) FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
                            "WHERE m.type = 'table' AND f.\"table\" NOT IN (SELECT name FROM sqlite_master WHERE type = 'table')")
                        .value();
    EXPECT_EQ(dangling, 0);
}
