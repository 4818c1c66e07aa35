#include "content/content_fixture.h"


namespace quorlen::testing {

ContentTest::ContentTest() : app(states, events, runtime, host), dispatcher(registry, app) {
    db = &states.manage<db::DbState>(db_.shared_state());
}

Json ContentTest::ok(const std::string& name, Json args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : Json();
}

std::string ContentTest::err(const std::string& name, Json args) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " succeeded: " << dump_json(*r);
    return r ? std::string() : r.error();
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
    return r ? *r : std::nullopt;
}

std::optional<std::string> ContentTest::text_of(const std::string& query) {
    auto conn = db->conn.lock();
    auto r = (*conn)->query_text(query);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
}

}  // namespace quorlen::testing
