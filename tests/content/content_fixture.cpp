#include "content/content_fixture.h"

#include "core/fs.h"

namespace quorlen::testing {

ContentTest::ContentTest() : app(states, events, runtime, host), dispatcher(registry, app) {
    auto conn = db::Connection::open(temp_home_.root() / "quorlen.db");
    EXPECT_TRUE(conn) << conn.error();
    auto schema = read_file(fixtures_dir() / "content" / "schema.sql");
    EXPECT_TRUE(schema) << schema.error();
    auto applied = conn->exec(*schema);
    EXPECT_TRUE(applied) << applied.error();
    EXPECT_TRUE(conn->exec("PRAGMA foreign_keys = ON;"));
    db = &states.emplace<db::DbState>(std::move(*conn));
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
