#pragma once
// CalendarState: the latest fetched events, the reminder notices already sent and the reminder
// frequency, each behind its own lock and never locked two at a time.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "calendar/event_record.h"
#include "core/guarded.h"

namespace quorlen::calendar {

struct CalendarState {
    Guarded<std::vector<CalendarEvent>> events;
    Guarded<std::set<std::string>> reminder_keys;
    Guarded<std::uint32_t> sync_frequency_minutes{5u};
};

}  // namespace quorlen::calendar
