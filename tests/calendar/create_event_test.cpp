/*
 * Runs the calendar_create_event command against a scripted peer and checks two things: the exact
 * JSON body each provider receives, and the error text the caller gets back. Each test stores
 * tokens and scripts the peer's answers first, then calls the command through ok() or err() and
 * reads what the peer recorded. Stored tokens, scripted answers and the request count carry over
 * from step to step within a test, so moving a step changes what the later ones see.
 */
#include "calendar/create_event.h"

#include "calendar/event_record.h"
#include "calendar_test_util.h"

namespace quorlen::testing {
namespace {

constexpr std::int64_t k0900Utc = 1767258000000;  // 2026-01-01T09:00:00Z

class CreateEventTest : public CalendarTest {
protected:
    Json args(const std::string& provider, std::int64_t start, std::int64_t end, Json attendees = Json::array()) {
        return {{"provider", provider}, {"title", "Plan"}, {"startMs", start}, {"endMs", end}, {"attendees", attendees}};
    }
};

TEST_F(CreateEventTest, BodiesPerProvider) {
    store("google", "access_token", "g-token");
    store("microsoft", "access_token", "m-token");
    peer.on("POST", "/calendar/v3/calendars/primary/events", ScriptedResponse::json(200, R"({"id":"new"})"));
    peer.on("POST", "/v1.0/me/events", ScriptedResponse::json(201, R"({"id":"new"})"));

    // k0900Utc + 999 is 09:00:00.999 and goes out as 09:00:00Z; k0900Utc - 1000 is a whole second
    // earlier, 08:59:59Z.
    EXPECT_EQ(ok("calendar_create_event", args("google", k0900Utc + 999, k0900Utc - 1000, {"a@x.org", "b@x.org"})), nullptr);
    auto google = peer.last();
    EXPECT_EQ(google.header("Authorization"), "Bearer g-token");
    // The body is compared as one string, so key order and the absence of further keys are fixed
    // too.
    EXPECT_EQ(google.body,
              R"({"summary":"Plan","start":{"dateTime":"2026-01-01T09:00:00Z"},"end":{"dateTime":"2026-01-01T08:59:59Z"},)"
              R"("attendees":[{"email":"a@x.org"},{"email":"b@x.org"}]})")
        << "milliseconds cut; an end before the start is sent as it is";

    // 1800'000 ms is half an hour, hence 09:30:00. Here the zone travels in a timeZone field and
    // dateTime carries no Z.
    EXPECT_EQ(ok("calendar_create_event", args("microsoft", k0900Utc, k0900Utc + 1800'000, {"c@x.org"})), nullptr);
    auto microsoft = peer.last();
    EXPECT_EQ(microsoft.header("Authorization"), "Bearer m-token");
    EXPECT_EQ(microsoft.body,
              R"({"subject":"Plan","start":{"dateTime":"2026-01-01T09:00:00","timeZone":"UTC"},)"
              R"("end":{"dateTime":"2026-01-01T09:30:00","timeZone":"UTC"},)"
              R"("attendees":[{"emailAddress":{"address":"c@x.org"},"type":"required"}]})");
    // With no attendees the key is still sent, holding an empty array.
    EXPECT_EQ(ok("calendar_create_event", args("microsoft", k0900Utc, k0900Utc)), nullptr);
    EXPECT_NE(peer.last().body.find(R"("attendees":[])"), std::string::npos);
}

TEST_F(CreateEventTest, Errors) {
    store("google", "access_token", "g-token");
    peer.on("POST", "/calendar/v3/calendars/primary/events", ScriptedResponse::json(401, R"({"error":{"code":401}})"));
    peer.on("POST", "/v1.0/me/events", ScriptedResponse::text(500, "<html>oops</html>"));
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    struct Case {
        Json args;
        // The cases follow the order of the checks: provider word (case matters), token, start,
        // end, then the request. Only Google has a token here, so huge gives "Not connected" for
        // Microsoft but "Invalid start_ms" for Google.
        const char* error;
    } cases[] = {
        {args("Google", 0, 0), "Unsupported provider for event creation: Google"},
        {args("apple", 0, 0), "Unsupported provider for event creation: apple"},
        {args("microsoft", huge, 0), "Not connected to Microsoft Calendar"},  // the token test comes first
        {args("google", huge, 0), "Invalid start_ms"},
        {args("google", std::numeric_limits<std::int64_t>::min(), 0), "Invalid start_ms"},
        {args("google", 0, calendar::kMaxMillis + 1), "Invalid end_ms"},
        {args("google", k0900Utc, k0900Utc), R"(Google create event error: {"error":{"code":401}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(err("calendar_create_event", c.args), c.error) << dump_json(c.args);
    EXPECT_EQ(peer.request_count(), 1u) << "only the last case reaches the provider";

    store("microsoft", "access_token", "m-token");
    // The scripted 500 answer is HTML, not JSON, so the message shows null where the provider's
    // error object would stand.
    EXPECT_EQ(err("calendar_create_event", args("microsoft", k0900Utc, k0900Utc)), "Microsoft create event error: null");
    Json fractional = args("google", 0, 0);
    fractional["startMs"] = 1.5;
    EXPECT_NE(err("calendar_create_event", fractional).find("startMs"), std::string::npos);
    Json too_big = args("google", 0, 0);
    // 1e300 is a whole number but far beyond 64 bits; like 1.5 above, it is refused with a message
    // naming the argument.
    too_big["endMs"] = 1e300;
    EXPECT_NE(err("calendar_create_event", too_big).find("endMs"), std::string::npos);

    store("google", "access_token", "bad\r\ntoken");
    std::string sent_with_newline = err("calendar_create_event", args("google", k0900Utc, k0900Utc));
    EXPECT_TRUE(sent_with_newline.starts_with("Create event failed: ")) << sent_with_newline;
    EXPECT_EQ(sent_with_newline.find("token"), std::string::npos) << "the client refuses it before sending; no token shown";
    // The two are the Google 401 from the table and the Microsoft 500; the calls with bad
    // arguments or a bad token add none.
    EXPECT_EQ(peer.request_count(), 2u);
}

}  // namespace
}  // namespace quorlen::testing
