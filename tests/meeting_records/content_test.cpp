/*
 * Runs the commands for transcripts, speakers, summaries, actions and chats by name with JSON
 * arguments, then checks the JSON answers and, through SQL, the stored rows. Most tests hang their
 * records on the id from new_meeting(); the conversation test needs it only for a note to link.
 * SQL run directly also sets up what the commands would not write themselves, such as old
 * timestamps or malformed values. The steps of a test share one database and build on each other,
 * so row and sync_oplog counts carry over from one step to the next.
 */
#include "records_harness.h"

using namespace quorlen;
using quorlen::testing::RecordsTest;

TEST_F(RecordsTest, TranscriptLinesAndSpeakers) {
    std::string m = new_meeting();
    // Starts the log from nothing, so the counts below cover only the transcript lines and not
    // what making the meeting may have logged.
    exec("DELETE FROM sync_oplog");
    // An end before its start, here 20 to 10, is accepted, and a line sent without a speaker reads
    // back with a null one.
    Json line = ok("add_transcript_line", {{"input", {{"meetingId", m}, {"text", "hi"}, {"startMs", 20}, {"endMs", 10},
                                                      {"confidence", 1}}}});
    EXPECT_EQ(line["speakerId"], nullptr);
    EXPECT_EQ(line["confidence"], 1.0);
    EXPECT_TRUE(is_rfc3339_utc(line["createdAt"]));
    // The input may also be an array that gives the fields by position: meeting, speaker, text,
    // start, end, confidence. All six must be there, as the length error further down shows.
    ok("add_transcript_line", {{"input", Json::array({m, "s1", "first", 5, 6, nullptr})}});
    Json lines = ok("list_transcript_lines", {{"meetingId", m}});
    ASSERT_EQ(lines.size(), 2u);
    // Lines are listed by start time, not in the order they were added: the second one starts at
    // 5, ahead of the first at 20.
    EXPECT_EQ(lines[0]["text"], "first");
    EXPECT_EQ(lines[1], line);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog WHERE entity_type = 'transcript_line' AND op = 'upsert'"), 2);

    // While suppress is set, a line is stored but not logged, so the count stays at 2. It must be
    // cleared again, or the later check that failed calls log nothing would pass whatever they
    // did.
    exec("UPDATE sync_ctx SET suppress = 1 WHERE id = 1");
    ok("add_transcript_line", {{"input", {{"meetingId", m}, {"text", "quiet"}, {"startMs", 1}, {"endMs", 2}}}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog"), 2);
    exec("UPDATE sync_ctx SET suppress = 0 WHERE id = 1");

    // An unknown meeting is only found out by the insert, whose name the error carries. The two
    // calls after it fail earlier, while the arguments are read, and name the argument and the
    // command.
    expect_error("add_transcript_line", {{"input", {{"meetingId", "nobody"}, {"text", "x"}, {"startMs", 1}, {"endMs", 2}}}},
                 "insert_transcript_line");
    expect_error("add_transcript_line", {{"input", {{"meetingId", m}, {"text", "x"}, {"startMs", 1.5}, {"endMs", 2}}}},
                 "invalid args `input` for command `add_transcript_line`: invalid type: floating point `1.5`, expected i64");
    expect_error("add_transcript_line", {{"input", Json::array({m, "x"})}},
                 "invalid args `input` for command `add_transcript_line`: invalid length 2, expected struct "
                 "CreateTranscriptLineInput with 6 elements");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog"), 2);
    // Puts in by SQL the fraction that the command refuses. One such row fails the whole listing
    // instead of being skipped, so this meeting's lines cannot be listed from here on.
    exec("INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms) VALUES ('r', '" + m + "', 'x', 1.5, 2)");
    expect_error("list_transcript_lines", {{"meetingId", m}}, "list_transcript_lines collect");
    EXPECT_EQ(ok("list_transcript_lines", {{"meetingId", "nobody"}}), Json::array());

    const std::int64_t logged = count("SELECT COUNT(*) FROM sync_oplog");
    Json sp = ok("create_speaker", {{"input", {{"meetingId", m}, {"label", "SPEAKER_0"}}}});
    EXPECT_EQ(sp["createdAt"], sp["updatedAt"]);
    // Inserted after the other speaker yet listed first: the default timestamp has a space where
    // RFC 3339 has a T, and a space sorts lower.
    exec("INSERT INTO speakers (id, meeting_id, label) VALUES ('old', '" + m + "', 'SPEAKER_1')");
    // An empty name is stored as an empty string, not as null. The next update leaves the name
    // out, and that keeps the stored value.
    Json upd = ok("update_speaker", {{"input", {{"id", sp["id"]}, {"name", ""}, {"color", nullptr}}}});
    EXPECT_EQ(upd["name"], "");
    EXPECT_TRUE(upd["color"].is_null());
    EXPECT_GE(upd["updatedAt"].get<std::string>(), sp["updatedAt"].get<std::string>());
    upd = ok("update_speaker", {{"input", {{"id", sp["id"]}, {"color", "#fff"}}}});
    EXPECT_EQ(upd["name"], "");
    Json speakers = ok("list_speakers", {{"meetingId", m}});
    ASSERT_EQ(speakers.size(), 2u);
    EXPECT_EQ(speakers[0]["id"], "old");  // the datetime('now') form sorts before RFC 3339 times of that day
    expect_error("update_speaker", {{"input", {{"id", "nobody"}, {"name", "x"}}}}, "update_speaker fetch");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog"), logged);  // speakers are not logged

    // Text that is not valid UTF-8 fails the read of its row, and with it the listing.
    exec("INSERT INTO speakers (id, meeting_id, label, name) VALUES ('bad', '" + m + "', 'S', CAST(X'C328' AS TEXT))");
    expect_error("list_speakers", {{"meetingId", m}}, "list_speakers collect");
}

TEST_F(RecordsTest, SummariesKeepEveryVersion) {
    std::string m = new_meeting();
    // A meeting without a summary answers null, not an error.
    EXPECT_TRUE(ok("get_latest_summary", {{"meetingId", m}}).is_null());
    expect_error("create_summary", {{"input", {{"meetingId", "nobody"}, {"body", "b"}}}}, "insert_summary");
    Json first = ok("create_summary", {{"input", {{"meetingId", m}, {"body", ""}}}});
    EXPECT_TRUE(first["model"].is_null());
    EXPECT_EQ(first["createdAt"], first["updatedAt"]);
    // Moves the first summary far into the past, so that which one is latest does not hang on two
    // creations falling into different clock ticks.
    exec("UPDATE summaries SET created_at = '2000-01-01T00:00:00+00:00', updated_at = created_at");
    Json second = ok("create_summary", {{"input", {{"meetingId", m}, {"body", "{\"tldr\":\"x\"}"}, {"model", "m1"}}}});
    EXPECT_GT(second["id"].get<std::string>(), first["id"].get<std::string>());
    EXPECT_EQ(ok("get_latest_summary", {{"meetingId", m}}), second);
    EXPECT_EQ(count("SELECT COUNT(*) FROM summaries"), 2);
}

TEST_F(RecordsTest, ActionItemsLiveOnTheTaskBoardTable) {
    std::string m = new_meeting();
    exec("DELETE FROM sync_oplog");
    // 90 characters are 180 bytes here, which tells the two ways of cutting apart: the title keeps
    // 80 characters, where a cut at 80 bytes would leave 40. The description keeps the whole body.
    std::string long_body;
    for (int i = 0; i < 90; ++i) long_body += "\u00e9";  // two bytes each
    Json a = ok("create_action", {{"input", {{"meetingId", m}, {"body", long_body}}}});
    EXPECT_EQ(a["status"], "open");
    EXPECT_EQ(a["createdAt"], a["updatedAt"]);
    EXPECT_TRUE(a["assignee"].is_null() && a["dueDate"].is_null());
    const std::string id = a["id"];
    EXPECT_EQ(text("SELECT length(title) || '|' || length(description) || '|' || status || '|' || priority FROM actions "
                   "WHERE id = '" + id + "'"),
              "80|90|pending|medium");
    // The task board's own listing of open top-level tasks finds it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions a WHERE a.deleted_at IS NULL AND a.parent_action_id IS NULL AND "
                    "a.status = 'pending'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog WHERE entity_type = 'action'"), 1);

    // The stored status has more values than the one read back: dismissed is stored as cancelled,
    // open as pending, and in_progress reads as open. The cases run in order on one row, so the
    // last, which changes nothing, still finds the in_progress of the case before it.
    struct Case {
        Json input;
        const char* status_read;
        const char* status_stored;
    } cases[] = {
        {{{"status", "done"}}, "done", "done"},
        {{{"status", "dismissed"}}, "dismissed", "cancelled"},
        {{{"status", "open"}, {"body", "short"}}, "open", "pending"},
        {{{"status", "in_progress"}, {"assignee", ""}}, "open", "in_progress"},
        {Json::object(), "open", "in_progress"},
    };
    // Takes each case by value because the id is added to its input.
    for (auto c : cases) {
        c.input["id"] = id;
        Json got = ok("update_action", {{"input", c.input}});
        EXPECT_EQ(got["status"], c.status_read) << dump_json(c.input);
        EXPECT_EQ(text("SELECT status FROM actions WHERE id = '" + id + "'"), c.status_stored);
    }
    Json got = ok("list_actions", {{"meetingId", m}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["body"], "short");
    EXPECT_EQ(got[0]["assignee"], "");
    // A new body replaces the title as well as the description.
    EXPECT_EQ(text("SELECT title FROM actions WHERE id = '" + id + "'"), "short");
    // One creation and five updates make 6; the update without any changed field is logged too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog WHERE entity_type = 'action'"), 6);

    expect_error("update_action", {{"input", {{"id", id}, {"status", "bogus"}}}}, "update_action");
    expect_error("update_action", {{"input", {{"id", "nobody"}}}}, "update_action fetch");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog WHERE entity_type = 'action'"), 6);

    // Tasks deleted on the board drop out of the meeting's list; board tasks without a description show their title.
    ok("create_action", {{"input", {{"meetingId", m}, {"body", "second"}, {"assignee", "Ana"}, {"dueDate", "Fri"}}}});
    exec("UPDATE actions SET deleted_at = datetime('now') WHERE id = '" + id + "'");
    // '9999' sorts after any present-day timestamp, which keeps the board's row last in the list.
    exec("INSERT INTO actions (id, meeting_id, title, created_at, updated_at) VALUES ('board', '" + m +
         "', 'from board', '9999', '9999')");
    got = ok("list_actions", {{"meetingId", m}});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["body"], "second");
    EXPECT_EQ(got[1]["body"], "from board");
}

// sourceActionId decides whether an item has been copied before. A repeated call answers with the
// existing row and writes nothing over it, even when that row is marked deleted.
TEST_F(RecordsTest, AStoreActionItemIsCopiedOnceWhateverTheTaskSaysNow) {
    std::string m = new_meeting();
    auto copy = [&] {
        return ok("create_action", {{"input", {{"meetingId", m}, {"body", "Send notes"}, {"sourceActionId", "la1"}}}});
    };
    Json made = copy();
    const std::string id = made["id"];
    EXPECT_EQ(made["createdAt"], made["updatedAt"]);

    // Edited on the board, then copied again: the same row answers, as the user left it.
    exec("UPDATE actions SET title = 'Send the notes', description = 'Send the notes by Friday', "
         "updated_at = datetime('now', '+1 second') WHERE id = '" + id + "'");
    Json again = copy();
    EXPECT_EQ(again["id"], id);
    EXPECT_EQ(again["body"], "Send the notes by Friday");
    // Deleted on the board: it stays deleted.
    exec("UPDATE actions SET deleted_at = datetime('now') WHERE id = '" + id + "'");
    // The deleted row still answers with its id, and the count, which takes in deleted rows, shows
    // that no second one was made.
    EXPECT_EQ(copy()["id"], id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions"), 1);

    // Another store item with the same text is its own action.
    ok("create_action", {{"input", {{"meetingId", m}, {"body", "Send notes"}, {"sourceActionId", "la2"}}}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions"), 2);
}

TEST_F(RecordsTest, MeetingChatMessages) {
    std::string m = new_meeting();
    // Empty content is accepted, and a field the command does not know is ignored.
    Json q = ok("add_chat_message", {{"input", {{"meetingId", m}, {"role", "user"}, {"content", ""}, {"extra", 1}}}});
    Json a = ok("add_chat_message", {{"input", {{"meetingId", m}, {"role", "assistant"}, {"content", "a"}}}});
    EXPECT_EQ(ok("list_chat_messages", {{"meetingId", m}}), Json::array({q, a}));
    EXPECT_EQ(text("SELECT created_at FROM chat_messages WHERE id = '" + q["id"].get<std::string>() + "'"), q["createdAt"]);
    // Only "user" and "assistant" pass, in exactly that case. A wrong role is refused by the
    // insert, but a missing one already when the arguments are read.
    for (const char* role : {"system", "User", ""})
        expect_error("add_chat_message", {{"input", {{"meetingId", m}, {"role", role}, {"content", "x"}}}}, "insert_chat_message");
    expect_error("add_chat_message", {{"input", {{"meetingId", "nobody"}, {"role", "user"}, {"content", "x"}}}}, "insert_chat_message");
    expect_error("add_chat_message", {{"input", {{"meetingId", m}, {"content", "x"}}}},
                 "invalid args `input` for command `add_chat_message`: missing field `role`");
    EXPECT_EQ(ok("list_chat_messages", {{"meetingId", "nobody"}}), Json::array());
}

TEST_F(RecordsTest, ChatConversations) {
    Json c = ok("create_conversation", {{"input", Json::object()}});
    EXPECT_EQ(c["title"], "New conversation");
    EXPECT_EQ(c["contextJson"], "[]");
    EXPECT_EQ(c["useMemory"], false);
    EXPECT_EQ(c["createdAt"], c["updatedAt"]);
    // A title of nothing but white space, the ideographic space U+3000 included, counts as none
    // and gets the default.
    EXPECT_EQ(ok("create_conversation", {{"input", {{"title", " \t\u3000\n"}}}})["title"], "New conversation");
    // Any other title keeps its outer spaces, and the context is stored as given without being
    // parsed as JSON.
    Json d = ok("create_conversation", {{"input", {{"title", "  keep  "}, {"contextJson", "{not json"}, {"useMemory", true}}}});
    EXPECT_EQ(d["title"], "  keep  ");
    EXPECT_EQ(d["contextJson"], "{not json");
    const std::string cid = c["id"];

    Json msg = ok("add_conversation_message", {{"conversationId", cid}, {"role", "user"}, {"content", "q"}});
    // The conversation created first now leads the one created after it: a new message sets its
    // updatedAt to the message's own time, and the list puts the latest change first.
    EXPECT_EQ(ok("list_conversations")[0]["id"], cid);
    Json full = ok("get_conversation", {{"id", cid}});
    EXPECT_EQ(full["conversation"]["updatedAt"], msg["createdAt"]);
    EXPECT_EQ(full["messages"], Json::array({msg}));

    expect_error("add_conversation_message", {{"conversationId", "nobody"}, {"role", "user"}, {"content", "q"}}, "insert_message");
    expect_error("add_conversation_message", {{"conversationId", cid}, {"role", "system"}, {"content", "q"}}, "insert_message");
    expect_error("get_conversation", {{"id", "nobody"}}, "get_conversation");
    expect_error("set_conversation_note", {{"id", cid}, {"noteId", "no-note"}}, "set_note");
    expect_error("update_conversation_context", {{"id", cid}, {"contextJson", "[]"}, {"useMemory", nullptr}},
                 "invalid args `useMemory` for command `update_conversation_context`: invalid type: null, expected a boolean");

    new_meeting();  // makes note n1
    ok("set_conversation_note", {{"id", cid}, {"noteId", "n1"}});
    EXPECT_EQ(ok("get_conversation", {{"id", cid}})["conversation"]["noteId"], "n1");
    // Leaving noteId out clears the link.
    ok("set_conversation_note", {{"id", cid}});
    // Renaming takes an empty title as it is, where creating would put the default in its place.
    ok("rename_conversation", {{"id", cid}, {"title", ""}});
    ok("update_conversation_context", {{"id", cid}, {"contextJson", "[1]"}, {"useMemory", true}});
    // Renaming an unknown conversation succeeds and does nothing, unlike reading one, which fails.
    ok("rename_conversation", {{"id", "nobody"}, {"title", "x"}});
    Json changed = ok("get_conversation", {{"id", cid}})["conversation"];
    EXPECT_TRUE(changed["noteId"].is_null());
    EXPECT_EQ(changed["title"], "");
    EXPECT_EQ(changed["useMemory"], true);

    // Deleting only marks the conversation: it can still be read by id with its messages, its
    // updatedAt does not move, and just the list leaves it out.
    ok("delete_conversation", {{"id", cid}});
    Json after = ok("get_conversation", {{"id", cid}});
    EXPECT_TRUE(is_rfc3339_utc(after["conversation"]["deletedAt"]));
    EXPECT_EQ(after["conversation"]["updatedAt"], changed["updatedAt"]);
    EXPECT_EQ(after["messages"].size(), 1u);
    for (const auto& listed : ok("list_conversations")) EXPECT_NE(listed["id"], cid);
}
