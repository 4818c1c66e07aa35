// The integrity report over a database with orphaned rows.
#include <gtest/gtest.h>

#include <map>

#include "content/content_fixture.h"
#include "core/fs.h"
#include "db/commands/content/commands.h"

using namespace quorlen;
using quorlen::testing::ContentTest;

namespace {
// Runs the integrity command over three states of the store: freshly migrated, loaded with
// orphaned rows, and with a table dropped. The report lists checks that each have a name, a
// violation count, a passed flag and some sample texts. The tests tie these together: a check
// passes exactly when its count is zero, and samples stop at ten while counts do not.
class IntegrityReport : public ContentTest {
protected:
    IntegrityReport() { add_commands(content::register_commands); }
    // Indexes the checks by name, so that the orphan test does not depend on their order.
    std::map<std::string, Json> checks(const Json& report) {
        std::map<std::string, Json> out;
        for (const auto& c : report["checks"]) out[c["name"]] = c;
        return out;
    }
};
}  // namespace

TEST_F(IntegrityReport, CleanStorePasses) {
    auto report = ok("db_verify_integrity");
    EXPECT_EQ(report["allPassed"], true);
    // The size must hold before index 11 is read. First and last names pin the order of the
    // report.
    ASSERT_EQ(report["checks"].size(), 12u);
    EXPECT_EQ(report["checks"][0]["name"], "orphaned_canvas_positions_no_element");
    EXPECT_EQ(report["checks"][11]["name"], "pragma_integrity_check");
    for (const auto& c : report["checks"]) EXPECT_EQ(c["violationCount"], 0) << c["name"];
}

TEST_F(IntegrityReport, OrphansAreCountedWithBoundedSamples) {
    sql(*read_file(quorlen::testing::fixtures_dir() / "content" / "orphans.sql"));
    auto report = ok("db_verify_integrity");
    EXPECT_EQ(report["allPassed"], false);
    auto c = checks(report);
    // A null first_sample means that the sample text is not compared, either because there is none
    // or because only the number matters.
    struct Expect {
        const char* name;
        int count;
        const char* first_sample;
    } expected[] = {
        {"orphaned_canvas_positions_no_element", 1, "cp-noel (element_id=e-missing)"},
        {"orphaned_canvas_positions_no_note", 1, "cp-nonote (note_id=note-missing)"},
        // Only kinds whose source lives in this store; a soft-deleted meeting still counts as present.
        {"elements_with_broken_source_id", 1, "e-card (type=note_card, source_id=card-gone)"},
        // e-page stands in its owner page's columns.
        {"active_elements_missing_owner_canvas_position", 0, nullptr},
        {"orphaned_transcript_lines", 1, "t-lost (meeting_id=m-gone)"},
        {"orphaned_speakers", 25, nullptr},
        // A task without a meeting is no orphan.
        {"orphaned_actions", 1, "a-lost (meeting_id=m-gone)"},
        {"notes_with_missing_workspace", 1, "n-lost (workspace_id=ws-gone)"},
        // Every foreign-key violation is counted, ten are shown.
        {"pragma_foreign_key_check", 30, nullptr},
        {"pragma_integrity_check", 0, nullptr},
    };
    for (const auto& e : expected) {
        const auto& check = c[e.name];
        EXPECT_EQ(check["violationCount"], e.count) << e.name;
        EXPECT_EQ(check["passed"], e.count == 0) << e.name;
        // The cap in numbers: 25 speakers and 30 foreign key violations each show 10 samples, a
        // count of 1 shows 1, and 0 shows none.
        EXPECT_EQ(check["sampleViolations"].size(), std::min<size_t>(e.count, 10)) << e.name;
        if (e.first_sample) {
            EXPECT_EQ(check["sampleViolations"][0], e.first_sample) << e.name;
        }
    }
    EXPECT_EQ(c["pragma_foreign_key_check"]["sampleViolations"][0].get<std::string>().rfind("table=", 0), 0u);
}

TEST_F(IntegrityReport, MissingTableFailsWithoutReport) {
    sql("DROP TABLE summaries;");
    // A check that cannot run fails the whole command with the database's own message, instead of
    // being reported as one failed check.
    EXPECT_EQ(err("db_verify_integrity"), "no such table: summaries");
}
