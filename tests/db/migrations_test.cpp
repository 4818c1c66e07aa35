#include <gtest/gtest.h>

#include <set>

#include "core/time.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "support/migrated_db.h"

using namespace quorlen;
using quorlen::testing::MigratedDb;

namespace {

std::vector<int> expected_versions() {
    std::vector<int> v;
    for (int i = 1; i <= 8; ++i) v.push_back(i);
    for (int i = 15; i <= 53; ++i) v.push_back(i);
    for (int i = 58; i <= 59; ++i) v.push_back(i);
    return v;
}

}  // namespace

TEST(Migrations, EmbeddedListHasTheFortySixVersions) {
    const auto& list = db::embedded_migrations();
    std::vector<int> versions;
    for (const auto& m : list) versions.push_back(m.version);
    EXPECT_EQ(versions, expected_versions());
    EXPECT_EQ(list.front().name, "initial_schema");
    EXPECT_EQ(list.back().file_name(), "V0059__action_source_link");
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
        ASSERT_LT(i, list.size());
        EXPECT_EQ(stmt.get_text(1), list[i].name);
        EXPECT_TRUE(parse_rfc3339(stmt.get_text(2)).has_value()) << stmt.get_text(2);
        EXPECT_EQ(stmt.get_text(3), std::to_string(list[i].checksum));
        ++i;
    }
    EXPECT_EQ(versions, expected_versions());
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
