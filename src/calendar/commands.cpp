// The calendar connection's commands, registered at start-up.
#include "calendar/create_event.h"
#include "calendar/credentials.h"
#include "calendar/events.h"
#include "calendar/reminders.h"
#include "calendar/sign_in.h"

namespace quorlen::calendar {

// The credential, event and event-creation helpers each put their handlers into this one registry
// under fixed names, so a command group is reachable only once its helper is called.
void register_commands(lib::CommandRegistry& registry) {
    register_credential_commands(registry);
    register_sign_in_commands(registry);
    register_event_commands(registry);
    register_create_event_commands(registry);
    register_reminder_commands(registry);
}

}  // namespace quorlen::calendar
