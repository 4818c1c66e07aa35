/*
 * Connects the fixture to the migrated database through the managed state, and runs test SQL under
 * the same lock as the commands.
 */
#include "content/content_fixture.h"


namespace quorlen::testing {

ContentTest::ContentTest() {
    db = &states.manage<db::DbState>(db_.shared_state());
}

void ContentTest::sql(const std::string& statements) {
    auto conn = db->conn.lock();
    ASSERT_TRUE(conn);
    auto r = (*conn)->exec(statements);
    ASSERT_TRUE(r) << r.error();
}

std::optional<std::int64_t> ContentTest::int_of(const std::string& query) {
    auto conn = db->conn.lock();
    auto r = (*conn)->query_int(query);
    EXPECT_TRUE(r) << r.error();
    // Empty means no value or a failed query; the failure is also recorded on the test.
    return r ? *r : std::nullopt;
}

std::optional<std::string> ContentTest::text_of(const std::string& query) {
    auto conn = db->conn.lock();
    auto r = (*conn)->query_text(query);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
}

}  // namespace quorlen::testing
