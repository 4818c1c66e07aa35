#pragma once
// CalendarEvent, the one calendar event record of the program, and the parsers that turn one
// event of a provider's answer into it (or drop the event).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quorlen::calendar {

struct CalendarAttendee {
    std::string name;
    std::string email;
};

struct CalendarEvent {
    std::string id;
    std::string title;
    std::int64_t startTime = 0;
    std::int64_t endTime = 0;
    std::vector<CalendarAttendee> attendees;
    std::string location;
    std::string meetingUrl;
    std::string provider;
    std::string calendarId;
    bool isOrganiser = false;
};

Json to_json(const CalendarAttendee& attendee);
Json to_json(const CalendarEvent& event);
Json to_json(const std::vector<CalendarEvent>& events);

std::optional<CalendarAttendee> parse_google_attendee(const Json& attendee);
std::optional<CalendarAttendee> parse_microsoft_attendee(const Json& attendee);
std::optional<CalendarEvent> parse_google_event(const Json& event, std::string_view account_email);
std::optional<CalendarEvent> parse_microsoft_event(const Json& event, std::string_view account_email);

// The instants the calendar reads and writes: milliseconds since 1970-01-01 UTC between the
// first moment of the year 0 and the last of the year 9999, the span that RFC 3339 text (four
// year digits) can carry both ways.
inline constexpr std::int64_t kMinMillis = -62167219200000;   // 0000-01-01T00:00:00Z
inline constexpr std::int64_t kMaxMillis = 253402300799999;   // 9999-12-31T23:59:59.999Z

// RFC 3339 date-time (offset honoured, any number of fraction digits, digits below the
// millisecond dropped) to milliseconds; nullopt when it cannot be read or lies out of range.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);
// A calendar date "YYYY-MM-DD" to midnight UTC of that date.
std::optional<std::int64_t> parse_date_millis(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS" of the UTC time, the milliseconds cut towards the earlier second;
// nullopt outside [kMinMillis, kMaxMillis].
std::optional<std::string> format_utc_seconds(std::int64_t millis);

}  // namespace quorlen::calendar
