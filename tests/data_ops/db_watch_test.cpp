// The check of quorlen.db after a start: damage told to the window and kept for a later one, the
// next start refused, and the start-up copy taken once a day instead of at every start.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/time.h"
#include "data_ops/data_commands.h"
#include "data_ops/db_watch.h"
#include "db/backup.h"
#include "db/connection.h"
#include "db/db_check.h"
#include "platform/paths.h"
#include "support/damaged_database.h"
#include "support/in_process_app.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace quorlen;
using namespace std::chrono_literals;

namespace {

constexpr data_ops::DatabaseWatchOptions kAtOnce{.settle = 0ms};

class DatabaseWatchTest : public quorlen::testing::TempHomeTest, public quorlen::testing::InProcessApp {
protected:
    DatabaseWatchTest() {
        data_ops::register_commands(registry);
        states.emplace<data_ops::DatabaseCheckState>();
        listener_ = events.add_listener([this](const std::string& name, const Json& payload) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (name == data_ops::kDbDamagedEvent) told_.push_back(payload);
        });
    }
    ~DatabaseWatchTest() override { events.remove_listener(listener_); }

    std::vector<Json> told() {
        std::lock_guard<std::mutex> lock(mutex_);
        return told_;
    }

    // The copies and what an unfinished one would leave (not the files SQLite keeps beside a
    // copy this test opened).
    std::vector<std::string> copies() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(app_dir_ / db::kBackupsDirName, ec)) {
            std::string name = e.path().filename().string();
            if (name.ends_with(".db") || name.starts_with(".")) names.push_back(std::move(name));
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path app_dir_ = *platform::app_data_dir();
    fs::path live_ = db::db_path(app_dir_);

private:
    std::mutex mutex_;
    std::vector<Json> told_;
    int listener_ = 0;
};

}  // namespace

TEST(StartupCopyDue, OnceADayByTheStampOfTheNewestStartupCopy) {
    const fs::path dir = quorlen::testing::make_temp_dir("quorlen-copy-due");
    const SysTime at = *parse_rfc3339("2026-12-18T12:00:00Z");
    struct Case {
        const char* why;
        std::vector<std::string> names;
        bool due;
    };
    const Case cases[] = {
        {"no copy yet", {}, true},
        {"one an hour old", {"quorlen-20261218T110000.000Z-pre-migration.db"}, false},
        {"the newest a day and a second old", {"quorlen-20261217T115959.000Z-pre-migration.db"}, true},
        {"an old and a new one", {"quorlen-20261201T000000.000Z-pre-migration.db", "quorlen-20261218T000000.000Z-pre-migration.db"}, false},
        {"stamped after now, by a clock set back since", {"quorlen-20271218T110000.000Z-pre-migration.db"}, true},
        {"a recent copy of another label", {"quorlen-20261218T110000.000Z-manual.db"}, true},
        {"a name not of the form", {"quorlen-yesterday-pre-migration.db"}, true},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "backups");
        fs::create_directories(dir / "backups");
        for (const auto& name : c.names) std::ofstream(dir / "backups" / name) << "x";
        EXPECT_EQ(data_ops::startup_copy_due(dir, 24h, at), c.due) << c.why;
    }
    fs::remove_all(dir / "backups");
    fs::create_directories(dir / "backups" / "quorlen-20261218T110000.000Z-pre-migration.db");
    EXPECT_TRUE(data_ops::startup_copy_due(dir, 24h, at)) << "a folder is no copy";
    fs::remove_all(dir);
}

TEST_F(DatabaseWatchTest, AHealthyFileIsCopiedOnlyWhenTheNewestCopyIsADayOld) {
    quorlen::testing::make_filled_database(app_dir_);
    fs::create_directories(app_dir_ / db::kBackupsDirName);
    const std::string old_copy = "quorlen-20000101T000000.000Z-pre-migration.db";
    std::ofstream(app_dir_ / db::kBackupsDirName / old_copy) << "x";

    data_ops::DatabaseWatch(app, app_dir_, kAtOnce).wait();
    auto after_first = copies();
    ASSERT_EQ(after_first.size(), 2u);
    EXPECT_EQ(after_first.front(), old_copy);
    EXPECT_EQ(db::Connection::open_readonly(app_dir_ / db::kBackupsDirName / after_first.back())
                  ->query_int("SELECT COUNT(*) FROM filler")
                  .value(),
              400);

    data_ops::DatabaseWatch(app, app_dir_, kAtOnce).wait();
    EXPECT_EQ(copies(), after_first) << "a copy of today is there: the next start takes none";
    EXPECT_TRUE(told().empty());
    EXPECT_EQ(dump_json(ok("db_check_status")), R"({"damaged":false,"problem":null,"backup":null})");
}

TEST_F(DatabaseWatchTest, QuittingDuringTheCheckOrCopyLeavesNothingBehind) {
    quorlen::testing::make_filled_database(app_dir_);
    { data_ops::DatabaseWatch watch(app, app_dir_, kAtOnce); }  // destroyed at once, wherever it was
    for (const auto& name : copies()) EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST_F(DatabaseWatchTest, DamageIsToldAtOnceAnsweredLaterAndStopsTheNextStart) {
    using quorlen::testing::Damage;
    for (Damage kind : {Damage::TablePage, Damage::IndexPage, Damage::LastPage, Damage::CutFile}) {
        SCOPED_TRACE(quorlen::testing::damage_name(kind));
        fs::remove_all(app_dir_);
        states.get<data_ops::DatabaseCheckState>()->set_damaged({"what an earlier check found", std::nullopt});
        quorlen::testing::make_filled_database(app_dir_);
        auto good = db::backup_database(app_dir_, db::kStartupCopyLabel);
        ASSERT_TRUE(good && *good) << (good ? "no live file" : good.error());
        quorlen::testing::damage_database(live_, kind);
        const auto before = told().size();

        data_ops::DatabaseWatch(app, app_dir_, kAtOnce).wait();

        auto events = told();
        ASSERT_EQ(events.size(), before + 1);
        const Json& event = events.back();
        ASSERT_TRUE(event["problem"].is_string()) << dump_json(event);
        EXPECT_FALSE(event["problem"].get<std::string>().empty());
        EXPECT_EQ(event["backup"], (*good)->string()) << dump_json(event);
        auto status = ok("db_check_status");
        EXPECT_EQ(status["damaged"], true);
        EXPECT_EQ(status["problem"], event["problem"]);
        EXPECT_EQ(status["backup"], event["backup"]);
        EXPECT_EQ(copies(), std::vector<std::string>{(*good)->filename().string()}) << "the damaged file is not copied";

        auto next = db::open_and_migrate(app_dir_);
        ASSERT_FALSE(next.has_value());
        EXPECT_NE(next.error().find("The newest good backup is " + (*good)->string()), std::string::npos) << next.error();
    }
}

TEST_F(DatabaseWatchTest, ABackupNowThatFindsDamageTellsItAsTheCheckAfterAStartDoes) {
    using quorlen::testing::Damage;
    for (Damage kind : {Damage::TablePage, Damage::IndexPage, Damage::LastPage, Damage::CutFile}) {
        SCOPED_TRACE(quorlen::testing::damage_name(kind));
        fs::remove_all(app_dir_);
        states.get<data_ops::DatabaseCheckState>()->set_damaged({"what an earlier check found", std::nullopt});
        quorlen::testing::make_filled_database(app_dir_);
        const auto before = told().size();
        const std::string good = ok("data_backup_now")["path"];
        EXPECT_EQ(told().size(), before) << "a copy that passes its check tells nothing";

        quorlen::testing::damage_database(live_, kind);
        const std::string failed = err("data_backup_now");

        auto events = told();
        ASSERT_EQ(events.size(), before + 1) << failed;
        EXPECT_EQ(dump_json(events.back()),
                  dump_json(Json{{"problem", failed}, {"backup", good}}))
            << "the payload of the check after a start, the copy's error as the problem";
        auto status = ok("db_check_status");
        EXPECT_EQ(status["damaged"], true);
        EXPECT_EQ(status["problem"], failed);
        EXPECT_EQ(status["backup"], good);
        EXPECT_TRUE(db::failed_check_recorded(app_dir_)) << "and the next start is refused";
    }
}

namespace {

// A home with 50 tasks and 50 notes (and so a full-text index of their titles), made anew.
void fill_home() {
    const fs::path app_dir = *platform::app_data_dir();
    fs::remove_all(app_dir);
    auto opened = db::open_and_migrate(app_dir);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->conn.exec(
        "PRAGMA foreign_keys = OFF;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
        "INSERT INTO actions (id, title) SELECT printf('task-%05d', i), printf('Task %d', i) FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
        "INSERT INTO notes (id, workspace_id, title) SELECT printf('note-%05d', i), 'w', "
        "printf('meeting notes about topic %d and its follow-up %d', i, i * 7) FROM n;"));
}

// Changes `from` to `to` (of the same length, sorting the same) where it first appears on the
// root page of the table's primary-key index: the b-tree stays well formed, so quick_check
// passes, but the key no longer matches its row.
void change_index_key(const fs::path& file, const std::string& table, const std::string& from, const std::string& to) {
    std::int64_t page = 0, page_size = 0;
    {
        auto conn = db::Connection::open(file).value();
        page = conn.query_int("SELECT rootpage FROM sqlite_schema WHERE type = 'index' AND tbl_name = ?1 AND "
                              "name LIKE 'sqlite_autoindex_%'",
                              table)
                   .value()
                   .value();
        page_size = conn.query_int("PRAGMA page_size").value().value();
    }
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes(static_cast<size_t>(page_size), '\0');
    f.seekg((page - 1) * page_size);
    f.read(bytes.data(), page_size);
    auto at = bytes.find(from);
    ASSERT_NE(at, std::string::npos) << "the key is on the index's root page";
    bytes.replace(at, to.size(), to);
    f.seekp((page - 1) * page_size);
    f.write(bytes.data(), page_size);
}

// Turns bytes in the middle of the last block of a full-text index's segments: a well-formed
// blob of a well-formed table, so only the index's own check notices.
void damage_fts_segment(const fs::path& file, const std::string& data_table) {
    auto conn = db::Connection::open(file).value();
    auto id = conn.query_int("SELECT max(id) FROM " + data_table).value().value();
    auto read = conn.prepare("SELECT block FROM " + data_table + " WHERE id = ?1").value();
    read.bind(1, id);
    ASSERT_TRUE(read.step().value());
    auto block = read.get_blob(0);
    ASSERT_GT(block.size(), 16u);
    for (size_t i = 4; i < block.size() - 4; ++i) block[i] = static_cast<unsigned char>(block[i] ^ 0x21);
    auto write = conn.prepare("UPDATE " + data_table + " SET block = ?1 WHERE id = ?2").value();
    write.bind_blob(1, block.data(), block.size()).bind(2, id);
    ASSERT_TRUE(write.run());
}

struct DamageCase {
    const char* what;
    std::function<void()> damage;
};

// Damage of the kinds only the full check sees, done to `file` (filled by fill_home).
std::vector<DamageCase> full_check_damage(const fs::path& file) {
    return {
        {"a changed key in the tasks' id index", [file] { change_index_key(file, "actions", "task-00025", "task-00024"); }},
        {"a damaged full-text segment", [file] { damage_fts_segment(file, "notes_fts_data"); }},
    };
}

}  // namespace

// Damage that quick_check cannot see: a changed key in the tasks' id index (a task then shows on
// the board while a look-up by its id finds nothing) and a damaged full-text segment. The full
// check of the daily copy finds both and tells them as the check after a start tells its finding.
TEST_F(DatabaseWatchTest, TheDailyCopysFullCheckFindsWhatQuickCheckCannot) {
    for (const auto& c : full_check_damage(live_)) {
        SCOPED_TRACE(c.what);
        fill_home();
        // A copy of another label, made before the damage: the good backup to name.
        auto good = db::backup_database(app_dir_, "manual");
        ASSERT_TRUE(good && *good);
        c.damage();
        auto quick = db::quick_check_file(live_);
        ASSERT_TRUE(quick && quick->ok) << "damage of a kind quick_check passes";
        const auto before = told().size();

        data_ops::DatabaseWatch(app, app_dir_, kAtOnce).wait();

        auto events = told();
        ASSERT_EQ(events.size(), before + 1) << "the full check's finding is told";
        EXPECT_NE(events.back()["problem"].get<std::string>().find("quorlen.db failed its integrity check: "),
                  std::string::npos)
            << dump_json(events.back());
        EXPECT_EQ(events.back()["backup"], (*good)->string()) << "the copy made before the damage";
        auto status = ok("db_check_status");
        EXPECT_EQ(status["damaged"], true);
        EXPECT_EQ(status["problem"], events.back()["problem"]);
        EXPECT_EQ(copies(), std::vector<std::string>{(*good)->filename().string()}) << "the damaged copy is not kept";

        auto next = db::open_and_migrate(app_dir_);
        ASSERT_FALSE(next.has_value()) << "the next start refuses";
        EXPECT_NE(next.error().find("The newest good backup is " + (*good)->string()), std::string::npos) << next.error();
    }
}

// With today's start-up copy already made (and good: it was taken before the damage), the next
// start takes none, and the live file gets the full check itself: the damage is told after that
// start, not only when the next day's copy is due. A healthy file passes it and leaves nothing.
TEST_F(DatabaseWatchTest, DamageOnlyTheFullCheckSeesIsToldAfterAStartWithTodaysCopyMade) {
    auto cases = full_check_damage(live_);
    cases.insert(cases.begin(), {"no damage", [] {}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fill_home();
        auto today = db::backup_database(app_dir_, db::kStartupCopyLabel);
        ASSERT_TRUE(today && *today);
        ASSERT_FALSE(data_ops::startup_copy_due(app_dir_, 24h, now()));
        c.damage();
        auto quick = db::quick_check_file(live_);
        ASSERT_TRUE(quick && quick->ok) << "damage of a kind quick_check passes";
        const auto before = told().size();

        data_ops::DatabaseWatch(app, app_dir_, kAtOnce).wait();

        EXPECT_EQ(copies(), std::vector<std::string>{(*today)->filename().string()})
            << "no new copy, and nothing of the check is left";
        if (std::string_view(c.what) == "no damage") {
            EXPECT_EQ(told().size(), before);
            EXPECT_FALSE(db::failed_check_recorded(app_dir_));
            continue;
        }
        auto events = told();
        ASSERT_EQ(events.size(), before + 1) << "the full check's finding is told";
        EXPECT_NE(events.back()["problem"].get<std::string>().find("quorlen.db failed its integrity check: "),
                  std::string::npos)
            << dump_json(events.back());
        EXPECT_EQ(events.back()["backup"], (*today)->string());
        auto status = ok("db_check_status");
        EXPECT_EQ(status["damaged"], true);
        EXPECT_EQ(status["problem"], events.back()["problem"]);
        EXPECT_FALSE(db::open_and_migrate(app_dir_).has_value()) << "the next start refuses";
    }
}
