// Input records, their JSON decoding and the folding of page columns.
#include <gtest/gtest.h>

#include "db/commands/content/page_layout.h"
#include "db/commands/content/records.h"

using namespace quorlen;
using namespace quorlen::content;

TEST(ContentRecords, InputDecodingRules) {
    struct Case {
        const char* what;
        // Lambdas without captures convert to this plain function pointer, so decoders of three
        // record types fit one table. Each wrapper drops the decoded record and passes on only
        // success or the error text.
        Result<bool> (*decode)(const Json&);
        const char* json;
        const char* error;  // nullptr: decodes
    };
    auto canvas = [](const Json& v) -> Result<bool> { auto r = from_json<UpsertCanvasPositionInput>(v); if (!r) return fail(r.error()); return true; };
    auto note = [](const Json& v) -> Result<bool> { auto r = from_json<CreateNoteInput>(v); if (!r) return fail(r.error()); return true; };
    auto page = [](const Json& v) -> Result<bool> { auto r = from_json<PagePositionUpdate>(v); if (!r) return fail(r.error()); return true; };
    // Real-valued fields take JSON integers, but integer fields refuse anything written as a real.
    // `1e3` is a whole number and still fails, because the exponent makes it a floating point
    // value. A null optional count and the unknown key `colour` both decode.
    const Case cases[] = {
        {"integer x", canvas, R"({"elementId":"","noteId":"n","x":10,"y":0,"width":1,"height":1,"zIndex":2})", nullptr},
        {"fractional zIndex", canvas, R"({"elementId":"","noteId":"n","x":1,"y":0,"width":1,"height":1,"zIndex":1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {"exponent zIndex", canvas, R"({"elementId":"","noteId":"n","x":1,"y":0,"width":1,"height":1,"zIndex":1e3})",
         "invalid type: floating point `1000.0`, expected i64"},
        {"count out of range", note, R"({"workspaceId":"w","title":"t","pageColumnCount":3000000000})",
         "invalid value: integer `3000000000`, expected i32"},
        {"null count", note, R"({"workspaceId":"w","title":"t","pageColumnCount":null,"colour":"red"})", nullptr},
        {"missing title", note, R"({"workspaceId":"w"})", "missing field `title`"},
        {"array form", page, R"(["p1", 0, 2])", nullptr},
        {"short array", page, R"(["p1", 0])", "invalid length 2, expected struct PagePositionUpdate with 3 elements"},
        {"not a record", page, R"("p1")", "invalid type: string \"p1\", expected struct PagePositionUpdate"},
    };
    for (const auto& c : cases) {
        auto r = c.decode(Json::parse(c.json));
        if (c.error) {
            // ASSERT leaves the test when a bad input decodes, so the next line never asks a
            // successful result for its error.
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
        } else {
            EXPECT_TRUE(r) << c.what << ": " << r.error();
        }
    }
    // The array form assigns by position, so the third element, 2, lands in order_in_column.
    auto arr = from_json<PagePositionUpdate>(Json::parse(R"(["p1", 0, 2])"));
    EXPECT_EQ(arr->id, "p1");
    EXPECT_EQ(arr->order_in_column, 2);
    // This reuses the first row of the table, so the "integer x" case has to stay first.
    auto x = from_json<UpsertCanvasPositionInput>(Json::parse(cases[0].json));
    EXPECT_EQ(x->x, 10.0);
}

TEST(ContentRecords, RowJsonKeepsEveryKeyAndWritesRealsWithFraction) {
    CanvasPositionRow p{"cp", "e", "n", 0, 5, 320, 200, 3, "c", "u"};
    // The expected text fixes the key order too. The reals gain a fraction (5 becomes 5.0), while
    // zIndex stays the integer 3.
    EXPECT_EQ(dump_json(to_json(p)),
              R"({"id":"cp","elementId":"e","noteId":"n","x":0.0,"y":5.0,"width":320.0,"height":200.0,"zIndex":3,)"
              R"("createdAt":"c","updatedAt":"u"})");
    NoteRow n{"n", "w", std::nullopt, "T", 0, "c", "u", std::nullopt, "canvas", std::nullopt};
    auto j = to_json(n);
    // contains() has to come first: operator[] on a mutable Json inserts a null for a missing key,
    // so is_null() alone would pass even if the key had been left out.
    EXPECT_TRUE(j.contains("parentId") && j["parentId"].is_null());
    EXPECT_TRUE(j.contains("pageColumnCount") && j["pageColumnCount"].is_null());
}

namespace {
std::vector<PagePositionRow> page(std::initializer_list<std::tuple<const char*, int, int>> cells) {
    std::vector<PagePositionRow> rows;
    for (auto [id, col, ord] : cells) rows.push_back(PagePositionRow{id, "e", "n", col, ord, "", ""});
    // The listing comes in the natural order.
    std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) {
        // Sorting by column and then by order, with a stable sort, leaves equal cells in the order
        // the case lists them. The "ties keep listing order" case depends on that.
        return std::pair(a.column_index, a.order_in_column) < std::pair(b.column_index, b.order_in_column);
    });
    return rows;
}
// Writes each move as "id->column,order " with a trailing space, so an empty list of moves gives
// an empty string.
std::string moves_text(const std::vector<PagePositionUpdate>& moves) {
    std::string out;
    for (const auto& m : moves) out += m.id + "->" + std::to_string(m.column_index) + "," + std::to_string(m.order_in_column) + " ";
    return out;
}
}  // namespace

// In the worked example the new last column is 1. b0 and b1 already sit at 0 and 1 there, b5
// closes up to 2, and c0 and c2 follow as 3 and 4. Only positions that change are reported, so a0,
// b0 and b1 are missing from the result.
TEST(ContentRecords, ColumnFolding) {
    struct Case {
        const char* what;
        std::vector<PagePositionRow> listing;
        // A null column count is passed as 0. Without a drop from old to new nothing moves, and
        // even the gap before b9 in "same count" stays open.
        int old_count, new_count;
        const char* moves;
    } cases[] = {
        {"three to two (worked example)",
         page({{"a0", 0, 0}, {"b0", 1, 0}, {"b1", 1, 1}, {"b5", 1, 5}, {"c0", 2, 0}, {"c2", 2, 2}}), 3, 2,
         "b5->1,2 c0->1,3 c2->1,4 "},
        {"closes gaps in the last column", page({{"x3", 1, 3}, {"x7", 1, 7}}), 3, 2, "x3->1,0 x7->1,1 "},
        {"three to one", page({{"a0", 0, 0}, {"a4", 0, 4}, {"b0", 1, 0}, {"c1", 2, 1}}), 3, 1,
         "a4->0,1 b0->0,2 c1->0,3 "},
        {"same count", page({{"b9", 1, 9}, {"c0", 2, 0}}), 2, 2, ""},
        {"growing", page({{"a0", 0, 3}}), 1, 3, ""},
        {"null count never folds", page({{"b0", 1, 0}, {"c0", 2, 0}}), 0, 1, ""},
        {"empty last column", page({{"a0", 0, 0}, {"c4", 2, 4}, {"c8", 2, 8}}), 3, 2, "c4->1,0 c8->1,1 "},
        {"ties keep listing order", page({{"p", 1, 2}, {"q", 1, 2}}), 3, 2, "p->1,0 q->1,1 "},
        {"negative columns stay", page({{"neg", -1, 0}, {"c0", 2, 0}}), 3, 2, "c0->1,0 "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(moves_text(compute_column_fold(c.listing, c.old_count, c.new_count)), c.moves) << c.what;
}
