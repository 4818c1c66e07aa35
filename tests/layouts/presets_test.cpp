/*
 * Checks the built-in layout presets and the seeding that writes them at start-up. The first tests
 * build the rows in memory and compare ids, JSON and spec text with fixed values. The seeding
 * tests run the start-up function on a migrated database, alter the table between runs and read
 * back what was restored. They hold the connection only inside short blocks before seeding,
 * because seeding needs the database lock itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/fs.h"
#include "core/log.h"
#include "core/uuid.h"
#include "layouts/presets.h"
#include "layouts/store.h"
#include "support/migrated_db.h"

namespace quorlen::layouts {
namespace {

std::filesystem::path golden_path() { return testing::fixtures_dir() / "layouts" / "preset_rows.json"; }

// Keeps the order of the rows, so the golden text pins down the catalogue order as well as the
// contents.
Json rows_json(const std::vector<LayoutRecord>& rows) {
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(layout_record_to_json(r));
    return out;
}

TEST(LayoutPresets, IdentifiersAreVersionFiveUuidsOfTheSlugs) {
    EXPECT_EQ(uuid_v5_dns("tidy-grid"), "bcf7fb7f-f89c-5492-8814-0c8542171459");
    EXPECT_EQ(preset_lane_id("tidy-grid", 0), "74384908-585e-5d10-a1f6-17de855ebf5d");
    // The table is in catalogue order and is compared by index. An id depends on its slug alone,
    // so a renamed slug means a new id, and seeding would then add a row beside the old one
    // instead of replacing it.
    const std::pair<const char*, const char*> catalogue[] = {
        {"tidy-grid", "bcf7fb7f-f89c-5492-8814-0c8542171459"},
        {"columns-by-type", "a7c49ab4-de71-5802-b4d4-d9e45219cf34"},
        {"meeting-rollup", "6defb69d-32aa-5e6b-bfe2-2831f16bfb69"},
        {"cascade-stack", "b4e20150-f974-56e0-b04b-3fa73a25a724"},
        {"type-clusters", "cebe6576-b225-5dbd-bf71-d6c46558ef80"},
        {"priority-stack", "ff4184cb-ca07-5b0f-b239-1a39bc35818b"},
        {"timeline", "54a658ab-c1f8-5b9c-a290-8b18ab5123b3"},
        {"kanban-by-status", "45b6c8be-2a5c-53f9-8027-469711f9e879"},
        {"focus", "17875a03-a8a0-5490-83b5-19c732a95950"},
        {"storyboard", "cfbee979-a771-5170-bb07-bf9595415fbf"},
        {"reading-layout", "5cf16de6-68ad-5442-92be-be88f8e7b58e"},
        {"transcript-first", "0a7adb6b-268f-53d1-ba6c-d55d3f30d7d7"},
        {"gallery", "d2752ef1-f1a1-50e0-b94d-3bff52fc2c46"},
        {"source-sorted", "39383631-9739-55ae-94c5-94ac75a3e607"},
        {"columns-by-type-note", "96b5bfa0-f111-5f84-bcdd-4d611b39a96e"},
    };
    auto rows = build_layout_presets();
    // Has to stop the test on a mismatch, since the loop uses the row index to read the table
    // above.
    ASSERT_EQ(rows.size(), 15u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(uuid_v5_dns(catalogue[i].first), catalogue[i].second) << catalogue[i].first;
        EXPECT_EQ(rows[i].id, catalogue[i].second) << "catalogue place " << i + 1;
    }
}

// The rows as they are written at every start, compared with the checked-in file. Set
// QUORLEN_UPDATE_GOLDEN=1 to rewrite it after a deliberate change.
TEST(LayoutPresets, RowsMatchTheGoldenFile) {
    const auto rows = build_layout_presets();
    const std::string text = dump_json(rows_json(rows), true) + "\n";
    // It is enough that the variable is set, whatever its value. The test is then skipped, so a
    // run that rewrote the file does not pass for a comparison.
    if (std::getenv("QUORLEN_UPDATE_GOLDEN")) {
        std::ofstream(golden_path()) << text;
        GTEST_SKIP() << "golden file rewritten";
    }
    auto golden = read_file(golden_path());
    ASSERT_TRUE(golden) << golden.error();
    EXPECT_EQ(text, *golden);
    // Building again would show up any current time or random id that had slipped into a row.
    EXPECT_EQ(dump_json(rows_json(build_layout_presets())), dump_json(rows_json(rows))) << "building twice is identical";

    for (const auto& row : rows) {
        auto spec = parse_json(row.spec_json);
        ASSERT_TRUE(spec) << row.id;
        // Sorting the keys and writing the text again must change nothing.
        EXPECT_EQ(dump_json(sorted_json(*spec)), row.spec_json) << "compact text with keys in byte order";
        // Id and scope are held twice, in the row and inside its spec text, and the two must
        // agree.
        EXPECT_EQ((*spec)["id"], row.id);
        EXPECT_EQ((*spec)["scope"], scope_word(row.scope));
        // The presets are also valid input for the strict reader.
        auto read = read_layout_spec(row.spec_json);
        EXPECT_TRUE(read) << row.id << ": " << (read ? "" : read.error());
    }
}

// The migrated table holds no layouts yet, and the row counts below rely on that.
class LayoutSeeding : public testing::MigratedDbTest {};

TEST_F(LayoutSeeding, RestoresPresetsAndLeavesEverythingElse) {
    ASSERT_TRUE(seed_presets_at_startup(db_.state()));
    {
        auto conn = db_.lock();
        // All 15 presets carry one fixed time, not the time of seeding, so every start writes the
        // same values.
        ASSERT_EQ(conn->query_int("SELECT COUNT(*) FROM canvas_layouts WHERE kind = 'preset' AND pinned = 0 "
                                  "AND created_at = '2026-01-01T00:00:00Z' AND updated_at = created_at")
                      .value(),
                  15);
        // Edits one preset, deletes another, and adds two rows with ids outside the catalogue, one
        // of them with kind preset.
        ASSERT_TRUE(conn->exec("UPDATE canvas_layouts SET name = 'Mine', pinned = 1, last_used_at = 'x' "
                               "WHERE id = 'bcf7fb7f-f89c-5492-8814-0c8542171459';"
                               "DELETE FROM canvas_layouts WHERE id = '17875a03-a8a0-5490-83b5-19c732a95950';"
                               "INSERT INTO canvas_layouts (id, name, kind, scope, spec_json, created_at, updated_at) "
                               "VALUES ('own-preset', 'Own', 'preset', 'canvas', '{}', 't', 't'),"
                               "       ('user-1', 'User', 'user', 'note', '{}', 't', 't');"));
    }
    ASSERT_TRUE(seed_presets_at_startup(db_.state()));
    auto conn = db_.lock();
    // Joins three columns into one text: "Tidy Grid", then 0 for not pinned, then "-" for never
    // used. A pin or a last use on a preset is therefore lost at the next start.
    EXPECT_EQ(conn->query_text("SELECT name || pinned || IFNULL(last_used_at, '-') FROM canvas_layouts "
                               "WHERE id = 'bcf7fb7f-f89c-5492-8814-0c8542171459'")
                  .value(),
              "Tidy Grid0-");
    // 15 presets and the 2 added rows. Seeding goes by id, so even the added row of kind preset is
    // left alone.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM canvas_layouts").value(), 17) << "a deleted preset is back";
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM canvas_layouts WHERE id IN ('own-preset', 'user-1')").value(), 2);
}

TEST_F(LayoutSeeding, FailingInsertKeepsEarlierRowsAndStartUpGoesOn) {
    {
        auto conn = db_.lock();
        // The third preset's insert is refused.
        ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse_third BEFORE INSERT ON canvas_layouts "
                               "WHEN NEW.id = '6defb69d-32aa-5e6b-bfe2-2831f16bfb69' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    // Makes sure that a warning found below comes from this seeding and not from an earlier test.
    log::clear_recent_lines();
    ASSERT_TRUE(seed_presets_at_startup(db_.state())) << "a failed insert does not stop start-up";
    auto conn = db_.lock();
    // The two presets before the refused one stay and the later ones are not tried, so the inserts
    // are not undone as a group.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM canvas_layouts").value(), 2);
    bool warned = false;
    for (const auto& line : log::recent_lines())
        warned |= line.find("Failed to seed layout presets: seed_presets: insert refused") != std::string::npos;
    EXPECT_TRUE(warned);
}

TEST_F(LayoutSeeding, PoisonedLockStopsStartUp) {
    // The guard is a temporary that is released at the end of this statement, so seeding finds the
    // lock free but poisoned. Unlike a refused insert, this is returned as an error.
    db_.state().conn.lock().value().poison();
    auto seeded = seed_presets_at_startup(db_.state());
    ASSERT_FALSE(seeded);
    EXPECT_EQ(seeded.error(), "DB mutex poisoned before seeding layout presets");
}

}  // namespace
}  // namespace quorlen::layouts
