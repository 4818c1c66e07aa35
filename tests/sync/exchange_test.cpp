// Pairing, pulling, pushing and audio end to end, with a phone that signs like a real one.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <filesystem>
#include <date/date.h>
#include <fstream>

#include "core/fs.h"
#include "core/log.h"
#include "core/time.h"
#include "db/commands/content/ingest_hook.h"
#include "platform/paths.h"
#include "recording/recording.h"
#include "storage/store.h"
#include "sync/handlers.h"
#include "support/event_log.h"
#include "sync_fixture.h"

namespace quorlen::testing {
namespace {

// Helpers for the tests below: `op` builds one change as a device sends it, `push` signs and posts
// a batch of them, and `origin_of_last` reads back which device the newest log row of an entity is
// credited to.
class SyncExchangeTest : public SyncTest {
protected:
    // A time after anything this desktop wrote while the test set up, and not far past a request.
    const std::string soon_ = format_rfc3339(quorlen::now() + std::chrono::seconds(60));

    std::string self_id() { return ok("sync_get_self")["deviceId"].get<std::string>(); }
    // An entity can have several log rows, one per accepted change, so the highest seq is the one
    // that tells who wrote last. With no row at all the result is an empty string, which makes a
    // comparison fail cleanly instead of reading an empty optional.
    std::string origin_of_last(const std::string& entity_id) {
        return text("SELECT origin_device FROM sync_oplog WHERE entity_id = '" + entity_id +
                    "' ORDER BY seq DESC LIMIT 1")
            .value_or("");
    }
    Json push(const Device& device, const Json& ops) {
        return call_json(device, Signed{"POST", "/changes", Json({{"ops", ops}}).dump()});
    }
    // The payload's `updated_at` is filled in only when the caller left it out, so a case can give
    // the payload a time of its own that differs from the op's. A null payload, as the deletes
    // use, stays null.
    static Json op(const std::string& type, const std::string& id, const std::string& updated_at, Json payload,
                   const std::string& kind = "upsert", const std::string& origin = "phone-1") {
        // A device's payload carries the row's own time, as the log's payloads do.
        if (payload.is_object() && !payload.contains("updated_at")) payload["updated_at"] = updated_at;
        // `seq` is 1 in every op, even within one batch, so these tests also rely on the desktop
        // numbering its log itself and not taking over the sender's number.
        return Json({{"seq", 1},
                     {"entity_type", type},
                     {"entity_id", id},
                     {"op", kind},
                     {"updated_at", updated_at},
                     {"origin_device", origin},
                     {"payload", std::move(payload)}});
    }
};

TEST_F(SyncExchangeTest, PairPullPushAudioAndUnpairEndToEnd) {
    serve();
    // Rows written with plain SQL are logged too, under the origin held in sync_ctx. It is set
    // before the two inserts so that they count as this desktop's changes and both devices are
    // given them.
    exec("UPDATE sync_ctx SET origin_device = '" + self_id() + "' WHERE id = 1");
    exec("INSERT INTO meetings (id, title, updated_at) VALUES ('m1', 'Kick-off', '2026-01-01 10:00:00')");
    exec("INSERT INTO actions (id, title, meeting_id) VALUES ('a1', 'Send notes', 'm1')");

    auto phone = pair("phone-1", "Phone");
    auto tablet = pair("tablet-1", "Tablet");
    ASSERT_EQ(phone.token.size(), 64u);
    EXPECT_NE(text("SELECT token FROM sync_devices WHERE device_id = 'phone-1'"), phone.token)
        << "the token is sealed at rest";

    // The log holds m1 and then a1. A limit of 1 returns the first and sets `hasMore`; passing the
    // returned `maxSeq` as the next `since` continues right after it, so nothing is repeated or
    // skipped.
    auto pulled = call_json(phone, Signed{"GET", "/changes?since=0&limit=1"});
    ASSERT_EQ(pulled["ops"].size(), 1u);
    EXPECT_EQ(pulled["ops"][0]["entity_id"], "m1");
    EXPECT_TRUE(pulled["hasMore"].get<bool>());
    auto rest = call_json(phone, Signed{"GET", "/changes?since=" + std::to_string(pulled["maxSeq"].get<int>())});
    ASSERT_EQ(rest["ops"].size(), 1u);
    EXPECT_EQ(rest["ops"][0]["payload"]["title"], "Send notes");
    EXPECT_FALSE(rest["hasMore"].get<bool>());
    auto keys = rest["ops"][0]["payload"].items().begin().key();
    EXPECT_EQ(keys, "assignee") << "payload keys come in byte order";

    // One op edits a row the desktop made and the other creates a new one. `soon_` is 60 s ahead,
    // which is later than the desktop's own write of a1 and still inside the 300 s an op may lie
    // past its request's time stamp.
    auto pushed = push(phone, Json::array({op("action", "a1", soon_,
                                              {{"id", "a1"}, {"title", "Send notes today"}, {"meeting_id", "m1"}}),
                                           op("note_card", "n1", soon_, {{"id", "n1"}, {"title", "Idea"}})}));
    EXPECT_EQ(pushed["applied"], 2);
    EXPECT_EQ(text("SELECT title FROM actions WHERE id = 'a1'"), "Send notes today");
    EXPECT_EQ(origin_of_last("a1"), "phone-1");
    EXPECT_EQ(text("SELECT origin_device FROM sync_ctx"), self_id()) << "the origin is set back after a push";

    // Everything logged after `rest` came from this phone's push, so the page is empty although
    // the log has grown.
    auto own = call_json(phone, Signed{"GET", "/changes?since=" + std::to_string(rest["maxSeq"].get<int>())});
    EXPECT_TRUE(own["ops"].empty()) << "a device never gets its own changes back";
    auto other = call_json(tablet, Signed{"GET", "/changes?since=0"});
    // The four are m1 and a1 from the desktop, then a1 again and n1 from the phone. An edit adds a
    // log row and does not replace the entity's earlier one, so a1 is counted twice.
    EXPECT_EQ(other["ops"].size(), 4u) << "the tablet gets the desktop's and the phone's changes";

    std::vector<Json> received;
    int listener = events.add_listener([&](const std::string& name, const Json& payload) {
        if (name == "sync://audio-received") received.push_back(payload);
    });
    std::string audio(100000, '\0');
    // The cast keeps the low eight bits of i * 7. As 7 and 256 share no factor, each run of 256
    // bytes holds every byte value once, NUL included, so a transfer that treated the body as text
    // would not return the same audio.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
    auto up = call_json(phone, Signed{"POST", "/blob/audio/m1", audio, "application/octet-stream"});
    EXPECT_EQ(up, Json({{"ok", true}, {"bytes", 100000}}));
    // The listener writes to the local `received` by reference, so it is taken off before the list
    // is checked and long before the list goes out of scope.
    events.remove_listener(listener);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], Json("m1")) << "the event carries the bare meeting id";
    auto stored = text("SELECT audio_path FROM meetings WHERE id = 'm1'").value_or("");
    EXPECT_TRUE(stored.ends_with("com.quorlen.app/sync_audio/m1.webm")) << stored;
    auto down = call(tablet, Signed{"GET", "/blob/audio/m1"});
    EXPECT_EQ(down.status, 200);
    EXPECT_EQ(down.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(down.body, audio);
    // The upload changes the meeting row on the desktop, and that change is logged under an origin
    // other than the phone's. Were it credited to the uploader, the filter for own changes would
    // hide it and the phone would never learn the path.
    auto after = call_json(phone, Signed{"GET", "/changes?since=" + std::to_string(own["maxSeq"].get<int>())});
    ASSERT_EQ(after["ops"].size(), 1u) << "the upload's audio_path reaches the uploader too";
    EXPECT_EQ(after["ops"][0]["payload"]["audio_path"], stored);

    auto devices = ok("sync_list_devices");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(ok("sync_status")["deviceCount"], 2);
    // Removing one device must not touch the other: the phone's token stops working at once, while
    // the tablet's signature is still accepted.
    ok("sync_unpair", {{"deviceId", "phone-1"}});
    EXPECT_EQ(call(phone, Signed{"GET", "/changes?since=0"}).status, 401) << "an unpaired device is refused";
    EXPECT_EQ(call(tablet, Signed{"GET", "/changes?since=0"}).status, 200);
}

TEST_F(SyncExchangeTest, PairingCodesAreSingleUse) {
    serve();
    auto post_pair = [&](const Json& body, const std::string& type = "application/json") {
        return send(Signed{"POST", "/pair", body.dump(), type}, {});
    };
    auto code = ok("sync_generate_pairing")["code"].get<std::string>();
    ASSERT_EQ(code.size(), 6u);
    struct Case {
        const char* what;
        int status;
        std::string body_prefix;
        HttpReply reply;
    };
    // The replies are fetched while this list is built, so all five malformed requests have been
    // answered before the first check. The text/plain case carries the valid code, and that code
    // still works below: a request refused for its form does not use it up. The repeated `code` is
    // written as raw text because a Json object holds a key once.
    std::vector<Case> cases = {
        {"code as a number", 422, "Failed to deserialize the JSON body into the target type: ",
         post_pair({{"deviceId", "d"}, {"displayName", "D"}, {"code", 42}})},
        {"no code", 422, "Failed to deserialize", post_pair({{"deviceId", "d"}, {"displayName", "D"}})},
        {"text/plain", 415, "Expected request with `Content-Type: application/json`",
         post_pair({{"deviceId", "d"}, {"displayName", "D"}, {"code", code}}, "text/plain")},
        {"code given twice", 422, "Failed to deserialize the JSON body into the target type: duplicate field `code`",
         send(Signed{"POST", "/pair", R"({"deviceId":"d","displayName":"D","code":"1","code":"2"})"}, {})},
        {"not JSON", 400, "Failed to parse the request body as JSON: ", send(Signed{"POST", "/pair", "{", "application/json"}, {})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.status, c.status) << c.what;
        EXPECT_TRUE(c.reply.body.starts_with(c.body_prefix)) << c.what << ": " << c.reply.body;
    }
    auto first = post_pair({{"deviceId", "d"}, {"displayName", "D"}, {"code", code}, {"extra", 1}});
    EXPECT_EQ(first.status, 200) << "an extra member is ignored";
    // The body is well formed and the code was right a moment ago, so the answer is 403 for the
    // code and not 422 for the form.
    EXPECT_EQ(post_pair({{"deviceId", "e"}, {"displayName", "E"}, {"code", code}}).status, 403) << "single use";

    auto fresh = ok("sync_generate_pairing")["code"].get<std::string>();
    // The array gives the members by position: device id, display name, code.
    EXPECT_EQ(post_pair(Json::array({"y", "Y", fresh})).status, 200) << "a new code works, also in array form";

    // Pairing again replaces the token: only the newer one signs.
    auto old_token = pair("again").token;
    auto new_token = pair("again").token;
    EXPECT_NE(old_token, new_token);
    // Both requests name the same device, so the token used for the signature is all that tells
    // them apart.
    EXPECT_EQ(call(Device{"again", old_token}, Signed{"GET", "/changes"}).status, 401);
    EXPECT_EQ(call(Device{"again", new_token}, Signed{"GET", "/changes"}).status, 200);
}

TEST_F(SyncExchangeTest, PushDecidesByInstantAndGuardsRowsAndOrigins) {
    serve();
    auto phone = pair("phone-1");
    // The origin has to be in place before the card is inserted, since the insert is logged under
    // it. The tie in the last case below is decided by comparing "phone-1" with this name.
    exec("UPDATE sync_ctx SET origin_device = 'desktop-x' WHERE id = 1");
    exec("INSERT INTO note_cards (id, title, updated_at) VALUES ('n1', 'Local', '2026-03-01 12:00:00')");

    // Last writer wins by instant, in either written form; a tie goes to the greater origin.
    struct Case {
        const char* updated_at;
        bool applied;
    };
    // The order matters: the three losing times leave the card at 12:00:00, so the fourth can meet
    // it in an exact tie. The first case also shows why texts cannot be compared:
    // "2026-03-01T11:59:59Z" sorts after "2026-03-01 12:00:00" because 'T' is greater than a
    // space, yet it is one second earlier.
    for (const auto& c : std::vector<Case>{
             {"2026-03-01T11:59:59Z", false},
             {"2026-03-01T11:59:59.999+00:00", false},
             {"2026-03-01 11:00:00", false},
             {"2026-03-01T12:00:00Z", true},  // same instant: "phone-1" > "desktop-x"
         }) {
        auto reply = push(phone, Json::array({op("note_card", "n1", c.updated_at, {{"id", "n1"}, {"title", "Phone"}})}));
        EXPECT_EQ(reply["applied"], c.applied ? 1 : 0) << c.updated_at;
    }
    // The same op again now ties with its own log row and is skipped.
    EXPECT_EQ(push(phone, Json::array({op("note_card", "n1", "2026-03-01T12:00:00Z", {{"id", "n1"}})}))["applied"], 0);
    // Half a second later by instant, though as text it sorts before "2026-03-01T12:00:00Z"
    // because of the space. It applies, so both written forms are turned into instants before they
    // are compared.
    EXPECT_EQ(push(phone, Json::array({op("note_card", "n1", "2026-03-01 12:00:00.5", {{"id", "n1"}, {"title", "Later"}})}))["applied"], 1)
        << "the database form with a fraction is later";

    // Skipped without counting: a foreign key of another row, no payload, unknown type.
    // A forged origin is logged under the signer.
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'M')");
    // Of these six ops two count: a3 and the delete of m1. The first two fail because the
    // payload's id is not the text "a1" (another row's id, then a number), the third has no
    // payload for an upsert, and "actions" is a table name and not an entity type. Such ops are
    // passed over and the rest of the batch goes on.
    Json ops = Json::array({
        op("action", "a1", soon_, {{"id", "a2"}, {"title", "other row"}}),
        op("action", "a1", soon_, {{"id", 7}, {"title", "number id"}}),
        op("action", "a1", soon_, nullptr),
        op("actions", "a1", soon_, {{"id", "a1"}}),
        op("action", "a3", soon_,
           {{"id", "a3"}, {"title", "forged"}, {"sort_order", "12"}, {"body_json", {{"type", "doc"}}}}, "upsert", "tablet-9"),
        op("meeting", "m1", soon_, nullptr, "delete"),
    });
    auto reply = push(phone, ops);
    EXPECT_EQ(reply["applied"], 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions WHERE id IN ('a1', 'a2')"), 0);
    EXPECT_EQ(origin_of_last("a3"), "phone-1") << "no device can log under another's name";
    // Values are fitted to their columns: the text "12" is read back as the number 12, and the
    // object given for body_json is stored as its compact JSON text.
    EXPECT_EQ(count("SELECT sort_order FROM actions WHERE id = 'a3'"), 12);
    EXPECT_EQ(text("SELECT body_json FROM actions WHERE id = 'a3'"), R"({"type":"doc"})");
    // A pushed delete of a meeting keeps the row and marks it with the op's own time, not with the
    // time the desktop received it.
    EXPECT_EQ(text("SELECT deleted_at FROM meetings WHERE id = 'm1'"), soon_);
    EXPECT_EQ(reply["appliedMaxSeq"], count("SELECT MAX(seq) FROM sync_oplog"));

    // One bad op rolls the whole batch back.
    auto before = count("SELECT COUNT(*) FROM sync_oplog");
    // a4 is valid and a5 breaks the table's rule for `status`. Unlike the ops skipped above, a
    // database error ends the push: the answer is 500 with the zero-based index, here 1, and a4,
    // which came before it, is undone as well.
    auto failed = call(phone, Signed{"POST", "/changes",
                                     Json({{"ops", Json::array({op("action", "a4", soon_, {{"id", "a4"}, {"title", "ok"}}),
                                                                op("action", "a5", soon_,
                                                                   {{"id", "a5"}, {"status", "lost"}})})}})
                                         .dump()});
    EXPECT_EQ(failed.status, 500);
    auto said = Json::parse(failed.body, nullptr, false);
    EXPECT_EQ(said.value("index", -1), 1) << failed.body;
    EXPECT_TRUE(said.value("reason", "").starts_with("CHECK constraint failed")) << failed.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions WHERE id = 'a4'"), 0) << "nothing of a failed batch stays";
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog"), before);
    // This is the desktop's own id and not the 'desktop-x' set by hand above, because the pushes
    // that committed since then put the real id back. Rolling back the failed batch must return to
    // that value and not leave "phone-1" in place, or later local edits would be logged as the
    // phone's.
    EXPECT_EQ(text("SELECT origin_device FROM sync_ctx"), self_id()) << "the origin is what the last commit left";

    // These bodies fail before any op is looked at, so they get 400, where the op that broke a
    // table rule got 500. The last one is a complete document with text after it, which is refused
    // too.
    for (const char* bad : {"", "[]", R"({"ops":{}})", R"({"ops":[{"entity_type":"action"}]})", R"({"ops":[]} x)"})
        EXPECT_EQ(call(phone, Signed{"POST", "/changes", bad}).status, 400) << bad;
}

// A time that is not one would sort after every real time and win every later comparison, so an
// op carrying one is refused with its whole batch; the answer and the log say which op and why.
TEST_F(SyncExchangeTest, APushWithAnOpWhoseTimeIsNoTimeIsRefusedWholeAndNamesTheOp) {
    serve();
    auto phone = pair("phone-1");
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'M')");
    exec("INSERT INTO note_cards (id, title, updated_at) VALUES ('n1', 'Local', '2026-03-01 12:00:00')");
    const std::string op_time = "updated_at is neither an RFC 3339 time nor a database time";
    const std::string payload_time = "payload updated_at is neither an RFC 3339 time nor a database time";
    struct Case {
        const char* what;
        Json bad;
        std::string reason;
    };
    // The checks run on ops that would otherwise be ignored or carry no payload: the unknown type
    // "widget" is refused for its time and not skipped, and so is a delete. `op` copies a bad time
    // into the payload as well, and the expected reason still names the op's own `updated_at`, so
    // that one is checked first. "No zone" fails because the form with a 'T' needs an offset,
    // while the database form with a space has none.
    const std::vector<Case> cases = {
        {"a word", op("note_card", "n1", "zzz", {{"id", "n1"}}), op_time},
        {"empty", op("note_card", "n1", "", {{"id", "n1"}}), op_time},
        {"no such month", op("note_card", "n1", "2026-13-01T00:00:00Z", {{"id", "n1"}}), op_time},
        {"no zone", op("note_card", "n1", "2026-03-02T00:00:00", {{"id", "n1"}}), op_time},
        {"text after the time", op("note_card", "n1", "2026-03-02 00:00:00 later", {{"id", "n1"}}), op_time},
        {"a delete", op("note_card", "n1", "9999", nullptr, "delete"), op_time},
        {"an unknown entity type", op("widget", "w1", "soon", {{"id", "w1"}}), op_time},
        {"the payload's time", op("note_card", "n1", "2026-03-02T00:00:00Z", {{"id", "n1"}, {"updated_at", "zzz"}}),
         payload_time},
        {"the payload's time as a number",
         op("note_card", "n1", "2026-03-02T00:00:00Z", {{"id", "n1"}, {"updated_at", 20260302}}), payload_time},
        {"a transcript line's creation time",
         op("transcript_line", "n1", "2026-03-02T00:00:00Z", {{"id", "n1"}, {"meeting_id", "m1"}, {"created_at", "zzz"}}),
         "payload created_at is neither an RFC 3339 time nor a database time"},
    };
    // Taken after the setup inserts, which are logged themselves, so that the loop compares
    // against a fixed number and not against zero.
    const auto logged = count("SELECT COUNT(*) FROM sync_oplog");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Several cases share the index, the entity type and the reason, so a line left from the
        // case before could satisfy the search below.
        log::clear_recent_lines();
        // The valid op goes first. The reported index must therefore be 1, and an empty actions
        // table shows that work already done for op 0 was taken back.
        Json good = op("action", "a1", "2026-03-02T00:00:00Z", {{"id", "a1"}, {"title", "ok"}});
        auto reply = call(phone, Signed{"POST", "/changes", Json({{"ops", Json::array({good, c.bad})}}).dump()});
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(Json::parse(reply.body, nullptr, false),
                  (Json{{"index", 1}, {"entity_type", c.bad["entity_type"]}, {"entity_id", c.bad["entity_id"]},
                        {"reason", c.reason}}))
            << reply.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog"), logged) << "nothing of the batch is applied";
        EXPECT_EQ(count("SELECT COUNT(*) FROM actions"), 0);
        // dump_json puts the entity type in quotes, so the text looked for reads like: push from
        // phone-1 refused at op 1 ("note_card". The reason has to stand in the same line, not
        // merely somewhere in the log.
        const auto lines = log::recent_lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("push from phone-1 refused at op 1 (" + dump_json(c.bad["entity_type"])) != std::string::npos &&
                   line.find(c.reason) != std::string::npos;
        })) << "the log names the op";
    }
    // Both forms the system writes are times; the card still takes later edits.
    EXPECT_EQ(push(phone, Json::array({op("note_card", "n1", "2026-03-01 12:30:00", {{"id", "n1"}, {"title", "A"}}),
                                       op("note_card", "n1", "2026-03-01T14:00:00.5+01:00", {{"id", "n1"}, {"title", "B"}}),
                                       op("note_card", "n1", "2026-03-01t13:15:00z", {{"id", "n1"}, {"title", "C"}})}))["applied"],
              3);
    // All three apply because each is later than the one before: 12:30:00, then 14:00:00.5+01:00,
    // which is 13:00:00.5 in UTC, then 13:15:00. Reading the second as 14:00 would make C the
    // older edit and leave B. The third also shows that a lower-case 't' and 'z' are accepted.
    EXPECT_EQ(text("SELECT title FROM note_cards WHERE id = 'n1'"), "C");
}

// A peer's clock far ahead would make its op win every later comparison for the entity: every
// time an op carries is a real time (a real offset too) and lies no more than a few minutes past
// the signed request's own time stamp.
TEST_F(SyncExchangeTest, OpTimesFarPastTheRequestOrWithoutARealOffsetAreRefused) {
    serve();
    auto phone = pair("phone-1");
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'M')");
    // The clock is read once and both the op times and the signatures are built from this number.
    // Cases that sit exactly on the limit, 300 against 301 seconds, would otherwise depend on how
    // long the test takes.
    const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto at = [&](std::int64_t from_stamp) {
        return format_rfc3339(SysTime(std::chrono::seconds(stamp + from_stamp)));
    };
    const std::string ahead = " lies more than 300 s past the request's time stamp";
    const std::string no_time = " is neither an RFC 3339 time nor a database time";
    struct Case {
        const char* what;
        Json op;
        std::string reason;  // empty: applied
    };
    // The limit is inclusive: 300 s ahead is applied and 301 s is refused. It holds for the op's
    // time and for the payload's updated_at, deleted_at, created_at and ended_at. Midnight at
    // +14:00 is 10:00 UTC on the day before, so a large but real offset passes. The two accepted
    // cases stand last because they let the good op write a1, and the refused cases expect an
    // empty actions table.
    const std::vector<Case> cases = {
        {"the year 2100", op("note_card", "n1", "2100-01-01T00:00:00Z", {{"id", "n1"}}), "updated_at" + ahead},
        {"the year 9999 in the payload only",
         op("note_card", "n1", at(0), {{"id", "n1"}, {"updated_at", "9999-12-31T23:59:59Z"}}), "payload updated_at" + ahead},
        {"a delete from the future", op("action", "a1", "2100-01-01 00:00:00", nullptr, "delete"), "updated_at" + ahead},
        {"an offset of +99:99", op("note_card", "n1", "2026-01-01T00:00:00+99:99", {{"id", "n1"}}), "updated_at" + no_time},
        {"an offset of 24 hours", op("note_card", "n1", "2026-01-01T00:00:00-24:00", {{"id", "n1"}}), "updated_at" + no_time},
        {"a deleted_at that is no time", op("action", "a1", at(0), {{"id", "a1"}, {"deleted_at", "yes"}}),
         "payload deleted_at" + no_time},
        {"a deleted_at far ahead", op("action", "a1", at(0), {{"id", "a1"}, {"deleted_at", at(301)}}),
         "payload deleted_at" + ahead},
        {"a creation time far ahead", op("action", "a1", at(0), {{"id", "a1"}, {"created_at", at(3600)}}),
         "payload created_at" + ahead},
        {"a meeting's end far ahead", op("meeting", "m1", at(0), {{"id", "m1"}, {"ended_at", at(86400)}}),
         "payload ended_at" + ahead},
        {"a line's creation time far ahead",
         op("transcript_line", "t1", at(0), {{"id", "t1"}, {"meeting_id", "m1"}, {"created_at", "2100-01-01T00:00:00Z"}}),
         "payload created_at" + ahead},
        {"a time zone east of the stamp's instant", op("note_card", "n1", "2026-01-01T00:00:00+14:00", {{"id", "n1"}}), ""},
        {"five minutes ahead", op("note_card", "n1", at(300), {{"id", "n1"}, {"deleted_at", at(300)}}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json good = op("action", "a1", at(0), {{"id", "a1"}, {"title", "ok"}});
        Signed req{"POST", "/changes", Json({{"ops", Json::array({good, c.op})}}).dump()};
        // The signature is made with `stamp` explicitly, since the limit is measured from the
        // signed time stamp and not from when the request arrives.
        auto reply = send(req, sign(phone, req, stamp));
        if (c.reason.empty()) {
            EXPECT_EQ(reply.status, 200) << reply.body;
            continue;
        }
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(Json::parse(reply.body, nullptr, false),
                  (Json{{"index", 1}, {"entity_type", c.op["entity_type"]}, {"entity_id", c.op["entity_id"]},
                        {"reason", c.reason}}))
            << reply.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM actions"), 0) << "nothing of the batch is applied";
    }
    // The card took the edit five minutes ahead, and takes the next one made after it.
    Signed next{"POST", "/changes",
                Json({{"ops", Json::array({op("note_card", "n1", at(301), {{"id", "n1"}, {"title", "Later"}})})}}).dump()};
    // The op lies at stamp + 301, which the earlier requests could not have carried. Signed one
    // second later it is exactly 300 s ahead and allowed, and it is one second newer than the
    // card's edit at stamp + 300, so it wins.
    EXPECT_EQ(Json::parse(send(next, sign(phone, next, stamp + 1)).body)["applied"], 1);
    EXPECT_EQ(text("SELECT title FROM note_cards WHERE id = 'n1'"), "Later");
}

TEST_F(SyncExchangeTest, RemovedTranscriptLinesAreRemovedOnEveryDevice) {
    serve();
    exec("UPDATE sync_ctx SET origin_device = '" + self_id() + "' WHERE id = 1");
    auto phone = pair("phone-1", "Phone");
    auto tablet = pair("tablet-1", "Tablet");
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'M')");
    for (const char* id : {"t1", "t2", "t3"})
        exec(std::string("INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms, created_at) VALUES ('") + id +
             "', 'm1', 'hi', 0, 1, '2026-05-01T10:00:00Z')");

    // Removed here: the log says so, and a device pulling gets the delete.
    exec("DELETE FROM transcript_lines WHERE id = 't1'");
    // The page starts at 0 and holds all changes so far, so the delete is its last op. Its payload
    // still names the meeting, which a receiver could no longer look up from a line that is gone.
    auto pulled = call_json(phone, Signed{"GET", "/changes?since=0"});
    ASSERT_FALSE(pulled["ops"].empty());
    const Json& last = pulled["ops"].back();
    EXPECT_EQ(last["entity_id"], "t1");
    EXPECT_EQ(last["op"], "delete");
    EXPECT_EQ(last["payload"]["meeting_id"], "m1");

    // Removed on the phone: gone here, logged under the phone, passed on to the tablet only.
    EXPECT_EQ(push(phone, Json::array({op("transcript_line", "t2", "2026-05-02T00:00:00Z", nullptr, "delete")}))["applied"], 1);
    // The row itself is removed, unlike a meeting, which stays with `deleted_at` set.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_lines WHERE id = 't2'"), 0);
    EXPECT_EQ(origin_of_last("t2"), "phone-1");
    // Phone and tablet ask from the same cursor, so the difference between the two answers comes
    // from the origin of the delete alone: none for the sender, one for the other device.
    auto own = call_json(phone, Signed{"GET", "/changes?since=" + std::to_string(pulled["maxSeq"].get<int>())});
    EXPECT_TRUE(own["ops"].empty()) << "the phone does not get its own delete back";
    auto relayed = call_json(tablet, Signed{"GET", "/changes?since=" + std::to_string(pulled["maxSeq"].get<int>())});
    ASSERT_EQ(relayed["ops"].size(), 1u);
    EXPECT_EQ(relayed["ops"][0]["entity_id"], "t2");
    EXPECT_EQ(relayed["ops"][0]["op"], "delete");

    // A delete older than the line's last write loses to it.
    EXPECT_EQ(push(phone, Json::array({op("transcript_line", "t3", "2026-04-01T00:00:00Z", nullptr, "delete")}))["applied"], 0);
    // The lines were created on 1 May. The delete of t2, dated 2 May, was applied; this one is
    // dated 1 April and is not, so t3 stays.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_lines WHERE id = 't3'"), 1);
}

TEST_F(SyncExchangeTest, AudioStaysInsideItsFolder) {
    serve();
    auto phone = pair("phone-1");
    // The encoded ids decode to "..", "a/b", "a\b" and "c:name". They must be judged after
    // decoding, because the raw text holds none of the characters that would lead out of the
    // folder.
    for (const char* id : {"..", "%2E%2E", "a%2Fb", "a%5Cb", "c%3Aname", "."})
        EXPECT_EQ(call(phone, Signed{"POST", std::string("/blob/audio/") + id, "x", "application/octet-stream"}).status,
                  400)
            << id;

    auto outside = temp_home_.root() / "secret.txt";
    std::ofstream(outside) << "secret";
    auto folder = sync::audio_folder();
    std::filesystem::create_directories(folder);
    // The link lies inside the audio folder but leads out of it, so comparing the stored path with
    // the folder's name would let m2 through; the place the path finally leads to has to be
    // checked.
    std::filesystem::create_symlink(outside, folder / "link.webm");
    exec("INSERT INTO meetings (id, title, audio_path) VALUES ('m1', 'M', '" + outside.string() + "')");
    exec("INSERT INTO meetings (id, title, audio_path) VALUES ('m2', 'M', '" + (folder / "link.webm").string() + "')");
    exec("INSERT INTO meetings (id, title) VALUES ('m3', 'M')");
    // Four reasons, one answer: a path outside the folder, a link that leads outside, a meeting
    // without audio, and no such meeting. The caller cannot tell from the status which it was.
    for (const char* id : {"m1", "m2", "m3", "none"})
        EXPECT_EQ(call(phone, Signed{"GET", std::string("/blob/audio/") + id}).status, 404) << id;

    // An upload for a meeting that does not exist still lands; a second one replaces it whole.
    EXPECT_EQ(call_json(phone, Signed{"POST", "/blob/audio/m9", "", "application/octet-stream"})["bytes"], 0);
    EXPECT_EQ(call_json(phone, Signed{"POST", "/blob/audio/m3", "first", "application/octet-stream"})["bytes"], 5);
    EXPECT_EQ(call_json(phone, Signed{"POST", "/blob/audio/m3", "2nd", "application/octet-stream"})["bytes"], 3);
    // The second upload is shorter than the first on purpose. Writing over the old bytes without
    // replacing the file would leave "2ndst".
    EXPECT_EQ(read_file(folder / "m3.webm").value_or(""), "2nd");
    int files = 0;
    // is_regular_file follows links, so link.webm would count as a file without the is_symlink
    // test. What remains is m9.webm, which is empty but exists, and m3.webm.
    for (auto& entry : std::filesystem::directory_iterator(folder)) files += !entry.is_symlink() && entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2) << "no temporary files are left behind";
}

TEST_F(SyncExchangeTest, AnUploadedRecordingIsNotUndoneByTheMeetingsOwnPushSentAgain) {
    serve();
    auto phone = pair("phone-1");
    // A phone pushes the meeting it recorded and, in the same second, its recording; then an
    // interrupted sync sends the same push again.
    const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // The push is dated one microsecond into the current second. An upload stamped in whole
    // seconds would be dated 19:08:05 against 19:08:05.000001, count as the older change, and lose
    // its audio_path when the push is sent again.
    const std::string pushed_at = date::format("%FT%T", second) + ".000001Z";
    const Json meeting = op("meeting", "m1", pushed_at, {{"id", "m1"}, {"title", "Recorded on the phone"}, {"status", "done"}});
    ASSERT_EQ(push(phone, Json::array({meeting}))["applied"], 1);
    ASSERT_EQ(call(phone, Signed{"POST", "/blob/audio/m1", "webm", "application/octet-stream"}).status, 200);
    const auto stored = text("SELECT audio_path FROM meetings WHERE id = 'm1'");
    ASSERT_TRUE(stored && stored->ends_with("m1.webm"));

    // In the meeting store's own form, "2026-12-15T19:08:05.123Z", like the store's other writes.
    const auto at = text("SELECT updated_at FROM meetings WHERE id = 'm1'").value_or("");
    // SQLite reads the time and writes it out again in the store's form, so the two texts are
    // equal only if it was in that form already. The length of 24 is the date's 10, the 'T', 12
    // for the time with milliseconds, and the 'Z'.
    EXPECT_EQ(at, text("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', '" + at + "')")) << at;
    EXPECT_EQ(at.size(), 24u) << at;

    // The resent payload has no audio_path, and its time has not changed. It must lose to the
    // upload as a whole, so the path and the title are both checked afterwards.
    EXPECT_EQ(push(phone, Json::array({meeting}))["applied"], 0) << "the upload is the later change";
    EXPECT_EQ(text("SELECT audio_path FROM meetings WHERE id = 'm1'"), stored);
    EXPECT_EQ(text("SELECT title FROM meetings WHERE id = 'm1'"), "Recorded on the phone");
}

TEST_F(SyncExchangeTest, MeetingsPushedFromAPhoneShowInTheMeetingStoreUnderTheirLatestTitle) {
    serve();
    auto phone = pair("phone-1");
    // A meeting made in the window: the record on a note and the store's row the window lists.
    exec("INSERT INTO meetings (id, title, updated_at) VALUES ('m1', 'Kick-off', '2026-01-01T10:00:00Z')");
    // The store keeps milliseconds since 1970: 1767261600000 is 2026-01-01T10:00:00Z, the same
    // moment the record above has as text.
    exec("INSERT INTO legacy_meetings (id, title, created_at, status, participants) "
         "VALUES ('m1', 'Kick-off', 1767261600000, 'completed', '[\"Ann\"]')");

    struct Case {
        Json op;
        const char* title;  // of the store's row afterwards
    };
    // The cases build on each other. The rename of 2 January has to be in place before the one of
    // 1 January 11:00 arrives, which is later than the original row but older than the rename.
    for (const auto& c : std::vector<Case>{
             {op("meeting", "m1", "2026-01-02T08:00:00Z", {{"id", "m1"}, {"title", "Kick-off (renamed)"}, {"status", "idle"}}),
              "Kick-off (renamed)"},
             // An older rename loses to the newer one, in the store as in the records.
             {op("meeting", "m1", "2026-01-01T11:00:00Z", {{"id", "m1"}, {"title", "Stale"}}), "Kick-off (renamed)"},
         }) {
        push(phone, Json::array({c.op}));
        EXPECT_EQ(text("SELECT title FROM legacy_meetings WHERE id = 'm1'"), c.title);
    }
    // The first push carried the status "idle", yet the store still says "completed": for a
    // meeting the window already has, the title is taken over, while status, participants and
    // creation time are left alone.
    EXPECT_EQ(text("SELECT status || participants || created_at FROM legacy_meetings WHERE id = 'm1'"),
              "completed[\"Ann\"]1767261600000")
        << "the rest of the window's meeting stays this desktop's";

    // Meetings recorded on the phone: listed by when they started; one still recording there is
    // not taken for a recording this desktop lost.
    push(phone, Json::array({op("meeting", "p1", "2026-05-01T10:00:00.25Z",
                                {{"id", "p1"}, {"title", "Site visit"}, {"started_at", "2026-05-01T09:30:00.5+00:00"},
                                 {"duration_ms", 60000}, {"status", "done"}}),
                             op("meeting", "p2", "2026-05-01T10:00:00Z",
                                {{"id", "p2"}, {"title", "Live"}, {"status", "recording"}, {"created_at", "2026-05-01T09:59:00Z"}}),
                             op("meeting", "p3", "2026-05-01T10:00:00Z", {{"id", "p3"}, {"title", "Gone"}}, "delete")}));
    // The list time comes from `started_at`, 09:30:00.5 UTC, which is 1777627800500 ms with the
    // half second kept, and not from the op's time of 10:00:00.25. "done" is kept as it is, and
    // participants start as an empty JSON list.
    EXPECT_EQ(text("SELECT title || '|' || created_at || '|' || duration || '|' || status || '|' || participants "
                   "FROM legacy_meetings WHERE id = 'p1'"),
              "Site visit|1777627800500|60000|done|[]");
    // With no `started_at` the creation time is used: 09:59:00 UTC is 1777629540000 ms. The status
    // "recording" is stored as "idle".
    EXPECT_EQ(text("SELECT status || created_at FROM legacy_meetings WHERE id = 'p2'"), "idle1777629540000");
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meetings WHERE id = 'p3'"), 0) << "a deleted meeting is not listed";
}

// The window reads its own meeting store and the memory; a phone's push must reach both.
class PushToWindowTest : public SyncExchangeTest {
protected:
    // The hook stands in for the memory's reader and just notes which elements it was handed. It
    // may be called from another thread than the test's, so the list is written under the lock and
    // the waiting test is woken.
    PushToWindowTest() {
        storage::register_commands(registry);
        content::set_background_ingest([this](lib::AppHandle&, const std::string& element) {
            std::lock_guard lock(mutex_);
            ingested_.push_back(element);
            cv_.notify_all();
        });
    }
    // The hook holds `this`, so it is taken away here, before the mutex, the condition variable
    // and the list it uses are destroyed.
    ~PushToWindowTest() override { content::set_background_ingest(nullptr); }

    // The elements the memory was asked to read, once at least one was.
    std::vector<std::string> wait_for_ingest() {
        // Returns what has arrived and empties the list, so the next call waits for new requests.
        // After 10 s without one the expectation fails and the result is empty, which lets a
        // caller stop instead of hanging. It may return as soon as the first of several requests
        // is in.
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !ingested_.empty(); }));
        return std::exchange(ingested_, {});
    }
    // What the meeting page shows: "id|speaker|text|start" per line.
    std::vector<std::string> page_lines(const std::string& meeting_id) {
        // The lines stay in the order the command returns them, so comparing the result checks the
        // order on the page as well as the text.
        std::vector<std::string> out;
        for (const auto& l : ok("storage_get_transcript_lines", {{"meetingId", meeting_id}}))
            out.push_back(l["id"].get<std::string>() + "|" + l["speakerId"].get<std::string>() + "|" +
                          l["text"].get<std::string>() + "|" + std::to_string(l["timestamp"].get<std::int64_t>()));
        return out;
    }
    std::vector<std::string> listed_meetings() {
        std::vector<std::string> out;
        for (const auto& m : ok("storage_get_meetings")) out.push_back(m["id"].get<std::string>());
        return out;
    }
    // `at` serves as the op's time and as the line's creation time. The meeting is always p1; a
    // test that needs another one changes the payload afterwards.
    static Json line(const std::string& id, const std::string& text, int start, int end, const std::string& at) {
        return op("transcript_line", id, at,
                  {{"id", id}, {"meeting_id", "p1"}, {"speaker_id", "s1"}, {"text", text}, {"start_ms", start},
                   {"end_ms", end}, {"created_at", at}});
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> ingested_;
};

TEST_F(PushToWindowTest, APhonesTranscriptReachesTheMeetingPageAndTheMemoryWithoutComingBack) {
    serve();
    auto phone = pair("phone-1");
    const char* at = "2026-05-01T10:00:00Z";
    // Ends that differ from where the next line starts, which is all the store would know
    // without the pushed ends.
    const Json lines = Json::array({line("l1", "Welcome all", 0, 1500, at), line("l2", "First item", 2000, 2600, at)});
    // The meeting goes first and its lines after it, in one push, so the three ops also show that
    // lines can follow a meeting created in the same batch.
    Json batch = Json::array({op("meeting", "p1", at, {{"id", "p1"}, {"title", "Site visit"}, {"status", "done"}})});
    for (const auto& l : lines) batch.push_back(l);
    EXPECT_EQ(push(phone, batch)["applied"], 3);
    const std::vector<std::string> shown = {"l1|s1|Welcome all|0", "l2|s1|First item|2000"};
    EXPECT_EQ(page_lines("p1"), shown);
    auto element = text("SELECT id FROM elements WHERE element_type = 'meeting' AND source_id = 'p1' AND deleted_at IS NULL");
    ASSERT_TRUE(element) << "the phone's meeting has a place the memory reads from";
    // Three ops of one meeting ask for a single read of its element, not one read per row.
    EXPECT_EQ(wait_for_ingest(), std::vector<std::string>{*element});

    EXPECT_EQ(push(phone, lines)["applied"], 0);
    EXPECT_EQ(page_lines("p1"), shown) << "the same lines again add nothing";

    // The phone corrects a line and drops another; the page follows, and the memory reads again.
    push(phone, Json::array({line("l2", "First item: budget", 2000, 2600, "2026-05-01T11:00:00Z"),
                             op("transcript_line", "l1", "2026-05-01T11:00:00Z", nullptr, "delete")}));
    EXPECT_EQ(page_lines("p1"), std::vector<std::string>{"l2|s1|First item: budget|2000"});
    // The resend above applied nothing and must not have asked for a read. Had it done so, the
    // element would stand in this list twice.
    EXPECT_EQ(wait_for_ingest(), std::vector<std::string>{*element});

    // A correction made in the window travels to the phone, and only that line: the phone's own
    // lines do not come back as the desktop's changes.
    const auto before = count("SELECT COALESCE(MAX(seq), 0) FROM sync_oplog");
    auto listed = ok("storage_get_transcript_lines", {{"meetingId", "p1"}});
    ASSERT_EQ(listed.size(), 1u);
    push(phone, Json::array({line("l3", "Second item", 4000, 4800, at)}));
    ok("storage_update_transcript_line", {{"id", "l3"}, {"text", "Second item: hiring"}, {"edited", true}});
    auto pulled = call_json(phone, Signed{"GET", "/changes?since=" + std::to_string(before)});
    // Two things happened after `before`: the phone pushed l3 and the window corrected it. The
    // phone's own op is filtered out, so one op is left. A second one would mean that copying
    // between the store and the synced records had logged a line as the desktop's change.
    ASSERT_EQ(pulled["ops"].size(), 1u) << pulled.dump();
    EXPECT_EQ(pulled["ops"][0]["entity_id"], "l3");
    EXPECT_EQ(pulled["ops"][0]["payload"]["text"], "Second item: hiring");
}

// A phone moves a line to another meeting: the meeting page of each meeting follows, and the
// memory reads both again.
TEST_F(PushToWindowTest, ALineMovedToAnotherMeetingMovesOnTheMeetingPage) {
    serve();
    auto phone = pair("phone-1");
    const char* at = "2026-05-01T10:00:00Z";
    Json meetings = Json::array({op("meeting", "p1", at, {{"id", "p1"}, {"title", "Site visit"}, {"status", "done"}}),
                                 op("meeting", "p2", at, {{"id", "p2"}, {"title", "Debrief"}, {"status", "done"}}),
                                 line("l1", "Welcome all", 0, 1500, at), line("l2", "First item", 2000, 2600, at)});
    ASSERT_EQ(push(phone, meetings)["applied"], 4);
    // Takes the requests of the first push out of the list, so that the set built below is about
    // the move.
    wait_for_ingest();
    // `line` puts every line in p1, so the target meeting is written over it. The start changes
    // from 2000 to 500 as well, and the page of p2 must show the new one.
    Json moved = line("l2", "First item", 500, 900, "2026-05-01T11:00:00Z");
    moved["payload"]["meeting_id"] = "p2";
    ASSERT_EQ(push(phone, Json::array({moved}))["applied"], 1);
    EXPECT_EQ(page_lines("p1"), std::vector<std::string>{"l1|s1|Welcome all|0"});
    EXPECT_EQ(page_lines("p2"), std::vector<std::string>{"l2|s1|First item|500"});
    std::set<std::string> read_again;
    // The two elements may be handed over separately, and a wait ends at the first arrival, so
    // results are gathered until both are in. An empty result means the wait timed out, and the
    // loop gives up there.
    while (read_again.size() < 2) {
        auto ingested = wait_for_ingest();
        if (ingested.empty()) break;
        read_again.insert(ingested.begin(), ingested.end());
    }
    const auto element = [&](const char* meeting) {
        return text(std::string("SELECT id FROM elements WHERE element_type = 'meeting' AND source_id = '") + meeting + "'")
            .value_or("");
    };
    EXPECT_EQ(read_again, (std::set<std::string>{element("p1"), element("p2")})) << "both meetings are read again";

    // Moved to a meeting the window does not list: it leaves the page it was on.
    exec("INSERT INTO meetings (id, title) VALUES ('p3', 'Elsewhere')");
    // Makes sure the store has no row for p3, whatever the insert above led to, so the line is
    // moved to a meeting that exists in the records but not in the window's list.
    exec("DELETE FROM legacy_meetings WHERE id = 'p3'");
    Json away = line("l1", "Welcome all", 0, 1500, "2026-05-01T12:00:00Z");
    away["payload"]["meeting_id"] = "p3";
    ASSERT_EQ(push(phone, Json::array({away}))["applied"], 1);
    EXPECT_TRUE(page_lines("p1").empty());
    // Looked up by the line's id and not by meeting: the line must be gone from the store
    // altogether, not kept under p3 where no page would show it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_transcript_lines WHERE id = 'l1'"), 0);
}

TEST_F(PushToWindowTest, AMeetingDeletedOnAPhoneLeavesTheListTheStoreAndTheMemory) {
    serve();
    auto phone = pair("phone-1");
    // A meeting recorded in the window, on a note, read by the memory.
    exec("INSERT INTO meetings (id, title, updated_at) VALUES ('m1', 'Kick-off', '2026-01-01T10:00:00Z')");
    // m2 is one millisecond newer than m1, which fixes the order of the list, newest first, in the
    // checks below.
    exec("INSERT INTO legacy_meetings (id, title, created_at, status, participants) "
         "VALUES ('m1', 'Kick-off', 1767261600000, 'completed', '[]'), ('m2', 'Stays', 1767261600001, 'completed', '[]')");
    exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES ('x1', 'm1', 'hello', 0)");
    exec("INSERT INTO legacy_speakers (id, meeting_id, name) VALUES ('sp', 'm1', 'Ann')");
    exec("INSERT INTO workspaces (id, name) VALUES ('w1', 'Work')");
    exec("INSERT INTO notes (id, workspace_id, title) VALUES ('n1', 'w1', 'Note')");
    // From here on the rows hang together: the element points to the meeting, the chunk and the
    // tagging job to the element, and the embedding to the chunk. Deleting the meeting has to
    // follow that chain to its end.
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('em', 'n1', 'meeting', 'm1')");
    exec("INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, content_hash) "
         "VALUES ('c1', 'em', 0, 'Ann: hello', 0, 10, 'h')");
    exec("INSERT INTO embeddings (id, parent_kind, parent_id, model, vector) VALUES ('v1', 'mem_chunk', 'c1', 'm', x'00')");
    exec("INSERT INTO mem_tagging_jobs (id, element_id) VALUES ('j1', 'em')");
    exec("INSERT INTO meeting_followups (meeting_id, step, updated_at) VALUES ('m1', 'summarise', 0)");
    const auto recorded = platform::recordings_dir() / "m1.webm";
    ASSERT_TRUE(write_file_atomic(recorded, "audio"));
    ASSERT_EQ(listed_meetings(), (std::vector<std::string>{"m2", "m1"}));

    // Listens from here on, after the setup, so that the events checked below come from the two
    // deletes alone.
    testing::EventLog told(events);
    // A delete that loses to a newer local edit changes nothing.
    push(phone, Json::array({op("meeting", "m1", "2025-12-01T10:00:00Z", nullptr, "delete")}));
    EXPECT_EQ(listed_meetings(), (std::vector<std::string>{"m2", "m1"}));
    EXPECT_TRUE(told.named("meetings:changed").empty()) << "no page is told of a delete that was not applied";

    EXPECT_EQ(push(phone, Json::array({op("meeting", "m1", "2026-02-01T10:00:00Z", nullptr, "delete")}))["applied"], 1);
    EXPECT_EQ(listed_meetings(), std::vector<std::string>{"m2"});
    // The whole list is compared, so exactly one event is expected; a second notice for the same
    // delete would fail here.
    EXPECT_EQ(told.named("meetings:changed"), (std::vector<Json>{Json{{"meetingId", "m1"}}}))
        << "the pages that list or show it hear that it went";
    EXPECT_TRUE(ok("storage_get_meeting", {{"id", "m1"}}).is_null());
    // Counts cannot be negative, so a sum of zero means that both tables are empty.
    EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM legacy_transcript_lines) + (SELECT COUNT(*) FROM legacy_speakers)"), 0)
        << "the store keeps nothing of it";
    EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM mem_content_chunks) + (SELECT COUNT(*) FROM embeddings) + "
                    "(SELECT COUNT(*) FROM mem_tagging_jobs)"),
              0)
        << "its passages left the memory";
    // The element is marked as deleted and keeps its row, while the passages, vectors and jobs
    // under it are removed outright.
    EXPECT_EQ(count("SELECT COUNT(*) FROM elements WHERE id = 'em' AND deleted_at IS NOT NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_followups"), 0) << "nothing more is owed to it";
    EXPECT_FALSE(std::filesystem::exists(recorded)) << "its recording went with it";

    // A meeting made on the phone and deleted there (as an upsert carrying its delete time).
    push(phone, Json::array({op("meeting", "p1", "2026-03-01T10:00:00Z", {{"id", "p1"}, {"title", "Draft"}})}));
    // p1 is from 1 March and m2 from 1 January, so the phone's meeting stands first.
    EXPECT_EQ(listed_meetings(), (std::vector<std::string>{"p1", "m2"}));
    push(phone, Json::array({op("meeting", "p1", "2026-03-01T11:00:00Z",
                                {{"id", "p1"}, {"title", "Draft"}, {"deleted_at", "2026-03-01T11:00:00Z"}})}));
    EXPECT_EQ(listed_meetings(), std::vector<std::string>{"m2"});
}

TEST_F(PushToWindowTest, APhonesDeleteOfAMeetingBeingRecordedKeepsTheRecording) {
    // The recorder's state and commands are set up before serving, because the push has to find
    // out whether the meeting is being recorded in this process, not only what its row says.
    recording::manage_states(states);
    recording::register_commands(registry);
    serve();
    auto phone = pair("phone-1");
    exec("INSERT INTO meetings (id, title, status, updated_at) VALUES ('m1', 'Stand-up', 'recording', '2026-01-01T10:00:00Z')");
    exec("INSERT INTO legacy_meetings (id, title, created_at, status, participants) "
         "VALUES ('m1', 'Stand-up', 1767261600000, 'recording', '[]')");
    // The bytes go through the command's own argument reader and not straight in as JSON, so the
    // test takes the same way as the window. The ASSERT leaves just this lambda when it fails, not
    // the test.
    auto chunk = [&](std::vector<int> bytes) {
        auto args = registry.read_args("audio_write_chunk", dump_json(Json{{"chunk", bytes}}));
        ASSERT_TRUE(args);
        ok("audio_write_chunk", std::move(*args));
    };
    ok("audio_start", {{"meetingId", "m1"}});
    chunk({1, 2, 3});
    std::vector<Json> kept;
    int listener = events.add_listener([&](const std::string& name, const Json& payload) {
        if (name == "sync://recording-kept") kept.push_back(payload);
    });
    const auto before = count("SELECT COALESCE(MAX(seq), 0) FROM sync_oplog");

    // By time alone this delete would win, 1 February against the row's 1 January. It counts as
    // not applied because the recording is still running.
    EXPECT_EQ(push(phone, Json::array({op("meeting", "m1", "2026-02-01T10:00:00Z", nullptr, "delete")}))["applied"], 0);
    events.remove_listener(listener);
    EXPECT_EQ(kept, std::vector<Json>{Json("m1")}) << "the window is told";
    EXPECT_EQ(listed_meetings(), std::vector<std::string>{"m1"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'm1' AND deleted_at IS NULL"), 1);
    chunk({4, 5});
    // The bytes from before and after the refused delete stand in one file in order, so the
    // recorder neither lost its file nor began a new one.
    EXPECT_EQ(*read_file(recording::recording_webm_path("m1")), std::string("\x01\x02\x03\x04\x05", 5))
        << "the recording goes on in its file";
    // The phone gets the meeting back as this desktop's newer change.
    auto pulled = call_json(phone, Signed{"GET", "/changes?since=" + std::to_string(before)});
    // The phone has already deleted the meeting on its side, so refusing is not enough: the
    // desktop logs the meeting again as its own change. Its time must be later than the delete's,
    // or the phone would keep its delete by the same rule.
    ASSERT_EQ(pulled["ops"].size(), 1u) << pulled.dump();
    EXPECT_EQ(pulled["ops"][0]["entity_id"], "m1");
    EXPECT_EQ(pulled["ops"][0]["op"], "upsert");
    EXPECT_GT(pulled["ops"][0]["updated_at"].get<std::string>(), "2026-02-01T10:00:00Z");

    // Once the recording has stopped, the phone's delete is an ordinary one.
    ok("audio_stop");
    // The meeting now carries the time at which the desktop kept it, so a delete dated 1 February
    // would lose. `soon_` lies 60 s after the setup and is meant to be later than that.
    EXPECT_EQ(push(phone, Json::array({op("meeting", "m1", soon_, nullptr, "delete")}))["applied"], 1);
    EXPECT_TRUE(listed_meetings().empty());
}

TEST_F(PushToWindowTest, ATaskChangedOnAPhoneTakesTheMeetingsActionItemAlong) {
    serve();
    auto phone = pair("phone-1");
    exec("INSERT INTO meetings (id, title, updated_at) VALUES ('m1', 'Kick-off', '2026-01-01T10:00:00Z')");
    exec("INSERT INTO legacy_meetings (id, title, created_at, status, participants) "
         "VALUES ('m1', 'Kick-off', 1767261600000, 'completed', '[]')");
    // Three items of the meeting's summary, each copied to the board as its own task, and a task
    // made on the board by hand.
    for (const char* item : {"i1", "i2", "i3", "i4"})
        exec(std::string("INSERT INTO legacy_actions (id, meeting_id, text, status, created_at) VALUES ('") + item +
             "', 'm1', 'Item " + item + "', 'open', 1767261600000)");
    // t1 to t4 are tied to i1 to i4 by source_action_id. The task 'own' below has none, so no item
    // may change or appear because of it.
    for (const char* n : {"1", "2", "3", "4"})
        exec(std::string("INSERT INTO actions (id, meeting_id, title, status, source_action_id, updated_at) VALUES ('t") + n +
             "', 'm1', 'Item i" + n + "', 'pending', 'i" + n + "', '2026-01-01T10:00:00Z')");
    exec("INSERT INTO actions (id, title, status, updated_at) VALUES ('own', 'By hand', 'pending', '2026-01-01T10:00:00Z')");
    auto task = [](const std::string& id, const std::string& title, const std::string& status, const std::string& at,
                   std::optional<std::string> deleted = std::nullopt) {
        // `deleted_at` is put in only when given, so one helper builds plain edits and also the
        // upsert that stands for a delete.
        Json payload = {{"id", id}, {"meeting_id", "m1"}, {"title", title}, {"status", status}};
        if (deleted) payload["deleted_at"] = *deleted;
        return op("action", id, at, std::move(payload));
    };
    // What the meeting page's Actions panel shows: "id|text|status" per item.
    auto panel = [&] {
        std::vector<std::string> out;
        for (const auto& a : ok("db_get_actions_for_meeting", {{"meetingId", "m1"}}))
            out.push_back(a["id"].get<std::string>() + "|" + a["text"].get<std::string>() + "|" + a["status"].get<std::string>());
        // Sorted by the item's id at the start of the text, so the checks, and panel()[0] for i1
        // below, do not depend on the order in which the command lists the items.
        std::sort(out.begin(), out.end());
        return out;
    };

    const char* at = "2026-02-01T10:00:00Z";
    // Five ops, one per path: t1 is finished, t2 renamed, t3 removed by a delete op, t4 removed by
    // an upsert with a delete time, and 'own' finished with no item behind it. The board's
    // "pending" and "done" become "open" and "completed" in the panel.
    EXPECT_EQ(push(phone, Json::array({task("t1", "Item i1", "done", at), task("t2", "Book the room", "pending", at),
                                      op("action", "t3", at, nullptr, "delete"),
                                      task("t4", "Item i4", "pending", at, std::string(at)),
                                      task("own", "By hand", "done", at)}))["applied"],
              5);
    EXPECT_EQ(panel(), (std::vector<std::string>{"i1|Item i1|completed", "i2|Book the room|open"}))
        << "done finishes the item, a title renames it, both kinds of delete remove it";
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_actions WHERE id = 'i1' AND completed_at IS NOT NULL"), 1);

    // A push that loses to a newer edit leaves the item as it is; reopening on the phone reopens it.
    push(phone, Json::array({task("t1", "Item i1", "pending", "2026-01-15T10:00:00Z")}));
    // The reopening is dated 15 January and t1 was finished on 1 February, so the task keeps its
    // state and so does the item. The next push, dated 2 February, is newer and carries "open"
    // over.
    EXPECT_EQ(panel()[0], "i1|Item i1|completed");
    push(phone, Json::array({task("t1", "Item i1", "pending", "2026-02-02T10:00:00Z")}));
    EXPECT_EQ(panel()[0], "i1|Item i1|open");
}

TEST_F(SyncExchangeTest, PullReadsItsQueryByTheProtocolsRules) {
    // Straight through the handler: the rules are about the query text.
    exec("INSERT INTO note_cards (id, title) VALUES ('n1', 'a'), ('n2', 'b'), ('n3', 'c')");
    exec("INSERT INTO sync_devices (device_id, display_name, token) VALUES ('p', 'P', 't')");
    // Built by hand and passed straight to the handler, so no HTTP layer decodes or tidies the
    // query before the rules see it. The three cards inserted above are log rows 1 to 3.
    sync::SyncServerState state{std::nullopt, "desk", "Desk", db_.shared_state(), service->shared};
    // Packs a reply into one short text: the seqs run together, then '|', then maxSeq, then '+' if
    // there is more. "12|2+" means ops 1 and 2, cursor 2, more to come. This stays readable
    // because all seqs have one digit.
    auto seqs = [&](const std::string& query) {
        auto reply = sync::handle_pull(state, "p", query);
        auto doc = Json::parse(reply.body);
        std::string out;
        for (auto& o : doc["ops"]) out += std::to_string(o["seq"].get<int>());
        return out + "|" + std::to_string(doc["maxSeq"].get<int>()) + (doc["hasMore"].get<bool>() ? "+" : "");
    };
    struct Case {
        const char* query;
        const char* expected;
    };
    // A repeated key takes its last value, and a value that is no number counts as absent, so
    // since=2&since=x starts from 0. Values are not percent-decoded, names are case-sensitive, and
    // the value runs from the first '=' on, so "1=2" is no number. A limit of -1 sets no bound,
    // and 0 returns no ops, leaves the cursor at `since` and reports more. A `since` past the end,
    // such as 9, comes back unchanged.
    for (const auto& c : std::vector<Case>{
             {"", "123|3"},
             {"since=1", "23|3"},
             {"since=abc", "123|3"},
             {"since=%31", "123|3"},
             {"since=1&since=2", "3|3"},
             {"since=2&since=x", "123|3"},
             {"Since=2", "123|3"},
             {"since", "123|3"},
             {"since=1=2", "123|3"},
             {"limit=+2", "12|2+"},
             {"limit=2&since=1", "23|3"},
             {"limit=0&since=1", "|1+"},
             {"limit=-1", "123|3"},
             {"limit=3", "123|3"},
             {"since=9", "|9"},
             {"since=-5&limit=0", "|-5+"},
         }) {
        EXPECT_EQ(seqs(c.query), c.expected) << c.query;
    }
    // The last case asked from -5, after an earlier one from 9. The stored mark is simply that of
    // the latest pull and may go down.
    EXPECT_EQ(count("SELECT last_pull_seq FROM sync_devices WHERE device_id = 'p'"), -5) << "the watermark follows";
    // A stored payload that cannot be parsed is sent as null, so one damaged row does not stop the
    // whole page.
    exec("UPDATE sync_oplog SET payload_json = 'not json' WHERE seq = 1");
    auto doc = Json::parse(sync::handle_pull(state, "p", "limit=1").body);
    EXPECT_TRUE(doc["ops"][0]["payload"].is_null());
}

}  // namespace
}  // namespace quorlen::testing
