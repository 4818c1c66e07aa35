/*
 * Fetches upcoming events from the connected accounts, renews an expired access token once on the
 * way, and keeps the latest list in CalendarState. For each provider the stored token goes into a
 * fetch over the look-ahead window; an error containing 401 leads to a token refresh, whose result
 * is stored and used for a second fetch. The lists are then merged and sorted by start time. A
 * provider that fails is logged and left out, so the other one's events still arrive.
 */
#include "calendar/events.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "calendar/calendar_state.h"
#include "calendar/credentials.h"
#include "calendar/provider_http.h"
#include "core/log.h"
#include "core/time.h"
#include "db/db_state.h"
#include "lib/command.h"
#include "settings/settings.h"

namespace quorlen::calendar {

namespace {

constexpr std::uint32_t kDefaultLookAhead = 7;

// Accepts digits with at most one leading plus: +7 gives 7, while an empty text, -7 and "7 days"
// give nullopt. 4294967296 passes the digit test but overflows, which from_chars reports in ec.
std::optional<std::uint32_t> read_u32_text(std::string_view s) {
    // std::from_chars does not accept a plus sign, so it is taken off first.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Every failure, from the lock to the number's range, ends in nullopt, and the caller then uses
// its default. The statement is declared after the lock and so is destroyed before the connection
// is released.
std::optional<std::uint32_t> stored_look_ahead(db::DbState& db) {
    auto conn = db.conn.lock();
    if (!conn) return std::nullopt;
    auto stmt = (*conn)->prepare("SELECT value FROM app_settings WHERE key = ?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, "calendar.lookAheadDays");
    auto row = stmt->step();
    // The outer test is for a failed step, the inner one for a setting that has no row.
    if (!row || !*row) return std::nullopt;
    // The column holds JSON text, so both 14 and "14" give 14 days. A fraction such as 7.5, a
    // negative number or a boolean gives nullopt.
    auto value = parse_json(stmt->get_text(0));
    if (!value) return std::nullopt;
    if (value->is_string()) return read_u32_text(value->get_ref<const std::string&>());
    // Tested before is_number_integer, which is true for unsigned numbers as well; a value above
    // the signed 64-bit range would not survive the signed read.
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
    } else if (value->is_number_integer()) {
        auto n = value->get<std::int64_t>();
        if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

// Does the work common to both providers: list_member names the array inside the answer,
// provider_word the credential entries, and parse turns one item into an event. An answer without
// that array counts as an empty list, not an error.
Result<std::vector<CalendarEvent>> fetch_events(const char* provider_name, const std::string& url, const std::string& token,
                                                const char* list_member, const std::string& provider_word,
                                                std::optional<CalendarEvent> (*parse)(const Json&, std::string_view)) {
    auto answer = http_get_bearer(url, token);
    if (!answer) return fail(std::string(provider_name) + " events request failed: " + answer.error());
    // fetch_with_refresh looks for 401 in this text to decide on a refresh, so the two must change
    // together.
    if (answer->status == 401) return fail("401 Unauthorized");
    // Any other status but 2xx carries no events; it is logged so that a refused or broken
    // calendar shows in the log instead of looking like an empty one.
    if (answer->status < 200 || answer->status > 299) {
        log::error(kLogTarget, "[Calendar] {} events HTTP {}", provider_name, answer->status);
        return std::vector<CalendarEvent>{};
    }
    auto body = parse_json(answer->body);
    if (!body) return fail(std::string(provider_name) + " events parse error: " + body.error());
    std::vector<CalendarEvent> events;
    const Json* items = nullptr;
    if (body->is_object()) {
        auto it = body->find(list_member);
        if (it != body->end() && it->is_array()) items = &*it;
    }
    if (!items) return events;
    // The address serves only to set isOrganiser; without a stored one the events are still
    // returned.
    std::string email = keyring_get_token(provider_word, "email").value_or("");
    for (const auto& item : *items)
        if (auto event = parse(item, email)) events.push_back(std::move(*event));
    return events;
}

// The token answer's access token is stored; a new refresh token, when the provider rotates
// it, replaces the stored one, since the old one may no longer be accepted.
Result<std::string> store_refreshed(const char* provider, const Json& body, const char* missing_text) {
    auto access = body.is_object() ? body.find("access_token") : body.end();
    // The type test stands first because a non-object answer has no members to search.
    if (!body.is_object() || access == body.end() || !access->is_string())
        return fail(std::string(missing_text) + dump_json(body));
    std::string token = access->get<std::string>();
    // Failing to store the access token fails the refresh, and the second fetch is then not made.
    QCHECK(keyring_set_token(provider, "access_token", token));
    auto refresh = body.find("refresh_token");
    if (refresh != body.end() && refresh->is_string() && !refresh->get_ref<const std::string&>().empty()) {
        // Only logged, because the new access token is already stored and can still serve the
        // current fetch.
        if (auto stored = keyring_set_token(provider, "refresh_token", refresh->get<std::string>()); !stored)
            log::error(kLogTarget, "[Calendar] {} refresh token not stored: {}", provider, stored.error());
    }
    return token;
}

using FetchEvents = Result<std::vector<CalendarEvent>> (*)(const std::string&, const lib::AppHandle&);

// Fetches at most twice. The first result is returned unless its error contains 401; after a
// refresh the second result is final, so a token refused again does not loop.
Result<std::vector<CalendarEvent>> fetch_with_refresh(const lib::AppHandle& app, const char* provider, const char* not_connected,
                                                      const char* no_refresh, FetchEvents fetch,
                                                      const std::function<Result<std::string>(const std::string&)>& refresh) {
    auto token = keyring_get_token(provider, "access_token");
    if (!token) return fail(not_connected);
    auto events = fetch(*token, app);
    if (events || events.error().find("401") == std::string::npos) return events;
    auto refresh_token = keyring_get_token(provider, "refresh_token");
    if (!refresh_token) return fail(no_refresh);
    auto renewed = QTRY(refresh(*refresh_token));
    return fetch(renewed, app);
}

}  // namespace

// The window starts at now_ms itself; 7 days put its end 604800000 ms later.
Window look_ahead_window(std::int64_t now_ms, std::uint32_t days) {
    // At most 4294967295 days of 86400000 ms: about 3.7e17, well inside 64 bits.
    std::int64_t end = now_ms + static_cast<std::int64_t>(days) * 86'400'000;
    // The cap keeps the end printable: a very large day count would pass the year 9999, where
    // format_utc_seconds gives nullopt and the query would carry no usable time.
    return {now_ms, std::min(end, kMaxMillis)};
}

// Read from the database on each fetch, so a changed setting takes effect with the next one.
std::uint32_t calendar_look_ahead_days(const lib::AppHandle& app) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return kDefaultLookAhead;
    return stored_look_ahead(*db).value_or(kDefaultLookAhead);
}

Result<std::vector<CalendarEvent>> fetch_google_events(const std::string& access_token, const lib::AppHandle& app) {
    auto window = look_ahead_window(unix_millis_now(), calendar_look_ahead_days(app));
    // Google allows ordering by startTime only together with singleEvents, which also splits
    // recurring series into single occurrences, so the two entries belong together. One request is
    // made, for at most 50 events.
    Fields query = {{"timeMin", format_utc_seconds(window.start_ms).value_or("") + "Z"},
                    {"timeMax", format_utc_seconds(window.end_ms).value_or("") + "Z"},
                    {"singleEvents", "true"},
                    {"orderBy", "startTime"},
                    {"maxResults", "50"}};
    std::string url = endpoints().google_api + "/calendar/v3/calendars/primary/events?" + form_encode(query);
    return fetch_events("Google", url, access_token, "items", "google", parse_google_event);
}

Result<std::vector<CalendarEvent>> fetch_microsoft_events(const std::string& access_token, const lib::AppHandle& app) {
    auto window = look_ahead_window(unix_millis_now(), calendar_look_ahead_days(app));
    // Unlike the Google query, the times carry no Z. Here too a single request asks for at most 50
    // events.
    Fields query = {{"startDateTime", format_utc_seconds(window.start_ms).value_or("")},
                    {"endDateTime", format_utc_seconds(window.end_ms).value_or("")},
                    {"$top", "50"},
                    {"$orderby", "start/dateTime"}};
    std::string url = endpoints().microsoft_graph + "/v1.0/me/calendarview?" + form_encode(query);
    return fetch_events("Microsoft", url, access_token, "value", "microsoft", parse_microsoft_event);
}

// Sends the client secret along with the refresh token, which the Microsoft refresh does not. The
// HTTP status is not looked at: a refusal shows as an answer without access_token, and the error
// then quotes the answer.
Result<std::string> refresh_google_token(const std::string& refresh_token) {
    auto client = QTRY_CTX("Google refresh failed: ", google_client());
    auto answer = QTRY_CTX("Google refresh failed: ", http_post_form(endpoints().google_oauth + "/token",
                                                                     {{"client_id", client.client_id},
                                                                      {"client_secret", client.client_secret},
                                                                      {"refresh_token", refresh_token},
                                                                      {"grant_type", "refresh_token"}}));
    auto body = QTRY(parse_json(answer.body));
    return store_refreshed("google", body, "No access_token in refresh response: ");
}

Result<std::string> refresh_microsoft_token(const std::string& client_id, const std::string& refresh_token) {
    auto answer = QTRY_CTX("Microsoft refresh failed: ",
                           http_post_form(endpoints().microsoft_login + "/common/oauth2/v2.0/token",
                                          {{"client_id", client_id},
                                           {"refresh_token", refresh_token},
                                           {"grant_type", "refresh_token"},
                                           {"scope", kMicrosoftScope}}));
    auto body = QTRY(parse_json(answer.body));
    return store_refreshed("microsoft", body, "No access_token in MS refresh response: ");
}

Result<std::vector<CalendarEvent>> fetch_google_with_refresh(const lib::AppHandle& app) {
    return fetch_with_refresh(app, "google", "Not connected to Google Calendar", "No Google refresh token",
                              fetch_google_events, refresh_google_token);
}

Result<std::vector<CalendarEvent>> fetch_microsoft_with_refresh(const lib::AppHandle& app) {
    // Captures app by reference, which is fine because fetch_with_refresh runs it before this
    // function returns.
    auto refresh = [&app](const std::string& refresh_token) -> Result<std::string> {
        std::string client_id;
        // The settings lock lives only for this copy and is released before the network request.
        // If the settings cannot be read, client_id stays empty.
        if (auto* state = app.states().get<settings::SettingsState>())
            if (auto lock = state->settings.lock()) client_id = (*lock)->microsoftClientId;
        return refresh_microsoft_token(client_id, refresh_token);
    };
    return fetch_with_refresh(app, "microsoft", "Not connected to Microsoft Calendar", "No Microsoft refresh token",
                              fetch_microsoft_events, refresh);
}

std::vector<CalendarEvent> fetch_events_with_refresh(const lib::AppHandle& app) {
    std::vector<CalendarEvent> all;
    // Asked first so that a provider that was never connected is skipped quietly instead of
    // logging a not-connected error on each fetch.
    if (keyring_get_token("google", "access_token")) {
        auto events = fetch_google_with_refresh(app);
        if (events) all.insert(all.end(), events->begin(), events->end());
        else log::error(kLogTarget, "[Calendar] Google fetch error: {}", events.error());
    }
    if (keyring_get_token("microsoft", "access_token")) {
        auto events = fetch_microsoft_with_refresh(app);
        if (events) all.insert(all.end(), events->begin(), events->end());
        else log::error(kLogTarget, "[Calendar] Microsoft fetch error: {}", events.error());
    }
    // Stable, so events starting at the same instant keep Google before Microsoft, and each
    // provider's own order.
    std::stable_sort(all.begin(), all.end(),
                     [](const CalendarEvent& a, const CalendarEvent& b) { return a.startTime < b.startTime; });
    return all;
}

// Replaces the whole list, so an empty one clears the cache. Does nothing when the state is absent
// or its lock cannot be taken.
void replace_cached_events(const lib::AppHandle& app, const std::vector<CalendarEvent>& events) {
    auto* state = app.states().get<CalendarState>();
    if (!state) return;
    if (auto lock = state->events.lock()) **lock = events;
}

void register_event_commands(lib::CommandRegistry& registry) {
    registry.async("calendar_get_events", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = inv.state<CalendarState>("calState");
        // Provider failures do not reach the caller: the command then returns a shorter or empty
        // list, and the reason is in the log.
        auto events = fetch_events_with_refresh(inv.app());
        // Locked only after the fetch, so readers of the cached events do not wait for the
        // network. The list is returned even if the lock fails.
        if (auto lock = state.events.lock()) **lock = events;
        return to_json(events);
    });
}

}  // namespace quorlen::calendar
