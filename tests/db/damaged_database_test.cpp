// A damaged quorlen.db: noticed by the checked copies and at open, never allowed to push the good
// backups out, and stopping the next start with the backup to restore.
#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "db/backup.h"
#include "db/connection.h"
#include "db/db_check.h"
#include "db/migrations.h"
#include "support/temp_home.h"

using namespace quorlen;
namespace fs = std::filesystem;

namespace {

class DamagedDatabase : public quorlen::testing::TempHomeTest {
protected:
    fs::path app_dir_ = temp_home_.root() / "app";
    fs::path live_ = db::db_path(app_dir_);
    fs::path backups_ = app_dir_ / "backups";

    // A migrated database with a table of a few hundred pages.
    void make_database() {
        auto opened = db::open_and_migrate(app_dir_);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        ASSERT_TRUE(opened->conn.exec("CREATE TABLE filler (x BLOB);"
                                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                                      "INSERT INTO filler SELECT randomblob(2000) FROM n;"));
    }

    // Overwrites the root page of the filler table: the schema and the migration history still
    // read, so only a check notices.
    void damage(const fs::path& file) {
        std::int64_t root = 0, page_size = 0;
        {
            auto conn = db::Connection::open(file).value();
            root = conn.query_int("SELECT rootpage FROM sqlite_schema WHERE name = 'filler'").value().value();
            page_size = conn.query_int("PRAGMA page_size").value().value();
        }
        ASSERT_FALSE(fs::exists(file.string() + "-wal")) << "every change is in the main file";
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((root - 1) * page_size);
        f << std::string(static_cast<size_t>(page_size), '\x5a');
    }

    std::vector<std::string> backup_names() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(backups_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(DamagedDatabase, CopiesOfADamagedFileNeverCountAndNeverPushTheGoodOnesOut) {
    make_database();
    auto good = db::backup_database(app_dir_, db::kStartupCopyLabel);
    ASSERT_TRUE(good.has_value() && good->has_value());
    EXPECT_FALSE(db::failed_check_recorded(app_dir_));
    damage(live_);

    // Five starts used to leave five damaged copies and no good one.
    for (int start = 0; start < db::kBackupsKeptPerLabel + 1; ++start) {
        auto r = db::backup_database(app_dir_, db::kStartupCopyLabel);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with("quorlen.db failed its integrity check: ")) << r.error();
    }
    EXPECT_EQ(backup_names(), std::vector<std::string>{(*good)->filename().string()})
        << "nothing of the damaged copies is left, and the good copy stays";
    EXPECT_TRUE(db::failed_check_recorded(app_dir_));
    EXPECT_EQ(fs::status(app_dir_ / db::kFailedCheckMarker).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DamagedDatabase, RetentionKeepsTheNewCopyEvenWhenTheClockWentBack) {
    make_database();
    fs::create_directories(backups_);
    for (int i = 1; i <= 5; ++i)
        std::ofstream(backups_ / ("quorlen-2999010" + std::to_string(i) + "T000000.000Z-manual.db")) << "x";
    auto r = db::backup_database(app_dir_, "manual");
    ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "" : r.error());
    auto names = backup_names();
    EXPECT_EQ(names.size(), 5u);
    EXPECT_TRUE(std::count(names.begin(), names.end(), (*r)->filename().string())) << "the only checked copy stays";
    EXPECT_FALSE(std::count(names.begin(), names.end(), "quorlen-29990101T000000.000Z-manual.db"));
}

TEST_F(DamagedDatabase, PendingMigrationsCheckFirstAndStopWithTheBackupToRestore) {
    make_database();
    auto good = db::backup_database(app_dir_, "manual");
    ASSERT_TRUE(good.has_value() && good->has_value());
    // A newer copy made before copies were checked, damaged like the live file.
    fs::path unchecked = backups_ / "quorlen-29990101T000000.000Z-pre-migration.db";
    fs::copy_file(live_, unchecked);
    damage(unchecked);
    {
        auto conn = db::Connection::open(live_).value();
        ASSERT_TRUE(conn.exec("DELETE FROM schema_history WHERE version = (SELECT MAX(version) FROM schema_history)"));
    }
    damage(live_);

    auto opened = db::open_and_migrate(app_dir_);
    ASSERT_FALSE(opened.has_value());
    const std::string& message = opened.error();
    EXPECT_TRUE(message.starts_with("quorlen.db is damaged (")) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << "the first of quick_check's many lines: " << message;
    EXPECT_NE(message.find("more problems)"), std::string::npos) << message;
    EXPECT_NE(message.find("The newest good backup is " + (*good)->string() + ". To restore it: quit Quorlen, copy " +
                           (*good)->string() + " over " + live_.string()),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("then start Quorlen again."), std::string::npos) << message;
    EXPECT_EQ(backup_names().size(), 2u) << "no copy of the damaged file was added";
    EXPECT_TRUE(db::failed_check_recorded(app_dir_));

    fs::remove(*(*good));
    auto none = db::open_and_migrate(app_dir_);
    ASSERT_FALSE(none.has_value());
    EXPECT_NE(none.error().find("No good backup was found in " + backups_.string()), std::string::npos) << none.error();
}

TEST_F(DamagedDatabase, DamageFoundInTheBackgroundStopsTheNextStartUntilABackupIsRestored) {
    make_database();
    auto good = db::backup_database(app_dir_, db::kStartupCopyLabel);
    ASSERT_TRUE(good.has_value() && good->has_value());
    damage(live_);

    // Nothing is pending, so this start does not check and goes on.
    {
        auto opened = db::open_and_migrate(app_dir_);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        ASSERT_TRUE(opened->check_due);
        // The start-up copy, taken while the program runs, finds the damage.
        EXPECT_FALSE(db::backup_database(app_dir_, db::kStartupCopyLabel).has_value());
    }
    auto stopped = db::open_and_migrate(app_dir_);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_NE(stopped.error().find("The newest good backup is " + (*good)->string()), std::string::npos)
        << stopped.error();

    // The user follows the advice.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(live_.string() + suffix);
    fs::copy_file(**good, live_, fs::copy_options::overwrite_existing);
    auto restored = db::open_and_migrate(app_dir_);
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_FALSE(db::failed_check_recorded(app_dir_));
    EXPECT_EQ(restored->conn.query_int("SELECT COUNT(*) FROM filler").value(), 400);
}

// The checks of the live file give way to the program's commands: while the hold says one is
// under way they wait, asking again every moment; a hold that never lets go does not stop them
// for ever, and quitting while they wait ends them at once.
TEST_F(DamagedDatabase, TheLiveFilesChecksWaitWhileTheProgramIsBusy) {
    make_database();
    {
        auto conn = db::Connection::open(live_).value();
        ASSERT_TRUE(conn.exec("CREATE TABLE rows (x TEXT); CREATE INDEX rows_x ON rows (x);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                              "INSERT INTO rows SELECT printf('row %06d', i) FROM n;"));
    }
    fs::create_directories(backups_);  // where the full check copies the full-text tables
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "the full check" : "the quick check");
        auto check = [&](db::CheckHold hold, const std::atomic<bool>* cancel = nullptr) {
            return full ? db::full_check_live(app_dir_, cancel, std::move(hold)) : db::quick_check_file(live_, cancel, std::move(hold));
        };
        // Never busy: asked once at each of the check's turns.
        int turns = 0;
        auto idle = check([&] { return ++turns, false; });
        ASSERT_TRUE(idle) << idle.error();
        EXPECT_TRUE(idle->ok);
        ASSERT_GT(turns, 3) << "too small a file to see the check's turns";

        // Busy for its first 30 asks: each busy answer is followed by another ask before the check
        // goes on (one may end a wait that ran out of time instead, on a slow machine).
        int asked = 0;
        auto waited = check([&] { return ++asked <= 30; });
        ASSERT_TRUE(waited) << waited.error();
        EXPECT_TRUE(waited->ok);
        EXPECT_GE(asked, turns + 15) << "the check went on while the program was busy";
        EXPECT_LE(asked, turns + 30);

        int forever = 0;
        auto busy = check([&] { return ++forever, true; });
        ASSERT_TRUE(busy) << busy.error();
        EXPECT_TRUE(busy->ok) << "a program that stays busy does not hold the check for ever";
        EXPECT_GT(forever, 2 * turns);

        std::atomic<bool> quit{false};
        int after_quit = 0;
        auto quitting = check([&] { return quit = true, ++after_quit, true; }, &quit);
        EXPECT_FALSE(quitting) << "a check cancelled while it waited ended as done";
        EXPECT_EQ(after_quit, 1) << "the wait went on after the quit";
    }
}

TEST_F(DamagedDatabase, AFileThatIsNotADatabaseIsDamageToo) {
    fs::create_directories(app_dir_);
    std::ofstream(live_) << std::string(8192, 'z');
    auto checked = db::quick_check_file(live_);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_FALSE(checked->ok);
    auto opened = db::open_and_migrate(app_dir_);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().starts_with("quorlen.db is damaged (file is not a database). No good backup")) << opened.error();
}

TEST_F(DamagedDatabase, FilesAndFoldersAreTheOwnersOnlyAndLeftoversOfInterruptedCopiesGo) {
    const auto dir_mode = fs::perms::owner_all;
    const auto file_mode = fs::perms::owner_read | fs::perms::owner_write;
    make_database();
    ASSERT_TRUE(db::backup_database(app_dir_, "manual").has_value());
    {
        auto opened = db::open_and_migrate(app_dir_);
        ASSERT_TRUE(opened.has_value());
        for (const fs::path& p : {app_dir_, backups_}) EXPECT_EQ(fs::status(p).permissions(), dir_mode) << p;
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(fs::status(live_.string() + suffix).permissions(), file_mode) << suffix;
        for (const auto& name : backup_names()) EXPECT_EQ(fs::status(backups_ / name).permissions(), file_mode) << name;
    }

    // As an earlier version left them: readable to all, and the remains of an interrupted copy.
    const auto open_dir = dir_mode | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec;
    const auto open_file = file_mode | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(app_dir_, open_dir);
    fs::permissions(backups_, open_dir);
    fs::permissions(live_, open_file);
    const char* leftovers[] = {".quorlen-20260101T000000.000Z-pre-migration.db.partial",
                               ".quorlen-20260101T000000.000Z-pre-migration.db.partial-journal",
                               ".quorlen-20260101T000000.000Z-manual.db.partial-wal"};
    for (const char* name : leftovers) std::ofstream(backups_ / name) << "x";
    std::ofstream(backups_ / "notes.txt") << "kept";
    for (const auto& name : backup_names()) fs::permissions(backups_ / name, open_file);

    auto opened = db::open_and_migrate(app_dir_);
    ASSERT_TRUE(opened.has_value());
    for (const fs::path& p : {app_dir_, backups_}) EXPECT_EQ(fs::status(p).permissions(), dir_mode) << p;
    EXPECT_EQ(fs::status(live_).permissions(), file_mode);
    auto names = backup_names();
    for (const char* name : leftovers) EXPECT_FALSE(std::count(names.begin(), names.end(), name)) << name;
    ASSERT_EQ(names.size(), 2u);
    for (const auto& name : names) EXPECT_EQ(fs::status(backups_ / name).permissions(), file_mode) << name;
}
