/*
 * Checks where the data folders lie, when they are created and what happens if they cannot be.
 * Each lookup follows the current environment, so the tests change XDG_DATA_HOME between calls and
 * expect the next answer to differ.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/paths.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace quorlen::platform;

class DataFoldersTest : public quorlen::testing::TempHomeTest {};

TEST_F(DataFoldersTest, TheThreeRootsLieWhereTheLinuxLayerPutsThem) {
    fs::path data = temp_home_.data_home();
    EXPECT_EQ(user_data_dir(), data / "Quorlen");
    EXPECT_TRUE(fs::is_directory(data / "Quorlen"));
    EXPECT_EQ(*app_data_dir(), data / "com.quorlen.app");
    EXPECT_EQ(*home_tool_tree(), temp_home_.home() / "Hesmara" / "native");
    // Only the user-data folder is made on lookup.
    EXPECT_FALSE(fs::exists(*app_data_dir()));
    // Both calls return a path even though nothing exists there, so a caller has to create the
    // folder itself.
    EXPECT_FALSE(fs::exists(*home_tool_tree()));
}

TEST_F(DataFoldersTest, DataRootFallsBackToTheHomeFolder) {
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(user_data_dir(), temp_home_.home() / ".local" / "share" / "Quorlen");
    // A relative XDG_DATA_HOME is not a usable root and is ignored.
    ::setenv("XDG_DATA_HOME", "relative/share", 1);
    EXPECT_EQ(*data_root(), temp_home_.home() / ".local" / "share");
    ::setenv("XDG_DATA_HOME", (temp_home_.root() / "elsewhere").c_str(), 1);
    // The new root takes effect at once, so no earlier answer may be cached.
    EXPECT_EQ(user_data_dir(), temp_home_.root() / "elsewhere" / "Quorlen");
}

TEST_F(DataFoldersTest, ADeletedUserDataFolderIsMadeAgainEmpty) {
    fs::path dir = user_data_dir();
    std::ofstream(dir / "settings.json") << "{}";
    // Deletes the folder behind the lookup's back: the next call must check the disk again.
    fs::remove_all(dir);
    EXPECT_EQ(user_data_dir(), dir);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(DataFoldersTest, APlainFileInItsPlaceIsReturnedUnchanged) {
    fs::path dir = temp_home_.data_home() / "Quorlen";
    std::ofstream(dir) << "not a folder";
    EXPECT_EQ(user_data_dir(), dir);
    EXPECT_TRUE(fs::is_regular_file(dir));
    // The owners' own writes then fail with their messages.
    std::ofstream out(dir / "settings.json");
    EXPECT_FALSE(out.is_open());
}

TEST_F(DataFoldersTest, AnUnresolvableOrUncreatableFolderStopsTheProgram) {
    // The threadsafe style runs each exit check in a freshly started child process, so the
    // environment changes made inside do not reach this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::unsetenv("XDG_DATA_HOME");
            ::unsetenv("HOME");
            user_data_dir();
        },
        ::testing::ExitedWithCode(1), "Could not determine data directory");
    // A plain file as parent makes creating the folder fail whatever the user's permissions.
    fs::path blocker = temp_home_.root() / "a-file";
    std::ofstream(blocker) << "x";
    EXPECT_EXIT(
        {
            ::setenv("XDG_DATA_HOME", (blocker / "share").c_str(), 1);
            user_data_dir();
        },
        ::testing::ExitedWithCode(1), "Failed to create user data directory");
}
