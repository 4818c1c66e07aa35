#include <gtest/gtest.h>

#include "core/uuid.h"
#include "keyring_store/credential_store.h"

using namespace quorlen::keyring_store;

// Runs against the real Secret Service daemon that scripts/test.sh starts.
TEST(SecretServiceStore, StoresReadsAndDeletesEntries) {
    auto& store = credential_store();
    std::string account = "test-account-" + quorlen::uuid_v4();
    auto missing = store.get(kService, account);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(store.set(kService, account, "s3cret value"));
    auto found = store.get(kService, account);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->value_or(""), "s3cret value");

    ASSERT_TRUE(store.set(kService, account, "replaced"));
    EXPECT_EQ(store.get(kService, account)->value_or(""), "replaced");
    // another service with the same account is a separate entry
    EXPECT_FALSE(store.get("other-service", account)->has_value());

    EXPECT_TRUE(*store.remove(kService, account));
    EXPECT_FALSE(*store.remove(kService, account));
    EXPECT_FALSE(store.get(kService, account)->has_value());
}
