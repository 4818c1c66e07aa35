// A phone's push as a second device and the desktop itself see it: whole or not at all, once,
// and never for a meeting deleted meanwhile. A large push goes in steps with the database lock
// given up between them; the service's pauses put a pull or a delete exactly between two steps.
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "core/time.h"
#include "recording/recording.h"
#include "storage/store.h"
#include "sync_fixture.h"

namespace quorlen::testing {
namespace {

// A one-shot signal between the test and a paused request; the wait is bounded so that a
// request that never comes fails the test instead of hanging it.
struct Signal {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    void raise() { promise.set_value(); }
    bool wait() const { return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
};

class SyncPushStepsTest : public SyncTest {
protected:
    SyncPushStepsTest() { storage::register_commands(registry); }

    static Json op(const std::string& type, const std::string& id, const std::string& updated_at, Json payload,
                   const std::string& kind = "upsert") {
        return Json({{"seq", 1}, {"entity_type", type}, {"entity_id", id}, {"op", kind},
                     {"updated_at", updated_at}, {"origin_device", "phone-1"}, {"payload", std::move(payload)}});
    }
    // A meeting and its lines, as a phone sends them: the meeting first. Each line was made at
    // `made` and sent at `sent`, which a phone may well stamp later than the line was made.
    static Json meeting_batch(const std::string& meeting, int lines, const std::string& made = kAt,
                              const std::string& sent = kAt) {
        Json ops = Json::array();
        ops.push_back(op("meeting", meeting, kAt,
                         {{"id", meeting}, {"title", "Walk"}, {"status", "done"}, {"updated_at", kAt}}));
        for (int i = 0; i < lines; ++i) {
            const std::string id = line_id(meeting, i);
            ops.push_back(op("transcript_line", id, sent,
                             {{"id", id}, {"meeting_id", meeting}, {"text", "line " + std::to_string(i)},
                              {"start_ms", i * 1000}, {"end_ms", i * 1000 + 900}, {"created_at", made}}));
        }
        return ops;
    }
    static std::string line_id(const std::string& meeting, int i) { return meeting + "-l" + std::to_string(i); }
    static std::string body(const Json& ops) { return Json({{"ops", ops}}).dump(); }

    std::int64_t log_end() { return count("SELECT COALESCE(MAX(seq), 0) FROM sync_oplog"); }
    // Everything `device` pulls after `since`, in one page.
    Json pull_all(const Device& device, std::int64_t since) {
        return call_json(device, Signed{"GET", "/changes?since=" + std::to_string(since) + "&limit=-1"})["ops"];
    }
    // How often each entity id of `ops` came.
    static std::map<std::string, int> times_pulled(const Json& ops) {
        std::map<std::string, int> out;
        for (const auto& o : ops) ++out[o["entity_id"].get<std::string>()];
        return out;
    }

    static constexpr const char* kAt = "2026-05-01T10:00:00Z";
};

// A second device that pulls between two steps of a phone's push gets none of it, and its next
// pull gets it whole.
TEST_F(SyncPushStepsTest, APullBetweenTheStepsOfAPushGetsNoneOfItAndTheNextGetsItWhole) {
    Signal pull_waiting, step_done, pull_done;
    std::atomic<bool> first_pull{true}, first_step{true};
    service->shared->before_pull_waits = [&] {
        if (!first_pull.exchange(false)) return;
        pull_waiting.raise();
        EXPECT_TRUE(step_done.wait());
    };
    service->shared->between_push_steps = [&](std::size_t) {
        if (!first_step.exchange(false)) return;
        step_done.raise();
        EXPECT_TRUE(pull_done.wait());
    };
    serve();
    auto phone = pair("phone-1");
    auto tablet = pair("tablet-1");
    const auto before = log_end();

    // The tablet's pull starts before the push and takes the database once the first step of the
    // push has committed.
    auto pulled = std::async(std::launch::async, [&] {
        auto ops = pull_all(tablet, before);
        pull_done.raise();
        return ops;
    });
    ASSERT_TRUE(pull_waiting.wait());
    const Json batch = meeting_batch("walk", 399);
    auto pushed = std::async(std::launch::async, [&] { return call(phone, Signed{"POST", "/changes", body(batch)}); });
    const Json mid_push = pulled.get();
    const auto reply = pushed.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Json::parse(reply.body)["applied"], 400);
    EXPECT_TRUE(mid_push.empty()) << mid_push.size() << " ops of a 400-op push pulled between its steps, the first "
                                  << (mid_push.empty() ? "" : mid_push[0]["entity_id"].get<std::string>());
    EXPECT_EQ(pull_all(tablet, before).size(), 400u) << "the next pull gets it whole";
}

// Two phones push at once: the second push begins between the steps of the first and is still
// being applied when the first has ended. A pull then gets each push whole or not at all.
TEST_F(SyncPushStepsTest, APullWhileTwoPushesOverlapGetsEachWholeOrNotAtAll) {
    Signal second_stepped, first_pulled;
    std::atomic<int> pauses{0};
    std::future<HttpReply> second;
    std::function<void()> start_second;
    service->shared->between_push_steps = [&](std::size_t) {
        const int pause = pauses++;
        if (pause == 0) {  // the first push, after its first step
            start_second();
            EXPECT_TRUE(second_stepped.wait());
        } else if (pause == 1) {  // the second push, after its first step
            second_stepped.raise();
            EXPECT_TRUE(first_pulled.wait());
        }
    };
    serve();
    auto phone = pair("phone-1");
    auto laptop = pair("laptop-1");
    auto tablet = pair("tablet-1");
    const auto before = log_end();
    const Json first_batch = meeting_batch("walk", 399);
    Json second_batch = meeting_batch("talk", 399);
    for (auto& o : second_batch) o["origin_device"] = "laptop-1";
    start_second = [&] {
        second = std::async(std::launch::async,
                            [&] { return call(laptop, Signed{"POST", "/changes", body(second_batch)}); });
    };

    const auto first = call(phone, Signed{"POST", "/changes", body(first_batch)});
    ASSERT_EQ(first.status, 200) << first.body;
    const Json seen = pull_all(tablet, before);
    first_pulled.raise();
    ASSERT_EQ(second.get().status, 200);
    std::map<std::string, std::size_t> per_meeting;
    for (const auto& o : seen) {
        const auto id = o["entity_id"].get<std::string>();
        ++per_meeting[id.substr(0, 4)];
    }
    for (const auto& [meeting, n] : per_meeting)
        EXPECT_EQ(n, 400u) << n << " of the 400 ops of the push of " << meeting << " pulled while the pushes overlapped";
    EXPECT_EQ(pull_all(tablet, before).size(), 800u) << "both pushes, once both have ended";
}

// The desktop deletes the meeting between two steps of the phone's push of its lines: the lines
// after the delete are not stored, no device receives them, and the phone is told which they are.
TEST_F(SyncPushStepsTest, LinesPushedAfterTheirMeetingWasDeletedHereAreNotStoredAndThePhoneIsTold) {
    std::atomic<bool> first_step{true};
    service->shared->between_push_steps = [&](std::size_t) {
        if (first_step.exchange(false)) ok("storage_delete_meeting", {{"id", "walk"}});
    };
    serve();
    auto phone = pair("phone-1");
    auto tablet = pair("tablet-1");
    const auto before = log_end();

    const auto reply = call(phone, Signed{"POST", "/changes", body(meeting_batch("walk", 599))});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_lines WHERE meeting_id = 'walk'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_transcript_lines WHERE meeting_id = 'walk'"), 0);
    // What the tablet is sent: the meeting, then the lines of the first step and their removal
    // with the meeting, and no line after that.
    const Json ops = pull_all(tablet, before);
    std::size_t deleted_at = ops.size();
    int live_after = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (ops[i]["entity_type"] == "meeting" && ops[i]["op"] == "delete") deleted_at = i;
        if (i > deleted_at && ops[i]["entity_type"] == "transcript_line" && ops[i]["op"] == "upsert") ++live_after;
    }
    ASSERT_LT(deleted_at, ops.size()) << "the tablet is told of the delete";
    EXPECT_EQ(live_after, 0) << "lines of the deleted meeting sent on after its delete";

    // The phone is told which ops were not applied, in the form a refusal names an op in.
    const Json answer = Json::parse(reply.body);
    EXPECT_EQ(answer["applied"], 200) << "the meeting and the lines of the first step";
    ASSERT_TRUE(answer.contains("notApplied")) << reply.body.substr(0, 200);
    ASSERT_EQ(answer["notApplied"].size(), 400u);
    EXPECT_EQ(answer["notApplied"][0],
              Json({{"index", 200}, {"entity_type", "transcript_line"}, {"entity_id", line_id("walk", 199)},
                    {"reason", "the meeting is deleted"}}));
    EXPECT_EQ(answer["notApplied"][399]["index"], 599);
}

// A stepped push that a single transaction would refuse is refused before anything of it is
// stored: an upsert whose payload row differs from its entity makes no row, so a later task
// under it has no parent. Then a later step that fails for a reason no check can foresee (here a
// write error put in between two steps) leaves its earlier steps, and the resend completes the
// push without writing them again.
TEST_F(SyncPushStepsTest, ARefusedSteppedPushLeavesNothingAndAResendAfterAFailedStepCompletesIt) {
    std::atomic<bool> fail_next_step{false};
    service->shared->between_push_steps = [&](std::size_t) {
        if (fail_next_step.exchange(false))
            exec("CREATE TEMP TRIGGER write_fails BEFORE INSERT ON transcript_lines WHEN NEW.id = 'walk-l299' "
                 "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    };
    serve();
    auto phone = pair("phone-1");
    auto tablet = pair("tablet-1");

    Json tasks = Json::array();
    tasks.push_back(op("action", "t-0", kAt, {{"id", "elsewhere"}, {"title", "Misfiled"}, {"updated_at", kAt}}));
    for (int i = 1; i < 240; ++i) {
        const std::string id = "t-" + std::to_string(i);
        tasks.push_back(op("action", id, kAt, {{"id", id}, {"title", "Task"}, {"updated_at", kAt}}));
    }
    tasks.push_back(op("action", "t-sub", kAt,
                       {{"id", "t-sub"}, {"title", "Sub-task"}, {"parent_action_id", "elsewhere"}, {"updated_at", kAt}}));
    const auto before = log_end();
    auto refused = call(phone, Signed{"POST", "/changes", body(tasks)});
    EXPECT_EQ(refused.status, 500);
    auto named = Json::parse(refused.body, nullptr, false);
    EXPECT_EQ(named.is_object() ? named.value("index", -1) : -1, 240) << refused.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions"), 0) << "tasks of the refused push stored";
    EXPECT_EQ(log_end(), before);

    // Lines sent later than they were made, as a phone sends a transcript it finished.
    const Json batch = meeting_batch("walk", 449, kAt, "2026-05-01T10:30:00Z");
    fail_next_step = true;
    auto failed = call(phone, Signed{"POST", "/changes", body(batch)});
    EXPECT_EQ(failed.status, 500);
    exec("DROP TRIGGER temp.write_fails");
    const auto resent = call_json(phone, Signed{"POST", "/changes", body(batch)});
    EXPECT_EQ(resent["applied"], 250) << "the ops of the failed step and after";
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_lines WHERE meeting_id = 'walk'"), 449);
    std::map<std::string, int> twice;
    for (const auto& [id, n] : times_pulled(pull_all(tablet, before)))
        if (n != 1) twice[id] = n;
    EXPECT_TRUE(twice.empty()) << twice.size() << " entities pulled more than once, e.g. "
                               << (twice.empty() ? "" : twice.begin()->first);
}

// The same batch sent again (its answer was lost) writes nothing and logs nothing, also when an
// op's time is not the time its row carries: a line made before it was sent, a task whose row
// time the phone kept from before its edit.
TEST_F(SyncPushStepsTest, ABatchSentAgainReachesASecondDeviceOnce) {
    serve();
    auto phone = pair("phone-1");
    auto tablet = pair("tablet-1");
    Json batch = meeting_batch("walk", 3, kAt, "2026-05-01T10:30:00Z");
    batch.push_back(op("action", "t-1", "2026-05-01T10:30:00Z",
                       {{"id", "t-1"}, {"title", "Follow up"}, {"meeting_id", "walk"}, {"updated_at", kAt}}));
    const auto before = log_end();
    EXPECT_EQ(call_json(phone, Signed{"POST", "/changes", body(batch)})["applied"], 5);
    EXPECT_EQ(call_json(phone, Signed{"POST", "/changes", body(batch)})["applied"], 0);
    const std::map<std::string, int> once = {
        {"walk", 1}, {"walk-l0", 1}, {"walk-l1", 1}, {"walk-l2", 1}, {"t-1", 1}};
    EXPECT_EQ(times_pulled(pull_all(tablet, before)), once);
}

// A phone's edit of a line keeps the time the line was made, and may send a task's row time from
// before the edit: the edit is still written and reaches a second device, and only the edit sent
// again is dropped.
TEST_F(SyncPushStepsTest, AnEditThatKeepsTheRowsOldTimeIsWrittenOnceAndReachesASecondDevice) {
    serve();
    auto phone = pair("phone-1");
    auto tablet = pair("tablet-1");
    Json batch = meeting_batch("walk", 1);
    batch.push_back(op("action", "t-1", kAt, {{"id", "t-1"}, {"title", "Follow up"}, {"updated_at", kAt}}));
    ASSERT_EQ(call_json(phone, Signed{"POST", "/changes", body(batch)})["applied"], 3);
    const auto before = log_end();

    Json edits = Json::array();
    edits.push_back(op("transcript_line", "walk-l0", "2026-05-01T10:05:00Z",
                       {{"id", "walk-l0"}, {"meeting_id", "walk"}, {"text", "line 0, corrected"},
                        {"start_ms", 0}, {"end_ms", 900}, {"created_at", kAt}}));
    edits.push_back(op("action", "t-1", "2026-05-01T10:05:00Z",
                       {{"id", "t-1"}, {"title", "Follow up today"}, {"updated_at", kAt}}));
    EXPECT_EQ(call_json(phone, Signed{"POST", "/changes", body(edits)})["applied"], 2) << "the edits are written";
    EXPECT_EQ(call_json(phone, Signed{"POST", "/changes", body(edits)})["applied"], 0) << "the edits sent again";
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_lines WHERE text = 'line 0, corrected'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions WHERE title = 'Follow up today'"), 1);
    const std::map<std::string, int> once = {{"walk-l0", 1}, {"t-1", 1}};
    EXPECT_EQ(times_pulled(pull_all(tablet, before)), once);
}

// A phone whose clock runs 2 s ahead deletes a meeting this desktop is recording: the meeting it
// gets back is newer than its own delete, as an instant and as UTC text, so it keeps the meeting.
TEST_F(SyncPushStepsTest, AMeetingKeptFromAPhoneAheadOfThisClockComesBackNewerThanItsDelete) {
    recording::manage_states(states);
    recording::register_commands(registry);
    serve();
    auto phone = pair("phone-1");
    exec("INSERT INTO meetings (id, title, status, updated_at) VALUES ('m1', 'Stand-up', 'recording', '" +
         now_rfc3339() + "')");
    exec("INSERT INTO legacy_meetings (id, title, created_at, status, participants) "
         "VALUES ('m1', 'Stand-up', 1767261600000, 'recording', '[]')");
    ok("audio_start", {{"meetingId", "m1"}});
    const auto before = log_end();

    const SysTime phone_now = quorlen::now() + std::chrono::seconds(2);
    const std::string deleted_at = format_rfc3339(phone_now);
    const Signed req{"POST", "/changes", body(Json::array({op("meeting", "m1", deleted_at, nullptr, "delete")}))};
    const auto reply = send(req, sign(phone, req, std::chrono::floor<std::chrono::seconds>(phone_now)
                                                       .time_since_epoch()
                                                       .count()));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Json::parse(reply.body)["notApplied"][0]["reason"], "the meeting is being recorded");

    const Json ops = pull_all(phone, before);
    ASSERT_EQ(ops.size(), 1u) << ops.dump();
    const std::string sent_back = ops[0]["updated_at"].get<std::string>();
    auto back = parse_rfc3339(sent_back);
    ASSERT_TRUE(back) << sent_back;
    EXPECT_TRUE(*back > phone_now) << sent_back << " against the phone's delete at " << deleted_at;
    EXPECT_GT(sent_back, deleted_at);
    ok("audio_stop");
}

}  // namespace
}  // namespace quorlen::testing
