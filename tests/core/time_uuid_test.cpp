/*
 * Checks time texts against fixed Unix milliseconds and generated UUIDs against their layout and
 * order. Times are formatted, parsed, and sent through both in turn.
 */
#include <gtest/gtest.h>

#include <gmock/gmock.h>
#include <set>

#include "core/time.h"
#include "core/uuid.h"

using namespace std::chrono;

TEST(Time, Rfc3339UsesFewestFractionDigitsAndNumericOffset) {
    auto base = quorlen::from_unix_millis(1765825685000);  // 2025-12-15T19:08:05Z
    EXPECT_EQ(quorlen::format_rfc3339(base), "2025-12-15T19:08:05+00:00");
    // Fraction digits come in groups of three, hence .120 and not .12.
    EXPECT_EQ(quorlen::format_rfc3339(base + milliseconds(120)), "2025-12-15T19:08:05.120+00:00");
    EXPECT_EQ(quorlen::format_rfc3339(base + microseconds(5)), "2025-12-15T19:08:05.000005+00:00");
    EXPECT_EQ(quorlen::format_rfc3339(base + nanoseconds(7)), "2025-12-15T19:08:05.000000007+00:00");
    EXPECT_EQ(quorlen::format_sqlite_datetime(base), "2025-12-15 19:08:05");
}

TEST(Time, ParsesBothStoredForms) {
    EXPECT_EQ(quorlen::parse_sqlite_datetime("2026-04-24 10:00:00"), 1777024800000);
    EXPECT_EQ(quorlen::parse_sqlite_datetime("2026-04-24T10:00:00Z"), 1777024800000);
    // 12:00 at +02:00 is 10:00 UTC, so the result is the value above plus 500 ms.
    EXPECT_EQ(quorlen::parse_sqlite_datetime("2026-04-24T12:00:00.5+02:00"), 1777024800500);
    // Unreadable text and impossible dates give 0, which a caller cannot tell from the Unix epoch.
    EXPECT_EQ(quorlen::parse_sqlite_datetime("yesterday"), 0);
    EXPECT_EQ(quorlen::parse_sqlite_datetime("2026-02-30 10:00:00"), 0);
    EXPECT_FALSE(quorlen::parse_rfc3339("2026-04-24 10:00:00"));
    auto now = quorlen::now();
    auto round = quorlen::parse_rfc3339(quorlen::format_rfc3339(now));
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, now);
}

TEST(Uuid, VersionsAndOrdering) {
    using ::testing::MatchesRegex;
    // The fixed 4 is the version digit, and [89ab] holds the variant bits.
    const char* v4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
    const char* v7 = "[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
    EXPECT_THAT(quorlen::uuid_v4(), MatchesRegex(v4));
    std::string previous = quorlen::uuid_v7();
    EXPECT_THAT(previous, MatchesRegex(v7));
    for (int i = 0; i < 5000; ++i) {
        std::string next = quorlen::uuid_v7();
        // Strictly less: ids made within the same millisecond must still rise when compared as
        // text.
        ASSERT_LT(previous, next);
        previous = next;
    }
}
