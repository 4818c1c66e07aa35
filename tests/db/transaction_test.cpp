/*
 * Runs inserts inside db::with_transaction and checks what remains when the callback returns an
 * error, returns a value or throws. An error comes back as the result after a rollback, and a
 * value is handed on after the commit. An exception reaches the caller after a rollback and also
 * leaves the lock poisoned, so the last checks read the connection through a raw pointer taken
 * while it was locked.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/guarded.h"
#include "support/migrated_db.h"

using namespace quorlen;

class Transactions : public quorlen::testing::MigratedDbTest {};

TEST_F(Transactions, AnErrorRollsBackAndSuccessCommits) {
    auto conn = db_.lock();
    Status failed = db::with_transaction(*conn, [](db::Connection& c) -> Status {
        QCHECK(c.exec("INSERT INTO meetings (id) VALUES ('m1')"));
        return fail("later step failed");
    });
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(conn->in_transaction());
    auto ok = db::with_transaction(*conn, [](db::Connection& c) -> Result<int> {
        return c.execute("INSERT INTO meetings (id) VALUES ('m2')");
    });
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(conn->query_text("SELECT group_concat(id) FROM meetings").value(), "m2");
}

TEST_F(Transactions, AnExceptionRollsBackBeforeTheLockIsPoisonedAndReleased) {
    db::Connection* raw = nullptr;
    EXPECT_THROW(
        {
            auto conn = db_.lock();
            raw = &*conn;
            (void)db::with_transaction(*conn, [](db::Connection& c) -> Status {
                QCHECK(c.exec("INSERT INTO meetings (id) VALUES ('m1')"));
                throw std::runtime_error("handler crashed");
            });
        },
        std::runtime_error);
    // The guard was destroyed while the exception unwound, so the next attempt to lock gets an
    // error.
    auto again = db_.state().conn.lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), kPoisonedLock);
    // The connection behind the poisoned lock holds no open transaction and no half-written row.
    EXPECT_FALSE(raw->in_transaction());
    EXPECT_EQ(raw->query_int("SELECT COUNT(*) FROM meetings").value(), 0);
}
