// A delete of a big recorded meeting killed (SIGKILL) at many points, each time in a real child
// process, followed by a start of the store: the meeting is then whole or gone, in the store, in
// the meeting records (and so for paired devices), on its card, in the memory and on disk.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "core/fs.h"
#include "db/connection.h"
#include "platform/paths.h"
#include "storage/store.h"
#include "support/migrated_db.h"

namespace quorlen::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMeeting = "6d000000-0000-4000-8000-00000000d001";
// The seeding query and the expected figures in start_and_look() both use this constant, so
// changing it moves them together. The same holds for kPassages.
constexpr int kLines = 5000;
constexpr int kPassages = 3;
// The expected figure for recording files is the literal 3 in start_and_look(), so adding or
// dropping a suffix here means changing that number too.
const char* const kFiles[] = {".webm", "_seekable.webm", ".wav"};

// The child: deletes the meeting of the database named in the environment, killing itself after
// the given number of statements (none when 0), and says on the pipe when it starts and ends.
int g_kill_after = 0;
// Begins at zero in every child, because exec loads a fresh process image, so the count is of that
// child's own statements.
int g_statements = 0;

// SQLite calls a profile trace when a statement finishes, so the kill lands after that statement's
// work and before the next one. The count rises before the comparison: the first statement is
// number 1 and a limit of 0 never matches. SIGKILL cannot be caught, so no destructor, rollback or
// flush runs in the child.
int count_statement(unsigned, void*, void*, void*) {
    if (++g_statements == g_kill_after) ::raise(SIGKILL);
    return 0;
}

// Skipped in an ordinary run because of its DISABLED_ prefix; start_child() runs it by filter with
// disabled tests switched on. It reports over the inherited pipe: "go" just before the delete,
// then one line with the result, the statement count and the microseconds taken.
TEST(DeleteKillTrial, DISABLED_Child) {
    const char* db_path = std::getenv("QUORLEN_KILL_TRIAL_DB");
    const char* fd_text = std::getenv("QUORLEN_KILL_TRIAL_FD");
    ASSERT_TRUE(db_path && fd_text);
    g_kill_after = std::atoi(std::getenv("QUORLEN_KILL_TRIAL_AFTER"));
    auto conn = db::open_database(db_path);
    ASSERT_TRUE(conn) << conn.error();
    // Migration comes before the trace is installed, so its statements are not counted and cannot
    // trigger the kill.
    ASSERT_TRUE(db::migrate_database(*conn));
    ::sqlite3_trace_v2(conn->handle(), SQLITE_TRACE_PROFILE, count_statement, nullptr);
    db::DbState state(std::move(*conn));
    FILE* out = ::fdopen(std::atoi(fd_text), "w");
    ASSERT_NE(out, nullptr);
    std::fprintf(out, "go\n");
    // A stream on a pipe is buffered in full, so without this flush the parent would wait for "go"
    // until the child ended, and a killed child would never deliver it.
    std::fflush(out);
    const auto began = std::chrono::steady_clock::now();
    auto deleted = storage::delete_meeting(state, kMeeting);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    // The parent scans this line as "done %d %lld". A refused delete writes "failed" instead,
    // which matches no field and so fails the dry run's assertion.
    std::fprintf(out, "%s %d %lld\n", deleted ? "done" : "failed", g_statements, static_cast<long long>(took.count()));
    std::fflush(out);
}

class DeleteKillTest : public MigratedDbTest {
protected:
    // Seeds one database with the meeting in every place the delete must reach, then keeps it as a
    // template so that each trial pays for a file copy and not for thousands of inserts.
    DeleteKillTest() {
        auto conn = db_.lock();
        const std::string m = kMeeting;
        // ASSERT_TRUE returns from the function it stands in, which a constructor does not allow,
        // hence the lambda. A failed statement is recorded with its text, and seeding goes on with
        // the next one.
        auto run = [&](const std::string& sql) { ASSERT_TRUE(conn->exec(sql)) << sql; };
        run("INSERT INTO legacy_meetings (id, title, created_at, status, participants) VALUES ('" + m +
            "', 'Budget', 1, 'completed', '[]'), ('other', 'Stays', 2, 'completed', '[]')");
        run("INSERT INTO legacy_speakers (id, meeting_id, name, color) VALUES ('sa', '" + m + "', 'Ann', '#111'), ('sb', '" + m +
            "', 'Bo', '#222')");
        run("INSERT INTO legacy_summaries (meeting_id, tldr, key_points, action_items, decisions, created_at) VALUES ('" + m +
            "', 'Agreed', '[]', '[]', '[]', 1)");
        run("INSERT INTO legacy_actions (id, meeting_id, text, status, created_at) VALUES ('a1', '" + m + "', 'Send it', 'open', 1)");
        run("INSERT INTO meetings (id, title, updated_at) VALUES ('" + m + "', 'Budget', '2026-01-01T10:00:00.000Z')");
        run("INSERT INTO speakers (id, meeting_id, label, name) VALUES ('sa', '" + m + "', 'Ann', 'Ann'), ('sb', '" + m +
            "', 'Bo', 'Bo')");
        run("INSERT INTO summaries (id, meeting_id, body) VALUES ('s1', '" + m + "', '{}')");
        // The recursion counts i from 0 while i + 1 < kLines, so it ends at 4999 and gives 5000
        // rows. Line 'l3' runs from 3000 to 3900 ms.
        run("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(kLines) +
            ") INSERT INTO legacy_transcript_lines (id, meeting_id, speaker_id, text, timestamp, end_timestamp, is_final) "
            "SELECT 'l' || i, '" + m + "', 'sa', 'Line number ' || i || ' of the budget talk', i * 1000, i * 1000 + 900, 1 FROM n");
        run("INSERT INTO transcript_lines (id, meeting_id, speaker_id, text, start_ms, end_ms, created_at) "
            "SELECT id, meeting_id, speaker_id, text, timestamp, end_timestamp, '2026-01-01T10:00:00.000Z' "
            "FROM legacy_transcript_lines");
        // The element is the link between the meeting and the memory: it names the meeting in
        // source_id, the passages below hang on 'e1', and each vector hangs on a passage.
        run("INSERT INTO workspaces (id, name) VALUES ('w', 'W'); INSERT INTO notes (id, workspace_id, title) VALUES ('n', 'w', 'N');"
            "INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e1', 'n', 'meeting', '" + m + "')");
        for (int i = 0; i < kPassages; ++i) {
            const std::string c = "c" + std::to_string(i);
            run("INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, content_hash) "
                "VALUES ('" + c + "', 'e1', " + std::to_string(i) + ", 'passage', 0, 7, 'h" + c + "')");
            run("INSERT INTO embeddings (id, parent_kind, parent_id, model, vector) VALUES ('v" + c + "', 'mem_chunk', '" + c +
                "', 'm', x'00')");
        }
        run("INSERT INTO meeting_followups (meeting_id, step, updated_at) VALUES ('" + m + "', 'remember', 0)");
        // Moves the write-ahead log into the main file, so that copying that single file below
        // takes the seeded rows with it.
        run("PRAGMA wal_checkpoint(TRUNCATE)");
        template_ = db_.dir() / "template.db";
        fs::copy_file(db_.path(), template_);
    }

    fs::path trial_db() const { return temp_home_.root() / "trial" / "quorlen.db"; }

    void prepare_trial() {
        // The whole directory goes, not just the database file: a killed child can leave -wal and
        // -shm files behind, and an old log must not sit beside a fresh copy.
        fs::remove_all(trial_db().parent_path());
        fs::create_directories(trial_db().parent_path());
        fs::copy_file(template_, trial_db());
        auto dir = platform::recordings_dir();
        // Written again for each trial, since a trial that ended as "gone" has removed them.
        for (const char* suffix : kFiles) ASSERT_TRUE(write_file_atomic(dir / (std::string(kMeeting) + suffix), "recorded audio"));
    }

    struct Child {
        pid_t pid = -1;
        FILE* said = nullptr;
    };
    // The settings travel in the environment and are set before the fork, so that the forked copy
    // only has to close, exec or exit. The write end keeps its number across exec because pipe()
    // sets no close-on-exec flag. If exec fails the child exits with 127, which reap() does not
    // take for a kill.
    Child start_child(int kill_after) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        ::setenv("QUORLEN_KILL_TRIAL_DB", trial_db().c_str(), 1);
        ::setenv("QUORLEN_KILL_TRIAL_FD", std::to_string(fds[1]).c_str(), 1);
        ::setenv("QUORLEN_KILL_TRIAL_AFTER", std::to_string(kill_after).c_str(), 1);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::execl("/proc/self/exe", "test_storage", "--gtest_also_run_disabled_tests",
                    "--gtest_filter=DeleteKillTrial.DISABLED_Child", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // With the parent's write end closed, the child holds the last one, so its death reaches
        // next_line() as end of file and not as an endless wait.
        return {pid, ::fdopen(fds[0], "r")};
    }
    // Reads one line the child said; empty when it ended first.
    static std::string next_line(const Child& c) {
        char line[256];
        if (!std::fgets(line, sizeof line, c.said)) return "";
        return std::string(line, std::strcspn(line, "\n"));
    }
    // Waits for the child; true when it was killed.
    static bool reap(Child& c) {
        int status = 0;
        ::waitpid(c.pid, &status, 0);
        // Closed after the wait, because a child still writing to a pipe without a reader would
        // die of SIGPIPE and not of the kill under test.
        std::fclose(c.said);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // The next start of the program over the trial's database, and what it then holds of the
    // meeting: "whole", "gone", or the figures of a meeting that is neither.
    std::string start_and_look() {
        auto conn = db::open_database(trial_db());
        if (!conn) return "not opened: " + conn.error();
        if (auto migrated = db::migrate_database(*conn); !migrated) return "not migrated: " + migrated.error();
        // A kill between the commit and the file removal leaves the files queued in the database.
        // This works the queue off, which is why "gone" expects no queued rows and no files.
        storage::remove_queued_recording_files(*conn);
        const std::string m = kMeeting;
        // A query that yields no value counts as -1, a figure found in neither expected row.
        auto n = [&](const std::string& sql) { return conn->query_int(sql).value().value_or(-1); };
        const std::pair<const char*, std::int64_t> seen[] = {
            {"store meeting", n("SELECT COUNT(*) FROM legacy_meetings WHERE id = '" + m + "'")},
            {"store lines", n("SELECT COUNT(*) FROM legacy_transcript_lines WHERE meeting_id = '" + m + "'")},
            {"store speakers", n("SELECT COUNT(*) FROM legacy_speakers WHERE meeting_id = '" + m + "'")},
            {"store summary", n("SELECT COUNT(*) FROM legacy_summaries WHERE meeting_id = '" + m + "'")},
            {"store actions", n("SELECT COUNT(*) FROM legacy_actions WHERE meeting_id = '" + m + "'")},
            {"live records meeting", n("SELECT COUNT(*) FROM meetings WHERE id = '" + m + "' AND deleted_at IS NULL")},
            {"records lines", n("SELECT COUNT(*) FROM transcript_lines WHERE meeting_id = '" + m + "'")},
            {"records speakers", n("SELECT COUNT(*) FROM speakers WHERE meeting_id = '" + m + "'")},
            {"records summary", n("SELECT COUNT(*) FROM summaries WHERE meeting_id = '" + m + "'")},
            {"logged meeting delete", n("SELECT COUNT(*) FROM sync_oplog WHERE entity_type = 'meeting' AND entity_id = '" + m +
                                        "' AND op = 'delete'")},
            {"logged line deletes", n("SELECT COUNT(*) FROM sync_oplog WHERE entity_type = 'transcript_line' AND op = 'delete'")},
            {"card", n("SELECT COUNT(*) FROM elements WHERE source_id = '" + m + "'")},
            {"memory passages", n("SELECT COUNT(*) FROM mem_content_chunks WHERE element_id = 'e1'")},
            {"passage vectors", n("SELECT COUNT(*) FROM embeddings WHERE parent_kind = 'mem_chunk'")},
            {"owed steps", n("SELECT COUNT(*) FROM meeting_followups WHERE meeting_id = '" + m + "'")},
            {"files still to remove", n("SELECT COUNT(*) FROM meeting_file_removals")},
            {"recording files", [&] {
                 std::int64_t k = 0;
                 for (const char* suffix : kFiles) k += fs::exists(platform::recordings_dir() / (m + suffix));
                 return k;
             }()},
            {"other meeting", n("SELECT COUNT(*) FROM legacy_meetings WHERE id = 'other'")},
        };
        // Both arrays are matched to seen by position, so a new figure needs its entry at the same
        // place in all three.
        const std::int64_t whole[] = {1, kLines, 2, 1, 1, 1, kLines, 2, 1, 0, 0, 1, kPassages, kPassages, 1, 0, 3, 1};
        // Gone still leaves traces for the sync log: one meeting delete and one delete per line.
        // The other meeting must remain in either case.
        const std::int64_t gone[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, kLines, 0, 0, 0, 0, 0, 0, 1};
        bool is_whole = true, is_gone = true;
        std::string figures;
        for (std::size_t i = 0; i < std::size(seen); ++i) {
            is_whole = is_whole && seen[i].second == whole[i];
            is_gone = is_gone && seen[i].second == gone[i];
            figures += std::string(figures.empty() ? "" : ", ") + seen[i].first + " " + std::to_string(seen[i].second);
        }
        return is_whole ? "whole" : is_gone ? "gone" : "neither: " + figures;
    }

    fs::path template_;
};

TEST_F(DeleteKillTest, ADeleteKilledAnywhereLeavesTheMeetingWholeOrGone) {
    // An unkilled run: how many statements the delete takes and how long, and that it is whole.
    prepare_trial();
    auto dry = start_child(0);
    ASSERT_EQ(next_line(dry), "go");
    const std::string done = next_line(dry);
    reap(dry);
    int statements = 0;
    long long took_us = 0;
    // Both numbers must be read: the first bounds the kill loop, the second sets the range of the
    // random delays.
    ASSERT_EQ(std::sscanf(done.c_str(), "done %d %lld", &statements, &took_us), 2) << done;
    ASSERT_EQ(start_and_look(), "gone");

    std::map<std::string, int> outcomes;
    auto note = [&](const std::string& how, const std::string& outcome) {
        EXPECT_TRUE(outcome == "whole" || outcome == "gone") << how << ": " << outcome;
        ++outcomes[outcome];
    };
    // Killed after each statement in turn: inside the transaction, after its commit, between the
    // files and the end.
    int killed = 0;
    for (int after = 1; after <= statements; ++after) {
        prepare_trial();
        auto child = start_child(after);
        killed += reap(child);
        note("killed after statement " + std::to_string(after), start_and_look());
    }
    // A child that ran fewer statements than the dry run would end unkilled and leave this sum
    // short.
    EXPECT_EQ(killed, statements) << "every child died by its kill";

    // Killed from outside after a random delay, half of them late in the delete, where the files go.
    std::mt19937 random(20261219);
    // With a dry run of 40000 us, the first range is 0 to 40000 and the second 30000 to 50000, so
    // some late kills may come after the delete has finished. The seed is fixed, but the delays
    // still scale with the measured time.
    std::uniform_int_distribution<long long> anywhere(0, took_us), late(took_us * 3 / 4, took_us + took_us / 4);
    const int kDelayed = 16;
    for (int i = 0; i < kDelayed; ++i) {
        prepare_trial();
        const long long delay = i % 2 ? late(random) : anywhere(random);
        auto child = start_child(0);
        // Waiting for "go" keeps process start and migration out of the delay.
        ASSERT_EQ(next_line(child), "go");
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        ::kill(child.pid, SIGKILL);
        // A child that had already ended stays a zombie until this wait, so the signal before it
        // could not reach a reused process id. The result is ignored, as ending unkilled is
        // allowed here.
        reap(child);
        note("killed " + std::to_string(delay) + " us into the delete", start_and_look());
    }
    EXPECT_GT(outcomes["whole"], 0) << "some kills landed before the commit";
    EXPECT_GT(outcomes["gone"], 0) << "some after it";
    std::printf("[ figures  ] %d statements, %lld us unkilled; %d kills: %d whole, %d gone, %d neither\n", statements,
                took_us, statements + kDelayed, outcomes["whole"], outcomes["gone"],
                statements + kDelayed - outcomes["whole"] - outcomes["gone"]);
}

}  // namespace
}  // namespace quorlen::testing
