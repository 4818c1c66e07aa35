// The native tool installer against a loopback release server, archives made here and a local
// git repository whose Makefile builds a tiny program.

#include <future>
#include <thread>

#include "core/crypto.h"
#include "recording_fixture.h"
#include "support/http_peer.h"

namespace quorlen::testing {
namespace {

// Gives the hex digest in the form used both by the ".sha256" files and, behind "sha256:", by the
// release answer.
std::string sha256(const std::string& bytes) { return crypto::sha256_hex(bytes); }

// Folders the tests make for their archives, tools and repositories; removed at the latest when
// the process ends.
struct Scratch {
    std::vector<fs::path> dirs;
    // Runs from destructors, so it uses the error_code form of remove_all: a folder that cannot be
    // removed must not throw. Emptying the list makes a second call harmless.
    void clear() {
        std::error_code ec;
        for (const auto& dir : dirs) fs::remove_all(dir, ec);
        dirs.clear();
    }
    ~Scratch() { clear(); }
} g_scratch;
// Records the folder and returns a copy of its path, which stays valid when the list grows and
// moves its elements.
fs::path scratch_dir(const std::string& prefix) { return g_scratch.dirs.emplace_back(make_temp_dir(prefix)); }

// An archive (".zip" or ".tar.gz" by the name) of entries {name, data} or {name, link}.
std::string make_archive(const Json& entries, const std::string& suffix) {
    // Builds the archive in Python, so that it can hold names and links an ordinary packer would
    // not write. A fresh folder for each call keeps archives of the same suffix apart.
    auto dir = scratch_dir("archive");
    auto out = dir / ("a" + suffix);
    // An entry's "zeros" adds that many zero bytes after its data. ZIP keeps the Unix mode in the
    // upper 16 bits of external_attr, hence the shifts; 0o120777 marks a symbolic link. A mode
    // given as null makes a ZIP entry without a Unix mode, while a tar entry falls back to 0755,
    // as does an entry that names no mode.
    const char* script = R"(import io, json, sys, tarfile, zipfile
spec, out = json.loads(sys.argv[1]), sys.argv[2]
if out.endswith(".zip"):
    with zipfile.ZipFile(out, "w") as z:
        for e in spec:
            info = zipfile.ZipInfo(e["name"])
            if "link" in e:
                info.external_attr = 0o120777 << 16
                z.writestr(info, e["link"])
            elif e.get("mode") is None and "mode" in e:
                info.create_system = 0  # made elsewhere: no Unix mode at all
                info.external_attr = 0
                z.writestr(info, e.get("data", ""))
            else:
                info.external_attr = (0o100000 | e.get("mode", 0o755)) << 16
                z.writestr(info, e.get("data", "").encode() + b"\0" * e.get("zeros", 0), zipfile.ZIP_DEFLATED)
else:
    with tarfile.open(out, "w:gz") as t:
        for e in spec:
            ti = tarfile.TarInfo(e["name"])
            if "link" in e:
                ti.type, ti.linkname = tarfile.SYMTYPE, e["link"]
                t.addfile(ti)
            else:
                data = e.get("data", "").encode() + b"\0" * e.get("zeros", 0)
                ti.size, ti.mode = len(data), e.get("mode") or 0o755
                t.addfile(ti, io.BytesIO(data))
)";
    // The full path to Python is needed because the fixture has narrowed PATH by the time most
    // archives are made.
    auto r = platform::run_capture({"/usr/bin/python3", "-c", script, dump_json(entries), out.string()});
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and the caller goes on.
    EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
    return read_bytes(out);
}

// Points each address the installer uses at the loopback server or a local repository, and hides
// the machine's own tools. Tests then replace single answers, run the command and compare
// progress() with the expected lines.
class InstallerTest : public RecordingTest {
protected:
    // The body runs before the members are destroyed, so the folders go while PATH still names one
    // of them; the server and the variable end after that.
    ~InstallerTest() override { g_scratch.clear(); }

    InstallerTest() {
        // Only the build tools are on PATH: none of the three tools is present.
        bin_ = scratch_dir("build-tools");
        // The real tools are looked up through the old PATH, so this loop must finish before PATH
        // is replaced. The compiler needs as and ld beside it, and make needs sh for its recipes.
        for (const char* tool : {"git", "cc", "make", "as", "ld", "sh"})
            fs::create_symlink(platform::find_program(tool).value(), bin_ / tool);
        path_.emplace("PATH", bin_.string());
        // Narrowing PATH is not enough: a tool in one of the fixed system folders would count as
        // present and its installation would be skipped.
        recording::tool_search().system_dirs.clear();
        // Settings are stored as JSON text, so each address goes in as a quoted JSON string.
        set_setting("nativeSetup.githubApiUrl", dump_json(Json(peer_.base_url() + "/api")));
        set_setting("nativeSetup.githubUrl", dump_json(Json(peer_.base_url() + "/site")));
        set_setting("nativeSetup.ffmpegUrl", dump_json(Json(peer_.base_url() + "/ffmpeg.tar.gz")));
        set_setting("nativeSetup.whisperCloneUrl", dump_json(Json("file://" + make_repo().string())));
        // Must equal the tag that make_repo() sets, also in quotes.
        set_setting("nativeSetup.whisperRevision", "\"v-test\"");
        serve("/ffmpeg.tar.gz", make_archive(Json::array({{{"name", "ffmpeg-static/ffmpeg"}, {"data", "#!/bin/sh\n"}},
                                                          {{"name", "ffmpeg-static/ffprobe"}, {"data", "#!/bin/sh\n"}}}),
                                             ".tar.gz"));
        auto llama = make_archive(Json::array({{{"name", "build/bin/llama-cli"}, {"data", "#!/bin/sh\n"}}}), ".zip");
        peer_.on("GET", "/site/llama.zip", ScriptedResponse::text(200, llama, "application/zip"));
        // The first asset has another name and an unusable address, so taking the first one
        // without matching its name would fail. The digest is taken from the same bytes the server
        // sends; a test that replaces the archive has to publish a new release as well.
        release({{{"name", "other.zip"}, {"browser_download_url", "x"}},
                 {{"name", "llama-b1-bin-ubuntu-x64.zip"},
                  {"browser_download_url", peer_.base_url() + "/site/llama.zip"},
                  {"digest", "sha256:" + sha256(llama)}}});
    }

    // A file and its digest beside it.
    void serve(const std::string& path, const std::string& bytes, std::optional<std::string> digest = std::nullopt) {
        peer_.on("GET", path, ScriptedResponse::text(200, bytes, "application/octet-stream"));
        // Follows the sha256sum layout, the digest, two spaces and a name. Passing another digest
        // makes a download that fails its check.
        peer_.on("GET", path + ".sha256", ScriptedResponse::text(200, digest.value_or(sha256(bytes)) + "  file\n"));
    }
    void release(const Json& assets) {
        // Called again to replace the answer set before; the tests rely on the newest one being
        // served.
        peer_.on("GET", "/api/repos/ggml-org/llama.cpp/releases/latest", ScriptedResponse::json(200, dump_json(Json{{"assets", assets}})));
    }

    // A bare repository at tag v-test whose Makefile builds a program named "main" (by default).
    fs::path make_repo(const std::string& makefile = "main: main.c\n\tcc -o main main.c\n") {
        auto work = scratch_dir("whisper-src");
        std::ofstream(work / "main.c") << "int main(void) { return 0; }\n";
        std::ofstream(work / "Makefile") << makefile;
        fs::create_directories(work / "build" / "bin");  // only the build tools are on PATH: no mkdir
        // Git does not record empty folders, so without this file build/bin would be absent from
        // the clone and a Makefile writing there would fail.
        std::ofstream(work / "build" / "bin" / ".keep");
        auto git = [&](std::vector<std::string> args) {
            // The name and mail address are given on the command line, so the commit works on a
            // machine where git has no identity set.
            args.insert(args.begin(), {"git", "-C", work.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
            auto r = platform::run_capture(args);
            EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
        };
        git({"init", "-q"});
        git({"add", "."});
        git({"commit", "-qm", "tiny"});
        git({"tag", "v-test"});
        // The installer is given a bare clone instead of the work tree, so it gets just what was
        // committed and tagged.
        auto bare = scratch_dir("whisper-bare") / "whisper.cpp.git";
        auto r = platform::run_capture({"git", "clone", "-q", "--bare", work.string(), bare.string()});
        EXPECT_TRUE(r && r->status == 0);
        return bare;
    }

    // Flattens each event to "component status message" in the order sent, so a whole run can be
    // compared as one list.
    std::vector<std::string> progress() {
        std::vector<std::string> out;
        for (const auto& [name, p] : events_named("native-setup:progress"))
            out.push_back(p["component"].get<std::string>() + " " + p["status"].get<std::string>() + " " +
                          p["message"].get<std::string>());
        return out;
    }

    HttpPeer peer_;
    fs::path bin_;
    // An optional, so that a test can set PATH anew: emplace() destroys the old value before it
    // makes the next, and two of them never overlap.
    std::optional<ScopedEnv> path_;
};

// The tools come in a fixed order, FFmpeg, llama.cpp, whisper.cpp. Each sends two events when it
// is installed and one when it is skipped.
TEST_F(InstallerTest, InstallsEachMissingToolThenSkipsThem) {
    EXPECT_EQ(ok("native_setup_status"), (Json{{"whisperCli", false}, {"llamaCli", false}, {"ffmpeg", false}, {"allPresent", false}}));
    EXPECT_EQ(ok("native_setup_install"), Json(nullptr));
    EXPECT_EQ(progress(), (std::vector<std::string>{
                              "ffmpeg installing Downloading FFmpeg…", "ffmpeg done FFmpeg installed",
                              "llama-cli installing Downloading llama.cpp prebuilt…", "llama-cli done llama.cpp installed",
                              "whisper-cli installing Building whisper.cpp from source…", "whisper-cli done whisper.cpp compiled"}));
    EXPECT_TRUE(fs::exists(app_data() / "native" / "ffmpeg" / "ffprobe")) << "the top folder is unwrapped";
    EXPECT_TRUE(fs::exists(app_data() / "native" / "llm" / "bin" / "llama-cli")) << "the bin sub-folder is copied";
    EXPECT_TRUE(fs::exists(app_data() / "native" / "whisper" / "bin" / "whisper-cli")) << "a build leaving only main";
    EXPECT_EQ(ok("native_setup_status")["allPresent"], true);
    // Without this the second list would start with the six events of the first run.
    clear_events();
    ok("native_setup_install");
    EXPECT_EQ(progress(), (std::vector<std::string>{"ffmpeg skipped Already installed", "llama-cli skipped Already installed",
                                                    "whisper-cli skipped Already installed"}));
}

// The llama.cpp archive must bring the program local runs start; whisper.cpp's CMake-driven
// Makefile leaves its program in build/bin/, built with static libraries.
TEST_F(InstallerTest, InstalledMeansTheProgramsTheLocatorsFind) {
    // A valid archive with a matching digest but no program in it, so the refusal comes from
    // looking at its contents and not from the download.
    auto llama = make_archive(Json::array({{{"name", "build/bin/README.md"}, {"data", "no programs"}}}), ".zip");
    peer_.on("GET", "/site/llama.zip", ScriptedResponse::text(200, llama, "application/zip"));
    release({{{"name", "llama-b1-bin-ubuntu-x64.zip"},
              {"browser_download_url", peer_.base_url() + "/site/llama.zip"},
              {"digest", "sha256:" + sha256(llama)}}});
    // The target has to be phony: the repository contains a folder named build, and make would
    // otherwise call it up to date and run nothing. The test line fails the build unless
    // CMAKE_ARGS switches shared libraries off.
    set_setting("nativeSetup.whisperCloneUrl",
                dump_json(Json("file://" + make_repo(".PHONY: build\nbuild:\n\ttest -n \"$(findstring -DBUILD_SHARED_LIBS=OFF,$(CMAKE_ARGS))\"\n"
                                                     "\tcc -o build/bin/whisper-cli main.c\n")
                                                .string())));
    const auto install_folder = app_data() / "native" / "llm" / "bin";
    fs::create_directories(install_folder);
    // Puts a foreign file in the install folder first, to tell a clean refusal from one that wipes
    // the folder.
    std::ofstream(install_folder / "notes.txt") << "the user's own";
    ok("native_setup_install");
    auto events = progress();
    ASSERT_EQ(events.size(), 6u);
    // With two events a tool, the outcomes stand at the odd indexes: 1 for FFmpeg, 3 for
    // llama.cpp, 5 for whisper.cpp. The error in the middle does not stop the build after it.
    EXPECT_EQ(events[3], "llama-cli error The llama.cpp archive holds neither llama-completion nor llama-cli");
    EXPECT_FALSE(fs::exists(install_folder / "README.md")) << "a refused archive leaves none of its files";
    EXPECT_TRUE(fs::exists(install_folder / "notes.txt")) << "what was there before stays";
    EXPECT_EQ(events[5], "whisper-cli done whisper.cpp compiled");
    EXPECT_TRUE(fs::exists(app_data() / "native" / "whisper" / "bin" / "whisper-cli"));
    EXPECT_EQ(ok("native_setup_status")["llamaCli"], false);

    // An archive with only llama-completion: installed, and the status says so.
    fs::remove_all(app_data() / "native" / "llm");
    llama = make_archive(Json::array({{{"name", "build/bin/llama-completion"}, {"data", "#!/bin/sh\n"}}}), ".zip");
    peer_.on("GET", "/site/llama.zip", ScriptedResponse::text(200, llama, "application/zip"));
    release({{{"name", "llama-b1-bin-ubuntu-x64.zip"},
              {"browser_download_url", peer_.base_url() + "/site/llama.zip"},
              {"digest", "sha256:" + sha256(llama)}}});
    clear_events();
    ok("native_setup_install");
    // FFmpeg and whisper.cpp are installed by now and send one event each, so the list is FFmpeg
    // skipped, llama.cpp installing, llama.cpp done, and the outcome is at index 2.
    EXPECT_EQ(progress()[2], "llama-cli done llama.cpp installed");
    EXPECT_EQ(ok("native_setup_status")["llamaCli"], true);
}

// Installed means a program that can be started: a file without its run bit, a device node or a
// folder in a tool's place is none.
TEST_F(InstallerTest, OnlyExecutableFilesCountAsInstalled) {
    // The places where a finished installation leaves each tool, filled by hand here so that
    // nothing is downloaded.
    const std::vector<fs::path> places = {app_data() / "native" / "ffmpeg" / "ffmpeg",
                                          app_data() / "native" / "llm" / "bin" / "llama-cli",
                                          app_data() / "native" / "whisper" / "bin" / "whisper-cli"};
    const Json none = {{"whisperCli", false}, {"llamaCli", false}, {"ffmpeg", false}, {"allPresent", false}};
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> place;
    } cases[] = {
        {"a file without its run bit", [](const fs::path& p) { std::ofstream(p) << "#!/bin/sh\n"; }},
        {"a device node", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
    };
    for (const auto& c : cases) {
        for (const auto& p : places) {
            // Clears what the last case left, which may be a folder or a link. On a link
            // remove_all removes the link itself, so /dev/null is not touched.
            fs::remove_all(p);
            fs::create_directories(p.parent_path());
            c.place(p);
        }
        EXPECT_EQ(ok("native_setup_status"), none) << c.what;
    }
    for (const auto& p : places) {
        fs::remove_all(p);
        std::ofstream(p) << "#!/bin/sh\n";
        // The same text as in the first case now counts as a program, the run bit being the one
        // difference.
        fs::permissions(p, fs::perms::owner_all);
    }
    EXPECT_EQ(ok("native_setup_status")["allPresent"], true);
}

// Makes each tool fail in its own way: a 404 for FFmpeg, a wrong digest for llama.cpp and no build
// tools for whisper.cpp. Six events show that a failure does not keep the next tool from being
// tried.
TEST_F(InstallerTest, FailuresMarkOnlyTheirToolAndCopyNothing) {
    peer_.on("GET", "/ffmpeg.tar.gz", ScriptedResponse::text(404, "gone"));
    // The release query fails: the site's fallback address is used, whose digest does not match.
    peer_.on("GET", "/api/repos/ggml-org/llama.cpp/releases/latest", ScriptedResponse::json(500, "{}"));
    // Sixty-four zeros have the length of a real digest, so the check fails on the comparison and
    // not on the form.
    serve("/site/ggml-org/llama.cpp/releases/latest/download/bin-ubuntu-x64.zip",
          make_archive(Json::array({{{"name", "bin/llama-cli"}, {"data", "x"}}}), ".zip"), std::string(64, '0'));
    // Replaces the folder of build tools with an empty one, which leaves git, the compiler and
    // make impossible to find.
    path_.emplace("PATH", scratch_dir("empty").string());
    ok("native_setup_install");
    auto events = progress();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[1], "ffmpeg error Server returned 404 Not Found");
    // The 45 characters end with the first letter of the address; the rest holds the server's
    // port, which is not fixed.
    EXPECT_EQ(events[3].substr(0, 45), "llama-cli error SHA-256 digest mismatch for h");
    EXPECT_EQ(events[5], "whisper-cli error Cannot build whisper.cpp: git, a C compiler or make not found.\n"
                         "Install them with: sudo apt-get install git build-essential\nthen restart the app.");
    EXPECT_TRUE(peer_.request_count() > 0);
    bool fallback = false;
    // The events alone do not tell which address the archive came from, so the server's own record
    // is searched for the fallback path.
    for (const auto& r : peer_.requests()) fallback |= r.path == "/site/ggml-org/llama.cpp/releases/latest/download/bin-ubuntu-x64.zip";
    EXPECT_TRUE(fallback);
    EXPECT_FALSE(fs::exists(app_data() / "native" / "llm")) << "a digest mismatch copies nothing";
}

TEST_F(InstallerTest, HostileArchivesAreRefusedWhole) {
    // A name climbing out behind a good entry, an absolute name, a link to an absolute target and
    // a link climbing out. Each must fail the extraction as a whole, in both formats.
    const Json cases[] = {
        Json::array({{{"name", "ok/file"}, {"data", "x"}}, {{"name", "../escape"}, {"data", "x"}}}),
        Json::array({{{"name", "/tmp/quorlen-absolute-escape"}, {"data", "x"}}}),
        Json::array({{{"name", "top/link"}, {"link", "/etc/passwd"}}}),
        Json::array({{{"name", "top/link"}, {"link", "../../outside"}}}),
    };
    for (const char* suffix : {".zip", ".tar.gz"}) {
        for (const auto& entries : cases) {
            SCOPED_TRACE(std::string(suffix) + " " + dump_json(entries));
            auto bytes = make_archive(entries, suffix);
            auto dir = scratch_dir("hostile");
            std::ofstream(dir / ("a" + std::string(suffix)), std::ios::binary) << bytes;
            // One level below the case's folder, so an escape would be seen: "../escape" from out,
            // and "../../outside" from out/top, both land directly in dir.
            auto target = dir / "out";
            auto r = native_tools::extract_archive(dir / ("a" + std::string(suffix)), target);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().substr(0, 26), "Failed to extract archive:");
            EXPECT_FALSE(fs::exists(dir / "escape"));
            EXPECT_FALSE(fs::exists(dir / "outside"));
        }
    }
    EXPECT_FALSE(fs::exists("/tmp/quorlen-absolute-escape"));
}

TEST_F(InstallerTest, ArchivesExpandOnlySoFar) {
    struct Case {
        const char* what;
        Json entries;
        native_tools::ExtractLimits limits;
        std::string error;
    };
    // Sixteen MiB of zeros pack to roughly 16 KiB, and 32 times that is about half a MiB. That is
    // less than floor_bytes, so the bound that applies is 1 << 20, the 1048576 in the expected
    // errors.
    const native_tools::ExtractLimits small{.ratio = 32, .floor_bytes = 1 << 20, .ceiling_bytes = 1 << 30, .max_entries = 100};
    // In the second case each entry has 256 KiB and would pass alone, but the eight together reach
    // 2 MiB, so the bound is on the running total. The third case sets a limit of two entries and
    // fails on its three.
    const Case cases[] = {
        {"16 MiB of zeros in a few KiB", Json::array({{{"name", "bomb"}, {"zeros", 16 << 20}}}), small,
         "Failed to extract archive: it expands past 1048576 bytes"},
        {"the same spread over many entries",
         [] {
             Json many = Json::array();
             for (int i = 0; i < 8; ++i) many.push_back({{"name", "part" + std::to_string(i)}, {"zeros", 256 << 10}});
             return many;
         }(),
         small, "Failed to extract archive: it expands past 1048576 bytes"},
        {"more entries than allowed", Json::array({{{"name", "a"}}, {{"name", "b"}}, {{"name", "c"}}}),
         native_tools::ExtractLimits{.max_entries = 2}, "Failed to extract archive: more than 2 entries"},
    };
    for (const char* suffix : {".zip", ".tar.gz"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(suffix) + " " + c.what);
            auto dir = scratch_dir("capped");
            std::ofstream(dir / ("a" + std::string(suffix)), std::ios::binary) << make_archive(c.entries, suffix);
            auto r = native_tools::extract_archive(dir / ("a" + std::string(suffix)), dir / "out", c.limits);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // Within its limits the same kind of archive unpacks.
    auto dir = scratch_dir("within");
    // Half a MiB of zeros is just as compressible but stays below the 1 MiB floor, which shows
    // that a high ratio alone is no reason to refuse.
    std::ofstream(dir / "a.zip", std::ios::binary) << make_archive(Json::array({{{"name", "f"}, {"zeros", 512 << 10}}}), ".zip");
    EXPECT_TRUE(native_tools::extract_archive(dir / "a.zip", dir / "out", small));
    EXPECT_EQ(fs::file_size(dir / "out" / "f"), 512u << 10);
}

TEST_F(InstallerTest, InstalledProgramsRunAndNothingIsWritableByOthers) {
    // Entries without a mode are judged by their first bytes: the ELF mark and "#!" make a
    // program, other text does not. A stated mode keeps its run bits but loses the write bits of
    // group and others, so 0777 becomes 0755 and 0666 becomes 0644. The ELF string is split
    // because a hex escape would take the E as another digit.
    auto zip = make_archive(Json::array({
                                {{"name", "t/bin/prog"}, {"data", std::string("\x7f" "ELF\x02")}, {"mode", nullptr}},
                                {{"name", "t/bin/script"}, {"data", "#!/bin/sh\necho hi\n"}, {"mode", nullptr}},
                                {{"name", "t/readme"}, {"data", "text"}, {"mode", 0666}},
                                {{"name", "t/lib.so"}, {"data", "x"}, {"mode", 0777}},
                                {{"name", "t/notes"}, {"data", "x"}, {"mode", nullptr}},
                            }),
                            ".zip");
    auto dir = scratch_dir("modes");
    std::ofstream(dir / "a.zip", std::ios::binary) << zip;
    ASSERT_TRUE(native_tools::extract_archive(dir / "a.zip", dir / "out"));
    fs::create_directories(dir / "installed");
    // The modes are checked after the copy, so both steps, extracting and copying, have to keep
    // them.
    auto copied = native_tools::copy_dir_recursive(dir / "out" / "t", dir / "installed");
    ASSERT_TRUE(copied) << copied.error();
    using p = fs::perms;
    // 0755 for programs and folders; the next line is 0644 for everything else.
    const p program = p::owner_all | p::group_read | p::group_exec | p::others_read | p::others_exec;
    const p data = p::owner_read | p::owner_write | p::group_read | p::others_read;
    struct Case {
        const char* file;
        p mode;
    };
    for (const auto& c : {Case{"bin/prog", program}, Case{"bin/script", program}, Case{"readme", data},
                          Case{"lib.so", program}, Case{"notes", data}}) {
        EXPECT_EQ(fs::status(dir / "installed" / c.file).permissions(), c.mode) << c.file;
    }
    EXPECT_EQ(fs::status(dir / "installed" / "bin").permissions(), program) << "folders are not writable by others";
    // Starts the script for real, as the permission bits alone do not prove that its contents
    // arrived usable.
    auto ran = platform::run_capture({(dir / "installed" / "bin" / "script").string()});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out, "hi\n");
}

// Links are left out without an error: the copy succeeds, and the ordinary file in the sub-folder
// arrives.
TEST_F(InstallerTest, CopyNeverFollowsOrCopiesALink) {
    auto src = scratch_dir("copy-src");
    fs::create_directories(src / "sub");
    std::ofstream(src / "sub" / "f") << "data";
    fs::create_symlink("/etc/passwd", src / "link");
    fs::create_directory_symlink("/etc", src / "dirlink");
    auto dst = scratch_dir("copy-dst");
    ASSERT_TRUE(native_tools::copy_dir_recursive(src, dst));
    EXPECT_EQ(read_bytes(dst / "sub" / "f"), "data");
    // Looks at the entry itself instead of following it, so even a link to nowhere would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "dirlink")));
    EXPECT_EQ(native_tools::copy_dir_recursive(src / "missing", dst).error(), "Source directory not found: " + (src / "missing").string());
}

TEST_F(InstallerTest, RedirectsAreFollowedUpToTen) {
    peer_.on("GET", "/r", [this](const RecordedRequest& req) {
        // The query is "n=10" or the like, and the number starts at its third character. Each
        // answer redirects to n - 1 until 0 gives the text, so n is the number of redirects
        // needed.
        int n = std::stoi(req.query.substr(2));
        if (n == 0) return ScriptedResponse::text(200, "arrived");
        auto r = ScriptedResponse::text(302, "");
        r.headers.emplace_back("Location", peer_.base_url() + "/r?n=" + std::to_string(n - 1));
        return r;
    });
    auto ten = native_tools::fetch(peer_.base_url() + "/r?n=10");
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ(*ten, "arrived");
    // One redirect more than the limit; the failure comes back as an error of the request, not as
    // the last 302 answer.
    auto eleven = native_tools::fetch(peer_.base_url() + "/r?n=11");
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().substr(0, 18), "Download request: ");
}

// A tool archive goes to disk as it arrives, up to a bound: past it the download is refused,
// by the length the server announces before a byte is written, or once the body grows past it.
TEST_F(InstallerTest, ADownloadPastItsBoundIsRefusedAndLeavesNoFile) {
    const std::uint64_t bound = 1 << 20;
    // One byte past the bound and exactly the bound, to test the limit on both sides.
    const std::string over(bound + 1, 'z');
    const std::string exact(bound, 'y');
    // Sends the body in pieces, without announcing its length. The 1048577 bytes make ten pieces
    // of 100000 and a last one of 48577, so the bound is passed in the eleventh, when a million
    // bytes have already come.
    auto chunked = [](const std::string& bytes) {
        ScriptedResponse r;
        r.content_type = "application/octet-stream";
        for (std::size_t at = 0; at < bytes.size(); at += 100000) r.pieces.push_back(bytes.substr(at, 100000));
        return r;
    };
    peer_.on("GET", "/announced", ScriptedResponse::text(200, over, "application/octet-stream"));
    peer_.on("GET", "/unannounced", chunked(over));
    peer_.on("GET", "/exact", chunked(exact));
    const std::string refused = "Download refused: the server sends more than 1048576 bytes, more than any tool archive has";
    auto dir = scratch_dir("bounded");
    // Both ways of going over end in the same error and leave no file, though one is refused at
    // the start and the other in the middle of writing.
    for (const char* path : {"/announced", "/unannounced"}) {
        SCOPED_TRACE(path);
        auto got = native_tools::download_file(peer_.base_url() + path, dir / "download.zip", {}, bound);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), refused);
        EXPECT_FALSE(fs::exists(dir / "download.zip")) << "no half file stays";
    }
    // Reuses the file name of the refused downloads. A body of exactly the bound is accepted, so
    // the limit is inclusive.
    auto got = native_tools::download_file(peer_.base_url() + "/exact", dir / "download.zip", {}, bound);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, sha256(exact)) << "the digest of what was written";
    // Compared inside EXPECT_TRUE, so a failure does not print two strings of a MiB each.
    EXPECT_TRUE(read_bytes(dir / "download.zip") == exact);
}

TEST_F(InstallerTest, ASecondInstallWhileOneRunsIsRefused) {
    auto slow = ScriptedResponse::text(404, "");
    // Holds the first run in its FFmpeg download for 1.5 s, which is the time the second call has
    // to arrive in.
    slow.head_delay = std::chrono::milliseconds(1500);
    peer_.on("GET", "/ffmpeg.tar.gz", slow);
    path_.emplace("PATH", scratch_dir("empty").string());
    // The async policy forces a thread of its own; a deferred call would not start before get()
    // and the refusal could not happen.
    auto first = std::async(std::launch::async, [this] { return call("native_setup_install"); });
    // Waits for the first progress event, as proof that the run has begun, for at most 100 times
    // 20 ms, or 2 s. Calling at once could let the second call win the race.
    for (int i = 0; i < 100 && events_named("native-setup:progress").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(err("native_setup_install"), "Native tool installation already running");
    // Waits for the first run to end, which has to come before the next call or that one would be
    // refused too. The command succeeds even though single tools failed; those failures show in
    // the events.
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(ok("native_setup_install").is_null()) << "free again once the run ended";
}

// Goes from a usable answer to an empty list, to text that is not JSON, to JSON of the wrong
// shape. The last two share one error prefix, while an empty list has an error naming the wanted
// text.
TEST_F(InstallerTest, ReleaseAnswersThatCannotBeRead) {
    auto query = peer_.base_url() + "/api/repos/ggml-org/llama.cpp/releases/latest";
    auto asset = native_tools::github_latest_asset_url(query, "bin-ubuntu-x64.zip");
    ASSERT_TRUE(asset) << asset.error();
    EXPECT_EQ(asset->url, peer_.base_url() + "/site/llama.zip") << "a name containing the wanted text matches";
    release(Json::array());
    EXPECT_EQ(native_tools::github_latest_asset_url(query, "zip").error(), "No asset matching 'zip' in latest release");
    peer_.on("GET", "/api/repos/ggml-org/llama.cpp/releases/latest", ScriptedResponse::json(200, "not json"));
    EXPECT_EQ(native_tools::github_latest_asset_url(query, "zip").error().substr(0, 23), "Parse GitHub response: ");
    peer_.on("GET", "/api/repos/ggml-org/llama.cpp/releases/latest", ScriptedResponse::json(200, "{\"assets\": 3}"));
    EXPECT_EQ(native_tools::github_latest_asset_url(query, "zip").error().substr(0, 23), "Parse GitHub response: ");
}

}  // namespace
}  // namespace quorlen::testing
