#pragma once
// The upcoming events of the connected calendars: one page from each provider, an expired
// access token renewed once with the stored refresh token, one list in start order.
#include <cstdint>
#include <string>
#include <vector>

#include "calendar/event_record.h"
#include "core/result.h"

namespace quorlen::lib {
class AppHandle;
class CommandRegistry;
}

namespace quorlen::calendar {

// Never fails: a provider that fails contributes no events and its failure is logged.
std::vector<CalendarEvent> fetch_events_with_refresh(const lib::AppHandle& app);
Result<std::vector<CalendarEvent>> fetch_google_with_refresh(const lib::AppHandle& app);
Result<std::vector<CalendarEvent>> fetch_microsoft_with_refresh(const lib::AppHandle& app);
Result<std::string> refresh_google_token(const std::string& refresh_token);
Result<std::string> refresh_microsoft_token(const std::string& client_id, const std::string& refresh_token);
Result<std::vector<CalendarEvent>> fetch_google_events(const std::string& access_token, const lib::AppHandle& app);
Result<std::vector<CalendarEvent>> fetch_microsoft_events(const std::string& access_token, const lib::AppHandle& app);

// The "calendar.lookAheadDays" setting, 7 when it is absent or unreadable.
std::uint32_t calendar_look_ahead_days(const lib::AppHandle& app);
// The fetch window [now, now + days), its end held at the last representable instant.
struct Window {
    std::int64_t start_ms;
    std::int64_t end_ms;
};
Window look_ahead_window(std::int64_t now_ms, std::uint32_t days);

// Replaces the cached list of CalendarState (when registered and its lock is sound).
void replace_cached_events(const lib::AppHandle& app, const std::vector<CalendarEvent>& events);

void register_event_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::calendar
