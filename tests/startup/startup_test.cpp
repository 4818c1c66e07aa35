/*
 * Runs the program's start in a temporary home and checks what it leaves behind: registered states
 * and commands, files, permissions, and the way it ends when a step fails. The tests build a
 * Shell, call prepare or run_setup on it, and then look at its states, the result or the folders.
 * The fixture's fatal handler turns a fatal failure into an exception that carries the message.
 * That handler, the credential store and the recent log lines are shared by the whole process, so
 * tests set or clear them before they rely on them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/log.h"
#include "db/backup.h"
#include "db/connection.h"
#include "db/db_state.h"
#include "db/migrations.h"
#include "keyring_store/credential_store.h"
#include "platform/paths.h"
#include "settings/settings.h"
#include "startup/shell.h"
#include "data_ops/db_watch.h"
#include "support/full_disk.h"
#include "support/temp_home.h"

using namespace quorlen;
using namespace quorlen::startup;

namespace {

// Carries the fatal message out of run_setup. It derives from no standard exception, so a catch of
// std::exception on the way would not swallow it.
struct FatalStop {
    std::string message;
};

class Startup : public quorlen::testing::TempHomeTest {
protected:
    // The handler throws, so a fatal failure must reach it on the test's own thread for the catch
    // blocks here to see it.
    Startup() {
        set_fatal_handler([](const std::string& m) { throw FatalStop{m}; });
    }
    ~Startup() override { set_fatal_handler(nullptr); }

    // The fatal message of a setup run, empty when it did not stop.
    static std::string setup_stop_message(Shell& shell) {
        // The returned Status is dropped: a hook error also gives an empty string, so empty means
        // no fatal stop, not success.
        try {
            (void)run_setup(shell, setup_steps());
        } catch (const FatalStop& stop) {
            return stop.message;
        }
        return {};
    }
};

}  // namespace

TEST_F(Startup, SetupStepsRunInOrderAndEachFailureKindEndsAsItShould) {
    // Logged warns and returns success, so later steps still run; Hook ends the run with an error
    // status; Fatal goes through the fatal handler. For {Ok, Hook, Ok} the steps that ran are {0,
    // 1}, the error is "step 1 failed", and step 2 is not reached.
    enum Outcome { Ok, Logged, Hook, Fatal };
    struct Case {
        std::vector<Outcome> steps;
        std::vector<int> ran;
        const char* hook_error;  // nullptr: success
        const char* fatal;       // nullptr: no stop
    } cases[] = {
        {{Ok, Ok, Ok}, {0, 1, 2}, nullptr, nullptr},
        {{Ok, Logged, Ok}, {0, 1, 2}, nullptr, nullptr},
        {{Ok, Hook, Ok}, {0, 1}, "step 1 failed", nullptr},
        {{Ok, Fatal, Ok}, {0, 1}, nullptr, "step 1 stopped"},
        {{Hook, Fatal}, {0}, "step 0 failed", nullptr},
    };
    for (const auto& c : cases) {
        Shell shell;
        std::vector<int> ran;
        std::vector<SetupStep> steps;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            Outcome o = c.steps[i];
            int n = static_cast<int>(i);
            // ran is shared by reference to collect the order, while o and n are copied because
            // they end with each turn of the loop, before run_setup calls the step.
            steps.push_back({"step " + std::to_string(n), [&ran, o, n](Shell&) -> StepResult {
                                 ran.push_back(n);
                                 if (o == Logged) log::warn("quorlen_desktop_lib", "step {} could not finish", n);
                                 if (o == Hook) return hook_error("step " + std::to_string(n) + " failed");
                                 if (o == Fatal) return fatal_failure("step " + std::to_string(n) + " stopped");
                                 return {};
                             }});
        }
        // The kept lines outlive a case, so a warning from the Logged case would otherwise count
        // for the cases after it.
        log::clear_recent_lines();
        std::optional<std::string> stopped;
        // Keeps its initial value when the handler throws, which is why the checks below read it
        // only where no stop is expected.
        Status result;
        try {
            result = run_setup(shell, steps);
        } catch (const FatalStop& stop) {
            stopped = stop.message;
        }
        EXPECT_EQ(ran, c.ran);
        bool warned = false;
        for (auto& line : log::recent_lines()) warned = warned || line.find("could not finish") != std::string::npos;
        EXPECT_EQ(warned, std::find(c.steps.begin(), c.steps.end(), Logged) != c.steps.end());
        if (c.fatal) {
            EXPECT_EQ(stopped, c.fatal);
        } else {
            EXPECT_FALSE(stopped);
            if (c.hook_error) {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), c.hook_error);
            } else {
                EXPECT_TRUE(result);
            }
        }
    }
}

TEST_F(Startup, TheHookStartsWithTheWindowOfItsHost) {
    // Declared ahead of the shell, so it outlives the shell it is attached to. Its failing window
    // shows that a host's error comes back from run_setup unchanged.
    struct WindowHost : Host {
        bool window_made = false;
        StepResult setup_window(Shell&) override {
            window_made = true;
            return hook_error("no default window icon");
        }
        int run(Shell&, const std::function<Status()>&) override { return 0; }
    } host;
    Shell shell;
    shell.attach_host(host);
    auto steps = setup_steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front().name, "tray and main window");
    auto r = run_setup(shell, steps);
    EXPECT_TRUE(host.window_made);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no default window icon");
}

TEST_F(Startup, PrepareRegistersCommandsAndStatesEvenWithACorruptSettingsFile) {
    std::ofstream(platform::user_data_dir() / "settings.json") << "{not json";
    // Secrets that other tests keep in the session's keyring must not reach these defaults.
    keyring_store::install_credential_store(std::make_shared<keyring_store::MemoryCredentialStore>());
    Shell shell;
    prepare(shell);
    auto* settings_state = shell.states().get<settings::SettingsState>();
    ASSERT_NE(settings_state, nullptr);
    // The secrets are read on the first lock, still from the memory store.
    EXPECT_EQ(**settings_state->settings.lock(), settings::settings_default());
    // Must follow the lock above: the secrets are read there, and the memory store has to be in
    // place until then.
    keyring_store::install_credential_store(nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(platform::user_data_dir() / "recordings"));
    EXPECT_NE(shell.registry().find("get_platform"), nullptr);
    EXPECT_NE(shell.registry().find("data_export_zip"), nullptr);
    EXPECT_EQ(*shell.dispatcher().invoke("get_platform"), "linux");
}

// The database chain runs inside its step, or on its own thread from the program's first
// moment (as quorlen_desktop does); either way the step ends with the same outcome.
TEST_F(Startup, TheDatabaseStepMigratesRunsTheOneTimeStepsAndRegistersTheConnection) {
    for (bool early : {false, true}) {
        SCOPED_TRACE(early ? "opened early" : "opened in its step");
        // Each pass needs a missing database; otherwise the second would open the one the first
        // had already migrated, and its steps would prove nothing.
        std::filesystem::remove_all(temp_home_.data_home() / "com.quorlen.app");
        if (early) open_database_early();
        Shell shell;
        ASSERT_TRUE(run_setup(shell, setup_steps()));
        auto* db = shell.states().get<db::DbState>();
        ASSERT_NE(db, nullptr);
        auto conn = db->conn.lock();
        ASSERT_TRUE(conn);
        EXPECT_EQ(*(*conn)->query_text("SELECT value FROM app_settings WHERE key = 'settings_json_repair_v1'"), "\"1\"");
        EXPECT_EQ(*(*conn)->query_text("SELECT value FROM app_settings WHERE key = 'migration_v0004_pending'"), "false");
    }
}

TEST_F(Startup, ADatabaseThatCannotBeOpenedStopsTheProcess) {
    std::ofstream(temp_home_.data_home() / "com.quorlen.app") << "a file where the folder belongs";
    for (bool early : {false, true}) {
        SCOPED_TRACE(early ? "opened early" : "opened in its step");
        // Called outside the try, so a failure here must be kept back until run_setup reports it.
        if (early) open_database_early();
        Shell shell;
        std::string stopped;
        try {
            (void)run_setup(shell, setup_steps());
        } catch (const FatalStop& stop) {
            stopped = stop.message;
        }
        EXPECT_TRUE(stopped.starts_with("Failed to initialise Quorlen database (new stack): Failed to create data dir: "))
            << stopped;
        EXPECT_EQ(shell.states().get<db::DbState>(), nullptr);
    }
}

TEST_F(Startup, AWarmStartServesAtOnceAndLeavesTheCheckAndTheCopyToTheRunningProgram) {
    {
        // This start makes the database, and its shell ends with the scope, so the warm start
        // below finds an existing file.
        Shell first;
        ASSERT_TRUE(run_setup(first, setup_steps()));
        EXPECT_EQ(first.states().get<data_ops::DatabaseWatch>(), nullptr) << "a new database has nothing to check";
        EXPECT_NE(first.states().get<data_ops::DatabaseCheckState>(), nullptr) << "db_check_status answers anyway";
    }
    const std::filesystem::path backups = temp_home_.data_home() / "com.quorlen.app" / "backups";
    Shell warm;
    ASSERT_TRUE(run_setup(warm, setup_steps()));
    EXPECT_NE(warm.states().get<db::DbState>(), nullptr);
    EXPECT_NE(warm.states().get<data_ops::DatabaseWatch>(), nullptr);
    EXPECT_TRUE(!std::filesystem::exists(backups) || std::filesystem::is_empty(backups))
        << "the start itself copied nothing";
}

TEST_F(Startup, ADamagedDatabaseStopsTheProcessWithTheBackupToRestore) {
    const std::filesystem::path app_data = temp_home_.data_home() / "com.quorlen.app";
    std::filesystem::create_directories(app_data);
    // SQLite takes an empty file for a new database, but 8192 bytes without its header cannot be
    // read as one, so the start has to report damage.
    std::ofstream(app_data / "quorlen.db") << std::string(8192, 'z');
    Shell shell;
    std::string stopped = setup_stop_message(shell);
    EXPECT_TRUE(stopped.starts_with("Failed to initialise Quorlen database (new stack): quorlen.db is damaged ("))
        << stopped;
    EXPECT_EQ(shell.states().get<db::DbState>(), nullptr);
}

// A start that finds no room says so, whether the database is new or the user's own. Each start
// runs in a child of its own, so that no SQLite state of an earlier one is inherited.
TEST_F(Startup, AStartOnAFullDiskSaysTheDiskIsFull) {
    // The limit plays the full disk: at 0 no file can grow, at RLIM_INFINITY nothing is held back.
    // The child inherits the throwing handler, and the stop message comes back as the result.
    const auto start_in_child = [](rlim_t file_size_limit) {
        return quorlen::testing::with_file_size_limit(file_size_limit, [] {
            Shell shell;
            return setup_stop_message(shell);
        });
    };
    const std::string context = "Failed to initialise Quorlen database (new stack): ";
    std::string stopped = start_in_child(0);
    EXPECT_TRUE(stopped.starts_with(context) && stopped.ends_with(": the disk is full")) << "a new database: " << stopped;
    // Clears whatever the failed start left, so the next one makes the database from nothing and
    // the last start meets a complete one.
    std::filesystem::remove_all(temp_home_.data_home() / "com.quorlen.app");
    ASSERT_EQ(start_in_child(RLIM_INFINITY), "") << "the user's database, made with room to spare";
    stopped = start_in_child(0);
    EXPECT_TRUE(stopped.starts_with(context) && stopped.ends_with(": the disk is full")) << "an existing one: " << stopped;
}

TEST_F(Startup, PrepareMakesTheUserDataFolderPrivateAndRemovesInterruptedSaves) {
    namespace fs = std::filesystem;
    const fs::path data = temp_home_.data_home() / "Quorlen";
    fs::create_directories(data / "recordings");
    std::ofstream(data / "settings.json") << "{}";
    std::ofstream(data / "recordings" / "meeting.wav") << "RIFF";
    std::ofstream(data / ".settings.json.tmp-1a2b3c4d") << "{\"theme\": ";
    // Owner 7, group 5, others 5: mode 0755. prepare must bring both folders down to 0700, and
    // settings.json from 0644 to 0600.
    const auto open_dir = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    for (const fs::path& p : {data, data / "recordings"}) fs::permissions(p, open_dir);
    fs::permissions(data / "settings.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);

    keyring_store::install_credential_store(std::make_shared<keyring_store::MemoryCredentialStore>());
    Shell shell;
    prepare(shell);
    keyring_store::install_credential_store(nullptr);

    for (const fs::path& p : {data, data / "recordings"}) EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all) << p;
    EXPECT_EQ(fs::status(data / "settings.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(data / ".settings.json.tmp-1a2b3c4d"));
    // Removing leftovers must not touch the user's own files, so the recording stays.
    EXPECT_TRUE(fs::exists(data / "recordings" / "meeting.wav"));
}
