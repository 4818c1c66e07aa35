// The event listing against the loopback peer: token refresh, look-ahead, merge order.
#include "calendar/events.h"

#include "calendar_test_util.h"
#include "core/time.h"

namespace quorlen::testing {
namespace {

constexpr const char* kGooglePath = "/calendar/v3/calendars/primary/events";
constexpr const char* kGraphPath = "/v1.0/me/calendarview";

// Builds an answer with one event whose end equals its start. Both arguments are spliced in
// unescaped, so they must not contain quotes or backslashes.
std::string google_items(const std::string& id, const std::string& start) {
    return R"({"items":[{"id":")" + id + R"(","start":{"dateTime":")" + start + R"("},"end":{"dateTime":")" + start + R"("}}]})";
}

// Tests script the peer, call fetch(), then look at the recorded requests, the stored entries and
// the log. Scripting the same method and path again replaces the earlier answer, which several
// tests use to change a provider's behaviour midway.
class EventsTest : public CalendarTest {
protected:
    // Answers 401 to every token but `good`.
    void google_accepts(const std::string& good, std::string body) {
        // The lambda copies both strings because the peer calls it during later requests, when the
        // arguments of this helper may be gone.
        peer.on("GET", kGooglePath, [good, body](const RecordedRequest& r) {
            if (r.header("Authorization") != "Bearer " + good) return ScriptedResponse::json(401, R"({"error":"expired"})");
            return ScriptedResponse::json(200, body);
        });
    }
    // Returns copies in the order the peer lists them, so index 0 is the first request to that
    // path.
    std::vector<RecordedRequest> requests_to(const std::string& path) {
        std::vector<RecordedRequest> out;
        for (auto& r : peer.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    // Goes through ok(), so every test also expects the command itself to succeed, even when a
    // provider fails.
    Json fetch() { return ok("calendar_get_events"); }
};

TEST_F(EventsTest, NothingConnectedAsksNobody) {
    // With no token stored the result is an empty array, not null or an error.
    EXPECT_EQ(fetch(), Json::array());
    EXPECT_EQ(peer.request_count(), 0u);
    EXPECT_TRUE(log_lines_with("[Calendar]").empty());
}

TEST_F(EventsTest, An401IsRenewedOnceAndARotatedRefreshTokenIsKept) {
    // The path tested here is: GET with "stale" gives 401, POST to /token with rt-1 gives "fresh",
    // and a second GET with "fresh" gives the event.
    store("google", "access_token", "stale");
    store("google", "refresh_token", "rt-1");
    store("google", "email", "me@gmail.test");
    google_accepts("fresh", google_items("g1", "2030-01-01T09:00:00Z"));
    peer.on("POST", "/token", ScriptedResponse::json(200, R"({"access_token":"fresh","refresh_token":"rt-2","expires_in":3599})"));

    Json got = fetch();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], "g1");
    EXPECT_EQ(entry("google", "access_token"), "fresh");
    EXPECT_EQ(entry("google", "refresh_token"), "rt-2") << "a rotated refresh token replaces the stored one";
    auto refresh = requests_to("/token");
    ASSERT_EQ(refresh.size(), 1u);
    // The form must carry rt-1, the token stored before the call, and not the one that comes back.
    // The client id is percent-encoded.
    EXPECT_EQ(refresh[0].body, std::string("client_id=") + calendar::percent_encode_component(kClientId) +
                                   "&client_secret=" + kClientSecret + "&refresh_token=rt-1&grant_type=refresh_token");
    // Two in all: the refused request and its one repeat with the new token.
    EXPECT_EQ(requests_to(kGooglePath).size(), 2u);
    // The list returned to the caller is also left in CalendarState, in the same order and form.
    EXPECT_EQ(dump_json(to_json(**states.get<calendar::CalendarState>()->events.lock())), dump_json(got)) << "cached";

    // Without a new refresh token in the answer the stored one stays.
    store("google", "access_token", "stale");
    // An empty refresh_token counts as none. Storing it would overwrite rt-2 and leave nothing to
    // renew with next time.
    peer.on("POST", "/token", ScriptedResponse::json(200, R"({"access_token":"fresh","refresh_token":""})"));
    fetch();
    EXPECT_EQ(entry("google", "refresh_token"), "rt-2");
}

TEST_F(EventsTest, ProviderFailuresAreLoggedAndTheOtherProviderStillCounts) {
    store("google", "access_token", "stale");
    store("google", "refresh_token", "rt");
    store("microsoft", "access_token", "ms");
    // No token in this test equals "never", so the renewed one is refused as well. Without a limit
    // of one renewal per fetch this would go round forever.
    google_accepts("never", "{}");
    peer.on("POST", "/token", ScriptedResponse::json(200, R"({"access_token":"still-stale"})"));
    peer.on("GET", kGraphPath, ScriptedResponse::json(200, R"({"value":[{"id":"m1","start":{"dateTime":"2030-01-01T09:00:00.0000000"},"end":{"dateTime":"2030-01-01T10:00:00.0000000"}}]})"));

    Json got = fetch();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], "m1");
    EXPECT_EQ(requests_to("/token").size(), 1u) << "no second refresh";
    // The second 401 ends Google's part with a single log line, while Microsoft's event is still
    // returned.
    EXPECT_EQ(log_lines_with("[Calendar] Google fetch error: 401 Unauthorized").size(), 1u);

    struct Case {
        ScriptedResponse google;
        // nullopt leaves the /token answer scripted before in place; the cases that set it are
        // those where Google answers 401.
        std::optional<ScriptedResponse> refresh;
        // Matched as a part of the line, since the end of a parse error is the parser's own
        // wording. A 200 answer without items counts as an empty list and logs nothing, whereas a
        // 200 that is not JSON is an error.
        std::string logged;  // empty: nothing logged
    } cases[] = {
        {ScriptedResponse::json(500, R"({"error":"boom"})"), std::nullopt, "[Calendar] Google events HTTP 500"},
        {ScriptedResponse::text(403, "forbidden"), std::nullopt, "[Calendar] Google events HTTP 403"},
        {ScriptedResponse::text(200, "not json"), std::nullopt, "[Calendar] Google fetch error: Google events parse error: "},
        {ScriptedResponse::json(200, R"({"kind":"calendar#events"})"), std::nullopt, ""},
        {ScriptedResponse::json(401, "{}"), ScriptedResponse::json(400, R"({"error":"invalid_grant"})"),
         R"([Calendar] Google fetch error: No access_token in refresh response: {"error":"invalid_grant"})"},
        {ScriptedResponse::json(401, "{}"), ScriptedResponse::text(200, "<html>"), "[Calendar] Google fetch error: "},
    };
    for (const auto& c : cases) {
        // Lines of earlier cases would otherwise be counted in the size check below.
        log::clear_recent_lines();
        peer.on("GET", kGooglePath, c.google);
        if (c.refresh) peer.on("POST", "/token", *c.refresh);
        EXPECT_EQ(fetch().size(), 1u) << "Microsoft's event stays";
        auto lines = log_lines_with("[Calendar]");
        if (c.logged.empty()) {
            // The message after << is evaluated only when the check fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.logged;
            EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        }
        // The search also catches "still-stale", the token from the first renewal, because it
        // contains the same word.
        for (auto& line : lines) EXPECT_EQ(line.find("stale"), std::string::npos) << "no token in the log";
    }

    // Without a refresh token an 401 ends the leg.
    keyring_store::credential_store().remove(keyring_store::kService, calendar::token_account("google", "refresh_token"));
    // The refresh token is gone now, so the 401 scripted next can no longer lead to a renewal.
    log::clear_recent_lines();
    peer.on("GET", kGooglePath, ScriptedResponse::json(401, "{}"));
    fetch();
    EXPECT_EQ(log_lines_with("[Calendar] Google fetch error: No Google refresh token").size(), 1u);
}

TEST_F(EventsTest, MicrosoftRefreshSendsTheClientIdEvenEmpty) {
    store("microsoft", "access_token", "old");
    store("microsoft", "refresh_token", "ms-rt");
    // Refuses everything but the token that the scripted renewal hands out, so an empty list
    // without a renewal is not possible here.
    peer.on("GET", kGraphPath, [](const RecordedRequest& r) {
        if (r.header("Authorization") != "Bearer new") return ScriptedResponse::json(401, "{}");
        return ScriptedResponse::json(200, R"({"value":[]})");
    });
    peer.on("POST", "/common/oauth2/v2.0/token", ScriptedResponse::json(200, R"({"access_token":"new","refresh_token":"ms-rt-2"})"));
    fetch();
    auto refresh = requests_to("/common/oauth2/v2.0/token");
    ASSERT_EQ(refresh.size(), 1u);
    // The client id is empty here, and the field is sent all the same. Unlike Google's form there
    // is no client_secret, but there is a scope, with its space written as %20.
    EXPECT_EQ(refresh[0].body, "client_id=&refresh_token=ms-rt&grant_type=refresh_token&scope=Calendars.ReadWrite%20offline_access");
    EXPECT_EQ(entry("microsoft", "access_token"), "new");
    EXPECT_EQ(entry("microsoft", "refresh_token"), "ms-rt-2");
}

TEST_F(EventsTest, MergedListIsStableByStartGoogleFirst) {
    store("google", "access_token", "g");
    store("microsoft", "access_token", "m");
    // Google's events arrive out of order and one lacks an id, so the test covers both sorting and
    // dropping.
    peer.on("GET", kGooglePath, ScriptedResponse::json(200, R"({"items":[
        {"id":"g-late","start":{"dateTime":"2030-01-01T11:00:00Z"},"end":{"dateTime":"2030-01-01T12:00:00Z"}},
        {"id":"g-same","start":{"dateTime":"2030-01-01T10:00:00Z"},"end":{"dateTime":"2030-01-01T11:00:00Z"}},
        {"summary":"dropped: no id","start":{"dateTime":"2030-01-01T10:00:00Z"},"end":{"dateTime":"2030-01-01T11:00:00Z"}}]})"));
    // m-early is written as 04:00-05:00, which is 09:00Z. It comes before the 10:00 events because
    // instants are compared, not the written hours.
    peer.on("GET", kGraphPath, ScriptedResponse::json(200, R"({"value":[
        {"id":"m-same","start":{"dateTime":"2030-01-01T10:00:00"},"end":{"dateTime":"2030-01-01T11:00:00"}},
        {"id":"m-early","start":{"dateTime":"2030-01-01T04:00:00-05:00"},"end":{"dateTime":"2030-01-01T05:00:00-05:00"}}]})"));
    std::vector<std::string> ids;
    for (auto& e : fetch()) ids.push_back(e["id"]);
    // g-same and m-same both start at 10:00Z. Google's comes first because the sort keeps the
    // order in which equal starts were merged.
    EXPECT_EQ(ids, (std::vector<std::string>{"m-early", "g-same", "m-same", "g-late"}));
}

TEST_F(EventsTest, LookAheadSettingAndQueryParameters) {
    store("google", "access_token", "g");
    store("microsoft", "access_token", "m");
    peer.on("GET", kGooglePath, ScriptedResponse::json(200, R"({"items":[]})"));
    peer.on("GET", kGraphPath, ScriptedResponse::json(200, R"({"value":[]})"));
    struct Case {
        // The raw text of the row, read as JSON. A number or a string of digits counts, and "+14"
        // in a string too; a leading blank, a fraction, a sign below zero or another type gives
        // the default of 7. 0 is valid and gives an empty window.
        const char* stored;  // nullptr: no row
        // The largest accepted value is 4294967295, the top of 32 unsigned bits; one more falls
        // back to 7. That many days is over 11 million years, so the end is held at the last
        // second of year 9999.
        std::int64_t days;   // -1: the window ends at the last representable second
    } cases[] = {
        {nullptr, 7}, {"14", 14}, {"\"14\"", 14}, {"\"+14\"", 14}, {"-1", 7}, {"2.5", 7}, {"\"abc\"", 7}, {"\"\"", 7},
        {"true", 7}, {"null", 7}, {"[14]", 7}, {"\" 14\"", 7}, {"0", 0}, {"4294967296", 7}, {"4294967295", -1},
        {"\"4294967295\"", -1}, {"not json", 7},
    };
    for (const auto& c : cases) {
        // Removes the row of the previous case, so that the nullptr case finds none and the insert
        // meets no existing key.
        exec("DELETE FROM app_settings WHERE key = 'calendar.lookAheadDays'");
        if (c.stored) {
            // The connection lock ends with this block, before fetch() needs the database to read
            // the setting.
            auto conn = db_.lock();
            ASSERT_TRUE(conn->execute("INSERT INTO app_settings (key, value) VALUES ('calendar.lookAheadDays', ?1)", c.stored));
        }
        // Without this, at(0) below would return the request of the first case each time.
        peer.clear_requests();
        // Cut to the whole second because the query carries no fraction. At 10:00:00.700 the
        // request says 10:00:00, which would lie before an uncut lower bound.
        std::int64_t before = unix_millis_now() / 1000 * 1000;
        fetch();
        std::int64_t after = unix_millis_now();
        auto google = requests_to(kGooglePath).at(0);
        auto params = split_query(google.query);
        ASSERT_EQ(params.size(), 5u);
        EXPECT_EQ(params[2], (std::pair<std::string, std::string>{"singleEvents", "true"}));
        EXPECT_EQ(params[3], (std::pair<std::string, std::string>{"orderBy", "startTime"}));
        EXPECT_EQ(params[4], (std::pair<std::string, std::string>{"maxResults", "50"}));
        // The colons are percent-encoded in the query, so the value is decoded before it is
        // parsed.
        auto min = calendar::parse_rfc3339_millis(BrowserDouble::decode(params[0].second));
        auto max = calendar::parse_rfc3339_millis(BrowserDouble::decode(params[1].second));
        ASSERT_TRUE(min && max) << params[0].second;
        EXPECT_TRUE(*min >= before && *min <= after) << (c.stored ? c.stored : "no row");
        // For 14 days the difference must be exactly 1,209,600,000 ms, which needs both ends to
        // come from one clock reading.
        if (c.days < 0) EXPECT_EQ(params[1].second, "9999-12-31T23%3A59%3A59Z");
        else EXPECT_EQ(*max - *min, c.days * 86'400'000) << (c.stored ? c.stored : "no row");

        auto graph = split_query(requests_to(kGraphPath).at(0).query);
        ASSERT_EQ(graph.size(), 4u);
        EXPECT_EQ(graph[0].first, "startDateTime");
        // "2030-01-01T09:00:00" has 19 characters, and each of its two colons grows from one to
        // three as %3A: 19 + 4 = 23. A Z or a fraction would make it longer.
        EXPECT_EQ(graph[0].second.size(), 23u) << "no zone, no fraction: " << graph[0].second;
        // split_query leaves names and values encoded, so the dollar sign shows as %24.
        EXPECT_EQ(graph[2], (std::pair<std::string, std::string>{"%24top", "50"}));
        EXPECT_EQ(graph[3], (std::pair<std::string, std::string>{"%24orderby", "start%2FdateTime"}));
    }
}

TEST_F(EventsTest, TheLookAheadDefaultsWithoutADatabase) {
    // Nothing is registered in these states, so a handle built on them finds no database and the
    // default of 7 applies.
    lib::ManagedStates bare;
    lib::AppHandle no_db(bare, events, runtime, host);
    EXPECT_EQ(calendar::calendar_look_ahead_days(no_db), 7u);
    exec("INSERT INTO app_settings (key, value) VALUES ('calendar.lookAheadDays', '3')");
    // The same call through the fixture's handle finds the row, so the 7 above comes from the
    // missing database and not from a failed read.
    EXPECT_EQ(calendar::calendar_look_ahead_days(app), 3u);
}

}  // namespace
}  // namespace quorlen::testing
