/*
 * Runs the desktop commands in process and checks which links, folders and files they let through
 * to the host. A command goes in through dispatcher.invoke, and FakeHost stands in for the opener
 * and the save dialog: it records what it is handed and answers with what the test has set. Files
 * are really written, inside a temporary home. The autostart entry is checked on disk as well.
 */
#include <gtest/gtest.h>

#include "core/fs.h"
#include "lib/command.h"
#include "platform/desktop.h"
#include "support/in_process_app.h"
#include "support/temp_home.h"

namespace quorlen::platform {
// Declared by hand, so it has to match the definition exactly or the test will not link.
void register_commands(lib::CommandRegistry& registry);
}

using namespace quorlen;

namespace {

// Records what commands hand to the host's opener and dialog.
struct FakeHost : lib::HostServices {
    // Keeps each address in call order and across a whole test, so the counts below add up. An
    // empty save_answer plays a cancelled dialog.
    std::vector<std::string> opened;
    std::optional<std::string> save_answer;
    std::string suggested;
    Status open_url(const std::string& url) override {
        opened.push_back(url);
        return {};
    }
    Result<std::optional<std::string>> pick_save_file(const std::string&, const std::string& name,
                                                      const std::vector<FileFilter>& filters) override {
        // Holds the last suggestion only: a bare file name, or a full path if a default folder was
        // accepted.
        suggested = name;
        EXPECT_EQ(filters.size(), 4u);
        return save_answer;
    }
};

class DesktopCommands : public quorlen::testing::TempHomeTest, public quorlen::testing::InProcessAppWith<FakeHost> {
protected:
    DesktopCommands() { platform::register_commands(registry); }
};

}  // namespace

TEST_F(DesktopCommands, PlatformAndExternalLinks) {
    EXPECT_EQ(*dispatcher.invoke("get_platform"), "linux");
    EXPECT_EQ(*dispatcher.invoke("check_mic_permission"), "not_determined");
    struct Case {
        const char* url;
        bool opened;
    } cases[] = {
        {"https://example.com/a?b=c", true}, {"HTTP://example.com", true}, {"mailto:someone@example.com", true},
        {"file:///etc/passwd", false},      {"javascript:alert(1)", false}, {"/etc/passwd", false},
        {"-help", false},                   {"https:", false},              {"smb://host/share", false},
    };
    for (const auto& c : cases) {
        auto r = dispatcher.invoke("open_external", Json{{"url", c.url}});
        EXPECT_EQ(r.has_value(), c.opened) << c.url;
        if (!c.opened) {
            EXPECT_EQ(r.error(), std::string("Refusing to open ") + c.url +
                                     ": only http, https and mailto links can be opened");
        }
    }
    // One for each row marked true; refused links must not have reached the host.
    EXPECT_EQ(host.opened.size(), 3u);

    // A NUL would cut what is opened; a line break of any kind has no place in a link either.
    const std::string control = "Refusing to open the link: it contains a control character";
    const std::string line_break = "Refusing to open the link: it contains a line break";
    // Refers to one of the two messages above instead of copying it, so those strings have to
    // outlive the list.
    struct Refused {
        std::string url;
        const std::string& error;
    };
    // The length of 25 is 20 characters up to the slash, the NUL and evil; without it the string
    // would end at the NUL. The last two rows are U+2028 and U+2029, which are separators rather
    // than control characters and so get the other message.
    for (const auto& c : std::vector<Refused>{{std::string("https://example.com/\0evil", 25), control},
                                              {"https://example.com/\nx", control},
                                              {"https://example.com/\r\nx", control},
                                              {"mailto:a@b\tc", control},
                                              {"https://example.com/\xC2\x85x", control},  // U+0085
                                              {"https://example.com/\xE2\x80\xA8x", line_break},
                                              {"https://example.com/\xE2\x80\xA9x", line_break}}) {
        auto r = dispatcher.invoke("open_external", Json{{"url", c.url}});
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error(), c.error) << c.url;
    }
    // Other characters outside ASCII are the link's own.
    ASSERT_TRUE(dispatcher.invoke("open_external", Json{{"url", "https://example.com/caf\xC3\xA9\xE2\x80\xA6"}}));
    // The link just opened ends in U+2026, whose UTF-8 form shares its first two bytes with
    // U+2028, so the check has to look at the third byte too.
    EXPECT_EQ(host.opened.size(), 4u) << "nothing refused was opened";
}

TEST_F(DesktopCommands, SaveFileWritesWholeAndCancelWritesNothing) {
    auto folder = temp_home_.root() / "exports";
    fs::create_directories(folder);
    auto target = folder / "note.md";

    // No answer is set yet, so the dialog counts as cancelled: the command succeeds with null
    // instead of failing.
    auto cancelled = dispatcher.invoke("export_save_file", Json{{"content", "x"}, {"filename", "note.md"}});
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_null());
    EXPECT_EQ(host.suggested, "note.md");

    // The old text is longer than the new one, so a write that failed to replace the whole file
    // would leave a tail behind.
    ASSERT_TRUE(write_file_atomic(target, "old content that is longer"));
    host.save_answer = target.string();
    // The spaces and the line break around defaultPath are trimmed. As the rest names an existing
    // folder, the suggestion becomes that folder joined with the file name.
    auto saved = dispatcher.invoke(
        "export_save_file",
        Json{{"content", "new"}, {"filename", "note.md"}, {"defaultPath", "  " + folder.string() + " \n"}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, target.string());
    EXPECT_EQ(*read_file(target), "new");
    EXPECT_EQ(host.suggested, (folder / "note.md").string());

    // A file or a missing folder as defaultPath leaves the dialog where it starts.
    dispatcher.invoke("export_save_file", Json{{"content", ""}, {"filename", "n.md"}, {"defaultPath", target.string()}});
    EXPECT_EQ(host.suggested, "n.md");
    EXPECT_EQ(*read_file(target), "");

    // A link keeps pointing at its file, which gets the new content.
    auto link = folder / "link.md";
    // Renaming a finished file onto the link's own path would replace the link, so the write has
    // to go to the file it points at.
    fs::create_symlink(target, link);
    host.save_answer = link.string();
    ASSERT_TRUE(dispatcher.invoke("export_save_file", Json{{"content", "through"}, {"filename", "link.md"}}));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(*read_file(target), "through");

    // The missing parent folder is not created; the system's reason follows the prefix in the
    // message.
    host.save_answer = (folder / "missing" / "x.md").string();
    auto failed = dispatcher.invoke("export_save_file", Json{{"content", "x"}, {"filename", "x.md"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to write file: No such file or directory");
}

TEST_F(DesktopCommands, OpenInFolderAndLaunchAtLogin) {
    auto file = temp_home_.root() / "dir with space" / "a.txt";
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(write_file_atomic(file, "x"));
    ASSERT_TRUE(dispatcher.invoke("export_open_in_folder", Json{{"filePath", file.string()}}));
    // The host gets the parent folder as a plain path with its spaces unescaped, although
    // open_external would refuse such a path.
    EXPECT_EQ(host.opened.back(), file.parent_path().string());
    auto missing = dispatcher.invoke("export_open_in_folder", Json{{"filePath", "/no/such/file"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");

    ::setenv("XDG_CONFIG_HOME", (temp_home_.root() / "config").c_str(), 1);
    auto entry = temp_home_.root() / "config/autostart/com.quorlen.app.desktop";
    ASSERT_TRUE(platform::set_launch_at_login(true, "/opt/my \"apps\"/quorlen$1"));
    auto text = read_file(entry);
    ASSERT_TRUE(text);
    // Two layers of escaping meet here. Quoting puts a backslash before each inner quote and the
    // dollar sign, then the desktop file format doubles that backslash, so $1 is written as \\$1.
    EXPECT_NE(text->find("Exec=\"/opt/my \\\\\"apps\\\\\"/quorlen\\\\$1\"\n"), std::string::npos) << *text;
    ASSERT_TRUE(dispatcher.invoke("set_launch_at_startup", Json{{"enabled", false}}));
    EXPECT_FALSE(fs::exists(entry));
    // Switching it off with no entry present still succeeds.
    EXPECT_TRUE(dispatcher.invoke("set_launch_at_startup", Json{{"enabled", false}}));
    ASSERT_TRUE(dispatcher.invoke("set_launch_at_startup", Json{{"enabled", true}}));
    EXPECT_TRUE(fs::exists(entry));
    ::unsetenv("XDG_CONFIG_HOME");
}
