#pragma once
// Event creation in the primary calendar of a connected Google or Microsoft account.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quorlen::lib {
class CommandRegistry;
}

namespace quorlen::calendar {

struct NewEvent {
    std::string provider;
    std::string title;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::vector<std::string> attendees;
};

Json google_event_attendees_json(const std::vector<std::string>& attendees);
Json microsoft_event_attendees_json(const std::vector<std::string>& attendees);
// The provider's request body; the provider and time errors of the command.
Result<Json> event_body(const NewEvent& event);
// null on success, else the command's error text.
Result<Json> calendar_create_event(const NewEvent& event);

void register_create_event_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::calendar
