/*
 * Runs the storage commands for meetings by name with JSON arguments, then checks both the reply
 * and what the database and the recordings folder hold afterwards. Two sets of tables matter: the
 * store's own, prefixed legacy_, and the meeting records without the prefix, which outlive a clear
 * and keep a deleted meeting as a marked row. The tests seed through commands where the command is
 * the subject, and through plain SQL where a state is needed that no command here produces, such
 * as an unreadable row or a trigger that refuses a write. They cover saving, listing, deleting and
 * clearing, the events sent to pages, and the error texts.
 */
#include <filesystem>

#include "core/fs.h"
#include "platform/paths.h"
#include "storage/meeting_rows.h"
#include "store_harness.h"
#include "support/event_log.h"
#include "support/full_disk.h"

using namespace quorlen;
using quorlen::testing::StoreTest;

namespace {
// Leaves out "tags", so a meeting built here also shows that the field is optional and reads back
// as null.
Json meeting(const std::string& id, std::int64_t created, Json participants = Json::array()) {
    return Json{{"id", id},         {"title", "T " + id},          {"createdAt", created}, {"duration", 60},
                {"status", "done"}, {"participants", participants}, {"description", nullptr}};
}

// Keeps the order of the reply, so comparing against a list checks the sorting as well as the
// contents.
std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["id"]);
    return out;
}
}  // namespace

TEST_F(StoreTest, SaveMeetingWritesUsableParticipantsAsSpeakers) {
    // Of these four, only the two objects with an id can become speaker rows. The object without
    // an id and the bare string are kept in the participants column alone, hence two speakers but
    // four participants read back.
    Json participants = Json::parse(R"([{"name":"Ann","id":"p1","color":"#112233"},{"name":"Only"},"Bob",{"id":"p2"}])");
    EXPECT_TRUE(ok("storage_save_meeting", {{"meeting", meeting("m1", 5, participants)}}).is_null());

    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_speakers"), 2);
    EXPECT_EQ(text("SELECT name || '|' || color || '|' || meeting_id FROM legacy_speakers WHERE id = 'p1'"),
              "Ann|#112233|m1");
    // In SQL, joining with NULL gives NULL, so a bare "|" shows that a missing name and color are
    // stored as empty strings.
    EXPECT_EQ(text("SELECT name || '|' || color FROM legacy_speakers WHERE id = 'p2'"), "|");
    // Members of every object are stored in key order.
    EXPECT_EQ(text("SELECT participants FROM legacy_meetings WHERE id = 'm1'"),
              R"([{"color":"#112233","id":"p1","name":"Ann"},{"name":"Only"},"Bob",{"id":"p2"}])");

    Json got = ok("storage_get_meeting", {{"id", "m1"}});
    // The comparison is on text, so it also fixes the order of the meeting's own fields, which is
    // not alphabetical, unlike that of the participant objects inside it.
    EXPECT_EQ(dump_json(got),
              R"({"id":"m1","title":"T m1","createdAt":5,"duration":60,"status":"done","participants":)"
              R"([{"color":"#112233","id":"p1","name":"Ann"},{"name":"Only"},"Bob",{"id":"p2"}],)"
              R"("description":null,"tags":null})");

    // A participant id of another meeting's speaker moves that row; dropped participants stay.
    ok("storage_save_meeting", {{"meeting", meeting("m2", 6, Json::parse(R"([{"id":"p1","name":"Ann"}])"))}});
    // Speaker rows are keyed by the participant id alone, so saving m2 with p1 takes the row away
    // from m1. p2, which m2 does not mention, is left as it was.
    EXPECT_EQ(text("SELECT meeting_id FROM legacy_speakers WHERE id = 'p1'"), "m2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_speakers WHERE id = 'p2'"), 1);

    // Saved again: one row holding the second record; null participants read back as null.
    ok("storage_save_meeting", {{"meeting", meeting("m1", 7, nullptr)}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meetings WHERE id = 'm1'"), 1);
    got = ok("storage_get_meeting", {{"id", "m1"}});
    EXPECT_EQ(got["createdAt"], 7);
    EXPECT_TRUE(got["participants"].is_null());
}

TEST_F(StoreTest, MeetingArgumentsAreDecodedStrictly) {
    // The first case leaves participants out, which is refused although an explicit null is
    // accepted elsewhere. In the second, the number 1 for participants passes and only the
    // fractional duration is named. The third gives the array form with two of its eight values.
    struct Case {
        Json args;
        const char* error;
    } cases[] = {
        {{{"meeting", {{"id", "m"}, {"title", "t"}, {"createdAt", 1}, {"status", "s"}}}},
         "invalid args `meeting` for command `storage_save_meeting`: missing field `participants`"},
        {{{"meeting", {{"id", "m"}, {"title", "t"}, {"createdAt", 1}, {"status", "s"}, {"participants", 1}, {"duration", 12.5}}}},
         "invalid args `meeting` for command `storage_save_meeting`: invalid type: floating point `12.5`, expected i64"},
        {{{"meeting", Json::array({"m", "t"})}},
         "invalid args `meeting` for command `storage_save_meeting`: invalid length 2, expected struct Meeting with 8 elements"},
    };
    for (const auto& c : cases) {
        auto r = call("storage_save_meeting", c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    auto r = call("storage_get_meetings", {{"limit", -1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `limit` for command `storage_get_meetings`: invalid value: integer `-1`, expected u32");
    // None of the refused calls above left a row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meetings"), 0);
    // The array form is accepted.
    ok("storage_save_meeting", {{"meeting", Json::array({"m", "t", 1, nullptr, "s", nullptr, nullptr, "[]"})}});
    // The array form goes by position: id, title, createdAt, duration, status, participants,
    // description, tags. The last value is therefore the one read here.
    EXPECT_EQ(text("SELECT tags FROM legacy_meetings WHERE id = 'm'"), "[]");
}

TEST_F(StoreTest, ListingPagesCountsAndSkipsUnreadableRows) {
    for (int i = 1; i <= 3; ++i) ok("storage_save_meeting", {{"meeting", meeting("m" + std::to_string(i), i)}});
    // The NULL title makes the row unreadable, and created_at 10 puts it ahead of m3, so the
    // stored order, newest first, is bad, m3, m2, m1.
    exec("INSERT INTO legacy_meetings (id, title, created_at, status) VALUES ('bad', NULL, 10, 's')");
    struct Case {
        Json args;
        std::vector<std::string> expected;
    } cases[] = {
        {Json::object(), {"m3", "m2", "m1"}},
        {{{"limit", 2}}, {"m3"}},  // the unreadable newest row takes a place of the page
        {{{"limit", 2}, {"offset", 2}}, {"m2", "m1"}},
        {{{"offset", 1}}, {"m3", "m2", "m1"}},
        {{{"limit", 0}}, {}},
    };
    // Paging works on stored rows and unreadable ones are dropped afterwards. Limit 2 takes bad
    // and m3 and returns m3; limit 2 with offset 2 takes m2 and m1. A caller cannot take a short
    // page for the last one.
    for (const auto& c : cases) EXPECT_EQ(ids(ok("storage_get_meetings", c.args)), c.expected) << dump_json(c.args);
    // The count includes the unreadable row, so it can be higher than the number of meetings a
    // full listing returns.
    EXPECT_EQ(ok("storage_get_meeting_count"), 4);
    // An unreadable row is answered like an unknown id, with null and not with an error.
    EXPECT_TRUE(ok("storage_get_meeting", {{"id", "bad"}}).is_null());
    EXPECT_TRUE(ok("storage_get_meeting", {{"id", "nobody"}}).is_null());

    // A meeting placed by a live 'meeting' element is not standalone; a soft-deleted element does not place it.
    exec("INSERT INTO workspaces (id, name) VALUES ('w', 'W');"
         "INSERT INTO notes (id, workspace_id, title) VALUES ('n', 'w', 'N');"
         "INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e1', 'n', 'meeting', 'm2');"
         "INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e2', 'n', 'note_card', 'm1');");
    // m2 is placed by e1. m1 is named only by an element of type 'note_card', which does not place
    // a meeting, and the unreadable row is dropped again.
    EXPECT_EQ(ids(ok("storage_get_standalone_meetings")), (std::vector<std::string>{"m3", "m1"}));
    exec("UPDATE elements SET deleted_at = datetime('now') WHERE id = 'e1'");
    // With e1 soft-deleted the order is bad, m3, m2, m1 again, so skipping one row and taking one
    // gives m3.
    EXPECT_EQ(ids(ok("storage_get_standalone_meetings", {{"limit", 1}, {"offset", 1}})),
              (std::vector<std::string>{"m3"}));
}

TEST_F(StoreTest, DeleteMeetingRemovesItsRowsAndRecordingFiles) {
    ok("storage_save_meeting", {{"meeting", meeting("m1", 1, Json::parse(R"([{"id":"p1"}])"))}});
    // The link has m1 as its target and not its source, so the delete must look at both ends. The
    // report merely lists m1 among its meetings and is expected to stay.
    exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES ('l1', 'm1', 'x', 1);"
         "INSERT INTO legacy_meeting_links (id, source_meeting_id, target_meeting_id) VALUES ('k1', 'm0', 'm1');"
         "INSERT INTO legacy_reports (id, title, report_type, meeting_ids, content, created_at) "
         "VALUES ('r1', 't', 'x', '[\"m1\"]', 'c', 1);"
         "INSERT INTO legacy_meetings (id, title) VALUES ('other', 'o');");
    // What the program keeps of it elsewhere: its records copy, its card with the memory's
    // passages of it, a task made from its action item, and a step still owed to its recording.
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'Take 5'), ('other', 'o');"
         "INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms) VALUES ('l1', 'm1', 'x', 1, 2), "
         "('o1', 'other', 'y', 1, 2);"
         "INSERT INTO summaries (id, meeting_id, body) VALUES ('s1', 'm1', '{}');"
         "INSERT INTO actions (id, meeting_id, title) VALUES ('t1', 'm1', 'Send the plan');"
         "INSERT INTO workspaces (id, name) VALUES ('w', 'W');"
         "INSERT INTO notes (id, workspace_id, title) VALUES ('n', 'w', 'N');"
         "INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e1', 'n', 'meeting', 'm1'), "
         "('e2', 'n', 'meeting', 'other');"
         "INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, content_hash) "
         "VALUES ('c1', 'e1', 0, 'x', 0, 1, 'h'), ('c2', 'e2', 0, 'y', 0, 1, 'h');"
         "INSERT INTO meeting_followups (meeting_id, step, updated_at) VALUES ('m1', 'summarise', 0);");
    auto dir = platform::user_data_dir() / "recordings";
    std::filesystem::create_directories(dir);
    // No m1_seekable.webm is written, so the delete also has to succeed with one of a meeting's
    // possible files absent. keep.wav belongs to no meeting deleted here.
    for (const char* f : {"m1.webm", "m1.wav", "keep.wav"}) ASSERT_TRUE(write_file_atomic(dir / f, "x"));

    EXPECT_TRUE(ok("storage_delete_meeting", {{"id", "m1"}}).is_null());
    // Entries without a WHERE demand an empty table, which works because only m1 had rows there.
    // Tables that also hold rows of the other meeting are narrowed to m1's.
    for (const char* table : {"legacy_meetings WHERE id = 'm1'", "legacy_transcript_lines", "legacy_speakers",
                              "legacy_meeting_links", "transcript_lines WHERE meeting_id = 'm1'", "summaries",
                              "elements WHERE source_id = 'm1'", "mem_content_chunks WHERE element_id = 'e1'",
                              "meeting_followups", "meetings WHERE id = 'm1' AND deleted_at IS NULL"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'm1'"), 1) << "kept, marked deleted, for paired devices";
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions WHERE id = 't1' AND deleted_at IS NULL"), 1) << "the task stays on the board";
    // The two are line 'o1' and passage 'c2', one from each table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_lines") + count("SELECT COUNT(*) FROM mem_content_chunks"), 2)
        << "another meeting's copies stay";
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_reports"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meetings"), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "m1.webm"));
    EXPECT_FALSE(std::filesystem::exists(dir / "m1.wav"));
    EXPECT_TRUE(std::filesystem::exists(dir / "keep.wav"));

    // An identifier that is not a plain file stem removes no file; no meeting is no error.
    ASSERT_TRUE(write_file_atomic(dir.parent_path() / "x.wav", "x"));
    // Joined to the recordings folder, this id with ".wav" would lead to the x.wav just written
    // one level up.
    EXPECT_TRUE(ok("storage_delete_meeting", {{"id", "../x"}}).is_null());
    EXPECT_TRUE(std::filesystem::exists(dir.parent_path() / "x.wav"));
}

// A page still showing a meeting deleted elsewhere saves its copy when it starts a recording.
TEST_F(StoreTest, ADeletedMeetingIsNeverSavedAgain) {
    // The records rows are put in by hand before any save. m1 gets its deletion mark from the
    // delete command, m2 by a direct update further down.
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'Take 5'), ('m2', 'Kept')");
    ok("storage_save_meeting", {{"meeting", meeting("m1", 1)}});
    ok("storage_delete_meeting", {{"id", "m1"}});
    auto copy = meeting("m1", 1);
    copy["status"] = "recording";
    // The refusal needs both conditions: the store no longer has a row for m1, and the records
    // mark it deleted. Without this check the stale copy would bring the meeting back.
    EXPECT_EQ(err("storage_save_meeting", {{"meeting", copy}}), "This meeting was deleted, so it cannot be saved or recorded again.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meetings WHERE id = 'm1'"), 0) << "not listed again";
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'm1' AND deleted_at IS NOT NULL"), 1) << "still marked deleted";
    // The store's own meeting stays the store's, whatever its records' copy says.
    ok("storage_save_meeting", {{"meeting", meeting("m2", 2)}});
    exec("UPDATE meetings SET deleted_at = '2026-01-01T00:00:00Z' WHERE id = 'm2'");
    // m2 still has its store row, so the mark in the records does not block the save.
    EXPECT_TRUE(ok("storage_save_meeting", {{"meeting", meeting("m2", 3)}}).is_null());
    EXPECT_TRUE(ok("storage_save_meeting", {{"meeting", meeting("never-recorded", 4)}}).is_null()) << "a meeting the records never knew";
}

TEST_F(StoreTest, MultiRowWritesLeaveTheOldDataWholeOnFailure) {
    ok("storage_save_meeting", {{"meeting", meeting("m1", 1, Json::parse(R"([{"id":"p1","name":"Ann"}])"))}});
    ok("storage_replace_transcript", {{"meetingId", "m1"}, {"segments", Json::parse(R"([{"start":1,"text":"old"}])")},
                                      {"preserveEdited", false}});
    // RAISE(ABORT) undoes only the statement that failed, not the ones before it. The old data can
    // therefore come through whole only if each command wraps its writes in a transaction and
    // rolls it back.
    exec("CREATE TRIGGER fail_speaker BEFORE INSERT ON legacy_speakers WHEN NEW.name = 'boom' "
         "BEGIN SELECT RAISE(ABORT, 'speaker refused'); END;"
         "CREATE TRIGGER fail_line BEFORE INSERT ON legacy_transcript_lines WHEN NEW.text = 'boom' "
         "BEGIN SELECT RAISE(ABORT, 'line refused'); END;"
         "CREATE TRIGGER fail_delete BEFORE DELETE ON legacy_meetings BEGIN SELECT RAISE(ABORT, 'delete refused'); END;");

    // p2 is acceptable and p3 is refused, so the failure comes in the middle of the write.
    // Afterwards createdAt must still be 1 and p1 the single speaker, with p2 undone as well.
    Json changed = meeting("m1", 2, Json::parse(R"([{"id":"p2","name":"ok"},{"id":"p3","name":"boom"}])"));
    auto r = call("storage_save_meeting", {{"meeting", changed}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "speaker refused");
    EXPECT_EQ(ok("storage_get_meeting", {{"id", "m1"}})["createdAt"], 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_speakers"), 1);

    r = call("storage_replace_transcript", {{"meetingId", "m1"},
                                            {"segments", Json::parse(R"([{"text":"new"},{"text":"boom"}])")},
                                            {"preserveEdited", false}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "line refused");
    // Neither the removal of the old line nor the insert of "new" may survive the refusal of
    // "boom".
    EXPECT_EQ(text("SELECT group_concat(text) FROM legacy_transcript_lines"), "old");

    r = call("storage_delete_meeting", {{"id", "m1"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "delete refused");
    // The trigger guards only the meeting row, so these counts show that the deletes of its lines
    // and speakers were undone with it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_transcript_lines"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_speakers"), 1);
}

TEST_F(StoreTest, ClearAllDataKeepsPluginsAndSubFolders) {
    ok("storage_save_meeting", {{"meeting", meeting("m1", 1)}});
    ok("storage_install_plugin", {{"plugin", {{"id", "p"}, {"name", "p"}}}});
    exec("INSERT INTO legacy_graph_chat (id) VALUES ('g');"
         "INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES ('l1', 'm1', 'x', 1);"
         "INSERT INTO legacy_meeting_links (id, source_meeting_id, target_meeting_id) VALUES ('k1', 'm0', 'm1');"
         "INSERT INTO meetings (id, title) VALUES ('m1', 'Take 5');"
         "INSERT INTO meeting_followups (meeting_id, step, updated_at) VALUES ('m1', 'transcribe', 0);");
    auto dir = platform::user_data_dir() / "recordings";
    std::filesystem::create_directories(dir / "sub");
    // Named after no saved meeting, so its removal shows that the clear empties the folder's files
    // without matching them to meeting ids. The file in the sub-folder shows that it does not
    // descend.
    ASSERT_TRUE(write_file_atomic(dir / "only-current.webm", "x"));
    ASSERT_TRUE(write_file_atomic(dir / "sub" / "inner.wav", "x"));

    EXPECT_TRUE(ok("storage_clear_all_data").is_null());
    // Every table a meeting's delete empties of its rows, and the steps owed to the recordings
    // the clear removed.
    for (std::string_view sql : storage::kMeetingStoreRowDeletes) {
        // "DELETE FROM " is 12 characters long, so the table name starts at 12 and ends before "
        // WHERE ". For "DELETE FROM t WHERE id", " WHERE " is found at 13, leaving one character,
        // "t". Statements in the shared list must keep this shape, and a table added there is
        // checked here without further change.
        const auto table = sql.substr(12, sql.find(" WHERE ") - 12);
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_followups"), 0) << "nothing is owed to a recording that is gone";
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 1) << "the meeting records are not the store's";
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_graph_chat"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_plugins"), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "only-current.webm"));
    EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "inner.wav"));
}

// Each page follows what another page did to the store: every save (a new meeting, a status
// change), delete and clear is told to all of them; a refused write is not.
TEST_F(StoreTest, EveryPageIsToldOfAMeetingSavedDeletedOrCleared) {
    // Listening starts before the first save, so that its event is in the log too.
    quorlen::testing::EventLog told(events);
    ok("storage_save_meeting", {{"meeting", meeting("m1", 1)}});
    Json recording = meeting("m1", 1);
    recording["status"] = "recording";
    ok("storage_save_meeting", {{"meeting", recording}});
    // This meeting has nothing but an id and fails decoding, so m2 must not appear among the
    // events.
    err("storage_save_meeting", {{"meeting", Json{{"id", "m2"}}}});
    ok("storage_delete_meeting", {{"id", "m1"}});
    ok("storage_clear_all_data");
    // In order: the first save, the status change, the delete, and the clear, which names no
    // meeting and so carries null. An extra event for the refused save would break the comparison.
    const std::vector<Json> expected = {Json{{"meetingId", "m1"}}, Json{{"meetingId", "m1"}}, Json{{"meetingId", "m1"}},
                                        Json{{"meetingId", nullptr}}};
    EXPECT_EQ(told.named("meetings:changed"), expected);
}

TEST_F(StoreTest, PoisonedLockAnswersItsText) {
    {
        // The inner scope releases the lock before the command below takes it; held any longer, it
        // would leave the command waiting on this same thread.
        auto lock = db_.state().conn.lock();
        lock->poison();
    }
    auto r = call("storage_get_meetings");
    ASSERT_FALSE(r);
    // The poisoned state comes back as an ordinary command error with its text, not as an
    // exception or a hang.
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}

// A write that finds no room says so, instead of the "disk I/O error" that reads like damage.
TEST_F(StoreTest, ASaveThatFindsNoRoomSaysTheDiskIsFull) {
    Json big = meeting("m1", 5);
    // 1 << 20 is 1048576 bytes, far more than the 4096 allowed below, so the save cannot fit
    // however the database arranges its pages.
    big["title"] = std::string(1 << 20, 't');
    // The lambda only returns text, and the comparison waits until the limited call is over, so
    // that a failure report is not itself written under the size limit.
    auto refused = quorlen::testing::with_file_size_limit_here(4096, [&] {
        auto r = call("storage_save_meeting", {{"meeting", big}});
        return r ? std::string("saved") : r.error();
    });
    EXPECT_EQ(refused, "the disk is full");
}
