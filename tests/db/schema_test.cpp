#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/fs.h"
#include "schema_description.h"
#include "support/migrated_db.h"

using namespace quorlen;

namespace {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace

// The migrated schema equals the committed description of every table, column, key, check,
// index and trigger. QUORLEN_WRITE_SCHEMA=<file> writes what the migrations made, for a diff.
TEST(Schema, MigratedSchemaMatchesTheGoldenDescription) {
    quorlen::testing::MigratedDb mdb;
    auto conn = mdb.lock();
    const std::string actual = quorlen::testing::describe_schema(*conn);
    if (const char* out = std::getenv("QUORLEN_WRITE_SCHEMA")) std::ofstream(out) << actual;

    auto golden = read_file(std::filesystem::path(QUORLEN_DB_TEST_DATA) / "schema.golden.txt");
    ASSERT_TRUE(golden.has_value()) << golden.error();
    auto want = split_lines(*golden);
    auto got = split_lines(actual);
    // Report the first lines that differ, with the table they belong to.
    std::string table;
    size_t n = std::max(want.size(), got.size());
    int reported = 0;
    for (size_t i = 0; i < n && reported < 5; ++i) {
        std::string w = i < want.size() ? want[i] : "<end>";
        std::string g = i < got.size() ? got[i] : "<end>";
        if (w.starts_with("table ")) table = w;
        if (w != g) {
            ADD_FAILURE() << "in " << table << "\n  expected: " << w << "\n  actual:   " << g;
            ++reported;
        }
    }
    EXPECT_EQ(want.size(), got.size());
}
