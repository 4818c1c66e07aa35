/*
 * Checks how addresses of the app's own schemes are turned into a status, headers and a body. Each
 * test writes small files into a temporary home, calls a handler and compares the answer. The
 * files hold different short texts, so the body shows which one was picked. Others are placed
 * outside the served folder, so a refusal cannot be mistaken for a file that does not exist.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/paths.h"
#include "schemes/schemes.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using quorlen::schemes::Response;

namespace {

void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before a handler reads it.
    std::ofstream(p, std::ios::binary) << content;
}

// Gives the first value under exactly this name. The marker for a missing header differs from an
// empty value, so tables can expect either.
std::string header(const Response& r, const std::string& name) {
    for (auto& [k, v] : r.headers)
        if (k == name) return v;
    return "<none>";
}

// One address and the answer it should get ("<none>": no Content-Type).
struct SchemeCase {
    const char* uri;
    int status;
    const char* type;
    const char* body;
};

void expect_answer(const Response& r, const SchemeCase& c) {
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.uri;
    EXPECT_EQ(r.body, c.body) << c.uri;
}

class SchemesTest : public quorlen::testing::TempHomeTest {
protected:
    // Members are initialised after the base class, so temp_home_ already exists when the folder
    // is asked for.
    fs::path data = quorlen::platform::user_data_dir();
};

}  // namespace

TEST_F(SchemesTest, AudioPicksTheFirstRecordingFormAndRefusesNamesThatLeaveTheFolder) {
    // abc exists as .wav and .webm, and the .wav wins. def has no .wav, and its _seekable copy
    // wins over the plain .webm.
    write(data / "recordings/abc.wav", "WAV");
    write(data / "recordings/abc.webm", "WEBM");
    write(data / "recordings/def_seekable.webm", "SEEK");
    write(data / "recordings/def.webm", "PLAIN");
    write(data / "secret.wav", "SECRET");
    fs::create_directories(data / "recordings/sub");
    write(data / "recordings/sub/x.wav", "NESTED");

    // The slash at the end of the address is ignored.
    auto wav = quorlen::schemes::handle("quorlen-audio", "quorlen-audio://localhost/abc/");
    EXPECT_EQ(wav.status, 200);
    EXPECT_EQ(wav.body, "WAV");
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Content-Type", "audio/wav"}, {"Access-Control-Allow-Origin", "*"}, {"Content-Length", "3"}};
    // Compares the whole list, so the order of the headers counts and an additional one fails.
    EXPECT_EQ(wav.headers, expected);

    auto seek = quorlen::schemes::handle_audio("quorlen-audio://localhost/def");
    EXPECT_EQ(seek.body, "SEEK");
    EXPECT_EQ(header(seek, "Content-Type"), "audio/webm");

    // abc exists, yet "abc?x=1" is not found: the query is taken as part of the name. Refused
    // names and missing recordings get the same answer.
    for (const char* uri : {"quorlen-audio://localhost/abc?x=1", "quorlen-audio://localhost/../secret",
                            "quorlen-audio://localhost/..%2Fsecret", "quorlen-audio://localhost/sub/x",
                            "quorlen-audio://localhost/C:secret", "quorlen-audio://localhost/..\\secret",
                            "quorlen-audio://localhost/", "quorlen-audio://localhost/missing"}) {
        auto r = quorlen::schemes::handle_audio(uri);
        EXPECT_EQ(r.status, 404) << uri;
        EXPECT_EQ(r.body, "Recording not found") << uri;
        EXPECT_EQ(header(r, "Content-Type"), "text/plain") << uri;
    }
}

TEST_F(SchemesTest, ScreenshotNamesAndContentTypes) {
    fs::path resources = temp_home_.root() / "resources";
    write(resources / "screenshots/shot.png", "PNG");
    // Needs a file system that tells upper from lower case; otherwise this would overwrite
    // shot.png.
    write(resources / "screenshots/shot.PNG", "UPPER");
    write(resources / "screenshots/png", "BARE");
    write(resources / "screenshots/my%20shot.svg", "SVG");
    write(resources / "secret.png", "SECRET");
    // The name itself is acceptable, but the link leads out of the screenshots folder, so the
    // check has to follow links.
    fs::create_symlink(resources / "secret.png", resources / "screenshots/link.png");

    // 400 is for names that are refused, 404 for a good name without a file. "a..b.png" is refused
    // for its two dots alone. The extension is matched by case, so .PNG falls back to the general
    // type, and %20 is not decoded.
    const SchemeCase cases[] = {
        {"quorlen-screenshot://shot.png", 200, "image/png", "PNG"},
        {"quorlen-screenshot://localhost/shot.png/", 200, "image/png", "PNG"},
        {"quorlen-screenshot://shot.PNG", 200, "application/octet-stream", "UPPER"},
        {"quorlen-screenshot://png", 200, "image/png", "BARE"},
        {"quorlen-screenshot://my%20shot.svg", 200, "image/svg+xml", "SVG"},
        {"quorlen-screenshot://a..b.png", 400, "<none>", ""},
        {"quorlen-screenshot://sub/x.png", 400, "<none>", ""},
        {"quorlen-screenshot://..\\secret.png", 400, "<none>", ""},
        {"quorlen-screenshot://", 400, "<none>", ""},
        {"quorlen-screenshot://link.png", 400, "<none>", ""},
        {"quorlen-screenshot://missing.png", 404, "<none>", ""},
    };
    for (const auto& c : cases) {
        auto r = quorlen::schemes::handle_screenshot(c.uri, resources);
        expect_answer(r, c);
        if (r.status == 200) {
            EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
        }
    }
    // An empty resources folder is answered with 500, even for a good name.
    EXPECT_EQ(quorlen::schemes::handle_screenshot("quorlen-screenshot://shot.png", "").status, 500);
}

TEST_F(SchemesTest, NotesLibraryImagesJoinWorkspaceAndFileInsideTheUserDataFolder) {
    // The images folder comes from the user-data folder, whatever APPDATA says.
    ::setenv("APPDATA", (temp_home_.root() / "elsewhere").c_str(), 1);
    // Has the same workspace and file name as the right image, so a lookup through APPDATA would
    // show up as "WRONG".
    write(temp_home_.root() / "elsewhere/Quorlen/nl_images/ws1/pic.png", "WRONG");
    write(data / "nl_images/ws1/pic.png", "PNG");
    write(data / "nl_images/ws1/photo.JPG", "JPGUPPER");
    write(data / "nl_images/ws1/photo.jpeg", "JPEG");
    write(data / "settings-secret.png", "SECRET");
    fs::create_symlink(data / "settings-secret.png", data / "nl_images/ws1/escape.png");

    // Unlike the audio addresses, these lose their query and fragment. An unmatched extension such
    // as .JPG falls back to image/png, and refusals give 404, not 400.
    const SchemeCase cases[] = {
        {"nl-image://ws1/pic.png", 200, "image/png", "PNG"},
        {"nl-image://ws1/pic.png?v=2#top", 200, "image/png", "PNG"},
        {"nl-image:///ws1/pic.png", 200, "image/png", "PNG"},
        {"nl-image://ws1/photo.JPG", 200, "image/png", "JPGUPPER"},
        {"nl-image://ws1/photo.jpeg", 200, "image/jpeg", "JPEG"},
        {"nl-image://ws1/../../settings-secret.png", 404, "<none>", ""},
        {"nl-image://../settings-secret.png", 404, "<none>", ""},
        {"nl-image://ws1/escape.png", 404, "<none>", ""},
        {"nl-image://ws1/C:pic.png", 404, "<none>", ""},
        {"nl-image://ws1\\pic.png", 404, "<none>", ""},
        {"nl-image://ws1/missing.png", 404, "<none>", ""},
        {"nl-image://", 404, "<none>", ""},
    };
    for (const auto& c : cases) {
        auto r = quorlen::schemes::handle("nl-image", c.uri);
        expect_answer(r, c);
        if (r.status != 200) {
            // Stricter than the missing Content-Type in the table: a failed answer carries no
            // headers at all.
            EXPECT_TRUE(r.headers.empty()) << c.uri;
        }
    }
    ::unsetenv("APPDATA");
}
