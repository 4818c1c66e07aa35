/*
 * Runs the store's commands for annotations, summaries, action items, chat, reports and plugins
 * through the in-process dispatcher, then checks both the JSON they answer and the rows they
 * leave. Most input goes in through ok(), which expects success; exec() plants rows directly, such
 * as ones with NULL times or broken JSON, to show how the readers cope with them. call() is used
 * where a refusal is expected. Steps within a test build on the rows left by earlier steps, so
 * their order matters, while each test starts from its own freshly migrated database.
 */
#include "store_harness.h"
#include "storage/record_mirror.h"

using namespace quorlen;
using quorlen::testing::StoreTest;

TEST_F(StoreTest, AnnotationsListInTimeOrderAndSkipUnreadableRows) {
    // The later time is saved first, so a listing in insertion order would fail the comparison
    // below.
    ok("storage_save_annotation", {{"annotation", {{"id", "a2"}, {"meetingId", "m"}, {"text", "later"}, {"createdAt", 20}, {"transcriptLineId", "l1"}}}});
    ok("storage_save_annotation", {{"annotation", {{"id", "a1"}, {"meetingId", "m"}, {"text", "first"}, {"createdAt", 10}}}});
    ok("storage_save_annotation", {{"annotation", {{"id", "x"}, {"meetingId", "other"}, {"text", "o"}, {"createdAt", 1}}}});
    // A NULL created_at makes the row unreadable: the listing leaves it out and still answers with
    // the other two rows of 'm'.
    exec("INSERT INTO legacy_annotations (id, meeting_id, text, created_at) VALUES ('bad', 'm', 'no time', NULL)");
    // Compared as text, which also pins the key order and shows that a1, saved without a
    // transcriptLineId, still answers with the key set to null.
    EXPECT_EQ(dump_json(ok("storage_get_annotations_for_meeting", {{"meetingId", "m"}})),
              R"([{"id":"a1","transcriptLineId":null,"meetingId":"m","text":"first","createdAt":10},)"
              R"({"id":"a2","transcriptLineId":"l1","meetingId":"m","text":"later","createdAt":20}])");
    ok("storage_delete_annotation", {{"id", "a1"}});
    // Deleting an unknown id succeeds and removes nothing, as the one annotation left shows.
    ok("storage_delete_annotation", {{"id", "nobody"}});
    EXPECT_EQ(ok("storage_get_annotations_for_meeting", {{"meetingId", "m"}}).size(), 1u);
    EXPECT_EQ(ok("storage_get_annotations_for_meeting", {{"meetingId", "none"}}), Json::array());

    // A fraction is refused, not cut to 1, and the message names the argument, the command and the
    // type it expected.
    auto r = call("storage_save_annotation", {{"annotation", {{"id", "a"}, {"meetingId", "m"}, {"text", "t"}, {"createdAt", 1.5}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `annotation` for command `storage_save_annotation`: invalid type: floating point `1.5`, expected i64");
}

TEST_F(StoreTest, SummaryListsAreStoredCanonicallyAndReadLeniently) {
    // A meeting without a summary answers null, not an error.
    EXPECT_TRUE(ok("storage_get_summary", {{"meetingId", "m"}}).is_null());
    ok("storage_save_summary", {{"summary", {{"meetingId", "m"}, {"tldr", "short"}, {"keyPoints", Json::array({"a", "b"})},
                                             {"actionItems", Json::parse(R"([{"text":"x","owner":"o"}])")},
                                             {"decisions", nullptr}, {"createdAt", 5}}}});
    // SQL's || gives NULL as soon as one operand is NULL, so this match also proves that the null
    // decisions were stored as the JSON text null. The action item went in with text before owner
    // and is stored with its keys sorted.
    EXPECT_EQ(text("SELECT key_points || action_items || decisions FROM legacy_summaries"),
              R"(["a","b"][{"owner":"o","text":"x"}]null)");
    EXPECT_EQ(dump_json(ok("storage_get_summary", {{"meetingId", "m"}})),
              R"({"meetingId":"m","tldr":"short","keyPoints":["a","b"],"actionItems":[{"owner":"o","text":"x"}],"decisions":null,"createdAt":5})");

    // Saved again without tldr and createdAt: both cleared.
    ok("storage_save_summary", {{"summary", {{"meetingId", "m"}, {"keyPoints", 1}, {"actionItems", 2}, {"decisions", 3}}}});
    // The three lists were given as bare numbers and the save still succeeded: the command needs
    // them present but does not insist on arrays.
    Json s = ok("storage_get_summary", {{"meetingId", "m"}});
    EXPECT_TRUE(s["tldr"].is_null());
    EXPECT_TRUE(s["createdAt"].is_null());

    // Unreadable text and SQL NULL both read as an empty list. Valid JSON that is no list is
    // handed on as it is: the string "str" comes back even with the space and newline around it.
    exec("UPDATE legacy_summaries SET key_points = 'not json', action_items = NULL, decisions = ' \"str\"\n'");
    s = ok("storage_get_summary", {{"meetingId", "m"}});
    EXPECT_EQ(s["keyPoints"], Json::array());
    EXPECT_EQ(s["actionItems"], Json::array());
    EXPECT_EQ(s["decisions"], "str");
    exec("UPDATE legacy_summaries SET key_points = CAST(X'EFBBBF5B315D' AS TEXT)");  // a byte-order mark, then [1]
    // The mark is not stripped, so the text counts as unreadable and gives an empty list instead
    // of [1].
    EXPECT_EQ(ok("storage_get_summary", {{"meetingId", "m"}})["keyPoints"], Json::array());

    // Unlike tldr and createdAt, which the save above could leave out, keyPoints must be there.
    auto r = call("storage_save_summary", {{"summary", {{"meetingId", "m"}, {"actionItems", 2}, {"decisions", 3}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `summary` for command `storage_save_summary`: missing field `keyPoints`");
}

// Models write due dates in words; the store keeps the date they mean, counted from the summary.
TEST_F(StoreTest, DueDatesInWordsBecomeDates) {
    // Each relative date is counted from this day. A weekday name means its next occurrence after
    // it: Friday is two days on, the 18th, while Wednesday is a whole week on, the 23rd, and not
    // the day itself.
    const std::int64_t wednesday = 1797422400000;  // 2026-12-16 12:00 UTC, a Wednesday
    struct Case {
        const char* words;
        std::optional<std::string> date;
    } cases[] = {
        {"tomorrow", "2026-12-17"},      {"Today", "2026-12-16"},        {"By Friday.", "2026-12-18"},
        {"wednesday", "2026-12-23"},     {"next Mon", "2026-12-21"},     {"end of the week", "2026-12-18"},
        {"end of month", "2026-12-31"},  {"in 3 days", "2026-12-19"},    {"in two weeks", "2026-12-30"},
        {"next week", "2026-12-23"},     {"2027-01-05", "2027-01-05"},   {"2026-02-30", std::nullopt},
        {"after the launch", std::nullopt}, {"in many days", std::nullopt}, {"Fridays", std::nullopt},
    };
    // Capitals, a leading "By" and a closing full stop do not matter. No date comes from a day the
    // calendar lacks (2026-02-30), a count that is no number ("many") or a near miss such as
    // "Fridays".
    for (const auto& c : cases) EXPECT_EQ(storage::due_date_from_words(c.words, wednesday), c.date) << c.words;

    // Saving a summary also files its action items in legacy_actions, with due dates counted from
    // the summary's createdAt.
    ok("storage_save_summary", {{"summary", {{"meetingId", "m"}, {"tldr", "t"}, {"keyPoints", Json::array()},
                                             {"actionItems", Json::parse(R"([{"action":"Send the plan","dueDate":"tomorrow"},
                                                                            {"action":"Think","dueDate":"someday"}])")},
                                             {"decisions", Json::array()}, {"createdAt", wednesday}}}});
    // "tomorrow" became the 17th, while "someday" has no date and is kept as written, so due_date
    // can hold either form. The subselect sorts the rows to give the joined string a steady order.
    EXPECT_EQ(text("SELECT group_concat(text || '=' || due_date, ';') FROM (SELECT * FROM legacy_actions ORDER BY text)"),
              "Send the plan=2026-12-17;Think=someday");
}

TEST_F(StoreTest, ActionItemsSaveCompleteAndDelete) {
    // Leaves out dueDate, source and completedAt, which the listing must then answer as null.
    auto action = [](const std::string& id, std::int64_t created, const std::string& status) {
        return Json{{"id", id}, {"meetingId", "m"}, {"text", "do " + id}, {"status", status}, {"createdAt", created},
                    {"priority", "Very High"}, {"owner", "o"}};
    };
    ok("db_save_action", {{"action", action("a1", 1, "open")}});
    ok("db_save_action", {{"action", action("a2", 2, "Open")}});
    ok("db_save_action", {{"action", {{"id", "a3"}, {"text", "t"}, {"status", "open"}, {"createdAt", 3}}}});
    // Skipped by both listings for its NULL created_at, which is why three items are expected and
    // not four.
    exec("INSERT INTO legacy_actions (id, meeting_id, text, status, created_at) VALUES ('bad', 'm', 't', 'open', NULL)");

    Json all = ok("db_get_actions");
    ASSERT_EQ(all.size(), 3u);
    // Newest first: a3 has the highest createdAt, and it is listed here although it belongs to no
    // meeting.
    EXPECT_EQ(all[0]["id"], "a3");
    // Within the meeting a2 is newer, so a1 is at index 1.
    EXPECT_EQ(dump_json(ok("db_get_actions_for_meeting", {{"meetingId", "m"}})[1]),
              R"({"id":"a1","meetingId":"m","text":"do a1","owner":"o","dueDate":null,"priority":"Very High","status":"open","source":null,"createdAt":1,"completedAt":null})");

    ok("db_complete_action", {{"id", "a1"}});
    ok("db_complete_action", {{"id", "nobody"}});
    EXPECT_EQ(text("SELECT status FROM legacy_actions WHERE id = 'a1'"), "completed");
    // count() answers -1 for NULL, so this fails when no time was written; the bound also rules
    // out a current time in whole seconds.
    EXPECT_GT(count("SELECT completed_at FROM legacy_actions WHERE id = 'a1'"), 1700000000000);

    // Saving again replaces every column.
    ok("db_save_action", {{"action", {{"id", "a1"}, {"text", "t"}, {"status", "open"}, {"createdAt", 1}}}});
    // Both columns held values before, the owner 'o' and the completion time, so NULL proves that
    // fields left out of a save are cleared, not kept.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_actions WHERE id = 'a1' AND owner IS NULL AND completed_at IS NULL"), 1);
    ok("db_delete_action", {{"id", "a1"}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_actions WHERE id = 'a1'"), 0);

    // In turn: a null text, a number given as a string, a number one above the largest signed
    // 64-bit value, and a missing id.
    for (const Json& bad : {Json{{"id", "x"}, {"text", nullptr}, {"status", "s"}, {"createdAt", 1}},
                            Json{{"id", "x"}, {"text", "t"}, {"status", "s"}, {"createdAt", "1"}},
                            Json{{"id", "x"}, {"text", "t"}, {"status", "s"}, {"createdAt", 9223372036854775808ull}},
                            Json{{"text", "t"}, {"status", "s"}, {"createdAt", 1}}}) {
        auto r = call("db_save_action", {{"action", bad}});
        EXPECT_FALSE(r) << dump_json(bad);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_actions WHERE id = 'x'"), 0);
}

// An item completed in its meeting finishes the board's copy of it (the task made from it when
// the meeting was opened), with the change in the task's history; other tasks stay as they are.
TEST_F(StoreTest, CompletingAnActionFinishesItsTaskOnTheBoard) {
    ok("db_save_action", {{"action", {{"id", "la"}, {"meetingId", "m"}, {"text", "send"}, {"status", "open"}, {"createdAt", 1}}}});
    exec("INSERT INTO meetings (id) VALUES ('m')");
    // source_action_id ties a task to the stored item it came from. 'copy' is tied to la, 'other'
    // to nothing, and 'gone' to lb but is marked deleted below.
    exec("INSERT INTO actions (id, meeting_id, title, status, created_at, updated_at, source_action_id) VALUES "
         "('copy', 'm', 'send', 'in_progress', '2026-01-01', '2026-01-01', 'la'), "
         "('other', 'm', 'other', 'pending', '2026-01-01', '2026-01-01', NULL), "
         "('gone', 'm', 'gone', 'pending', '2026-01-01', '2026-01-01', 'lb')");
    exec("UPDATE actions SET deleted_at = '2026-01-02' WHERE id = 'gone'");
    ok("db_complete_action", {{"id", "la"}});
    // No stored item is called lb, yet the call succeeds; its task 'gone' is deleted and so stays
    // pending.
    ok("db_complete_action", {{"id", "lb"}});
    EXPECT_EQ(text("SELECT group_concat(id || ':' || status, ' ') FROM (SELECT id, status FROM actions ORDER BY id)"),
              "copy:done gone:pending other:pending");
    // The history row keeps the status the task had before, in_progress, so that has to be known
    // when the change is logged.
    EXPECT_EQ(text("SELECT action_id || ' ' || from_value || '>' || to_value FROM task_activity WHERE activity_type = 'status_changed'"),
              "copy in_progress>done");
    // Completed again: nothing more is written.
    ok("db_complete_action", {{"id", "la"}});
    // The table is counted whole, so this also shows that completing lb logged nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_activity"), 1);
}

TEST_F(StoreTest, SpeakersAndMeetingChat) {
    exec("INSERT INTO legacy_speakers VALUES ('s1', 'm', 'Ann', '');"
         "INSERT INTO legacy_speakers VALUES ('s2', 'm', NULL, '#fff');"
         "INSERT INTO legacy_chat_messages VALUES ('c2', 'm', 'assistant', 'a', '{\"tldr\":\"x\"}', 2);"
         "INSERT INTO legacy_chat_messages VALUES ('c1', 'm', 'user', 'q', NULL, 1);"
         "INSERT INTO legacy_chat_messages VALUES ('c3', 'm', 'assistant', 'b', 'not json', 3);"
         "INSERT INTO legacy_chat_messages VALUES ('c4', 'other', 'user', 'q', NULL, 1);");
    // s2 has a NULL name and is left out, while the empty color of s1 is handed on as an empty
    // string.
    EXPECT_EQ(dump_json(ok("db_get_speakers", {{"meetingId", "m"}})), R"([{"id":"s1","meetingId":"m","name":"Ann","color":""}])");
    // The messages were inserted out of order and come back by createdAt. The summary update is
    // parsed into an object; NULL and unreadable text both give null without losing the message.
    EXPECT_EQ(dump_json(ok("db_get_chat_messages", {{"meetingId", "m"}})),
              R"([{"content":"q","createdAt":1,"id":"c1","meetingId":"m","role":"user","summaryUpdate":null},)"
              R"({"content":"a","createdAt":2,"id":"c2","meetingId":"m","role":"assistant","summaryUpdate":{"tldr":"x"}},)"
              R"({"content":"b","createdAt":3,"id":"c3","meetingId":"m","role":"assistant","summaryUpdate":null}])");
    ok("db_clear_chat_history", {{"meetingId", "m"}});
    // Only the other meeting's message, c4, is left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_chat_messages"), 1);
}

TEST_F(StoreTest, ReportsAndHomeData) {
    // An empty store still answers with all three keys.
    EXPECT_EQ(dump_json(ok("db_get_home_data")), R"({"meetings":[],"openActionsCount":0,"reports":[]})");
    for (int i = 0; i < 25; ++i)
        exec("INSERT INTO legacy_meetings (id, title, created_at, status, participants) VALUES ('m" + std::to_string(i) +
             "', 't', " + std::to_string(i) + ", " + (i == 24 ? "NULL" : "'s'") + ", '[]')");
    for (const char* status : {"'open'", "'open'", "'Open'", "'completed'", "NULL"})
        exec(std::string("INSERT INTO legacy_actions (id, text, status, created_at) VALUES (hex(randomblob(8)), 't', ") +
             status + ", 1)");
    for (int i = 0; i < 7; ++i)
        ok("db_save_report", {{"report", {{"id", "r" + std::to_string(i)}, {"title", "t"}, {"reportType", "weekly"},
                                          {"meetingIds", i == 6 ? Json(nullptr) : Json::array({"m1"})},
                                          {"content", "c"}, {"createdAt", i}}}});
    exec("INSERT INTO legacy_reports (id, title, report_type, meeting_ids, content, created_at) VALUES ('odd', 't', 'x', 'nope', 'c', -1)");

    Json home = ok("db_get_home_data");
    // Of the 25 meetings m24 is the newest, but its NULL status makes it unreadable. The count
    // fits a cut to the twenty newest, m24 to m5, made before m24 is dropped: nothing older fills
    // the gap.
    EXPECT_EQ(home["meetings"].size(), 19u);
    EXPECT_EQ(home["meetings"][0]["id"], "m23");
    // Only the exact spelling 'open' counts; 'Open', 'completed' and NULL do not.
    EXPECT_EQ(home["openActionsCount"], 2);
    // Home shows the five newest of the eight reports.
    ASSERT_EQ(home["reports"].size(), 5u);
    EXPECT_EQ(home["reports"][0]["id"], "r6");
    EXPECT_TRUE(home["reports"][0]["meetingIds"].is_null());
    EXPECT_TRUE(home["reports"][0]["summary"].is_null());

    Json reports = ok("db_get_reports");
    EXPECT_EQ(reports.size(), 8u);
    // 'odd' comes last with its createdAt of -1, and its unreadable meeting_ids give an empty
    // list, where the stored null of r6 stays null.
    EXPECT_EQ(reports.back()["meetingIds"], Json::array());
    ok("db_delete_report", {{"id", "odd"}});
    ok("db_delete_report", {{"id", "nobody"}});
    EXPECT_EQ(ok("db_get_reports").size(), 7u);

    // meetingIds may be null, as for r6 above, but may not be left out.
    auto r = call("db_save_report", {{"report", {{"id", "x"}, {"title", "t"}, {"reportType", "w"}, {"content", "c"}, {"createdAt", 1}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `report` for command `db_save_report`: missing field `meetingIds`");
}

TEST_F(StoreTest, PluginsInstallToggleAndList) {
    struct Case {
        Json plugin;
        const char* row;  // id|name|version|enabled|installed_at|config
    } cases[] = {
        {{{"id", "a"}, {"name", "a"}, {"version", nullptr}}, "a|a|<null>|1|<null>|<null>"},
        {{{"id", "b"}, {"name", "B"}, {"enabled", false}, {"installedAt", -5}, {"config", {{"b", 1}, {"a", 2}}}},
         "b|B|<null>|0|-5|{\"a\":2,\"b\":1}"},
        {{{"id", "c"}, {"name", 3}, {"enabled", 0}, {"installedAt", 1.5}, {"config", nullptr}, {"version", "1.0"}},
         "c||1.0|1|<null>|null"},
        {{{"id", "d"}, {"enabled", "no"}, {"installedAt", Json::parse("1e3")}}, "d||<null>|1|<null>|<null>"},
        {Json(true), "||<null>|1|<null>|<null>"},
    };
    // Installing refuses none of these. A value of the wrong type falls back: name 3 to an empty
    // name, enabled 0 or "no" to 1, installedAt 1.5 or 1e3 to NULL. A config of null is stored as
    // JSON text, a missing one as SQL NULL.
    for (const auto& c : cases) {
        ok("storage_install_plugin", {{"plugin", c.plugin}});
        // The plugin given as plain true has no id to read, and its row is found under the empty
        // id.
        std::string id = c.plugin.is_object() ? c.plugin["id"].get<std::string>() : "";
        // Without COALESCE one NULL column would make the whole string NULL; the marker also tells
        // SQL NULL from the stored text null.
        EXPECT_EQ(text("SELECT id || '|' || name || '|' || COALESCE(version, '<null>') || '|' || enabled || '|' || "
                       "COALESCE(installed_at, '<null>') || '|' || COALESCE(config, '<null>') FROM legacy_plugins "
                       "WHERE id = '" + id + "'"),
                  c.row)
            << dump_json(c.plugin);
    }
    Json list = ok("storage_get_installed_plugins");
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list.back()["id"], "b");  // rows without installed_at come first
    EXPECT_EQ(dump_json(list.back()), R"({"config":{"a":2,"b":1},"enabled":false,"id":"b","installedAt":-5,"name":"B","version":null})");

    ok("storage_toggle_plugin", {{"id", "b"}, {"enabled", true}});
    // Toggling an unknown id adds no row: after one uninstall, four of the five are left.
    ok("storage_toggle_plugin", {{"id", "nobody"}, {"enabled", true}});
    EXPECT_EQ(count("SELECT enabled FROM legacy_plugins WHERE id = 'b'"), 1);
    ok("storage_uninstall_plugin", {{"id", "b"}});
    EXPECT_EQ(ok("storage_get_installed_plugins").size(), 4u);
    // A stored 2 must read as the boolean true, not come back as a number.
    exec("UPDATE legacy_plugins SET enabled = 2 WHERE id = 'a'");
    for (const auto& p : ok("storage_get_installed_plugins")) {
        if (p["id"] == "a") {
            EXPECT_EQ(p["enabled"], true);
        }
    }
}
