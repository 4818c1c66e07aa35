// A phone's push costs the same in a home that has stored a great deal as in an empty one, and
// the window's commands are served while a large push is applied. Costs are counted in the
// steps SQLite's virtual machine takes (a step per row visited by a scan or an index walk), not
// in time.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "storage/store.h"
#include "sync_fixture.h"

namespace quorlen::testing {
namespace {

std::atomic<std::int64_t> g_steps{0};

int count_steps(unsigned kind, void*, void* p, void*) {
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    if (kind == SQLITE_TRACE_STMT) sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    if (kind == SQLITE_TRACE_PROFILE) g_steps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    return 0;
}

class SyncPushScaleTest : public SyncTest {
protected:
    SyncPushScaleTest() { storage::register_commands(registry); }

    // A meeting of `lines` transcript lines, as a phone sends it: the meeting first.
    static std::string batch(const std::string& meeting, int lines) {
        const std::string at = "2026-05-01T10:00:00Z";
        Json ops = Json::array();
        ops.push_back({{"seq", 1}, {"entity_type", "meeting"}, {"entity_id", meeting}, {"op", "upsert"},
                       {"updated_at", at}, {"origin_device", "phone-1"},
                       {"payload", {{"id", meeting}, {"title", "Walk"}, {"status", "done"}, {"updated_at", at}}}});
        for (int i = 0; i < lines; ++i) {
            const std::string id = meeting + "-l" + std::to_string(i);
            ops.push_back({{"seq", 1}, {"entity_type", "transcript_line"}, {"entity_id", id}, {"op", "upsert"},
                           {"updated_at", at}, {"origin_device", "phone-1"},
                           {"payload", {{"id", id}, {"meeting_id", meeting}, {"text", "line " + std::to_string(i)},
                                        {"start_ms", i * 1000}, {"end_ms", i * 1000 + 900}, {"created_at", at}}}});
        }
        return Json({{"ops", ops}}).dump();
    }

    // The steps every statement took while `push` was served.
    std::int64_t steps_of_push(const Device& phone, const std::string& body) {
        {
            auto conn = db_.lock();
            sqlite3_trace_v2(conn->handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, count_steps, nullptr);
        }
        g_steps = 0;
        auto reply = call(phone, Signed{"POST", "/changes", body});
        EXPECT_EQ(reply.status, 200) << reply.body;
        auto conn = db_.lock();
        sqlite3_trace_v2(conn->handle(), 0, nullptr, nullptr);
        return g_steps.load();
    }

    // Stored meetings of the window's store and of the synced tables, with their lines.
    void grow(int meetings, int lines_each) {
        const std::string rows = "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                                 std::to_string(meetings * lines_each - 1) + ") ";
        exec("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(meetings - 1) +
             ") INSERT INTO meetings (id, title) SELECT 'stored-' || i, 'M' FROM k");
        exec("INSERT INTO legacy_meetings (id, title, created_at, status, participants) "
             "SELECT id, title, 0, 'done', '[]' FROM meetings WHERE id LIKE 'stored-%'");
        exec(rows + "INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms) SELECT 'stored-l' || i, "
                    "'stored-' || (i % " + std::to_string(meetings) + "), 'words', i * 1000, i * 1000 + 900 FROM k");
        exec(rows + "INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp, end_timestamp, is_final) "
                    "SELECT 'stored-l' || i, 'stored-' || (i % " + std::to_string(meetings) +
                    "), 'words', i * 1000, i * 1000 + 900, 1 FROM k");
    }
};

TEST_F(SyncPushScaleTest, APushCostsNoMoreInAHomeThatHasStoredFiftyTimesAsMuch) {
    serve();
    auto phone = pair("phone-1");
    constexpr int kPushed = 400;  // two steps of a push
    const auto empty_home = steps_of_push(phone, batch("first", kPushed));
    grow(100, 200);  // 20,000 lines in each store
    const auto grown_home = steps_of_push(phone, batch("second", kPushed));
    EXPECT_LE(grown_home, empty_home + empty_home / 4)
        << "steps of a push of " << kPushed << " lines: " << empty_home << " into an empty home, " << grown_home
        << " beside 20,000 stored lines";
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_transcript_lines WHERE meeting_id = 'second'"), kPushed);
}

// The window's own reads go between the steps of a large push: a read of the meeting page made
// while the push is applied sees a part of it, which it could not if it waited for the push.
TEST_F(SyncPushScaleTest, TheWindowIsServedWhileALargePushIsApplied) {
    serve();
    auto phone = pair("phone-1");
    constexpr int kPushed = 3000;
    const std::string body = batch("big", kPushed);
    std::atomic<bool> pushed{false};
    auto push = std::async(std::launch::async, [&] {
        auto reply = call(phone, Signed{"POST", "/changes", body});
        pushed = true;
        return reply;
    });
    std::size_t seen_mid_push = 0, reads = 0;
    while (!pushed) {
        const auto shown = ok("storage_get_transcript_lines", {{"meetingId", "big"}}).size();
        ++reads;
        if (shown > 0 && shown < static_cast<std::size_t>(kPushed)) ++seen_mid_push;
    }
    auto reply = push.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Json::parse(reply.body)["applied"], kPushed + 1);
    EXPECT_GT(seen_mid_push, 0u) << reads << " reads of the meeting page, none of them while the push was applied";
    EXPECT_EQ(ok("storage_get_transcript_lines", {{"meetingId", "big"}}).size(), static_cast<std::size_t>(kPushed));
}

}  // namespace
}  // namespace quorlen::testing
