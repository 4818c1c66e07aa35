/*
 * Exports a user data folder to a zip and judges the result by reading the archive back. The tests
 * seed the data folder of a temporary home, call export_zip and load the archive through
 * libarchive into a map sorted by name, so a whole listing can be compared at once. Two failure
 * tests run the export in a forked child, where a file size limit or SIGKILL can stop it half-way
 * while the parent goes on to check that the earlier archive survives and nothing new stays beside
 * it.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "core/fs.h"
#include "data_ops/data_commands.h"
#include "platform/archive_library.h"
#include "platform/paths.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace quorlen;

namespace {

// The mode holds the file type bits as well as the permissions: 0100755 is a regular file with
// 0755, 040755 a folder with 0755.
struct Entry {
    std::string data;
    mode_t mode = 0;
    std::time_t mtime = 0;
};

// Walks the headers in order and drains the data of an entry before asking for the next. A failed
// open is recorded by EXPECT and does not stop the function, so the caller then sees an empty map.
// Any header result but ARCHIVE_OK ends the walk, and of two entries with the same name the later
// one wins.
std::map<std::string, Entry> read_zip(const fs::path& file) {
    std::map<std::string, Entry> out;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    EXPECT_EQ(archive_read_open_filename(a, file.c_str(), 8192), ARCHIVE_OK);
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        Entry entry;
        entry.mode = archive_entry_mode(e);
        entry.mtime = archive_entry_mtime(e);
        char buf[4096];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) entry.data.append(buf, static_cast<size_t>(n));
        out[archive_entry_pathname(e)] = entry;
    }
    archive_read_free(a);
    return out;
}

// A megabyte count of bytes that do not compress, so that packing them takes a while.
std::string noise(std::size_t mebibytes) {
    // Shifting by 20 multiplies by 1048576, so noise(1) gives 1048576 bytes.
    std::string out(mebibytes << 20, '\0');
    // The xorshift state must not be zero, since zero maps to itself and would fill the block with
    // zeros. A fixed start gives the same bytes on each run.
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// The size of a file that process `pid` holds open below `folder` (named or not), once it has one.
std::optional<std::uintmax_t> open_file_size(pid_t pid, const fs::path& folder) {
    // The entries here are links named after descriptor numbers, pointing at what the process has
    // open.
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    // The process may exit or close descriptors during the walk, so errors go to ec and end the
    // loop instead of throwing.
    for (fs::directory_iterator it(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code lec;
        const std::string target = fs::read_symlink(it->path(), lec).string();
        // The link text of an unnamed or deleted file still begins with its folder, so a prefix
        // test finds it. The added slash keeps a sibling such as exports2 from matching exports.
        if (lec || !target.starts_with(folder.string() + "/")) continue;
        struct stat st {};
        // stat follows the link to the open file itself, even when no name in the folder leads to
        // it any more. S_ISREG passes over a descriptor open on a folder.
        if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<std::uintmax_t>(st.st_size);
    }
    return std::nullopt;
}

}  // namespace

class ExportArchive : public quorlen::testing::TempHomeTest {};

TEST_F(ExportArchive, PacksTheUserDataFolderWithoutTopLevelModels) {
    fs::path data = platform::user_data_dir();
    quorlen::testing::write_test_file(data / "settings.json", "{\"theme\":\"dark\"}");
    // Larger than the 4096-byte buffer in read_zip, so the comparison below covers content
    // gathered over several reads.
    quorlen::testing::write_test_file(data / "logs/llm-debug.log", std::string(100000, 'x'));
    // The models folder is left out at the top level alone: this nested one, and models.txt with
    // its similar name, must be packed.
    quorlen::testing::write_test_file(data / "logs/models/inner.bin", "INNER");
    quorlen::testing::write_test_file(data / "models/big.bin", "BIG");
    quorlen::testing::write_test_file(data / "models.txt", "TXT");
    // An empty folder has no file to imply it, so it needs an entry of its own.
    fs::create_directories(data / "recordings");
    fs::path dest = temp_home_.root() / "export.zip";
    quorlen::testing::write_test_file(dest, "an older file at the destination");

    std::time_t before = std::time(nullptr);
    ASSERT_TRUE(data_ops::export_zip(data, dest));
    EXPECT_EQ(fs::status(dest).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << "the archive holds all of the user's data: private like it";
    auto entries = read_zip(dest);
    std::vector<std::string> names;
    for (auto& [n, _] : entries) names.push_back(n);
    // The map yields names in byte order, so this list is sorted; a folder comes before its
    // contents because its name is their prefix.
    std::vector<std::string> expected = {"logs/", "logs/llm-debug.log", "logs/models/", "logs/models/inner.bin",
                                         "models.txt", "recordings/", "settings.json"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(entries["logs/llm-debug.log"].data, std::string(100000, 'x'));
    EXPECT_EQ(entries["settings.json"].mode, static_cast<mode_t>(0100755));
    EXPECT_EQ(entries["recordings/"].mode, static_cast<mode_t>(040755));
    // DOS timestamps in a zip step by two seconds, hence the tolerance.
    for (auto& [n, e] : entries) EXPECT_LE(std::abs(e.mtime - before), 2) << n;
    // Only the archive is left behind: no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp_home_.root()), fs::directory_iterator()), 2);
}

TEST_F(ExportArchive, TheBridgeCredentialIsNeverPacked) {
    fs::path data = platform::user_data_dir();
    const std::string token = "bridge-token-0123456789abcdef";
    const std::string bridge = "{\"url\": \"http://127.0.0.1:4100\", \"token\": \"" + token + "\"}\n";
    quorlen::testing::write_test_file(data / "bridge.json", bridge);
    quorlen::testing::write_test_file(data / ".bridge.json.tmp-1a2b3c4d", bridge);  // the bridge writing it at this moment
    quorlen::testing::write_test_file(data / "settings.json", "{}");
    // Files that only share the name are the user's own and stay.
    quorlen::testing::write_test_file(data / "notes/bridge.json", "N");
    quorlen::testing::write_test_file(data / "bridge.json.bak", "B");
    fs::path dest = temp_home_.root() / "export.zip";
    ASSERT_TRUE(data_ops::export_zip(data, dest));

    auto entries = read_zip(dest);
    std::vector<std::string> names;
    for (auto& [n, e] : entries) {
        names.push_back(n);
        // Searching the content of the entries also catches the token if it were packed under
        // another name.
        EXPECT_EQ(e.data.find(token), std::string::npos) << n << " carries the bridge token";
    }
    EXPECT_EQ(names, (std::vector<std::string>{"bridge.json.bak", "notes/", "notes/bridge.json", "settings.json"}));
    EXPECT_TRUE(fs::exists(data / "bridge.json")) << "the running bridge keeps its file";
}

TEST_F(ExportArchive, ADestinationInsideThePackedFolderIsNotPacked) {
    fs::path data = platform::user_data_dir();
    quorlen::testing::write_test_file(data / "a.txt", "A");
    // The folder exists before the export and so appears as an entry, while the archive in it must
    // not pack itself or its predecessor. That leaves a.txt and exports/, two entries.
    fs::path dest = data / "exports" / "mine.zip";
    fs::create_directories(dest.parent_path());
    ASSERT_TRUE(data_ops::export_zip(data, dest));
    ASSERT_TRUE(data_ops::export_zip(data, dest));  // again, over the first archive
    auto entries = read_zip(dest);
    EXPECT_TRUE(entries.contains("a.txt"));
    EXPECT_TRUE(entries.contains("exports/"));
    EXPECT_EQ(entries.size(), 2u);

    // Through a link at the destination: the archive it names is replaced, the link stays.
    fs::path link = temp_home_.root() / "latest.zip";
    fs::create_symlink(dest, link);
    quorlen::testing::write_test_file(data / "b.txt", "B");
    ASSERT_TRUE(data_ops::export_zip(data, link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(read_zip(dest).contains("b.txt"));
}

TEST_F(ExportArchive, FailuresLeaveTheOldArchiveInPlace) {
    fs::path data = platform::user_data_dir();
    // The parent folders are not created for the caller; the system's own error text comes back.
    auto missing = data_ops::export_zip(data, temp_home_.root() / "no" / "such" / "x.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to create zip file: No such file or directory");


    // A write that fails half-way: a child process whose files may not grow past 64 KiB packs
    // a megabyte that does not compress.
    quorlen::testing::write_test_file(data / "noise.bin", noise(1));
    fs::path dest = temp_home_.root() / "keep.zip";
    quorlen::testing::write_test_file(dest, "OLD");
    ASSERT_TRUE(platform::archive_library()) << "loaded before the child starts";
    // The child can't report through gtest, whose results live in the parent's memory, so it sends
    // the outcome as text through this pipe.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit, so the parent's checks and the destructors do not run a second
    // time in it.
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit is 65536 bytes. With SIGXFSZ ignored, a write past it fails with an error that
        // export_zip can report, instead of killing the child.
        rlimit limit{64 << 10, 64 << 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto failed = data_ops::export_zip(data, dest);
        const std::string said = failed ? std::string("succeeded") : failed.error();
        (void)!::write(pipe_fds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buffer[512];
    // Reading ends when no write end is open any more, which is why the parent closed its own copy
    // first; otherwise this loop would wait forever.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended badly: " << status;
    // The limit may be hit while data is being added or when the archive is closed, so either
    // message is accepted.
    EXPECT_TRUE(said.starts_with("Failed to write to zip: ") || said.starts_with("Failed to finalize zip: ")) << said;
    EXPECT_EQ(*read_file(dest), "OLD");
    EXPECT_EQ(std::distance(fs::directory_iterator(temp_home_.root()), fs::directory_iterator()), 2)
        << "the part written is removed";
}

TEST_F(ExportArchive, AnExportKilledHalfWayLeavesNothingBehind) {
    fs::path data = platform::user_data_dir();
    // Large enough to keep the child busy over many of the 1 ms polls below.
    quorlen::testing::write_test_file(data / "noise.bin", noise(48));
    const fs::path folder = temp_home_.root() / "exports";
    const fs::path dest = folder / "keep.zip";
    quorlen::testing::write_test_file(dest, "OLD");
    ASSERT_TRUE(platform::archive_library()) << "loaded before the child starts";

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)data_ops::export_zip(data, dest);
        ::_exit(0);
    }
    // Killed once the archive being written beside the destination holds some of the data.
    bool killed = false;
    for (;;) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs and its pid once it has ended. The
        // loop leaves here alone, so the child is reaped whether it was killed or finished by
        // itself.
        if (::waitpid(child, &status, WNOHANG) == child) break;
        if (auto size = open_file_size(child, folder); size && *size > 0 && !killed) {
            ::kill(child, SIGKILL);
            // The signal is sent once; the loop then goes on until waitpid sees the child's end.
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(killed) << "the export ended before it was seen writing";

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"keep.zip"}) << "nothing of the killed export stays beside it";
    EXPECT_EQ(*read_file(dest), "OLD");
}

TEST_F(ExportArchive, NamesThatAreNotUtf8AreWrittenWithReplacementCharacters) {
    fs::path data = platform::user_data_dir();
    quorlen::testing::write_test_file(data / "ok.txt", "OK");
    quorlen::testing::write_test_file(data / "caf\xC3\xA9.txt", "UTF8");
    // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, while the
    // valid two-byte letter in the name above stays as it is.
    quorlen::testing::write_test_file(data / "bad\xFF.txt", "BAD");
    fs::path dest = temp_home_.root() / "export.zip";
    auto done = data_ops::export_zip(data, dest);
    ASSERT_TRUE(done) << done.error();
    auto entries = read_zip(dest);
    // Indexing with a name that is missing adds an empty entry, so the comparison fails instead of
    // crashing.
    EXPECT_EQ(entries["ok.txt"].data, "OK");
    EXPECT_EQ(entries["caf\xC3\xA9.txt"].data, "UTF8");
    EXPECT_EQ(entries["bad\xEF\xBF\xBD.txt"].data, "BAD");
}
