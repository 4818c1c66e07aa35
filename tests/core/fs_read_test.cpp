/*
 * Checks whole-file reading on files whose reported size can't be relied on and on an ordinary
 * large file. The special files are compared with facts known about the running system, the
 * regular one with the exact bytes written just before. The cases share no state.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "core/fs.h"

namespace {

using quorlen::read_file;

// The kernel's own files report a size of 0 and some refuse to seek: they are read to the end.
TEST(ReadFile, ReadsTheKernelsSpecialFilesToTheEnd) {
    auto meminfo = read_file("/proc/meminfo");
    ASSERT_TRUE(meminfo) << meminfo.error();
    EXPECT_NE(meminfo->find("MemTotal:"), std::string::npos) << "the memory total is read";
    EXPECT_GT(meminfo->size(), 200u);

    auto cmdline = read_file("/proc/self/cmdline");
    ASSERT_TRUE(cmdline) << cmdline.error();
    ASSERT_FALSE(cmdline->empty()) << "the program's own command line is read";
    // readlink doesn't terminate its result, so the zeroed buffer and the spare byte do.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Arguments are separated by NUL bytes. Only file names are compared, because the first
    // argument may be a relative path.
    std::string first = cmdline->substr(0, cmdline->find('\0'));
    EXPECT_EQ(std::filesystem::path(first).filename(), std::filesystem::path(self).filename());

    auto online = read_file("/sys/devices/system/cpu/online");
    ASSERT_TRUE(online) << online.error();
    EXPECT_FALSE(online->empty()) << "a /sys file is read";
    EXPECT_EQ(online->front(), '0');
}

TEST(ReadFile, ReadsALargeRegularFileWholeAndReportsAMissingOne) {
    // The process id keeps test runs at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("quorlen-read-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / "big.bin";
    std::string data(200'000, 'x');
    // Scattered differing bytes, zeros among them, would expose a chunk that was lost, repeated or
    // cut at a NUL.
    for (size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>(i % 251);
    ASSERT_TRUE(quorlen::write_file_atomic(path, data));
    auto back = read_file(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, data);

    auto missing = read_file(dir / "nope");
    // Cleaning up before the assertions leaves no directory behind if they fail.
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

}  // namespace
