/*
 * Runs the data commands by name through the dispatcher, as the app would, against real files in a
 * temporary home. Tests lay out files or a database, invoke a command, then check its JSON reply
 * or error and what is left on disk. State matters for some: the backup test first calls without a
 * database, then opens one and hands its connection to the shared states.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "data_ops/data_commands.h"
#include "db/connection.h"
#include "db/db_state.h"
#include "keyring_store/credential_store.h"
#include "platform/paths.h"
#include "support/in_process_app.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace quorlen;

namespace {

void write(const fs::path& p, size_t bytes) { quorlen::testing::write_test_file(p, std::string(bytes, 'x')); }

class DataCommands : public quorlen::testing::TempHomeTest, public quorlen::testing::InProcessApp {
protected:
    DataCommands() { data_ops::register_commands(registry); }
};

}  // namespace

TEST_F(DataCommands, StorageBreakdownCountsFilesAndPassesOverLinks) {
    fs::path data = platform::user_data_dir();
    write(data / "memo.db", 100);
    write(data / "memo.db-wal", 10);
    write(data / "recordings/a.webm", 1000);
    write(data / "models/m.bin", 5000);
    write(data / "settings.json", 7);
    // Reached through both links below. Following either would add 99999 to a total that must be
    // 110 + 1000 + 5000 + 7 = 6117.
    write(temp_home_.root() / "outside/big.bin", 99999);
    fs::create_directory_symlink(temp_home_.root() / "outside", data / "linked");
    fs::create_symlink(temp_home_.root() / "outside/big.bin", data / "recordings/link.webm");

    auto r = dispatcher.invoke("data_storage_breakdown");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(dump_json(*r),
              R"({"dbBytes":110,"audioBytes":1000,"modelsBytes":5000,"otherBytes":7,"totalBytes":6117})");
}

TEST_F(DataCommands, ClearAllModelsMakesAnEmptyFolder) {
    fs::path models = temp_home_.home() / "Hesmara/native/models";
    // The first call comes before this test has made the folder, so the command must create it;
    // the second must empty a folder with content.
    ASSERT_TRUE(dispatcher.invoke("transcription_clear_all_models"));
    EXPECT_TRUE(fs::is_directory(models));
    write(models / "base.en/model.bin", 10);
    ASSERT_TRUE(dispatcher.invoke("transcription_clear_all_models"));
    EXPECT_TRUE(fs::is_empty(models));
}

TEST_F(DataCommands, BackupNowAndClearingSettings) {
    auto none = dispatcher.invoke("data_backup_now");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "live database not found; nothing to back up");

    auto app_data = *platform::app_data_dir();
    auto opened = db::open_and_migrate(app_data);
    ASSERT_TRUE(opened) << opened.error();
    // Gives settings_clear_all a row to remove, so the count of 0 at the end means something.
    ASSERT_TRUE(opened->conn.execute("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES ('k', '1', 'x')"));
    states.manage(std::make_shared<db::DbState>(std::move(opened->conn)));

    auto backup = dispatcher.invoke("data_backup_now");
    ASSERT_TRUE(backup) << backup.error();
    const std::string path = (*backup)["path"];
    EXPECT_TRUE(path.ends_with("-manual.db")) << path;
    EXPECT_EQ((*backup)["sizeBytes"], fs::file_size(path));

    ASSERT_TRUE(dispatcher.invoke("settings_clear_all"));
    auto locked = states.get<db::DbState>()->conn.lock();
    EXPECT_EQ(*(*locked)->query_int("SELECT COUNT(*) FROM app_settings"), 0);
}

TEST_F(DataCommands, ClearAllStopsAtTheFirstFileItCannotDelete) {
    auto store = std::make_shared<keyring_store::MemoryCredentialStore>();
    keyring_store::install_credential_store(store);
    ASSERT_TRUE(store->set(keyring_store::kService, "quorlen-google-access_token", "t"));
    fs::path data = platform::user_data_dir();
    write(data / "memo.db", 10);
    write(data / "memo.db-wal/held.bin", 1);  // a folder that is not empty cannot be deleted as a file
    write(data / "recordings/a.webm", 10);

    auto r = dispatcher.invoke("data_clear_all");
    // Uninstalled before the assertions, because a failing ASSERT leaves the test at once and the
    // store would stay installed for later tests.
    keyring_store::install_credential_store(nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to delete memo.db-wal: ")) << r.error();
    // The order shows here: memo.db is already gone and is not restored, while the recordings and
    // the stored token, which come after the failure, are untouched.
    EXPECT_FALSE(fs::exists(data / "memo.db"));
    EXPECT_TRUE(fs::exists(data / "recordings/a.webm"));
    EXPECT_TRUE(*store->get(keyring_store::kService, "quorlen-google-access_token"));
}
