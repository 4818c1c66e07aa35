// Markdown export of a task and of a board: golden documents, file names, cancel and a failed
// write, through a host double that answers the save dialog.
#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "integrations/task_board/export.h"
#include "support/command_db_test.h"

namespace quorlen::task_board {
// Declared by hand instead of through a header. The signature has to match the definition, or the
// test will not link.
void register_commands(lib::CommandRegistry& registry);
}

namespace quorlen::testing {
namespace {

// Plays the user at the save dialog: it returns a prepared answer and keeps what the export
// offered, so tests can check the suggested name and the filter.
class SaveDialogDouble : public lib::HostServices {
public:
    Result<std::optional<std::string>> pick_save_file(const std::string& title, const std::string& suggested,
                                                      const std::vector<FileFilter>& filters) override {
        suggested_name = suggested;
        // True only for exactly one filter, named "Markdown", with "md" as its single extension.
        // An additional filter would make it false.
        filter_seen = filters.size() == 1 && filters[0].name == "Markdown" && filters[0].extensions ==
                                                                                std::vector<std::string>{"md"};
        return answer;
    }
    // The export opens the folder of the written file through this call, so the list shows whether
    // and with what path that happened.
    Status open_url(const std::string& url) override {
        opened.push_back(url);
        return {};
    }
    // No value means that the user cancelled the dialog.
    std::optional<std::string> answer;
    std::string suggested_name;
    bool filter_seen = false;
    std::vector<std::string> opened;
};

// Binary mode keeps line endings as written, so the golden texts are compared byte for byte. A
// file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// By default the dialog answers with out.md in the database's folder, so a test only has to touch
// the answer when it wants a cancel or another target.
class TaskExportTest : public CommandDbTest {
protected:
    TaskExportTest() {
        task_board::register_commands(registry);
        app.set_host(dialog);
        target = db_.dir() / "out.md";
        dialog.answer = target.string();
    }
    std::string create_id(Json input) { return ok("task_create", {{"input", std::move(input)}})["id"]; }
    SaveDialogDouble dialog;
    std::filesystem::path target;
};

// Runs of other characters become one dash and dashes at the ends are dropped, so "--a  b--" gives
// "a-b". Letters outside ASCII are kept and lowered, and a title without letters or digits gives
// an empty slug.
TEST(TaskExportSteps, SlugAndFrontMatterEscapes) {
    struct Case {
        const char* title;
        const char* slug;
    } cases[] = {{"Plan Q3: launch!!", "plan-q3-launch"}, {"?!...", ""}, {"Über Straße 2", "über-straße-2"},
                 {"--a  b--", "a-b"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(task_board::slugify(c.title), c.slug) << c.title;
    // Quotes and backslashes get a backslash, and line breaks become the two characters \n or \r,
    // so each value stays on one line of the front matter.
    EXPECT_EQ(task_board::front_matter({{"title", "a \"q\" \\ b\nc\rd"}}),
              "---\ntitle: \"a \\\"q\\\" \\\\ b\\nc\\rd\"\n---\n\n");
}

TEST_F(TaskExportTest, BareTaskIsFrontMatterAndHeadingOnly) {
    // A body that is not JSON must not fail the export; it simply adds no text to the document.
    std::string id = create_id({{"title", "Bare"}, {"bodyJson", "not json"}});
    // Creating a task records a 'created' entry, which would otherwise add an Activity section to
    // the document.
    exec("DELETE FROM task_activity");
    Json path = ok("task_export_md", {{"id", id}});
    EXPECT_EQ(path, target.string());
    EXPECT_TRUE(dialog.filter_seen);
    EXPECT_EQ(dialog.suggested_name, "bare-" + task_board::today_local() + ".md");
    // The database sets the time, so it is read back. The task was never changed, so the same
    // stamp serves for updated_at.
    auto created = text("SELECT created_at FROM actions WHERE id = '" + id + "'").value();
    EXPECT_EQ(slurp(target), "---\nid: \"" + id + "\"\ntitle: \"Bare\"\nstatus: \"pending\"\npriority: \"medium\"\n"
                             "created_at: \"" + created + "\"\nupdated_at: \"" + created + "\"\n---\n\n# Bare\n\n");
    // Without a file manager on the bus the folder is opened instead.
    ASSERT_EQ(dialog.opened.size(), 1u);
    EXPECT_EQ(dialog.opened[0], target.parent_path().string());
}

TEST_F(TaskExportTest, FullTaskGolden) {
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'Weekly')");
    std::string id = create_id({{"title", "Say \"hi\" \\ now"},
                                {"assignee", "Ann"},
                                {"meetingId", "m1"},
                                {"bodyJson", R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Body"}]}]})"}});
    // The quote in this tag is escaped twice, once when the list becomes JSON and again when that
    // JSON becomes a quoted front matter value, hence the pile of backslashes in the expected
    // text.
    ok("task_update", {{"id", id}, {"patch", {{"tags", {"a\"b"}}}}});
    // The body has 90 characters and the document shows 80, so this checks that the excerpt is
    // cut. The done status gives the ticked box.
    create_id({{"title", "Sub one"}, {"parentActionId", id}, {"status", "done"}, {"bodyText", std::string(90, 'y')}});
    create_id({{"title", "Sub two"}, {"parentActionId", id}, {"sortOrder", 1}});
    // Replaces the entries written by the commands above, whose times vary, with rows at fixed
    // times.
    exec("DELETE FROM task_activity");
    // The rows cover the special wordings: a NULL actor reads "Someone", and an assignee change
    // without a new value reads "unassigned this".
    exec("INSERT INTO task_activity (id, action_id, activity_type, actor, from_value, to_value, created_at) VALUES "
         "('1', '" + id + "', 'created', 'user', NULL, NULL, '2026-01-01 10:00:00'),"
         "('2', '" + id + "', 'status_changed', NULL, 'pending', 'in_progress', '2026-01-01 10:00:01'),"
         "('3', '" + id + "', 'assignee_changed', 'user', 'Bo', NULL, '2026-01-01 10:00:02'),"
         "('4', '" + id + "', 'tag_removed', 'user', 'old', NULL, '2026-01-01 10:00:03')");
    // 'blocked' is inserted first but has one reaction against two for 'ack', and the expected
    // line starts with 'ack'.
    exec("INSERT INTO task_reactions (id, action_id, reaction, actor) VALUES ('r1', '" + id + "', 'blocked', 'me'), "
         "('r2', '" + id + "', 'ack', 'x'), ('r3', '" + id + "', 'ack', 'me')");
    ok("task_export_md", {{"id", id}});
    // Reads a timestamp column of the exported task, since those values are only known at run
    // time.
    auto stamp = [&](const char* col) { return text("SELECT " + std::string(col) + " FROM actions WHERE id = '" + id + "'").value(); };
    const std::string want =
        "---\nid: \"" + id + "\"\ntitle: \"Say \\\"hi\\\" \\\\ now\"\nstatus: \"pending\"\npriority: \"medium\"\n"
        "created_at: \"" + stamp("created_at") + "\"\nupdated_at: \"" + stamp("updated_at") +
        "\"\nassignee: \"Ann\"\nmeeting_id: \"m1\"\ntags: \"[\\\"a\\\\\\\"b\\\"]\"\n---\n\n"
        "# Say \"hi\" \\ now\n\nBody\n\n"
        "## Sub-tasks\n\n- [x] Sub one\n  *" + std::string(80, 'y') + "*\n- [ ] Sub two\n\n"
        "## Activity\n\n"
        "- 2026-01-01 10:00:00 \u2014 user created this\n"
        "- 2026-01-01 10:00:01 \u2014 Someone moved this to In Progress\n"
        "- 2026-01-01 10:00:02 \u2014 user unassigned this\n"
        "- 2026-01-01 10:00:03 \u2014 user removed tag old\n\n"
        "> :ack: 2 \u00B7 :blocked: 1\n";
    EXPECT_EQ(slurp(target), want);
    EXPECT_EQ(dialog.suggested_name, "say-hi-now-" + task_board::today_local() + ".md");
}

// The description the task panel edits is Markdown already: it is written as it stands, under
// the title and before a stored body; a body that only repeats it is not written twice.
TEST_F(TaskExportTest, DescriptionIsWrittenAsMarkdown) {
    const std::string description = "Before the launch:\n\n- **book** the room\n- send the agenda\n";
    // The text of this body equals the description once surrounding space is ignored, so "Plan it"
    // must appear once and not twice.
    const std::string repeat = R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Plan it"}]}]})";
    const std::string other = R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Body"}]}]})";
    struct Case {
        Json input;
        const char* body;
    } cases[] = {
        {{{"title", "T"}, {"description", description}}, "Before the launch:\n\n- **book** the room\n- send the agenda\n\n"},
        {{{"title", "T"}, {"description", "Plan it \n"}, {"bodyJson", repeat}}, "Plan it\n\n"},
        {{{"title", "T"}, {"description", "Plan it"}, {"bodyJson", other}}, "Plan it\n\nBody\n\n"},
        {{{"title", "T"}, {"description", " \n "}}, ""},
    };
    for (const auto& c : cases) {
        std::string id = create_id(c.input);
        // Without an Activity section the document ends after the description and body, so the
        // rest of the file can be compared whole.
        exec("DELETE FROM task_activity");
        ok("task_export_md", {{"id", id}});
        const std::string doc = slurp(target);
        // The 5 is the length of "# T" and its two line breaks, so the comparison starts right
        // after the heading.
        EXPECT_EQ(doc.substr(doc.find("# T\n\n") + 5), c.body) << c.input.dump();
    }
}

TEST_F(TaskExportTest, BoardGoldenAndEmptyBoard) {
    std::vector<std::string> missing = {"board_all"};
    ok("task_board_export_md", {{"id", "board_all"}});
    EXPECT_NE(slurp(target).find("# All Tasks\n\n_No tasks._\n"), std::string::npos);
    // A board's file name is "board-" followed by the slug of its name, here "all-tasks", and the
    // local date.
    EXPECT_EQ(dialog.suggested_name, "board-all-tasks-" + task_board::today_local() + ".md");

    // The empty assignee is still printed, as two underscores with nothing between them.
    std::string parent = create_id({{"title", "High one"}, {"priority", "high"}, {"assignee", ""}, {"dueDate", "2026-02-01"}});
    // The sub-task appears neither in the list nor in the count, which is why the heading line
    // says 2 tasks.
    create_id({{"title", "Sub"}, {"parentActionId", parent}});
    create_id({{"title", "Finished"}, {"status", "done"}, {"priority", "low"}});
    ok("task_board_export_md", {{"id", "board_by_meeting"}});
    const std::string doc = slurp(target);
    // Drops the front matter, which is checked separately below.
    const std::string body = doc.substr(doc.find("# By Meeting"));
    // Only statuses that have tasks get a heading, and To Do comes before Done.
    EXPECT_EQ(body, "# By Meeting\n\n_2 tasks \u00B7 exported " + task_board::today_local() +
                        "_\n\n## To Do\n\n- [ ] \U0001F7E0 High one \u2014 __ (due 2026-02-01)\n\n## Done\n\n"
                        "- [x] \U0001F7E2 Finished\n\n");
    EXPECT_NE(doc.find("task_count: \"2\"\n"), std::string::npos);
    EXPECT_EQ(err("task_board_export_md", {{"id", "nope"}}), "board nope not found");
    EXPECT_EQ(err("task_export_md", {{"id", "nope"}}), "task nope not found");
}

TEST_F(TaskExportTest, CancelWritesNothingAndFailedWriteKeepsOldFile) {
    std::string id = create_id({{"title", "T"}});
    // An empty answer is a cancel: the command succeeds with null and no file appears.
    dialog.answer.reset();
    EXPECT_TRUE(ok("task_export_md", {{"id", id}}).is_null());
    EXPECT_FALSE(std::filesystem::exists(target));

    // A target inside a folder that cannot be written: the error, and the old file stays.
    auto locked = db_.dir() / "locked";
    std::filesystem::create_directory(locked);
    ASSERT_TRUE(write_file_atomic(locked / "old.md", "old"));
    // The folder can be read and entered but not written, so no new file can be created in it and
    // nothing can be renamed over the old one.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    dialog.answer = (locked / "old.md").string();
    // Root is not bound by permission bits, so the write would succeed there and the check would
    // prove nothing.
    if (::geteuid() != 0) {
        EXPECT_FALSE(err("task_export_md", {{"id", id}}).empty());
        EXPECT_EQ(slurp(locked / "old.md"), "old");
    }
    // Gives the write permission back so that the temporary folder can be cleaned up.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace quorlen::testing
