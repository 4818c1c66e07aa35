// Saving without a window: the download folder, the file name and its numbering.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "bridge_fixture.h"
#include "core/fs.h"
#include "core/json.h"
#include "headless_host/downloads.h"

namespace fs = std::filesystem;
using namespace quorlen;
using quorlen::testing::RawClient;

namespace {

// Sets or clears environment variables for one test and puts them back afterwards.
class ScopedEnv {
public:
    void set(const char* name, const char* value) {
        // Only the first set of a name records the old value. The folder test sets the same names
        // for each case, and recording again would put back a case's value at the end.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            // nullopt means the variable was unset, so the destructor unsets it again; an empty
            // value is a different state. The text is copied because a later setenv may invalidate
            // what getenv returned.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class Downloads : public quorlen::testing::InProcessBridge {
protected:
    void SetUp() override {
        // Cleared so that the settings of the machine running the tests cannot decide the folder.
        // As a member of the derived fixture, env_ puts them back before the base fixture's
        // members are destroyed.
        env_.set("XDG_DOWNLOAD_DIR", nullptr);
        env_.set("XDG_CONFIG_HOME", nullptr);
    }
    ScopedEnv env_;
};

TEST_F(Downloads, TheFolderComesFromTheEnvironmentThenUserDirsThenHome) {
    const fs::path home = temp_home_.home();
    const fs::path config = home / ".config";
    struct Case {
        const char* what;
        const char* env;             // XDG_DOWNLOAD_DIR, nullptr: unset
        const char* user_dirs;       // the user-dirs file, nullptr: none
        const char* config_home;     // XDG_CONFIG_HOME below home, nullptr: unset
        fs::path expected;
    };
    // The environment wins when a user-dirs file names a folder too, as in the second case. A
    // relative or empty value, or a file entry without quotes, counts as not given, which leaves
    // Downloads below home.
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, home / "Downloads"},
        {"environment", "/srv/dl", "XDG_DOWNLOAD_DIR=\"$HOME/Other\"\n", nullptr, "/srv/dl"},
        {"relative environment ignored", "dl", nullptr, nullptr, home / "Downloads"},
        {"empty environment ignored", "", nullptr, nullptr, home / "Downloads"},
        {"user-dirs below home", nullptr, "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
         nullptr, home / "Téléchargements"},
        {"user-dirs absolute", nullptr, "XDG_DOWNLOAD_DIR=\"/data/in\"\n", nullptr, "/data/in"},
        {"user-dirs escaped quote", nullptr, "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", nullptr, home / "a\"b"},
        {"user-dirs unquoted ignored", nullptr, "XDG_DOWNLOAD_DIR=$HOME/x\n", nullptr, home / "Downloads"},
        {"user-dirs relative ignored", nullptr, "XDG_DOWNLOAD_DIR=\"x\"\n", nullptr, home / "Downloads"},
        {"user-dirs in XDG_CONFIG_HOME", nullptr, "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"\n", "cfg", home / "Elsewhere"},
    };
    for (const auto& c : cases) {
        // Both places are emptied first, since a user-dirs file left by one case could answer for
        // the next.
        fs::remove_all(config);
        fs::remove_all(home / "cfg");
        env_.set("XDG_DOWNLOAD_DIR", c.env);
        env_.set("XDG_CONFIG_HOME", c.config_home ? (home / c.config_home).c_str() : nullptr);
        if (c.user_dirs) {
            fs::path dir = c.config_home ? home / c.config_home : config;
            fs::create_directories(dir);
            ASSERT_TRUE(write_file_atomic(dir / "user-dirs.dirs", c.user_dirs));
        }
        auto dir = headless_host::download_dir();
        ASSERT_TRUE(dir) << c.what << ": " << dir.error();
        EXPECT_EQ(*dir, c.expected) << c.what;
    }
}

TEST_F(Downloads, TheSuggestedNameIsReducedToAPlainFileName) {
    struct Case {
        const char* suggested;
        const char* name;
    };
    // Slash and backslash both separate folders, and only the last part is kept. Where that leaves
    // nothing usable, as for "folder/" or "a/..", the name becomes "download"; the leading dot of
    // ".bashrc" stays.
    const Case cases[] = {
        {"notes.md", "notes.md"},
        {"/etc/passwd", "passwd"},
        {"../../.bashrc", ".bashrc"},
        {"C:\\Users\\me\\report.txt", "report.txt"},
        {"folder/", "download"},
        {"..", "download"},
        {"a/..", "download"},
        {"", "download"},
        {"  spaced name.md  ", "spaced name.md"},
        {"line\nbreak.md", "line_break.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(headless_host::plain_file_name(c.suggested), c.name) << c.suggested;
    // A name longer than the file system takes is cut on a character boundary.
    std::string too_long(254, 'x');
    too_long.append("é.md");  // byte 255 falls inside the "é"
    // The "é" takes bytes 255 and 256, so a cut at 255 would leave half of it. The whole character
    // goes, and the ".md" behind it too, leaving 254 bytes.
    EXPECT_EQ(headless_host::plain_file_name(too_long), std::string(254, 'x'));
}

TEST_F(Downloads, ATakenNameGetsTheNextFreeNumber) {
    const fs::path dir = temp_home_.root() / "dl";
    fs::create_directories(dir);
    for (const char* existing : {"notes.md", "notes (1).md", ".env", "a.tar.gz", "plain"})
        ASSERT_TRUE(write_file_atomic(dir / existing, "x"));
    // A check that follows links would call link.txt free, and a save there would write through
    // the link.
    fs::create_symlink(dir / "nowhere", dir / "link.txt");  // a dangling link is taken too
    struct Case {
        const char* name;
        const char* chosen;
    };
    // The number goes before the last extension, and "notes.md" gets 2 because "notes (1).md"
    // exists as well. The dot that begins ".env" starts no extension, so its number goes at the
    // end.
    const Case cases[] = {
        {"fresh.md", "fresh.md"},     {"notes.md", "notes (2).md"}, {".env", ".env (1)"},
        {"a.tar.gz", "a.tar (1).gz"}, {"plain", "plain (1)"},       {"link.txt", "link (1).txt"},
    };
    for (const auto& c : cases) {
        auto path = headless_host::unique_path(dir, c.name);
        ASSERT_TRUE(path) << c.name;
        EXPECT_EQ(*path, dir / c.chosen) << c.name;
    }
}

TEST_F(Downloads, ASaveOverTheBridgeLandsInTheDownloadFolder) {
    start();
    const fs::path downloads = temp_home_.home() / "Downloads";
    // The folder must not exist yet, or the mode checked at the end would not be that of a folder
    // the save created.
    ASSERT_FALSE(fs::exists(downloads));
    std::vector<std::string> saved;
    for (const char* content : {"first", "second"}) {
        RawClient client(port_);
        // Neither the climbing path in filename nor the folder in defaultPath moves the save: only
        // "notes.md" is used, inside the download folder.
        Json args{{"content", content}, {"filename", "../../outside/notes.md"}, {"defaultPath", "/tmp"}};
        client.send(request("POST", "/invoke/export_save_file", dump_json(args)));
        auto r = client.read_response();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        saved.push_back((*parse_json(r->body)).get<std::string>());
    }
    EXPECT_EQ(saved[0], (downloads / "notes.md").string());
    EXPECT_EQ(saved[1], (downloads / "notes (1).md").string());
    EXPECT_EQ(*read_file(saved[0]), "first");
    EXPECT_EQ(*read_file(saved[1]), "second");
    struct stat st {};
    ASSERT_EQ(::stat(downloads.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a download folder made for the user is private";
}

}  // namespace
