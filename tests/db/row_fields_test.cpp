// Records described once: a field list reads a row under each column policy, writes the JSON
// object in list order and decodes a command argument with the argument reader's texts.
#include <gtest/gtest.h>

#include "db/row_fields.h"

namespace {

struct Sample {
    std::string id;
    std::optional<std::string> note;
    std::int32_t count = 0;
    bool on = false;
    double size = 0;
    std::vector<std::string> extra;  // filled by the caller, not from a column
};

}  // namespace

template <>
struct quorlen::fields::Record<Sample> {
    static constexpr const char* name = "Sample";
    // The list order is also the order of the elements when an argument comes as an array. Entry i
    // of `columns` belongs to field i of this list, so the two must change together: `on` is field
    // 3 and reads column 4, `size` is field 4 and reads column 3.
    static constexpr auto list =
        std::tuple{required("id", &Sample::id), optional("note", &Sample::note), required("count", &Sample::count),
                   required("on", &Sample::on), required("size", &Sample::size), required("extra", &Sample::extra)};
    // The JSON order is not the column order: `on` is the last column.
    static constexpr std::array<int, 6> columns = {0, 1, 2, 4, 3, quorlen::db::rows::kNoColumn};
};

namespace {

using quorlen::db::Connection;
using quorlen::db::Statement;
namespace rows = quorlen::db::rows;

// One row of `values` selected as the columns id, note, count, size, on.
Statement select_row(Connection& conn, const std::string& values) {
    auto stmt = conn.prepare("SELECT " + values);
    EXPECT_TRUE(stmt) << stmt.error();
    auto has = stmt->step();
    EXPECT_TRUE(has && *has);
    // The statement is returned already stepped onto its row, so the caller can read from it
    // without another step.
    return std::move(*stmt);
}

TEST(RowFields, ReadsByTypeAndWritesTheListOrder) {
    auto conn = *Connection::open_memory();
    // Here `size` is stored as an integer and still fills a double, which is why the JSON shows
    // 2.0.
    auto stmt = select_row(conn, "'a' AS id, NULL AS note, 7 AS count, 2 AS size, 1 AS on_");
    auto sample = rows::read<Sample>(stmt);
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(quorlen::dump_json(rows::to_json(*sample)),
              R"({"id":"a","note":null,"count":7,"on":true,"size":2.0,"extra":[]})");

    struct Case {
        const char* values;
        const char* error;
    };
    // Values stand in column order, so `size` comes before `on`. Each row breaks one column;
    // 4294967296 is 2^32, an integer by type but too big for the 32-bit `count`, so it gets the
    // range error instead of the type error.
    const Case cases[] = {
        {"NULL AS id, NULL, 1, 1.5, 0", "Invalid column type Null at index: 0, name: id"},
        {"'a', 5 AS note, 1, 1.5, 0", "Invalid column type Integer at index: 1, name: note"},
        {"'a', NULL, '1' AS count, 1.5, 0", "Invalid column type Text at index: 2, name: count"},
        {"'a', NULL, 4294967296, 1.5, 0", "Integral value out of range at index 2: 4294967296"},
        {"'a', NULL, 1, 'big' AS size, 0", "Invalid column type Text at index: 3, name: size"},
        {"'a', NULL, 1, 1.5, 0.5 AS on_", "Invalid column type Real at index: 4, name: on_"},
    };
    for (const auto& c : cases) {
        auto row = select_row(conn, c.values);
        auto bad = rows::read<Sample>(row);
        ASSERT_FALSE(bad) << c.values;
        EXPECT_EQ(bad.error(), c.error) << c.values;
    }
}

TEST(RowFields, LooseTakesWhatIsStoredAndUtf8TextRefusesBrokenText) {
    auto conn = *Connection::open_memory();
    // Under Loose a NULL becomes an empty string or 0, the text '2.5' becomes a number, and the
    // nonzero 3 counts as true.
    auto loose_row = select_row(conn, "NULL, NULL, NULL, '2.5', 3");
    auto loose = rows::read<Sample, rows::Loose>(loose_row);
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->id, "");
    EXPECT_EQ(loose->count, 0);
    EXPECT_EQ(loose->size, 2.5);
    EXPECT_TRUE(loose->on);

    // The byte C3 opens a two-byte UTF-8 sequence, but 28 cannot continue one. The default policy
    // accepts the text, and only Utf8Text refuses the same row.
    auto broken = select_row(conn, "CAST(X'C328' AS TEXT), NULL, 1, 1.5, 0");
    EXPECT_TRUE(rows::read<Sample>(broken));
    auto checked = rows::read<Sample, rows::Utf8Text>(broken);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "invalid UTF-8 at index: 0");
}

TEST(RowFields, ArgumentsKeepTheRecordReadersTexts) {
    using quorlen::Json;
    // `note` is left out, which an optional field allows, and the integer 1 is accepted for the
    // double `size`.
    auto object = quorlen::fields::read_argument<Sample>(
        Json{{"id", "a"}, {"count", 2}, {"on", false}, {"size", 1}, {"extra", Json::array({"x"})}});
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->extra, std::vector<std::string>{"x"});
    EXPECT_FALSE(object->note);

    // Array elements follow the field list, not the columns: `on` (true) comes before `size`
    // (1.5), and null stands for the absent `note`.
    auto array = quorlen::fields::read_argument<Sample>(Json::array({"a", nullptr, 1, true, 1.5, Json::array()}));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->count, 1);

    EXPECT_EQ(quorlen::fields::read_argument<Sample>(Json::array({"a"})).error(),
              "invalid length 1, expected struct Sample with 6 elements");
    // `on`, `size` and `extra` are missing too, but the error names just `count`, the first
    // required field absent in list order.
    EXPECT_EQ(quorlen::fields::read_argument<Sample>(Json{{"id", "a"}}).error(), "missing field `count`");
    EXPECT_EQ(quorlen::fields::read_argument<Sample>(Json("x")).error(),
              "invalid type: string \"x\", expected struct Sample");
}

}  // namespace
