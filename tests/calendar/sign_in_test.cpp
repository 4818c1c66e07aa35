// The sign-in against one loopback peer playing both providers, with a browser double that
// follows the consent URL to the redirect.
#include "calendar/sign_in.h"

#include "calendar/credentials.h"
#include "calendar/events.h"
#include "calendar_test_util.h"

namespace quorlen::testing {
namespace {

using calendar::sha256_base64url;

// Scripts a successful sign-in for both providers: token exchange, address lookup and first event
// fetch. A test changes one step by calling peer.on again for the same method and path, and the
// newer answer then applies.
class SignInTest : public CalendarTest {
protected:
    SignInTest() {
        peer.on("POST", "/token", ScriptedResponse::json(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3599})"));
        peer.on("GET", "/oauth2/v1/userinfo", ScriptedResponse::json(200, R"({"email":"me@gmail.test","sub":"1"})"));
        peer.on("GET", "/calendar/v3/calendars/primary/events",
                ScriptedResponse::json(200, R"({"items":[{"id":"e1","summary":"Standup","start":{"dateTime":"2030-01-01T09:00:00Z"},"end":{"dateTime":"2030-01-01T09:15:00Z"}}]})"));
        peer.on("POST", "/common/oauth2/v2.0/token", ScriptedResponse::json(200, R"({"access_token":"ms-at","refresh_token":"ms-rt"})"));
        peer.on("GET", "/v1.0/me", ScriptedResponse::json(200, R"({"mail":null,"userPrincipalName":"me@contoso.test"})"));
        peer.on("GET", "/v1.0/me/calendarview", ScriptedResponse::json(200, R"({"value":[]})"));
    }
    // Returns copies in the order the peer recorded them, so index 0 is the earliest request to
    // that path in this test.
    std::vector<RecordedRequest> requests_to(const std::string& path) {
        std::vector<RecordedRequest> out;
        for (auto& r : peer.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    // Changes the settings in memory only; nothing is written to disk here.
    void set_microsoft_client_id(const std::string& id) {
        auto lock = states.get<settings::SettingsState>()->settings.lock();
        (*lock)->microsoftClientId = id;
    }
};

TEST(Pkce, ChallengeIsTheBase64UrlSha256OfTheVerifier) {
    // RFC 7636, appendix B.
    EXPECT_EQ(sha256_base64url("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    auto a = calendar::make_pkce_pair();
    auto b = calendar::make_pkce_pair();
    // 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 bits a
    // character, rounded up.
    EXPECT_EQ(a.verifier.size(), 43u);
    EXPECT_NE(a.verifier, b.verifier);
    // The challenge hashes the verifier's text, not the bytes it was encoded from.
    EXPECT_EQ(a.challenge, sha256_base64url(a.verifier));
    EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_EQ(calendar::make_state().size(), 43u);
}

// Follows one sign-in from end to end: the consent URL, the token exchange, the address lookup,
// the first fetch, and then what is left in the credential store, settings, cache, event stream
// and log.
TEST_F(SignInTest, GoogleSignInStoresTokensAndAddressAndFetchesOnce) {
    EXPECT_EQ(ok("calendar_connect", {{"provider", "google"}}), "me@gmail.test");

    ASSERT_EQ(browser.opened.size(), 1u);
    const std::string& url = browser.opened[0];
    std::string base = peer.base_url() + "/o/oauth2/v2/auth?";
    ASSERT_TRUE(url.starts_with(base)) << url;
    // The pairs keep their percent-encoding, so the expected values below are the encoded forms as
    // sent.
    auto params = split_query(url.substr(base.size()));
    std::vector<std::string> names;
    for (auto& [k, v] : params) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "access_type", "prompt",
                                               "code_challenge", "code_challenge_method", "state"}));
    std::string query = url.substr(base.size());
    EXPECT_EQ(param(query, "client_id"), kClientId);
    // The port is chosen at run time, so only the two ends of the address are compared. The whole
    // encoded value is kept to match against the token request.
    std::string redirect = param(query, "redirect_uri");
    EXPECT_TRUE(redirect.starts_with("http%3A%2F%2F127.0.0.1%3A")) << redirect;
    EXPECT_TRUE(redirect.ends_with("%2Foauth%2Fgoogle")) << redirect;
    EXPECT_EQ(param(query, "scope"), "openid%20email%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.readonly");
    EXPECT_EQ(param(query, "response_type"), "code");
    EXPECT_EQ(param(query, "access_type"), "offline");
    EXPECT_EQ(param(query, "prompt"), "consent");
    EXPECT_EQ(param(query, "code_challenge_method"), "S256");
    EXPECT_EQ(param(query, "state").size(), 43u);

    auto token = requests_to("/token");
    // The count is asserted before indexing, because a missing request would make token[0]
    // invalid.
    ASSERT_EQ(token.size(), 1u);
    auto body = split_query(token[0].body);
    ASSERT_EQ(body.size(), 6u);
    // The slash in the code appears as %2F, encoded once; a second encoding would show %252F.
    EXPECT_EQ(body[0], (std::pair<std::string, std::string>{"code", "4%2F0Ab-code"}));
    EXPECT_EQ(body[1].first, "client_id");
    EXPECT_EQ(body[2], (std::pair<std::string, std::string>{"client_secret", kClientSecret}));
    // OAuth requires the exchange to repeat the redirect address of the consent request exactly,
    // port included.
    EXPECT_EQ(body[3], (std::pair<std::string, std::string>{"redirect_uri", redirect}));
    EXPECT_EQ(body[4], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
    EXPECT_EQ(body[5].first, "code_verifier");
    // The verifier is first sent here, while the consent URL carried only its hash. This ties the
    // exchange to whoever started the sign-in.
    EXPECT_EQ(param(query, "code_challenge"), sha256_base64url(body[5].second)) << "the verifier answers the challenge";
    EXPECT_EQ(token[0].header("Content-Type"), "application/x-www-form-urlencoded");

    auto info = requests_to("/oauth2/v1/userinfo");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].header("Authorization"), "Bearer at-1");
    EXPECT_EQ(requests_to("/calendar/v3/calendars/primary/events").size(), 1u) << "one first fetch";

    EXPECT_EQ(entry("google", "access_token"), "at-1");
    EXPECT_EQ(entry("google", "refresh_token"), "rt-1");
    EXPECT_EQ(entry("google", "email"), "me@gmail.test");
    EXPECT_EQ(current_settings().googleCalendarEmail, "me@gmail.test");
    // Reads the settings back from disk, since the check before it sees only the copy in memory.
    auto saved = settings::load_settings();
    EXPECT_EQ(saved.googleCalendarEmail, "me@gmail.test") << "settings.json follows";
    // The guard is a temporary that ends with this statement, so the list is copied out and not
    // referenced.
    auto cached = **states.get<calendar::CalendarState>()->events.lock();
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].id, "e1");

    // The flag becomes true only if the event was sent and its payload was null.
    bool connected_event = false;
    for (auto& [name, payload] : emitted())
        if (name == "settings:calendar_connected:google") connected_event = payload.is_null();
    EXPECT_TRUE(connected_event);
    EXPECT_EQ(browser.redirect_statuses, std::vector<int>{200});
    EXPECT_NE(browser.redirect_bodies[0].find("Connected"), std::string::npos);
    // Nothing secret in the log: the token, the code or the verifier.
    for (auto& line : log::recent_lines())
        for (std::string secret : {std::string("at-1"), std::string("rt-1"), std::string("0Ab-code"), body[5].second})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    // The address may appear in the log, unlike the tokens, the code and the verifier.
    EXPECT_EQ(log_lines_with("[Google Auth] Connected as me@gmail.test").size(), 1u);
}

TEST_F(SignInTest, ForgedRedirectIsIgnoredAndRefusedConsentClosesTheChannel) {
    browser.choice = BrowserDouble::Choice::ForgedThenAllow;
    EXPECT_EQ(ok("calendar_connect", {{"provider", "google"}}), "me@gmail.test");
    // A redirect that fails the check doesn't end the wait: two forged ones get 404, and the
    // listener still takes the genuine third.
    EXPECT_EQ(browser.redirect_statuses, (std::vector<int>{404, 404, 200})) << "forged redirects get the not-found answer";
    EXPECT_EQ(split_query(requests_to("/token").at(0).body)[0].second, "4%2F0Ab-code");

    browser.choice = BrowserDouble::Choice::Refuse;
    // Clears the page of the earlier success, so that at(0) is the answer to the refusal.
    browser.redirect_bodies.clear();
    EXPECT_EQ(err("calendar_connect", {{"provider", "google"}}), "OAuth channel closed unexpectedly");
    EXPECT_EQ(browser.redirect_bodies.at(0).find("Connected"), std::string::npos);
    // Without a client id the Microsoft call would fail earlier, with a different error, and never
    // reach the refusal. The two providers word the closed channel differently.
    set_microsoft_client_id("ms-client");
    EXPECT_EQ(err("calendar_connect", {{"provider", "microsoft"}}), "OAuth channel closed");
    EXPECT_EQ(requests_to("/common/oauth2/v2.0/token").size(), 0u);
}

TEST_F(SignInTest, MicrosoftSignInSendsPkceAndStateAndStoresTheEmptyAddressToo) {
    EXPECT_EQ(err("calendar_connect", {{"provider", "microsoft"}}),
              "Microsoft client ID not configured. Add it to Settings \u2192 Calendar.");
    EXPECT_TRUE(browser.opened.empty()) << "nothing opened without a client id";

    // The space and the slash show that the id is encoded in both the consent URL and the token
    // body.
    set_microsoft_client_id("my app/id");
    EXPECT_EQ(ok("calendar_connect", {{"provider", "microsoft"}}), "me@contoso.test");
    const std::string& url = browser.opened.at(0);
    std::string base = peer.base_url() + "/common/oauth2/v2.0/authorize?";
    ASSERT_TRUE(url.starts_with(base)) << url;
    std::string query = url.substr(base.size());
    std::vector<std::string> names;
    for (auto& [k, v] : split_query(query)) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "response_mode",
                                               "code_challenge", "code_challenge_method", "state"}));
    EXPECT_EQ(param(query, "client_id"), "my%20app%2Fid");
    EXPECT_EQ(param(query, "scope"), "Calendars.ReadWrite%20offline_access");
    EXPECT_EQ(param(query, "response_mode"), "query");
    EXPECT_TRUE(param(query, "redirect_uri").ends_with("%2Foauth%2Fmicrosoft"));

    auto token = requests_to("/common/oauth2/v2.0/token").at(0);
    auto body = split_query(token.body);
    std::vector<std::string> fields;
    for (auto& [k, v] : body) fields.push_back(k);
    // Unlike the Google exchange, this one sends the scope again and has no client_secret; the
    // verifier alone proves who started it.
    EXPECT_EQ(fields, (std::vector<std::string>{"code", "client_id", "redirect_uri", "grant_type", "scope", "code_verifier"}));
    EXPECT_EQ(param(token.body, "client_id"), "my%20app%2Fid");
    EXPECT_EQ(param(query, "code_challenge"), sha256_base64url(param(token.body, "code_verifier")));
    EXPECT_EQ(requests_to("/v1.0/me").at(0).header("Authorization"), "Bearer ms-at");
    EXPECT_EQ(entry("microsoft", "email"), "me@contoso.test");
    EXPECT_EQ(current_settings().microsoftCalendarEmail, "me@contoso.test");

    // This profile has neither mail nor userPrincipalName. The sign-in still succeeds with an
    // empty address, which overwrites the one stored a moment ago.
    peer.on("GET", "/v1.0/me", ScriptedResponse::json(200, R"({"id":"x"})"));
    EXPECT_EQ(ok("calendar_connect", {{"provider", "microsoft"}}), "");
    EXPECT_EQ(entry("microsoft", "email"), "") << "the empty address is stored as well";
    EXPECT_EQ(current_settings().microsoftCalendarEmail, "");
    for (auto& [name, payload] : emitted()) EXPECT_NE(name, "settings:calendar_connected:google");
}

// Each row fails at its own step. The old refresh token is stored first, to show that a failed
// sign-in leaves earlier credentials in place.
TEST_F(SignInTest, FailuresAndWhatTheyLeaveBehind) {
    store("google", "refresh_token", "old-rt");
    struct Case {
        const char* provider;
        std::optional<ScriptedResponse> token_answer;
        std::string error;
        // Rows that leave this out get true; the provider names refused up front set it to false,
        // as no browser opens for them. Names are case-sensitive: "Apple" is unknown while "apple"
        // is recognised.
        bool opens_browser = true;
    } cases[] = {
        {"apple", std::nullopt, "Apple Calendar is only available on macOS", false},
        {"Apple", std::nullopt, "Unknown provider: Apple", false},
        {"outlook", std::nullopt, "Unknown provider: outlook", false},
        {"google", ScriptedResponse::json(400, R"({"error":"invalid_grant"})"), "Google OAuth error: invalid_grant \u2014 "},
        {"google", ScriptedResponse::json(400, R"({"error":"invalid_client","error_description":"Bad client"})"),
         "Google OAuth error: invalid_client \u2014 Bad client"},
        {"google", ScriptedResponse::json(200, R"({"token_type":"Bearer"})"), "No access_token in Google response"},
        {"google", ScriptedResponse::text(502, "<html>bad gateway</html>"), "Google token parse error: "},
    };
    for (const auto& c : cases) {
        browser.opened.clear();
        // The log is emptied for each row, so the counts of one below belong to this row alone.
        log::clear_recent_lines();
        if (c.token_answer) peer.on("POST", "/token", *c.token_answer);
        std::string error = err("calendar_connect", {{"provider", c.provider}});
        // Only the beginning is compared, because the parse error goes on with details from the
        // JSON parser.
        EXPECT_TRUE(error.starts_with(c.error)) << c.provider << ": " << error;
        EXPECT_EQ(browser.opened.size(), c.opens_browser ? 1u : 0u) << c.provider;
        EXPECT_FALSE(entry("google", "access_token")) << "nothing stored after " << error;
        EXPECT_EQ(entry("google", "refresh_token"), "old-rt");
        // These two lines are expected only when the provider itself answered with an OAuth error.
        if (std::string(c.error).starts_with("Google OAuth error")) {
            EXPECT_EQ(log_lines_with("[Google Auth] Token exchange failed: " + c.error).size(), 1u);
            EXPECT_EQ(log_lines_with("[Google Auth] Exchange failed: redirect_uri=http://127.0.0.1:").size(), 1u);
        }
    }
}

TEST_F(SignInTest, NoRefreshTokenOrAddressKeepsWhatWasStored) {
    store("google", "refresh_token", "old-rt");
    {
        auto lock = states.get<settings::SettingsState>()->settings.lock();
        (*lock)->googleCalendarEmail = "earlier@gmail.test";
    }
    // The answer has no refresh token, and the address lookup below it fails with 401. Neither
    // stops the sign-in.
    peer.on("POST", "/token", ScriptedResponse::json(200, R"({"access_token":"at-2"})"));
    peer.on("GET", "/oauth2/v1/userinfo", ScriptedResponse::json(401, R"({"error":"x"})"));
    EXPECT_EQ(ok("calendar_connect", {{"provider", "google"}}), "");
    EXPECT_EQ(entry("google", "access_token"), "at-2");
    EXPECT_EQ(entry("google", "refresh_token"), "old-rt");
    // With Google an unknown address is not stored and the earlier setting stays, whereas
    // Microsoft stores the empty text.
    EXPECT_FALSE(entry("google", "email"));
    EXPECT_EQ(current_settings().googleCalendarEmail, "earlier@gmail.test");
    EXPECT_EQ(log_lines_with("[Google Auth] Connected as ").size(), 1u);
    int sent = 0;
    // The comparison adds 1 for each match, so a repeated event would be caught as well.
    for (auto& [name, payload] : emitted()) sent += name == "settings:calendar_connected:google";
    EXPECT_EQ(sent, 1);
}

TEST_F(SignInTest, ListenerEndingFirstGivesTheClosedChannelTextAndTheWaitItsOwn) {
    browser.choice = BrowserDouble::Choice::Nothing;
    // The first limit is the wait for a result and the second the life of the listener. With 10 s
    // against 300 ms the listener goes first and closes the channel; swapped to 300 ms against 2
    // s, the wait runs out first.
    calendar::set_sign_in_limits({std::chrono::seconds(10), std::chrono::milliseconds(300)});
    EXPECT_EQ(err("calendar_connect", {{"provider", "google"}}), "OAuth channel closed unexpectedly");
    calendar::set_sign_in_limits({std::chrono::milliseconds(300), std::chrono::seconds(2)});
    // The message is fixed text and says 5 minutes even under the shortened limit.
    EXPECT_EQ(err("calendar_connect", {{"provider", "google"}}), "OAuth timed out after 5 minutes");
}

}  // namespace
}  // namespace quorlen::testing
