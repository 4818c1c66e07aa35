// calendar_create_event: one event in the primary calendar of a connected account, sent with
// the stored access token as it is (no refresh here; a stale token comes back as the
// provider's own error).
#include "calendar/create_event.h"

#include "calendar/credentials.h"
#include "calendar/event_record.h"
#include "calendar/provider_http.h"
#include "lib/command.h"

namespace quorlen::calendar {

// Google reads each attendee as a flat object with a single email member. Starting from
// Json::array() keeps an empty list as [], where a default Json would be null.
Json google_event_attendees_json(const std::vector<std::string>& attendees) {
    Json out = Json::array();
    for (const auto& address : attendees) out.push_back(Json{{"email", address}});
    return out;
}

// Microsoft nests the address one level deeper and takes a role beside it. Each attendee goes out
// as required; NewEvent has no field for another role.
Json microsoft_event_attendees_json(const std::vector<std::string>& attendees) {
    Json out = Json::array();
    for (const auto& address : attendees) {
        Json attendee = Json::object();
        attendee["emailAddress"] = Json{{"address", address}};
        attendee["type"] = "required";
        out.push_back(std::move(attendee));
    }
    return out;
}

// The checks run in the order provider, start, end, and the first failure decides the error text.
// Both instants must lie in [kMinMillis, kMaxMillis].
Result<Json> event_body(const NewEvent& event) {
    bool google = event.provider == "google";
    if (!google && event.provider != "microsoft") return fail("Unsupported provider for event creation: " + event.provider);
    auto start = format_utc_seconds(event.startMs);
    if (!start) return fail("Invalid start_ms");
    auto end = format_utc_seconds(event.endMs);
    if (!end) return fail("Invalid end_ms");
    Json body = Json::object();
    if (google) {
        body["summary"] = event.title;
        // Google gets the zone inside the text: startMs 1700000000000 becomes
        // 2023-11-14T22:13:20Z. The Microsoft branch sends the same text without the Z and names
        // UTC in timeZone instead.
        body["start"] = Json{{"dateTime", *start + "Z"}};
        body["end"] = Json{{"dateTime", *end + "Z"}};
        body["attendees"] = google_event_attendees_json(event.attendees);
    } else {
        body["subject"] = event.title;
        Json start_json = Json::object();
        start_json["dateTime"] = *start;
        start_json["timeZone"] = "UTC";
        Json end_json = Json::object();
        end_json["dateTime"] = *end;
        end_json["timeZone"] = "UTC";
        body["start"] = std::move(start_json);
        body["end"] = std::move(end_json);
        body["attendees"] = microsoft_event_attendees_json(event.attendees);
    }
    return body;
}

Result<Json> calendar_create_event(const NewEvent& event) {
    bool google = event.provider == "google";
    // Checked before the token lookup although event_body checks it too: otherwise an unknown
    // provider would get the Microsoft wording of the not-connected error below.
    if (!google && event.provider != "microsoft") return fail("Unsupported provider for event creation: " + event.provider);
    auto token = keyring_get_token(event.provider, "access_token");
    if (!token) return fail(google ? "Not connected to Google Calendar" : "Not connected to Microsoft Calendar");
    // Built before the request, so a time out of range ends the command without contacting the
    // provider.
    auto body = QTRY(event_body(event));
    std::string url = google ? endpoints().google_api + "/calendar/v3/calendars/primary/events"
                             : endpoints().microsoft_graph + "/v1.0/me/events";
    auto answer = QTRY_CTX("Create event failed: ",
                           http_send("POST", url, {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}},
                                     dump_json(body)));
    // The created event in the provider's answer is not read, so it enters the cached list only
    // with a later fetch.
    if (answer.status >= 200 && answer.status <= 299) return nullptr;
    // An error answer that is not JSON, such as an HTML page, is reported as null after the
    // prefix, not as a parse error.
    auto error = parse_json(answer.body);
    return fail(std::string(google ? "Google" : "Microsoft") + " create event error: " +
                dump_json(error ? *error : Json(nullptr)));
}

void register_create_event_commands(lib::CommandRegistry& registry) {
    registry.async("calendar_create_event", [](lib::Invocation& inv) -> Result<Json> {
        NewEvent event;
        event.provider = inv.arg<std::string>("provider");
        event.title = inv.arg<std::string>("title");
        event.startMs = inv.arg<std::int64_t>("startMs");
        event.endMs = inv.arg<std::int64_t>("endMs");
        event.attendees = inv.arg<std::vector<std::string>>("attendees");
        return calendar_create_event(event);
    });
}

}  // namespace quorlen::calendar
