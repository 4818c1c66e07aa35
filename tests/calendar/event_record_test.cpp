/*
 * Checks the pure conversion between provider JSON and the common event record, without network or
 * stored state. Google and Microsoft events go through separate parsers that differ on missing
 * zones, date-only times and the comparison of the organiser's address; both return no value when
 * an event lacks something essential. Times are milliseconds since 1970 in UTC throughout, and the
 * last test fixes the range and rounding for turning them back into text.
 */
#include <gtest/gtest.h>

#include "calendar/event_record.h"
#include "core/json.h"

namespace quorlen::calendar {
namespace {

constexpr std::int64_t k0900Utc = 1767258000000;  // 2026-01-01T09:00:00Z
constexpr std::int64_t kHour = 3'600'000;

// Takes the value without a check, so the literals passed here must be valid JSON.
Json parse(const char* text) { return parse_json(text).value(); }

TEST(CalendarEventRecord, GoogleEventsAreReadOrDropped) {
    struct Case {
        const char* label;
        const char* event;
        // Offsets are subtracted to reach UTC: 10:00+01:00 and 04:00-05:00 are both 09:00Z. An
        // event is dropped as a whole when its id is not a string or either of its times is
        // missing or unreadable.
        std::optional<std::int64_t> start;  // nullopt: dropped
        // A date-only time counts as midnight UTC: 2026-01-01 is k0900Utc - 9 h and 2026-01-02 is
        // k0900Utc + 15 h. In the fraction case the end is a date that lies before the start, and
        // the event is still kept.
        std::int64_t end = 0;
        // A missing or numeric summary becomes "(No title)", while an empty string is a title of
        // its own and stays empty.
        const char* title = "";
    } cases[] = {
        {"zoned date-time", R"({"id":"a","summary":"Standup","start":{"dateTime":"2026-01-01T09:00:00Z"},"end":{"dateTime":"2026-01-01T10:00:00Z"}})",
         k0900Utc, k0900Utc + kHour, "Standup"},
        {"+01:00 is an hour earlier in UTC", R"({"id":"a","start":{"dateTime":"2026-01-01T10:00:00+01:00"},"end":{"dateTime":"2026-01-01T11:00:00+01:00"}})",
         k0900Utc, k0900Utc + kHour, "(No title)"},
        {"-05:00 is five hours later", R"({"id":"a","summary":"","start":{"dateTime":"2026-01-01T04:00:00-05:00"},"end":{"dateTime":"2026-01-01T05:00:00.999-05:00"}})",
         k0900Utc, k0900Utc + kHour + 999, ""},
        {"all-day at midnight UTC", R"({"id":"a","summary":7,"start":{"date":"2026-01-01"},"end":{"date":"2026-01-02"}})",
         k0900Utc - 9 * kHour, k0900Utc + 15 * kHour, "(No title)"},
        {"fraction below the millisecond dropped", R"({"id":"a","start":{"dateTime":"2026-01-01T09:00:00.1239Z"},"end":{"date":"2026-01-01"}})",
         k0900Utc + 123, k0900Utc - 9 * kHour, "(No title)"},
        {"no id", R"({"start":{"date":"2026-01-01"},"end":{"date":"2026-01-02"}})", std::nullopt},
        {"numeric id", R"({"id":5,"start":{"date":"2026-01-01"},"end":{"date":"2026-01-02"}})", std::nullopt},
        {"no end", R"({"id":"a","start":{"date":"2026-01-01"}})", std::nullopt},
        {"unreadable start", R"({"id":"a","start":{"dateTime":"tomorrow"},"end":{"date":"2026-01-02"}})", std::nullopt},
        {"impossible date", R"({"id":"a","start":{"date":"2026-02-30"},"end":{"date":"2026-03-01"}})", std::nullopt},
        {"no zone is not RFC 3339", R"({"id":"a","start":{"dateTime":"2026-01-01T09:00:00"},"end":{"date":"2026-01-02"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto event = parse_google_event(parse(c.event), "");
        // ASSERT stops here on a mismatch, so *c.start below is read only when both sides hold a
        // value.
        ASSERT_EQ(event.has_value(), c.start.has_value()) << c.label;
        if (!event) continue;
        EXPECT_EQ(event->startTime, *c.start) << c.label;
        EXPECT_EQ(event->endTime, c.end) << c.label;
        EXPECT_EQ(event->title, c.title) << c.label;
        EXPECT_EQ(event->provider, "google");
        EXPECT_EQ(event->calendarId, "primary");
    }
}

TEST(CalendarEventRecord, MicrosoftTimesWithoutZoneAreUtcAndNegativeOffsetsCount) {
    struct Case {
        const char* start;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"2026-01-01T09:00:00.0000000", k0900Utc},  // Graph's usual form: seven fraction digits, no zone
        {"2026-01-01T09:00:00Z", k0900Utc},
        {"2026-01-01T10:00:00+01:00", k0900Utc},
        {"2026-01-01T04:00:00-05:00", k0900Utc},
        {"2026-01-01", std::nullopt},
        {"", std::nullopt},
        {"9:00", std::nullopt},
    };
    for (const auto& c : cases) {
        // The end is a fixed readable time, so the start alone decides whether the event is kept.
        Json event = {{"id", "m"}, {"start", {{"dateTime", c.start}}}, {"end", {{"dateTime", "2026-01-01T10:00:00"}}}};
        auto parsed = parse_microsoft_event(event, "");
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.start;
        if (parsed) {
            EXPECT_EQ(parsed->startTime, *c.expected) << c.start;
        }
    }
    // The start is readable here; the end has a date but no dateTime, which a Google event may
    // have and a Microsoft one may not.
    Json no_subject = {{"id", "m"}, {"subject", nullptr}, {"start", {{"dateTime", "2026-01-01T09:00:00"}}},
                       {"end", {{"date", "2026-01-01"}}}};
    EXPECT_FALSE(parse_microsoft_event(no_subject, "")) << "Graph events have no date-only form";
}

TEST(CalendarEventRecord, AttendeesLinksAndOrganiser) {
    Json google = parse(R"({"id":"g","start":{"date":"2026-01-01"},"end":{"date":"2026-01-01"},
        "location":"Room 1","hangoutLink":"https://meet/x",
        "conferenceData":{"entryPoints":[{"entryPointType":"phone","uri":"tel:1"}]},
        "organizer":{"email":"Me@Example.com"},
        "attendees":[{"email":"a@x.org","displayName":"Ann"},{"displayName":"No Mail"},{"email":"b@x.org"},{"email":3}]})");
    auto g = parse_google_event(google, "me@example.com").value();
    ASSERT_EQ(g.attendees.size(), 2u);
    EXPECT_EQ(g.attendees[0].name, "Ann");
    EXPECT_EQ(g.attendees[1].name, "b@x.org") << "without a display name the address is the name";
    EXPECT_EQ(g.meetingUrl, "https://meet/x") << "hangoutLink wins over entry points";
    EXPECT_EQ(g.location, "Room 1");
    EXPECT_FALSE(g.isOrganiser) << "Google compares the organiser byte for byte";
    EXPECT_TRUE(parse_google_event(google, "Me@Example.com")->isOrganiser);
    // Without hangoutLink the parser falls back to conferenceData; the sole entry point is a phone
    // one, and its uri is taken all the same.
    google.erase("hangoutLink");
    EXPECT_EQ(parse_google_event(google, "")->meetingUrl, "tel:1") << "the first entry point, whatever its kind";

    // Microsoft nests the same facts deeper: the address sits in emailAddress and the place in
    // location.displayName. The attendee with a name but no address is skipped, as with Google.
    Json microsoft = parse(R"({"id":"m","subject":"Plan","start":{"dateTime":"2026-01-01T09:00:00"},
        "end":{"dateTime":"2026-01-01T10:00:00"},"location":{"displayName":"Room 2"},
        "onlineMeeting":{"joinUrl":"https://teams/x"},"organizer":{"emailAddress":{"address":"Me@Example.com"}},
        "attendees":[{"emailAddress":{"address":"c@x.org","name":"Cy"}},{"emailAddress":{"name":"none"}},{"emailAddress":{"address":"d@x.org"}}]})");
    auto m = parse_microsoft_event(microsoft, "me@example.com").value();
    EXPECT_TRUE(m.isOrganiser) << "Microsoft compares ASCII letters without case";
    EXPECT_EQ(m.location, "Room 2");
    EXPECT_EQ(m.meetingUrl, "https://teams/x");
    ASSERT_EQ(m.attendees.size(), 2u);
    EXPECT_EQ(m.attendees[1].name, "d@x.org");

    // Compared as text, so the key names and their order are fixed as well. endTime is startTime
    // plus 3,600,000 ms, one hour.
    EXPECT_EQ(dump_json(to_json(m)),
              R"({"id":"m","title":"Plan","startTime":1767258000000,"endTime":1767261600000,)"
              R"("attendees":[{"name":"Cy","email":"c@x.org"},{"name":"d@x.org","email":"d@x.org"}],)"
              R"("location":"Room 2","meetingUrl":"https://teams/x","provider":"microsoft","calendarId":"primary","isOrganiser":true})");
}

TEST(CalendarEventRecord, UtcSecondsCutTowardsTheEarlierSecondWithinTheRange) {
    EXPECT_EQ(format_utc_seconds(k0900Utc + 999), "2026-01-01T09:00:00");
    // -1 is 23:59:59.999 on the last day of 1969. Plain integer division by 1000 would round
    // towards zero and give 1970-01-01T00:00:00, so negative values need rounding down.
    EXPECT_EQ(format_utc_seconds(-1), "1969-12-31T23:59:59");
    EXPECT_EQ(format_utc_seconds(kMaxMillis), "9999-12-31T23:59:59");
    EXPECT_EQ(format_utc_seconds(kMinMillis), "0000-01-01T00:00:00");
    // One millisecond beyond either limit already gives no value. The 64-bit extremes below must
    // be turned away too, with no overflow on the way.
    EXPECT_FALSE(format_utc_seconds(kMaxMillis + 1));
    EXPECT_FALSE(format_utc_seconds(kMinMillis - 1));
    EXPECT_FALSE(format_utc_seconds(std::numeric_limits<std::int64_t>::max()));
    EXPECT_FALSE(format_utc_seconds(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(parse_rfc3339_millis("9999-12-31T23:59:59.999Z"), kMaxMillis);
    // 23:59:59 at -01:00 is 00:59:59Z on the next day, in year 10000. The limit applies to the
    // instant in UTC and not to the digits as written.
    EXPECT_FALSE(parse_rfc3339_millis("9999-12-31T23:59:59-01:00")) << "past the last representable instant";
}

}  // namespace
}  // namespace quorlen::calendar
