#pragma once
// Meeting reminders: a plain thread that fetches the upcoming events at the sync frequency and
// tells the front end about a meeting ten minutes and one minute before it and when it starts,
// each notice once per event while the program runs.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "calendar/event_record.h"
#include "lib/app.h"

namespace quorlen::lib {
class CommandRegistry;
}

namespace quorlen::calendar {

// The minutes value of the reminder due `d` = start minus now (in ms), or 0 for none.
int reminder_minutes(std::int64_t d);
bool start_notice_due(std::int64_t d);

// One pass on an already fetched list: the cache replaced, the notices due at `now_ms` sent.
void announce(const lib::AppHandle& app, const std::vector<CalendarEvent>& events, std::int64_t now_ms);
// One pass: fetch, replace the cache, read the clock once, send the notices due.
void calendar_reminder_pass(const lib::AppHandle& app, const std::function<std::int64_t()>& clock);
// The wait before the next pass: the stored frequency (at most 240) in minutes, 300 s without state.
std::chrono::seconds reminder_wait(const lib::AppHandle& app);
// 0 stores 1 and anything above 240 stores 240.
std::uint32_t clamp_sync_frequency(std::uint32_t minutes);

// Owns the reminder thread. It lives as long as the shell's states; its destructor wakes the
// thread and waits for it, so no pass outlives the application it reports to.
class ReminderThread {
public:
    explicit ReminderThread(lib::AppHandle app);
    ~ReminderThread();
    ReminderThread(const ReminderThread&) = delete;
    ReminderThread& operator=(const ReminderThread&) = delete;

private:
    void run();
    lib::AppHandle app_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// Registers CalendarState and starts the reminder thread (the shell's start-up step).
void start_calendar(lib::AppHandle& app);

void register_reminder_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::calendar
