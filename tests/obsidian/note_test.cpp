/*
 * Renders notes from structures built in memory, with no database or server, and checks the text,
 * the vault path and its URL form. Front matter is compared line by line, the body by searching
 * for exact fragments. render_note() is given the current time as an argument, and it matters only
 * for a meeting without a creation time.
 */
#include <gtest/gtest.h>

#include "core/fs.h"
#include "obsidian/note.h"
#include "support/temp_home.h"

using namespace quorlen;
using namespace quorlen::obsidian;

namespace {

// The meeting of the example note: two speakers, a summary, one annotation on a line and one without.
MeetingNote weekly_sync() {
    MeetingNote n;
    n.title = "Weekly sync";
    n.created = creation_from_millis(1714573800000);  // 2024-05-01 14:30 UTC
    n.durationSeconds = 3900;
    n.participants = R"([{"id":"p1","name":"Ana"},{"id":"p2","name":"Ben"}])";
    // Lines point to speakers by these ids; the ids inside the participants text are separate and
    // need not match.
    n.speakers = {{"s1", "Ana"}, {"s2", "Ben"}};
    n.lines = {{"l1", "s1", "Good morning.", 5000}, {"l2", "s1", "Shall we start?", 20000}, {"l3", "s2", "Yes.", 41000}};
    n.annotations = {{"l1", "Follow up on this", 6000}, {std::nullopt, "Ask about the budget", 130000}};
    NoteSummary s;
    s.tldr = "We agreed on the plan.";
    s.keyPoints = Json::array({"Budget approved"});
    s.actionItems = Json::parse(R"([{"text":"Send the minutes","owner":"Ana"},{"text":"Book the room"}])");
    s.decisions = Json::array();
    n.summary = s;
    return n;
}

// Lines count from 1, so n = 2 skips one line break. The text must have at least n lines. A last
// line without a line break is returned whole, since substr stops at the end.
std::string line_of(const std::string& text, int n) {
    size_t pos = 0;
    for (int i = 1; i < n; ++i) pos = text.find('\n', pos) + 1;
    return text.substr(pos, text.find('\n', pos) - pos);
}

}  // namespace

TEST(ObsidianNote, ExampleNoteMatchesTheGoldenFile) {
    auto golden = read_file(quorlen::testing::fixtures_dir() / "obsidian" / "weekly_sync.md");
    ASSERT_TRUE(golden) << golden.error();
    auto note = weekly_sync();
    // The meeting has a creation time, so passing the real clock cannot change the output.
    EXPECT_EQ(render_note(note, now()), *golden);
    EXPECT_EQ(vault_path("Quorlen", note), "Quorlen/2024-05-01 Weekly sync.md");
    EXPECT_EQ(*obsidian_note_path(vault_path("Quorlen", note)), "Quorlen/2024-05-01%20Weekly%20sync.md");
}

TEST(ObsidianNote, TitleDateAndParticipantCases) {
    struct Case {
        const char* what;
        // An empty title becomes "Untitled Meeting" in the front matter but stays empty in the
        // file name. Line breaks, tabs and other control characters are escaped in the front
        // matter.
        std::string title;
        // The front matter shows UTC while the path keeps the date as written: 23:30 at -05:00 on
        // 1 May is 04:30 on 2 May in UTC, yet the file is named 2024-05-01.
        std::optional<CreationInstant> created;
        // Strings are taken as they are and objects by their name. An object without a name and
        // the number 3 are skipped, and anything but an array gives an empty list.
        std::optional<std::string> participants;
        // Seconds are cut to whole minutes: 3599 gives 59 min, 3600 gives 1h 0m and 3900 gives 1h
        // 5m. A missing value counts as 0.
        std::optional<std::int64_t> duration;
        std::string front_title;  // line 2
        std::string date_line;    // line 3
        std::string time_line;    // line 4
        std::string participants_line;  // line 6
        std::string duration_line;      // line 5
        // Quotes, slashes, backslashes, colons and question marks turn into hyphens and outer
        // spaces are trimmed, so "  a/b: c?  " becomes "a-b- c-". Control characters stay.
        std::string path;
    } cases[] = {
        {"null title", "", creation_from_millis(0), std::nullopt, std::nullopt, "title: \"Untitled Meeting\"",
         "date: 1970-01-01", "time: \"12:00 AM\"", "participants: []", "duration: \"0 min\"", "Q/1970-01-01 .md"},
        {"quotes and backslash", "He said \"hi\" \\o/", creation_from_millis(0), R"(["A\"na","B\\en"])", 3599,
         R"(title: "He said \"hi\" \\o/")", "date: 1970-01-01", "time: \"12:00 AM\"",
         R"(participants: ["A\"na", "B\\en"])", "duration: \"59 min\"", "Q/1970-01-01 He said -hi- -o-.md"},
        {"control characters", "line\nbreak\ttab\x01", creation_from_millis(0), R"(["x\ny"])", 3600,
         R"(title: "line\nbreak\ttab\x01")", "date: 1970-01-01", "time: \"12:00 AM\"", R"(participants: ["x\ny"])",
         "duration: \"1h 0m\"", "Q/1970-01-01 line\nbreak\ttab\x01.md"},
        {"file title characters and spaces", "  a/b: c?  ", creation_from_text("2024-05-01T23:30:00-05:00"),
         R"(["Ana",{"name":"Ben"},{"id":"x"},3])", 3900, "title: \"  a/b: c?  \"", "date: 2024-05-02",
         "time: \"04:30 AM\"", R"(participants: ["Ana", "Ben"])", "duration: \"1h 5m\"", "Q/2024-05-01 a-b- c-.md"},
        {"participants not an array", "T", creation_from_millis(1714573800000), R"({"name":"Ana"})", 0,
         "title: \"T\"", "date: 2024-05-01", "time: \"02:30 PM\"", "participants: []", "duration: \"0 min\"",
         "Q/2024-05-01 T.md"},
        {"the last millisecond of year 9999", "Far", creation_from_millis(253402300799999), std::nullopt, 60,
         "title: \"Far\"", "date: 9999-12-31", "time: \"11:59 PM\"", "participants: []", "duration: \"1 min\"",
         "Q/9999-12-31 Far.md"},
    };
    for (const auto& c : cases) {
        MeetingNote n;
        n.title = c.title;
        n.created = c.created;
        n.participants = c.participants;
        n.durationSeconds = c.duration;
        std::string text = render_note(n, now());
        EXPECT_EQ(line_of(text, 2), c.front_title) << c.what;
        EXPECT_EQ(line_of(text, 3), c.date_line) << c.what;
        EXPECT_EQ(line_of(text, 4), c.time_line) << c.what;
        EXPECT_EQ(line_of(text, 5), c.duration_line) << c.what;
        EXPECT_EQ(line_of(text, 6), c.participants_line) << c.what;
        EXPECT_EQ(vault_path("Q", n), c.path) << c.what;
    }
}

TEST(ObsidianNote, HeadingKeepsTheTitleAndNoCreationUsesNow) {
    MeetingNote n;
    n.title = "Say \"yes\"";
    auto when = *parse_rfc3339("2026-03-04T17:05:00+00:00");
    std::string text = render_note(n, when);
    EXPECT_NE(text.find("\n# Say \"yes\"\n"), std::string::npos);
    // Without a creation time the text uses the time passed in, but the path below does not and
    // falls back to 0000-00-00.
    EXPECT_EQ(line_of(text, 3), "date: 2026-03-04");
    EXPECT_EQ(line_of(text, 4), "time: \"05:05 PM\"");
    EXPECT_EQ(vault_path("Q", n), "Q/0000-00-00 Say -yes-.md");
    // No summary: the transcript heading follows the date line; no lines: only the heading.
    EXPECT_TRUE(text.ends_with("2026-03-04 \u00B7 0 min \u00B7 \n## Transcript\n")) << text;
}

TEST(ObsidianNote, SpeakerHeadersSummaryListsAndTimeStamps) {
    MeetingNote n;
    n.title = "T";
    n.created = creation_from_millis(0);
    n.speakers = {{"a", "Ana"}, {"b", "Ben"}, {"e", ""}};
    n.lines = {{"1", "a", "one", 0},          {"2", "b", "two", 4502000}, {"3", "a", "three", std::nullopt},
               {"4", std::nullopt, "four", 1}, {"5", "zz", "five", 2},    {"6", "e", "six", 3}};
    NoteSummary s;
    // An empty owner is left out, a plain string serves as the text, and the number 5 still yields
    // a checkbox with no text.
    s.actionItems = Json::parse(R"([{"text":"x","owner":""},5,"plain"])");
    // Key points differ from action items here: the number is dropped altogether.
    s.keyPoints = Json::parse(R"([1,"k"])");
    n.summary = s;
    std::string text = render_note(n, now());
    // The summary text and the decisions were not set, which gives an empty quote line and "-
    // None".
    EXPECT_NE(text.find("\n> \n\n### Key Points\n- k\n\n### Action Items\n- [ ] x\n- [ ] \n- [ ] plain\n\n"
                        "### Decisions\n- None\n"),
              std::string::npos)
        << text;
    // Speaker e is listed with an empty name, so its header is four asterisks and not Unknown.
    EXPECT_NE(text.find("\n**Ana** `0:00`\none\n\n**Ben** `75:02`\ntwo\n\n**Ana** `0:00`\nthree\n\n**Unknown** `0:00`\n"
                        "four\nfive\n\n**** `0:00`\nsix\n"),
              std::string::npos)
        << text;
}

TEST(ObsidianNote, UrlFormEncodesEachPieceAndRefusesDotSegments) {
    EXPECT_EQ(*obsidian_note_path("Work/Meetings/a b~\u00e9.md"), "Work/Meetings/a%20b%7E%C3%A9.md");
    // The empty piece before the first slash is kept, which is the form an empty folder setting
    // produces.
    EXPECT_EQ(*obsidian_note_path("/2024-05-01 T.md"), "/2024-05-01%20T.md");
    for (const char* bad : {"../x.md", "a/./b.md", "a/..", "."}) EXPECT_FALSE(obsidian_note_path(bad)) << bad;
    // Only a whole piece equal to one or two dots is refused; names that merely begin with dots
    // pass.
    EXPECT_TRUE(obsidian_note_path("a/..b/.c.md"));
}
