// A meeting delete that the program's end cut short after its rows went: the next start removes
// the recording files its delete marked, before anything can read them, and leaves every other
// meeting's files alone.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "db/connection.h"
#include "db/db_state.h"
#include "platform/paths.h"
#include "startup/shell.h"
#include "support/temp_home.h"

using namespace quorlen;
using namespace quorlen::startup;

namespace {

class DeletedMeetingFilesAtStart : public quorlen::testing::TempHomeTest {
protected:
    // A database whose delete of meeting "gone" was cut short after its rows went.
    static void mark_gone_meeting() {
        auto data = platform::app_data_dir();
        ASSERT_TRUE(data) << data.error();
        std::filesystem::create_directories(*data);
        auto conn = db::open_database(db::db_path(*data));
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(db::migrate_database(*conn));
        ASSERT_TRUE(conn->exec("INSERT INTO meeting_file_removals (meeting_id, queued_at) VALUES ('gone', 1)"));
    }
};

TEST_F(DeletedMeetingFilesAtStart, TheNextStartRemovesTheFilesADeleteLeft) {
    mark_gone_meeting();
    const auto dir = platform::recordings_dir();
    for (const char* name : {"gone.webm", "gone_seekable.webm", "gone.wav", "kept.webm"})
        ASSERT_TRUE(write_file_atomic(dir / name, "audio"));

    Shell shell;
    prepare(shell);
    ASSERT_TRUE(run_setup(shell, setup_steps()));
    for (const char* name : {"gone.webm", "gone_seekable.webm", "gone.wav"})
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(dir / "kept.webm"));
    auto db = shell.states().get<db::DbState>();
    ASSERT_NE(db, nullptr);
    auto conn = db->conn.lock();
    ASSERT_TRUE(conn);
    EXPECT_EQ((*conn)->query_int("SELECT COUNT(*) FROM meeting_file_removals").value().value_or(-1), 0);
}

// A file whose removal fails (here a folder with something in it stands at its name) keeps the
// mark, and a later start that can remove it does, and only then drops the mark.
TEST_F(DeletedMeetingFilesAtStart, AFileThatCannotBeRemovedKeepsItsMarkUntilALaterStartRemovesIt) {
    mark_gone_meeting();
    const auto dir = platform::recordings_dir();
    ASSERT_TRUE(write_file_atomic(dir / "gone.wav", "audio"));
    std::filesystem::create_directories(dir / "gone.webm");
    ASSERT_TRUE(write_file_atomic(dir / "gone.webm" / "in the way", "x"));
    auto marks = [](Shell& shell) {
        auto conn = shell.states().get<db::DbState>()->conn.lock();
        return (*conn)->query_int("SELECT COUNT(*) FROM meeting_file_removals").value().value_or(-1);
    };
    {
        Shell shell;
        prepare(shell);
        ASSERT_TRUE(run_setup(shell, setup_steps()));
        EXPECT_FALSE(std::filesystem::exists(dir / "gone.wav")) << "what can go goes";
        EXPECT_TRUE(std::filesystem::exists(dir / "gone.webm"));
        EXPECT_EQ(marks(shell), 1) << "the mark stays while a file is left";
    }
    std::filesystem::remove(dir / "gone.webm" / "in the way");
    {
        Shell shell;
        prepare(shell);
        ASSERT_TRUE(run_setup(shell, setup_steps()));
        EXPECT_FALSE(std::filesystem::exists(dir / "gone.webm"));
        EXPECT_EQ(marks(shell), 0);
    }
}

}  // namespace
