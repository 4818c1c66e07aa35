// Three paired devices and the desktop end with the same rows, whatever times an edit and its
// row carry, and a device's resend of an edit changes nothing anywhere.
#include <map>

#include "sync_fixture.h"

namespace quorlen::testing {
namespace {

class SyncConvergenceTest : public SyncTest {
protected:
    // A phone as the wire protocol has it: it keeps each entity's row with the time and origin of
    // its newest change, and takes a pulled op when that is later, or as late from a device whose id
    // sorts after (the desktop's own rule), comparing the time texts byte by byte.
    struct Phone {
        Device device;
        struct Held {
            std::string at;
            std::string origin;
            Json row;
        };
        std::map<std::string, Held> rows;
        std::int64_t cursor = 0;

        // An edit made here: `at` is the change's time, `row` the row as the phone keeps it (its own
        // updated_at may be older than the edit).
        Json edit(const std::string& type, const std::string& at, Json row) {
            const std::string id = row["id"].get<std::string>();
            rows[id] = Held{at, device.id, row};
            return Json({{"seq", 1}, {"entity_type", type}, {"entity_id", id}, {"op", "upsert"},
                         {"updated_at", at}, {"origin_device", device.id}, {"payload", std::move(row)}});
        }
        void take(const Json& ops) {
            for (const auto& op : ops) {
                const std::string id = op["entity_id"].get<std::string>();
                const std::string at = op["updated_at"].get<std::string>();
                const std::string origin = op["origin_device"].get<std::string>();
                auto held = rows.find(id);
                if (held == rows.end() || at > held->second.at || (at == held->second.at && origin > held->second.origin))
                    rows[id] = Held{at, origin, op["payload"]};
            }
        }
    };

    Phone phone(const std::string& id) { return Phone{pair(id), {}, 0}; }
    Json push(Phone& from, const Json& ops) {
        return call_json(from.device, Signed{"POST", "/changes", Json({{"ops", ops}}).dump()});
    }
    void pull(Phone& into) {
        auto page = call_json(into.device, Signed{"GET", "/changes?since=" + std::to_string(into.cursor) + "&limit=-1"});
        into.take(page["ops"]);
        into.cursor = page["maxSeq"].get<std::int64_t>();
    }
    std::int64_t logged() { return count("SELECT COUNT(*) FROM sync_oplog"); }

    // Every phone holds the row the desktop holds, in the column that was edited.
    void expect_one_row(const std::vector<Phone*>& phones, const std::string& id, const char* table,
                        const char* column, const std::string& why) {
        const auto here = text(std::string("SELECT ") + column + " FROM " + table + " WHERE id = '" + id + "'");
        ASSERT_TRUE(here) << why;
        for (const Phone* p : phones) {
            const auto held = p->rows.find(id);
            ASSERT_NE(held, p->rows.end()) << p->device.id << ": " << why;
            EXPECT_EQ(held->second.row.value(column, ""), *here) << p->device.id << " differs from the desktop: " << why;
        }
    }

    static constexpr const char* kMade = "2026-05-01T10:00:00.000Z";
};

TEST_F(SyncConvergenceTest, ThreeDevicesEndWithOneRowWhenAnEditCarriesAnOlderRowTime) {
    serve();
    Phone a = phone("phone-a"), b = phone("phone-b"), c = phone("phone-c");
    const Json made = {{"id", "t-1"}, {"title", "Draft"}, {"updated_at", kMade}};
    ASSERT_EQ(push(a, Json::array({a.edit("action", kMade, made)}))["applied"], 1);
    for (Phone* p : {&a, &b, &c}) pull(*p);

    // B edits at T1; then A sends its edit with a later time T2, but its row keeps the time from
    // before B's edit, which it had not pulled yet.
    const Json b_edit = b.edit("action", "2026-05-01T10:01:00.000Z",
                               {{"id", "t-1"}, {"title", "B's title"}, {"updated_at", "2026-05-01T10:01:00.000Z"}});
    ASSERT_EQ(push(b, Json::array({b_edit}))["applied"], 1);
    ASSERT_EQ(push(a, Json::array({a.edit("action", "2026-05-01T10:02:00.000Z",
                                          {{"id", "t-1"}, {"title", "A's title"}, {"updated_at", kMade}})}))["applied"],
              1)
        << "A's edit is the later one";
    for (Phone* p : {&a, &b, &c}) pull(*p);
    expect_one_row({&a, &b, &c}, "t-1", "actions", "title", "after every device pulled");
    EXPECT_EQ(text("SELECT title FROM actions WHERE id = 't-1'"), "A's title");

    // B sends its edit again, as after a lost answer: nothing changes, nothing is logged.
    const auto before = logged();
    EXPECT_EQ(push(b, Json::array({b_edit}))["applied"], 0) << "B's resend of the edit A's beat";
    EXPECT_EQ(logged(), before);
    for (Phone* p : {&a, &b, &c}) pull(*p);
    expect_one_row({&a, &b, &c}, "t-1", "actions", "title", "after B's resend");
    EXPECT_EQ(text("SELECT title FROM actions WHERE id = 't-1'"), "A's title");
}

// A line corrected twice and a task edited twice in one batch, each edit keeping the row's old
// time: the batch sent again applies nothing and logs nothing, so a second device does not read
// the older edit after the newer one.
TEST_F(SyncConvergenceTest, ABatchWithTwoEditsOfOneEntitySentAgainChangesNothing) {
    serve();
    Phone a = phone("phone-a"), c = phone("phone-c");
    const Json meeting = {{"id", "m1"}, {"title", "Walk"}, {"status", "done"}, {"updated_at", kMade}};
    auto line = [](const char* words) {
        return Json{{"id", "l-1"}, {"meeting_id", "m1"}, {"text", words}, {"start_ms", 0}, {"end_ms", 900},
                    {"created_at", kMade}};
    };
    auto task = [](const char* title) { return Json{{"id", "t-1"}, {"title", title}, {"updated_at", kMade}}; };
    ASSERT_EQ(push(a, Json::array({a.edit("meeting", kMade, meeting), a.edit("transcript_line", kMade, line("helo")),
                                   a.edit("action", kMade, task("Follow up"))}))["applied"],
              3);
    pull(c);

    const Json batch = Json::array({a.edit("transcript_line", "2026-05-01T10:05:00.000Z", line("hello")),
                                    a.edit("transcript_line", "2026-05-01T10:06:00.000Z", line("hello there")),
                                    a.edit("action", "2026-05-01T10:05:00.000Z", task("Follow up today")),
                                    a.edit("action", "2026-05-01T10:06:00.000Z", task("Follow up tonight"))});
    ASSERT_EQ(push(a, batch)["applied"], 4);
    pull(c);
    expect_one_row({&a, &c}, "l-1", "transcript_lines", "text", "after the batch");
    expect_one_row({&a, &c}, "t-1", "actions", "title", "after the batch");

    const auto before = logged();
    EXPECT_EQ(push(a, batch)["applied"], 0) << "the batch sent again";
    EXPECT_EQ(logged(), before) << "nothing is logged for it";
    const auto cursor = c.cursor;
    pull(c);
    EXPECT_EQ(c.cursor, cursor) << "a second device pulls nothing of it again";
    expect_one_row({&a, &c}, "l-1", "transcript_lines", "text", "after the resend");
    expect_one_row({&a, &c}, "t-1", "actions", "title", "after the resend");
    EXPECT_EQ(text("SELECT text FROM transcript_lines WHERE id = 'l-1'"), "hello there");
}

}  // namespace
}  // namespace quorlen::testing
