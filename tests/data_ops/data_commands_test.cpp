#include <gtest/gtest.h>

#include <fstream>

#include "data_ops/data_commands.h"
#include "platform/paths.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace quorlen;

namespace {

void write(const fs::path& p, size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

class DataCommands : public quorlen::testing::TempHomeTest {
protected:
    DataCommands() : app(states, events, runtime, host), dispatcher(registry, app) {
        data_ops::register_commands(registry);
    }
    lib::ManagedStates states;
    EventBus events;
    Runtime runtime{2};
    lib::HostServices host;
    lib::AppHandle app;
    lib::CommandRegistry registry;
    lib::Dispatcher dispatcher;
};

}  // namespace

TEST_F(DataCommands, StorageBreakdownCountsFilesAndPassesOverLinks) {
    fs::path data = platform::user_data_dir();
    write(data / "memo.db", 100);
    write(data / "memo.db-wal", 10);
    write(data / "recordings/a.webm", 1000);
    write(data / "models/m.bin", 5000);
    write(data / "settings.json", 7);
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
    ASSERT_TRUE(dispatcher.invoke("transcription_clear_all_models"));
    EXPECT_TRUE(fs::is_directory(models));
    write(models / "base.en/model.bin", 10);
    ASSERT_TRUE(dispatcher.invoke("transcription_clear_all_models"));
    EXPECT_TRUE(fs::is_empty(models));
}
