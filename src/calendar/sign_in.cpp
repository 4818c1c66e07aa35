/*
 * Runs the OAuth authorization-code sign-in with PKCE for Google and Microsoft: start the loopback
 * listener, open the consent page, wait for the code, trade it for tokens and store them in the
 * keyring. Both flows share open_consent, wait_for_code and lookup_address, and differ in where
 * the client id comes from and in the token request. The verifier and state are made afresh for
 * each sign-in and are not stored. After a success calendar_oauth_connect refills the event cache.
 */
#include "calendar/sign_in.h"

#include <mutex>

#include "calendar/calendar_state.h"
#include "calendar/credentials.h"
#include "calendar/events.h"
#include "calendar/oauth_listener.h"
#include "calendar/provider_http.h"
#include "core/log.h"
#include "core/uuid.h"
#include "lib/command.h"
#include "settings/settings.h"

namespace quorlen::calendar {

namespace {

constexpr const char* kGoogleScope = "openid email https://www.googleapis.com/auth/calendar.readonly";

std::mutex g_limits_mutex;
SignInLimits g_limits;

// Returns a copy, so a change through set_sign_in_limits affects later reads but not a wait
// already running.
SignInLimits limits() {
    std::lock_guard<std::mutex> lock(g_limits_mutex);
    return g_limits;
}

// Encodes nothing, unlike form_encode: callers must pass values already percent-encoded, or an "&"
// inside one would start a new parameter.
std::string query_string(const Fields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out.push_back('&');
        out += name;
        out.push_back('=');
        out += value;
    }
    return out;
}

// A body that is no object, a missing member and a member of another type all give the empty
// string; has_string tells these apart from a member that is really empty.
std::string string_member(const Json& body, const char* name) {
    if (!body.is_object()) return {};
    auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_string(const Json& body, const char* name) {
    if (!body.is_object()) return false;
    auto it = body.find(name);
    return it != body.end() && it->is_string();
}

// The account lookup never fails the sign-in: any failure gives the empty address.
std::string lookup_address(const std::string& url, const std::string& access_token,
                           std::initializer_list<const char*> members) {
    // The HTTP status is not looked at: an error answer without the wanted members ends as the
    // empty address.
    auto answer = http_get_bearer(url, access_token);
    if (!answer) return {};
    auto body = parse_json(answer->body);
    if (!body) return {};
    // The first member that holds a string wins, in the order given. For Microsoft a null "mail"
    // falls through to "userPrincipalName"; an empty string counts as found.
    for (const char* name : members)
        if (has_string(*body, name)) return string_member(*body, name);
    return {};
}

// The redirect URI is kept beside the listener because the token request must repeat exactly the
// value the consent page was given.
struct Consent {
    OAuthListener listener;
    std::string redirect_uri;
};

// The parameters come from a callback because the redirect URI contains the port, which is known
// only once the listener is bound.
Result<Consent> open_consent(const lib::AppHandle& app, const std::string& provider, const std::string& authorize_base,
                             const std::function<Fields(const std::string& redirect_uri)>& parameters,
                             const std::string& state) {
    auto listener = QTRY(start_oauth_listener(app.runtime(), provider, state, limits().listener));
    // The path must equal the one start_oauth_listener builds from the same provider name, since
    // the listener compares it exactly.
    std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener.port) + "/oauth/" + provider;
    std::string url = authorize_base + "?" + query_string(parameters(redirect_uri));
    // Opened only after the listener is up, so the redirect cannot arrive at a port nobody listens
    // on. If this fails the sign-in ends here, while the listener runs on until its lifetime is
    // over.
    QCHECK_CTX("Failed to open browser: ", app.host().open_url(url));
    return Consent{std::move(listener), std::move(redirect_uri)};
}

Result<std::string> wait_for_code(CodeChannel& channel, const char* closed_text) {
    std::string code;
    // Closed covers both a redirect without a code and a listener that ended by itself, so each
    // caller supplies its own wording for it.
    switch (channel.wait(limits().wait, code)) {
        case CodeChannel::Outcome::Code: return code;
        case CodeChannel::Outcome::Closed: return fail(closed_text);
        case CodeChannel::Outcome::TimedOut: break;
    }
    return fail("OAuth timed out after 5 minutes");
}

// `field` is a pointer to member, so one function serves both providers. A missing state, a failed
// lock and a failed save are all passed over: the tokens are stored by then and the sign-in
// stands.
void set_settings_email(const lib::AppHandle& app, std::optional<std::string> settings::Settings::*field,
                        const std::string& address) {
    auto* state = app.states().get<settings::SettingsState>();
    if (!state) return;
    auto lock = state->settings.lock();
    if (!lock) return;
    // Copied before the change, because save_settings takes the old settings as well as the new.
    // The lock is held from here through the save, so no other change under it can come in
    // between.
    settings::Settings previous = **lock;
    (*lock).get().*field = address;
    (void)settings::save_settings(**lock, previous);
}

// Nothing is stored until the exchange has succeeded, so a sign-in that is abandoned or refused
// leaves earlier tokens as they were.
Result<std::string> google_sign_in(const lib::AppHandle& app) {
    // Loaded first, so a missing registration fails before a port is bound or a browser opened.
    auto client = QTRY(google_client());
    PkcePair pkce = make_pkce_pair();
    std::string state = make_state();
    auto consent = QTRY(open_consent(
        app, "google", endpoints().google_accounts + "/o/oauth2/v2/auth",
        [&](const std::string& redirect_uri) -> Fields {
            // query_string does not encode, so values that may hold reserved characters are
            // encoded here; the plain words need no encoding.
            return {{"client_id", percent_encode_component(client.client_id)},
                    {"redirect_uri", percent_encode_component(redirect_uri)},
                    {"response_type", "code"},
                    {"scope", percent_encode_component(kGoogleScope)},
                    {"access_type", "offline"},
                    {"prompt", "consent"},
                    {"code_challenge", percent_encode_component(pkce.challenge)},
                    {"code_challenge_method", "S256"},
                    {"state", percent_encode_component(state)}};
        },
        state));
    log::info(kLogTarget, "[Google Auth] Browser opened \u2014 waiting for localhost:{} redirect\u2026", consent.listener.port);
    auto code = QTRY(wait_for_code(*consent.listener.channel, "OAuth channel closed unexpectedly"));
    log::info(kLogTarget, "[Google Auth] Got auth code \u2014 exchanging for tokens\u2026");
    // The provider hashes this verifier and compares it with the challenge sent earlier, so both
    // must come from the same pair.
    auto tokens = exchange_google_code(code, consent.redirect_uri, pkce.verifier);
    if (!tokens) {
        log::error(kLogTarget, "[Google Auth] Exchange failed: redirect_uri={}\nerror={}", consent.redirect_uri, tokens.error());
        return fail(tokens.error());
    }
    QCHECK(keyring_set_token("google", "access_token", tokens->access_token));
    // An answer without a refresh token leaves the stored one in place instead of overwriting it
    // with an empty string.
    if (!tokens->refresh_token.empty()) QCHECK(keyring_set_token("google", "refresh_token", tokens->refresh_token));
    std::string address = lookup_address(endpoints().google_api + "/oauth2/v1/userinfo", tokens->access_token, {"email"});
    // A failed lookup leaves the earlier address in the keyring and settings, and the sign-in
    // still succeeds, returning an empty address.
    if (!address.empty()) {
        (void)keyring_set_token("google", "email", address);
        set_settings_email(app, &settings::Settings::googleCalendarEmail, address);
    }
    log::info(kLogTarget, "[Google Auth] Connected as {}", address);
    app.emit("settings:calendar_connected:google", nullptr);
    return address;
}

Result<std::string> microsoft_sign_in(const lib::AppHandle& app) {
    std::string client_id;
    if (auto* state = app.states().get<settings::SettingsState>()) {
        // Held only while the id is copied. Keeping it through the wait for the browser would
        // block all other users of the settings for minutes.
        auto lock = QTRY(state->settings.lock());
        client_id = lock->microsoftClientId;
    }
    // Also reached when no SettingsState is registered, since the id then stays empty.
    if (client_id.empty()) return fail("Microsoft client ID not configured. Add it to Settings \u2192 Calendar.");
    PkcePair pkce = make_pkce_pair();
    std::string state = make_state();
    auto consent = QTRY(open_consent(
        app, "microsoft", endpoints().microsoft_login + "/common/oauth2/v2.0/authorize",
        [&](const std::string& redirect_uri) -> Fields {
            return {{"client_id", percent_encode_component(client_id)},
                    {"redirect_uri", percent_encode_component(redirect_uri)},
                    {"response_type", "code"},
                    {"scope", percent_encode_component(kMicrosoftScope)},
                    {"response_mode", "query"},
                    {"code_challenge", percent_encode_component(pkce.challenge)},
                    {"code_challenge_method", "S256"},
                    {"state", percent_encode_component(state)}};
        },
        state));
    auto code = QTRY(wait_for_code(*consent.listener.channel, "OAuth channel closed"));
    // No client secret is sent; the verifier is what ties this request to the consent given in the
    // browser.
    auto answer = QTRY_CTX("Microsoft token request failed: ",
                           http_post_form(endpoints().microsoft_login + "/common/oauth2/v2.0/token",
                                          {{"code", code},
                                           {"client_id", client_id},
                                           {"redirect_uri", consent.redirect_uri},
                                           {"grant_type", "authorization_code"},
                                           {"scope", kMicrosoftScope},
                                           {"code_verifier", pkce.verifier}}));
    auto body = QTRY_CTX("Microsoft token parse error: ", parse_json(answer.body));
    // Judged by the body, not the HTTP status, and before the token check, so the provider's own
    // reason reaches the user.
    if (has_string(body, "error"))
        return fail("Microsoft OAuth error: " + string_member(body, "error") + " \u2014 " +
                    string_member(body, "error_description"));
    if (!has_string(body, "access_token")) return fail("No access_token in Microsoft response");
    std::string access_token = string_member(body, "access_token");
    std::string refresh_token = string_member(body, "refresh_token");
    QCHECK(keyring_set_token("microsoft", "access_token", access_token));
    if (!refresh_token.empty()) QCHECK(keyring_set_token("microsoft", "refresh_token", refresh_token));
    // Unlike in the Google flow, an address that was not found is stored as the empty string, so
    // one from an earlier account does not remain.
    std::string address =
        lookup_address(endpoints().microsoft_graph + "/v1.0/me", access_token, {"mail", "userPrincipalName"});
    (void)keyring_set_token("microsoft", "email", address);
    set_settings_email(app, &settings::Settings::microsoftCalendarEmail, address);
    return address;
}

}  // namespace

void set_sign_in_limits(SignInLimits new_limits) {
    std::lock_guard<std::mutex> lock(g_limits_mutex);
    g_limits = new_limits;
}

PkcePair make_pkce_pair() {
    // Two version-4 UUIDs' bytes, as the providers' examples do: 244 random bits.
    unsigned char bytes[32];
    for (int half = 0; half < 2; ++half) {
        // The first round fills bytes 0 to 15, the second bytes 16 to 31.
        unsigned char* b = bytes + 16 * half;
        random_bytes(b, 16);
        // Sets the version to 4 and, below, the variant bits to binary 10: a random 0xAB here
        // becomes 0x4B, and 0xFF in b[8] becomes 0xBF. Six bits are fixed in each half, leaving
        // 122 of 128 random.
        b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
        b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    }
    PkcePair pair;
    // 32 bytes give 43 characters, the shortest verifier PKCE allows; fewer bytes would be too
    // short.
    pair.verifier = base64url_no_pad(bytes, sizeof bytes);
    // The hash is taken over the verifier's text, not over the 32 raw bytes, as the S256 method
    // requires.
    pair.challenge = sha256_base64url(pair.verifier);
    return pair;
}

// The listener accepts only a redirect that returns this value. The base64url alphabet has no "%"
// or "+", so the decoding there leaves it unchanged.
std::string make_state() {
    unsigned char bytes[32];
    random_bytes(bytes, sizeof bytes);
    return base64url_no_pad(bytes, sizeof bytes);
}

Result<TokenPair> exchange_google_code(const std::string& code, const std::string& redirect_uri,
                                       const std::string& code_verifier) {
    auto client = QTRY(google_client());
    auto answer = QTRY_CTX("Google token request failed: ", http_post_form(endpoints().google_oauth + "/token",
                                                                           {{"code", code},
                                                                            {"client_id", client.client_id},
                                                                            {"client_secret", client.client_secret},
                                                                            {"redirect_uri", redirect_uri},
                                                                            {"grant_type", "authorization_code"},
                                                                            {"code_verifier", code_verifier}}));
    auto body = QTRY_CTX("Google token parse error: ", parse_json(answer.body));
    // Tested before access_token, so a refusal is reported in the provider's words and not as a
    // missing token.
    if (has_string(body, "error")) {
        std::string message =
            "Google OAuth error: " + string_member(body, "error") + " \u2014 " + string_member(body, "error_description");
        log::error(kLogTarget, "[Google Auth] Token exchange failed: {}", message);
        return fail(message);
    }
    if (!has_string(body, "access_token")) return fail("No access_token in Google response");
    // A missing refresh token is no error: the pair then holds an empty string, which the caller
    // must check for before storing it.
    return TokenPair{string_member(body, "access_token"), string_member(body, "refresh_token")};
}

Result<std::string> calendar_oauth_connect(const lib::AppHandle& app, const std::string& provider) {
    Result<std::string> result;
    if (provider == "apple") return fail("Apple Calendar is only available on macOS");
    if (provider == "google") result = google_sign_in(app);
    else if (provider == "microsoft") result = microsoft_sign_in(app);
    else return fail("Unknown provider: " + provider);
    // Fills the cache now instead of at the next reminder pass. A fetch that fails does not undo
    // the sign-in, because fetch_events_with_refresh reports no error.
    if (result && app.states().get<CalendarState>()) replace_cached_events(app, fetch_events_with_refresh(app));
    return result;
}

void register_sign_in_commands(lib::CommandRegistry& registry) {
    registry.async("calendar_connect", [](lib::Invocation& inv) -> Result<Json> {
        auto provider = inv.arg<std::string>("provider");
        (void)inv.state<settings::SettingsState>("settingsState");
        return Json(QTRY(calendar_oauth_connect(inv.app(), provider)));
    });
}

}  // namespace quorlen::calendar
