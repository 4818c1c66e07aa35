/*
 * Fetches the events on a timer, refreshes the cache and emits a notice for each event whose start
 * falls in a notice window. ReminderThread::run waits, hands one pass to the blocking pool and
 * waits for it to end, so its passes never overlap. CalendarState holds the sync frequency, which
 * a command can change, and the keys of the notices already sent. It must be registered before the
 * thread starts.
 */
#include "calendar/reminders.h"

#include <future>

#include "calendar/calendar_state.h"
#include "calendar/events.h"
#include "core/time.h"
#include "lib/command.h"

namespace quorlen::calendar {

namespace {

constexpr std::uint32_t kMaxFrequency = 240;

// Adds `key` unless it is there; true when it was new. A poisoned set cannot be read, and
// sending nothing is better than repeating a notice on every pass.
bool first_time(CalendarState& state, const std::string& key) {
    auto lock = state.reminder_keys.lock();
    return lock && (*lock)->insert(key).second;
}

}  // namespace

// Windows instead of exact moments, because a pass comes only once per sync interval. 600000 ms
// lies in the 9 to 12 minute window and gives 10, 120000 gives 1, and 300000 gives 0.
int reminder_minutes(std::int64_t d) {
    if (d >= 540'000 && d < 720'000) return 10;
    if (d >= -59'999 && d < 180'000) return 1;
    return 0;
}

// Lies wholly inside the one-minute window, so an event first seen at d = 0 gets both notices in
// one pass, the reminder first.
bool start_notice_due(std::int64_t d) { return d >= -59'999 && d <= 59'999; }

std::uint32_t clamp_sync_frequency(std::uint32_t minutes) {
    if (minutes == 0) return 1;
    return std::min(minutes, kMaxFrequency);
}

void announce(const lib::AppHandle& app, const std::vector<CalendarEvent>& events, std::int64_t now_ms) {
    replace_cached_events(app, events);
    auto* state = app.states().get<CalendarState>();
    if (!state) return;
    for (const auto& event : events) {
        std::int64_t d = event.startTime - now_ms;
        if (int minutes = reminder_minutes(d)) {
            // The key includes the kind of notice, so an event "a" can leave "a-10", "a-1" and
            // "a-start", each sent once.
            if (first_time(*state, event.id + "-" + std::to_string(minutes))) {
                Json payload = Json::object();
                payload["event"] = to_json(event);
                payload["minutesBefore"] = minutes;
                app.emit("calendar:reminder", payload);
            }
        }
        // The time is tested first: a key inserted too early would suppress the notice when it
        // falls due.
        if (start_notice_due(d) && first_time(*state, event.id + "-start")) app.emit("calendar:start_meeting", to_json(event));
    }
}

void calendar_reminder_pass(const lib::AppHandle& app, const std::function<std::int64_t()>& clock) {
    auto events = fetch_events_with_refresh(app);
    // The clock is read after the fetch, which may take a while, so the windows are judged at the
    // moment of sending.
    announce(app, events, clock());
}

std::chrono::seconds reminder_wait(const lib::AppHandle& app) {
    auto* state = app.states().get<CalendarState>();
    if (!state) return std::chrono::seconds(300);
    auto lock = state->sync_frequency_minutes.lock();
    if (!lock) return std::chrono::seconds(300);
    // A stored 0 would make run() fetch without a pause, so the range is enforced here as well;
    // 1000 becomes 240, a wait of 14400 s.
    std::uint32_t minutes = std::max<std::uint32_t>(1, std::min(**lock, kMaxFrequency));
    return std::chrono::seconds(60 * minutes);
}

// thread_ is declared last, so the mutex, condition variable and flag that run() uses exist before
// it starts.
ReminderThread::ReminderThread(lib::AppHandle app) : app_(app), thread_([this] { run(); }) {}

ReminderThread::~ReminderThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so the wake-up cannot fall between run()'s test of the flag and its
        // sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ReminderThread::run() {
    while (true) {
        // Read anew each round, so a changed frequency counts from the next wait, not the current
        // one. The wait comes first, so the first pass runs one interval after start-up.
        auto wait = reminder_wait(app_);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_for(lock, wait, [this] { return stopping_; })) return;
        }
        // The pass runs on the runtime's blocking pool and this thread waits for it: once the
        // runtime has shut down no pass starts, and a running one ends before the shell goes.
        std::promise<void> done;
        auto finished = done.get_future();
        // `done` may be captured by reference because this scope is left only when the task was
        // refused or has set the promise.
        bool started = app_.runtime().spawn_blocking([this, &done] {
            calendar_reminder_pass(app_, unix_millis_now);
            done.set_value();
        });
        if (!started) return;
        finished.wait();
    }
}

void start_calendar(lib::AppHandle& app) {
    // Registered first, because the thread looks this state up as soon as it runs.
    app.states().emplace<CalendarState>();
    app.states().emplace<ReminderThread>(app);
}

void register_reminder_commands(lib::CommandRegistry& registry) {
    registry.async("set_calendar_sync_frequency", [](lib::Invocation& inv) -> Result<Json> {
        auto minutes = inv.arg<std::uint32_t>("minutes");
        auto& state = inv.state<CalendarState>("calState");
        auto lock = QTRY_CTX("CalendarState lock poisoned: ", state.sync_frequency_minutes.lock());
        *lock = clamp_sync_frequency(minutes);
        return nullptr;
    });
}

}  // namespace quorlen::calendar
