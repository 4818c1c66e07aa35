// The real program on a damaged quorlen.db. Damage where the start does not read: it serves,
// tells the window as soon as its check after the start finds the damage, answers the same to a
// window that asks later, and its next start refuses with the backup to restore. A cut file is
// shorter than its header says, which the first read notices: that start refuses at once.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <mutex>
#include <thread>

#include "bridge_fixture.h"
#include "core/fs.h"
#include "core/json.h"
#include "db/backup.h"
#include "db/connection.h"
#include "platform/paths.h"
#include "support/damaged_database.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace quorlen;
using quorlen::testing::auth;
using quorlen::testing::Damage;

namespace {

class DamagedDatabaseProgram : public quorlen::testing::TempHomeTest {};

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A start that stops, before it serves, with the backup to restore.
void expect_refused_start(const fs::path& output, const fs::path& backup) {
    const fs::path bridge_file = platform::user_data_dir() / "bridge.json";
    fs::remove(bridge_file);
    pid_t pid = quorlen::testing::start_headless_program(QUORLEN_DESKTOP_BIN, output);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 101);
    auto said = read_file(output);
    ASSERT_TRUE(said);
    EXPECT_NE(said->find("quorlen.db is damaged ("), std::string::npos) << *said;
    EXPECT_NE(said->find("The newest good backup is " + backup.string()), std::string::npos) << *said;
    EXPECT_FALSE(fs::exists(bridge_file)) << "the refused start never served";
}

// The payload of the stream's "db:damaged" event; nullopt when there is none.
std::optional<Json> damaged_event(const std::string& stream) {
    const auto at = stream.find("event: db:damaged\ndata: ");
    if (at == std::string::npos) return std::nullopt;
    const auto line_end = stream.find('\n', at + 18);
    auto told = parse_json(stream.substr(at + 24, line_end - (at + 24)));
    if (!told) return std::nullopt;
    return *told;
}

// A window opened later asks, and hears what the event told.
void expect_status_as_told(httplib::Client& client, const std::string& token, const Json& told, const fs::path& backup) {
    auto status = client.Post("/invoke/db_check_status", auth(token), "{}", "application/json");
    ASSERT_TRUE(status);
    ASSERT_EQ(status->status, 200);
    auto answer = parse_json(status->body);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["damaged"], true);
    EXPECT_EQ((*answer)["problem"], told["problem"]);
    EXPECT_EQ((*answer)["backup"], backup.string());
}

}  // namespace

TEST_F(DamagedDatabaseProgram, TheWindowIsToldAtOnceAndTheNextStartRefuses) {
    const fs::path app_dir = *platform::app_data_dir();
    const fs::path bridge_file = platform::user_data_dir() / "bridge.json";
    const fs::path output = temp_home_.root() / "program-output.txt";
    for (Damage kind : {Damage::IndexPage, Damage::LastPage, Damage::CutFile}) {
        SCOPED_TRACE(quorlen::testing::damage_name(kind));
        fs::remove_all(app_dir);
        quorlen::testing::make_filled_database(app_dir);
        auto good = db::backup_database(app_dir, db::kStartupCopyLabel);
        ASSERT_TRUE(good && *good);
        quorlen::testing::damage_database(db::db_path(app_dir), kind);
        if (kind == Damage::CutFile) {
            expect_refused_start(output, **good);
            continue;
        }

        pid_t pid = quorlen::testing::start_headless_program(QUORLEN_DESKTOP_BIN, output);
        ASSERT_GT(pid, 0);
        if (!quorlen::testing::wait_for(bridge_file, std::chrono::seconds(60))) {
            ::kill(pid, SIGKILL);
            wait_exit(pid);
            FAIL() << "the program did not serve: " << read_file(output).value_or("");
        }
        auto bridge = quorlen::testing::read_bridge(bridge_file);
        httplib::Client client(bridge.host, bridge.port);
        client.set_read_timeout(std::chrono::seconds(120));

        // The program serves the damaged file, and the stream carries the news once the check has
        // run (the stream's keep-alives let a reader that waited too long give up).
        std::string stream;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        client.Get("/events", auth(bridge.token), [&](const char* data, size_t n) {
            stream.append(data, n);
            const auto told = stream.find("event: db:damaged\n");
            const bool complete = told != std::string::npos && stream.find("\n\n", told) != std::string::npos;
            return !complete && std::chrono::steady_clock::now() < give_up;
        });
        auto told = damaged_event(stream);
        ASSERT_TRUE(told) << stream;
        EXPECT_TRUE((*told)["problem"].is_string()) << dump_json(*told);
        EXPECT_EQ((*told)["backup"], (*good)->string());
        expect_status_as_told(client, bridge.token, *told, **good);

        ::kill(pid, SIGTERM);
        wait_exit(pid);
        expect_refused_start(output, **good);
    }
}

// Damage that appears while the program runs (a page of the file overwritten under it, after its
// check after the start has passed): the first statement that meets it tells it at once, the
// window that asks later hears the same, and the next start refuses with the backup to restore.
TEST_F(DamagedDatabaseProgram, DamageAStatementMeetsIsToldAtOnceAndTheNextStartRefuses) {
    const fs::path app_dir = *platform::app_data_dir();
    const fs::path live = db::db_path(app_dir);
    const fs::path output = temp_home_.root() / "program-output.txt";
    {
        auto opened = db::open_and_migrate(app_dir);
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_TRUE(opened->conn.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
            "INSERT INTO actions (id, title, description) SELECT printf('task-%05d', i), printf('Task %d', i), "
            "printf('%.*c', 1500, 'x') FROM n;"));
    }
    // Today's start-up copy: the check after the start takes no other, and this is the one to name.
    auto good = db::backup_database(app_dir, db::kStartupCopyLabel);
    ASSERT_TRUE(good && *good);

    pid_t pid = quorlen::testing::start_headless_program(QUORLEN_DESKTOP_BIN, output);
    ASSERT_GT(pid, 0);
    struct Reap {
        pid_t& pid;
        ~Reap() {
            if (pid > 0) ::kill(pid, SIGKILL), wait_exit(pid);
        }
    } reap{pid};
    const fs::path bridge_file = platform::user_data_dir() / "bridge.json";
    ASSERT_TRUE(quorlen::testing::wait_for(bridge_file, std::chrono::seconds(60))) << read_file(output).value_or("");
    // Only a statement can meet the damage once the check after the start is over.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (read_file(output).value_or("").find("quorlen.db passed its check") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(read_file(output).value_or("").find("quorlen.db passed its check"), std::string::npos);
    auto bridge = quorlen::testing::read_bridge(bridge_file);

    // The window listens from before the damage.
    std::mutex mutex;
    std::string stream;
    std::atomic<bool> listening{false};
    std::thread listener([&] {
        httplib::Client events(bridge.host, bridge.port);
        events.set_read_timeout(std::chrono::seconds(120));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        events.Get("/events", auth(bridge.token), [&](const char* data, size_t n) {
            std::lock_guard<std::mutex> lock(mutex);
            stream.append(data, n);
            listening = true;
            const auto told = stream.find("event: db:damaged\n");
            const bool complete = told != std::string::npos && stream.find("\n\n", told) != std::string::npos;
            return !complete && std::chrono::steady_clock::now() < give_up;
        });
    });
    while (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    {
        auto conn = db::Connection::open_readonly(live).value();
        const auto page = conn.query_int("SELECT rootpage FROM sqlite_schema WHERE name = 'actions'").value().value();
        const auto page_size = conn.query_int("PRAGMA page_size").value().value();
        std::fstream f(live, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((page - 1) * page_size);
        f << std::string(static_cast<size_t>(page_size), '\x5a');
    }
    httplib::Client client(bridge.host, bridge.port);
    client.set_read_timeout(std::chrono::seconds(120));
    auto listed = client.Post("/invoke/task_list", auth(bridge.token), R"({"filter":{"includeDone":true}})", "application/json");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 400);
    EXPECT_NE(listed->body.find("malformed"), std::string::npos) << listed->body;

    listener.join();
    std::string told_stream;
    {
        std::lock_guard<std::mutex> lock(mutex);
        told_stream = stream;
    }
    auto told = damaged_event(told_stream);
    ASSERT_TRUE(told) << "the window was told: " << told_stream;
    EXPECT_NE((*told)["problem"].get<std::string>().find("malformed"), std::string::npos) << dump_json(*told);
    EXPECT_EQ((*told)["backup"], (*good)->string());
    expect_status_as_told(client, bridge.token, *told, **good);

    ::kill(pid, SIGTERM);
    wait_exit(pid);
    pid = -1;
    expect_refused_start(output, **good);
}
