/*
 * Turns one event of a Google or Microsoft answer into a CalendarEvent and converts between RFC
 * 3339 text and UTC milliseconds. Each provider parser hands its own way of reading an instant and
 * an attendee to a shared frame, which drops the event when the id or a time is missing; the
 * parser then fills in location, meeting link and organiser flag. Those fall back to empty text or
 * false instead of failing. The field tables at the top fix the JSON names of the records. No
 * state is kept between calls.
 */
#include "calendar/event_record.h"

#include <date/date.h>

#include <cctype>

#include "core/json_fields.h"

// This specialisation and the next must stand before the first use of fields::Codec for their
// types further down. The quoted names are the JSON keys, so changing one changes what readers of
// the records see.
template <>
struct quorlen::fields::Record<quorlen::calendar::CalendarAttendee> {
    using R = quorlen::calendar::CalendarAttendee;
    static constexpr const char* name = "CalendarAttendee";
    static constexpr auto list = std::tuple{
        required("name", &R::name), required("email", &R::email)};
};

template <>
struct quorlen::fields::Record<quorlen::calendar::CalendarEvent> {
    using R = quorlen::calendar::CalendarEvent;
    static constexpr const char* name = "CalendarEvent";
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("title", &R::title), required("startTime", &R::startTime),
        required("endTime", &R::endTime), required("attendees", &R::attendees), required("location", &R::location),
        required("meetingUrl", &R::meetingUrl), required("provider", &R::provider),
        required("calendarId", &R::calendarId), required("isOrganiser", &R::isOrganiser)};
};

namespace quorlen::calendar {

namespace {

constexpr std::int64_t kMillisPerDay = 86'400'000;

// Walks down nested objects and gives nullptr as soon as a step is missing or is not an object.
// The result points into value, so it must not outlive it.
const Json* member(const Json& value, std::initializer_list<const char*> path) {
    const Json* at = &value;
    for (const char* key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

// A member of another type, JSON null included, counts as absent; an empty string counts as
// present.
std::optional<std::string> string_at(const Json& value, std::initializer_list<const char*> path) {
    const Json* found = member(value, path);
    if (!found || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Reads exactly count digits, with no sign or space allowed. On false, out may hold a partial
// number and must not be used.
bool read_digits(std::string_view s, std::size_t at, std::size_t count, int& out) {
    if (at + count > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Days since 1970-01-01, negative before it. The ok() test refuses dates that do not exist, such
// as 2023-02-29 or month 13.
std::optional<std::int64_t> days_of(int y, int m, int d) {
    auto ymd = date::year(y) / date::month(static_cast<unsigned>(m)) / date::day(static_cast<unsigned>(d));
    if (!ymd.ok()) return std::nullopt;
    return date::sys_days(ymd).time_since_epoch().count();
}

// The casts matter: std::tolower is undefined for negative char values, which bytes of non-ASCII
// text can be.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// A missing or non-array attendee list gives an empty vector, and an attendee without an address
// is left out; neither drops the event.
std::vector<CalendarAttendee> attendees_of(const Json& event,
                                           std::optional<CalendarAttendee> (*parse)(const Json&)) {
    std::vector<CalendarAttendee> out;
    const Json* list = member(event, {"attendees"});
    if (!list || !list->is_array()) return out;
    for (const auto& item : *list)
        if (auto attendee = parse(item)) out.push_back(std::move(*attendee));
    return out;
}

// A Microsoft time carries no zone when nothing follows the time of day: no "Z", no "+hh:mm"
// and no "-hh:mm" (a minus inside the date does not count).
bool has_zone(std::string_view text) {
    if (text.ends_with('Z') || text.ends_with('z')) return true;
    auto t = text.find_first_of("Tt ");
    // With no time part, a minus can only belong to the date, so just a plus counts as a zone.
    if (t == std::string_view::npos) return text.find('+') != std::string_view::npos;
    // The search starts at the separator: in 2024-03-05T09:00:00 it begins at index 10, past both
    // date hyphens.
    return text.find_first_of("+-", t) != std::string_view::npos;
}

// What both providers' events share: an id, a title (or "(No title)"), both instants and the
// attendees; without an id or either instant there is no event.
template <class Instant>
std::optional<CalendarEvent> event_frame(const Json& event, std::initializer_list<const char*> title_path,
                                         Instant instant, std::optional<CalendarAttendee> (*attendee)(const Json&)) {
    auto id = string_at(event, {"id"});
    if (!id) return std::nullopt;
    auto start = instant("start");
    if (!start) return std::nullopt;
    auto end = instant("end");
    if (!end) return std::nullopt;
    CalendarEvent out;
    out.id = std::move(*id);
    // The fallback covers a missing or non-string title only; an empty title stays empty.
    out.title = string_at(event, title_path).value_or("(No title)");
    out.startTime = *start;
    out.endTime = *end;
    out.attendees = attendees_of(event, attendee);
    return out;
}

}  // namespace

Json to_json(const CalendarAttendee& attendee) { return fields::Codec<CalendarAttendee>::to_json(attendee); }

Json to_json(const CalendarEvent& event) { return fields::Codec<CalendarEvent>::to_json(event); }

// An empty list becomes [], not null.
Json to_json(const std::vector<CalendarEvent>& events) {
    Json out = Json::array();
    for (const auto& e : events) out.push_back(to_json(e));
    return out;
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // The order of the tests protects the indexing: the size test comes before s[4], and the
    // highest index read directly is 16. Only the shape is checked here; the ranges follow.
    if (!read_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
        !read_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !read_digits(s, 11, 2, h) ||
        s[13] != ':' || !read_digits(s, 14, 2, mi) || s[16] != ':' || !read_digits(s, 17, 2, sec))
        return std::nullopt;
    // Second 60 is let through for leap seconds. It adds 60000 ms, so 23:59:60 gives the same
    // instant as 00:00:00 of the next day.
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    auto days = days_of(y, mo, d);
    if (!days) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t millis = 0;
    if (pos < s.size() && s[pos] == '.') {
        std::size_t start = ++pos;
        int kept = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the third are still consumed, so that the zone is found behind them,
            // but they do not change the value: .123987 gives 123.
            if (kept < 3) {
                millis = millis * 10 + (s[pos] - '0');
                ++kept;
            }
            ++pos;
        }
        // A dot must be followed by at least one digit.
        if (pos == start) return std::nullopt;
        // Pads short fractions to milliseconds: .5 is read as 5 and becomes 50, then 500.
        for (; kept < 3; ++kept) millis *= 10;
    }
    std::int64_t offset_minutes = 0;
    // The empty body accepts a closing Z as offset zero. Z followed by more text fails here and
    // ends in the last branch, as does text without a zone.
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        // The length test comes first, so s[pos + 3] is in range and nothing may follow the
        // offset.
        if (pos + 6 != s.size() || !read_digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' || !read_digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    // The offset is subtracted because local time runs ahead of UTC by it: 10:00:00+02:00 loses
    // 120 minutes and becomes 08:00 UTC.
    std::int64_t total = *days * kMillisPerDay + ((h * 60 + mi) * 60 + sec) * 1000LL + millis - offset_minutes * 60'000;
    // A valid date can still leave the range through its offset: 0000-01-01T00:00:00+01:00 lies
    // one hour before kMinMillis.
    if (total < kMinMillis || total > kMaxMillis) return std::nullopt;
    return total;
}

// Needs no range test, as four year digits keep each existing date within kMinMillis and
// kMaxMillis.
std::optional<std::int64_t> parse_date_millis(std::string_view s) {
    int y, mo, d;
    if (s.size() != 10 || !read_digits(s, 0, 4, y) || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
        !read_digits(s, 8, 2, d))
        return std::nullopt;
    auto days = days_of(y, mo, d);
    if (!days) return std::nullopt;
    return *days * kMillisPerDay;
}

std::optional<std::string> format_utc_seconds(std::int64_t millis) {
    if (millis < kMinMillis || millis > kMaxMillis) return std::nullopt;
    // Floor division: a time before 1970 is cut towards the earlier second as well.
    std::int64_t seconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
    // Whole-second precision makes %S print two digits without a fraction. For millis -1 the
    // quotient is 0 and the remainder negative, so seconds is -1 and the text 1969-12-31T23:59:59.
    date::sys_seconds t{std::chrono::seconds(seconds)};
    return date::format("%Y-%m-%dT%H:%M:%S", t);
}

std::optional<CalendarAttendee> parse_google_attendee(const Json& attendee) {
    auto email = string_at(attendee, {"email"});
    if (!email) return std::nullopt;
    auto name = string_at(attendee, {"displayName"});
    // The address stands in for a missing display name, so name is filled whenever the provider
    // sends a non-empty address.
    return CalendarAttendee{name ? *name : *email, *email};
}

std::optional<CalendarAttendee> parse_microsoft_attendee(const Json& attendee) {
    auto email = string_at(attendee, {"emailAddress", "address"});
    if (!email) return std::nullopt;
    auto name = string_at(attendee, {"emailAddress", "name"});
    return CalendarAttendee{name ? *name : *email, *email};
}

std::optional<CalendarEvent> parse_google_event(const Json& event, std::string_view account_email) {
    auto instant = [&](const char* which) -> std::optional<std::int64_t> {
        auto text = string_at(event, {which, "dateTime"});
        // All-day events carry date in place of dateTime; 2024-03-05 then fails the RFC 3339
        // parser and is read as midnight UTC by the date parser.
        if (!text) text = string_at(event, {which, "date"});
        if (!text) return std::nullopt;
        if (auto ms = parse_rfc3339_millis(*text)) return ms;
        return parse_date_millis(*text);
    };
    auto frame = event_frame(event, {"summary"}, instant, parse_google_attendee);
    if (!frame) return std::nullopt;
    CalendarEvent out = std::move(*frame);
    out.location = string_at(event, {"location"}).value_or("");
    // The direct link wins; otherwise only the first conference entry point is considered,
    // whatever its kind.
    if (auto link = string_at(event, {"hangoutLink"})) {
        out.meetingUrl = std::move(*link);
    } else if (const Json* points = member(event, {"conferenceData", "entryPoints"});
               points && points->is_array() && !points->empty()) {
        out.meetingUrl = string_at(points->front(), {"uri"}).value_or("");
    }
    out.provider = "google";
    out.calendarId = "primary";
    auto organiser = string_at(event, {"organizer", "email"});
    // Compared exactly, case included, unlike the Microsoft parser. An event without an organiser
    // address gives false.
    out.isOrganiser = organiser && *organiser == account_email;
    return out;
}

std::optional<CalendarEvent> parse_microsoft_event(const Json& event, std::string_view account_email) {
    auto instant = [&](const char* which) -> std::optional<std::int64_t> {
        auto text = string_at(event, {which, "dateTime"});
        if (!text) return std::nullopt;
        // A time without a zone is taken as UTC, since parse_rfc3339_millis refuses text without
        // one. Empty text becomes a lone Z, which fails to parse, so the event is dropped.
        if (text->empty() || !has_zone(*text)) text->push_back('Z');
        return parse_rfc3339_millis(*text);
    };
    auto frame = event_frame(event, {"subject"}, instant, parse_microsoft_attendee);
    if (!frame) return std::nullopt;
    CalendarEvent out = std::move(*frame);
    out.location = string_at(event, {"location", "displayName"}).value_or("");
    out.meetingUrl = string_at(event, {"onlineMeeting", "joinUrl"}).value_or("");
    out.provider = "microsoft";
    out.calendarId = "primary";
    auto organiser = string_at(event, {"organizer", "emailAddress", "address"});
    out.isOrganiser = organiser && ascii_iequal(*organiser, account_email);
    return out;
}

}  // namespace quorlen::calendar
