/*
 * Feeds hand-made calendar events to the reminder code at chosen clock times and compares the
 * application events it emits. The fixture turns one pass into a list of short notice strings, so
 * a table row can pair a start offset with its notices. Keys of notices already sent live in the
 * shared calendar state and outlast a pass, so reusing an event id means clearing them first.
 * Later tests cover the full pass with its fetch and cache, the clamped wait between passes and
 * the stopping of the background thread.
 */
#include "calendar/reminders.h"

#include "calendar/events.h"
#include "calendar_test_util.h"
#include "core/time.h"

namespace quorlen::testing {
namespace {

constexpr std::int64_t kNow = 1767258000000;
constexpr std::int64_t kMinute = 60'000;

calendar::CalendarEvent event_at(const std::string& id, std::int64_t start, const std::string& provider = "google") {
    calendar::CalendarEvent e;
    e.id = id;
    e.title = id;
    e.startTime = start;
    e.endTime = start + 30 * kMinute;
    e.provider = provider;
    e.calendarId = "primary";
    return e;
}

class RemindersTest : public CalendarTest {
protected:
    // The notices of one pass at `now`, as "reminder:{id}:{minutes}" and "start:{id}".
    std::vector<std::string> pass(const std::vector<calendar::CalendarEvent>& list, std::int64_t now) {
        // The emitted list grows through the whole test, so the size taken before the call marks
        // where this pass begins.
        size_t before = emitted().size();
        calendar::announce(app, list, now);
        std::vector<std::string> out;
        auto all = emitted();
        for (size_t i = before; i < all.size(); ++i) {
            auto& [name, payload] = all[i];
            if (name == "calendar:reminder")
                out.push_back("reminder:" + payload["event"]["id"].get<std::string>() + ":" +
                              std::to_string(payload["minutesBefore"].get<int>()));
            if (name == "calendar:start_meeting") out.push_back("start:" + payload["id"].get<std::string>());
        }
        return out;
    }
    using V = std::vector<std::string>;
};

TEST_F(RemindersTest, WindowsAndOncePerEvent) {
    // d is the event start minus the clock. The ten-minute reminder goes out from 9 up to, but not
    // including, 12 minutes ahead; the one-minute reminder from under 3 minutes ahead until just
    // under a minute after the start. At d = 59'999 the start notice joins it, and at d = -60'000
    // both are over.
    struct Case {
        std::int64_t d;
        V notices;
    } cases[] = {
        {12 * kMinute, {}},
        {12 * kMinute - 1, {"reminder:e:10"}},
        {10 * kMinute, {"reminder:e:10"}},
        {9 * kMinute, {"reminder:e:10"}},
        {9 * kMinute - 1, {}},
        {3 * kMinute, {}},
        {3 * kMinute - 1, {"reminder:e:1"}},
        {2 * kMinute, {"reminder:e:1"}},
        {59'999, {"reminder:e:1", "start:e"}},
        {-30'000, {"reminder:e:1", "start:e"}},
        {-59'999, {"reminder:e:1", "start:e"}},
        {-kMinute, {}},
    };
    // Each row uses the id "e", so the sent keys are cleared first; otherwise one row would
    // silence the next.
    for (const auto& c : cases) {
        (**states.get<calendar::CalendarState>()->reminder_keys.lock()).clear();
        EXPECT_EQ(pass({event_at("e", kNow + c.d)}, kNow), c.notices) << "d = " << c.d;
        EXPECT_EQ(pass({event_at("e", kNow + c.d)}, kNow), V{}) << "d = " << c.d << ": sent once only";
    }
}

TEST_F(RemindersTest, KeysAreSharedAcrossProvidersAndTheReminderPayloadCarriesTheEvent) {
    // The two events differ in provider alone and give one reminder: the first claims the key for
    // both.
    auto list = std::vector{event_at("same", kNow + 10 * kMinute), event_at("same", kNow + 10 * kMinute, "microsoft")};
    EXPECT_EQ(pass(list, kNow), V{"reminder:same:10"});
    // A pass every minute: the one-minute reminder two to three minutes before, the start within a minute.
    auto e = event_at("m", kNow);
    V seen;
    for (std::int64_t t = kNow - 5 * kMinute; t <= kNow + 2 * kMinute; t += kMinute)
        for (auto& n : pass({e}, t)) seen.push_back(n + "@" + std::to_string((t - kNow) / kMinute));
    // At -1 the start is exactly 60'000 ms away: the one-minute reminder has already been sent,
    // and the start notice needs less than that distance.
    EXPECT_EQ(seen, (V{"reminder:m:1@-2", "start:m@0"}));

    calendar::announce(app, {event_at("p", kNow + 10 * kMinute)}, kNow);
    auto last = emitted().back();
    EXPECT_EQ(last.first, "calendar:reminder");
    EXPECT_EQ(dump_json(last.second["event"]), dump_json(calendar::to_json(event_at("p", kNow + 10 * kMinute))));
    EXPECT_EQ(last.second.size(), 2u);
}

TEST_F(RemindersTest, APassFetchesReplacesTheCacheAndReadsTheClock) {
    {
        auto lock = states.get<calendar::CalendarState>()->events.lock();
        (*lock)->push_back(event_at("old", kNow));
    }
    calendar::calendar_reminder_pass(app, [] { return kNow; });
    EXPECT_TRUE((**states.get<calendar::CalendarState>()->events.lock()).empty()) << "no calendar: the cache is cleared";

    store("google", "access_token", "g");
    // Written in whole seconds, the start can be off by under a second, which the 9 to 12 minute
    // window absorbs.
    std::string start = *calendar::format_utc_seconds(unix_millis_now() + 10 * kMinute) + "Z";
    peer.on("GET", "/calendar/v3/calendars/primary/events",
            ScriptedResponse::json(200, R"({"items":[{"id":"soon","start":{"dateTime":")" + start + R"("},"end":{"dateTime":")" + start + R"("}}]})"));
    calendar::calendar_reminder_pass(app, [] { return unix_millis_now(); });
    EXPECT_EQ(emitted().back().first, "calendar:reminder");
    EXPECT_EQ((**states.get<calendar::CalendarState>()->events.lock()).size(), 1u);
}

TEST_F(RemindersTest, SyncFrequencyIsClampedAndSetsTheWait) {
    EXPECT_EQ(calendar::reminder_wait(app), std::chrono::minutes(5)) << "initially 5";
    struct Case {
        Json minutes;
        std::uint32_t stored;
    } cases[] = {{0, 1}, {1000, 240}, {15, 15}, {240, 240}, {4294967295u, 240}};
    for (const auto& c : cases) {
        EXPECT_EQ(ok("set_calendar_sync_frequency", {{"minutes", c.minutes}}), nullptr);
        EXPECT_EQ(**states.get<calendar::CalendarState>()->sync_frequency_minutes.lock(), c.stored) << dump_json(c.minutes);
        EXPECT_EQ(calendar::reminder_wait(app), std::chrono::minutes(c.stored));
    }
    // Out-of-range numbers are clamped, but a value that is no unsigned 32-bit integer is refused:
    // 4294967295 becomes 240, while 4294967296 gives an error naming the argument.
    for (Json bad : {Json(-1), Json(1.5), Json("5"), Json(4294967296u)})
        EXPECT_NE(err("set_calendar_sync_frequency", {{"minutes", bad}}).find("minutes"), std::string::npos) << dump_json(bad);

    // With no calendar state registered, the wait falls back to five minutes.
    lib::ManagedStates bare;
    lib::AppHandle no_state(bare, events, runtime, host);
    EXPECT_EQ(calendar::reminder_wait(no_state), std::chrono::minutes(5));
}

TEST_F(RemindersTest, TheThreadStopsWithItsOwner) {
    // The thread is destroyed right after it is made. Its wait is five minutes by default, so
    // finishing within ten seconds means the destructor cut the sleep short.
    auto started = std::chrono::steady_clock::now();
    { calendar::ReminderThread thread(app); }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "woken, not waiting out its sleep";
}

}  // namespace
}  // namespace quorlen::testing
