/*
 * Checks how an integration catalogue is read from JSON, which errors it gives, and how its
 * entries are written back. The loader tests work through process-wide state: the resource root,
 * the cached catalogue and the recent log lines, which the fixture class sets up for each test and
 * partly resets afterwards. Each of them puts a file in place, loads it, then looks at the list,
 * the error text or the logged warnings. The reader tests below them skip that state and hand
 * parsed JSON or text straight to the parsing functions.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.h"
#include "core/log.h"
#include "integrations/manifest.h"
#include "llm/cloud_registry.h"
#include "support/temp_home.h"

namespace quorlen::integrations {
namespace {

namespace fs = std::filesystem;

// A resource folder of its own holding one of the fixture catalogues.
class CatalogLoader : public testing::TempHomeTest {
protected:
    // The cache outlives a single test, so it is emptied once the root points at the new folder;
    // otherwise a list loaded earlier would be returned in place of this test's file. Old log
    // lines go too, because warnings() counts whatever is there.
    CatalogLoader() : root_(testing::make_temp_dir("quorlen-catalog")) {
        fs::create_directories(root_ / "resources");
        llm::set_resource_root(root_);
        reset_catalog_cache_for_tests();
        log::clear_recent_lines();
    }
    // The root override and the cache are dropped along with the folder, so that later tests in
    // the same process do not get a deleted path or this test's list.
    ~CatalogLoader() override {
        llm::set_resource_root(std::nullopt);
        reset_catalog_cache_for_tests();
        fs::remove_all(root_);
    }
    // Tests call this more than once, or after write_catalog, hence the overwrite: copy_file
    // reports an error by default when the target exists.
    void use_fixture(const std::string& name) {
        fs::copy_file(testing::fixtures_dir() / "integrations" / name, catalog_path(),
                      fs::copy_options::overwrite_existing);
    }
    // A failed ASSERT_TRUE returns from this helper alone; the calling test is marked failed but
    // carries on.
    void write_catalog(const std::string& text) { ASSERT_TRUE(write_file_atomic(catalog_path(), text)); }
    fs::path catalog_path() const { return root_ / "resources" / "integrations.json"; }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& line : log::recent_lines())
            if (line.find("skipping malformed integration") != std::string::npos) out.push_back(line);
        return out;
    }

    fs::path root_;
};

TEST_F(CatalogLoader, GoodFileIsReadOnceAndWrittenWithEveryKey) {
    use_fixture("good.json");
    auto list = load_integration_catalog();
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    // The 25 keys include unset ones, which are written as null, an empty string, an empty array
    // or false, as the checks below show. Key order matters as well: the comparisons on dumped
    // text would fail if it changed.
    const Json first = manifest_to_json((*list)[0]);
    ASSERT_EQ(first.size(), 25u);
    EXPECT_EQ(first.begin().key(), "id");
    EXPECT_EQ(first["name"], "Tasks") << "a key written twice keeps its last value";
    EXPECT_FALSE(first.contains("colour"));
    EXPECT_EQ(first["iconRef"], nullptr);
    EXPECT_EQ(first["websiteUrl"], nullptr);
    EXPECT_EQ(first["supportUrl"], "");
    EXPECT_EQ(first["tags"], Json::array());
    EXPECT_EQ(first["changelog"], "");
    EXPECT_EQ(first["allowReviewSubmission"], false);
    EXPECT_EQ(dump_json(first["permissions"]),
              R"([{"granted":true,"name":"Write","description":"writes"},{"granted":true,"name":"Read","description":"reads"}])");
    EXPECT_EQ(dump_json(first["surfaces"]),
              R"({"toolbar":{"icon":"KanbanSquare","label":"Tasks","componentRef":"task-board.modal","expandsTo":null},)"
              R"("canvasCardType":null,"settingsSection":null,"edgePanel":null})");
    // Counts are signed and not range-checked, so -5 passes through. The review rating of 255 just
    // below is the largest value its 8-bit field takes.
    EXPECT_EQ(dump_json(first["rating"]), R"({"average":4.0,"count":-5})");
    EXPECT_EQ(dump_json(first["reviews"]),
              R"([{"id":"r","author":"a","rating":255,"date":"d","title":null,"body":"b","helpfulCount":0}])");
    const Json second = manifest_to_json((*list)[1]);
    EXPECT_EQ(second["surfaces"]["canvasCardType"]["type"], "card");
    EXPECT_EQ(second["surfaces"]["toolbar"], nullptr);
    EXPECT_EQ(second["rating"]["average"], nullptr) << "beyond single precision is written as null";

    // Cached: damaging the file changes nothing for the rest of the run.
    write_catalog("not json");
    auto again = load_integration_catalog();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->size(), 2u);
}

TEST_F(CatalogLoader, WholeFileFailuresCacheNothing) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // Columns count from 1 and mostly name the last character consumed. In {"integrations": null}
    // the value fills columns 18 to 21 and the error names the closing brace at 22; with {} as the
    // value that brace is at 20. For trailing text the column is that of the stray x, 22.
    const Case cases[] = {
        {"empty file", "", "parse catalog: EOF while parsing a value at line 1 column 0"},
        {"empty root object", "{}", "parse catalog: missing field `integrations` at line 1 column 2"},
        {"integrations null", R"({"integrations": null})",
         "parse catalog: invalid type: null, expected a sequence at line 1 column 22"},
        {"integrations an object", R"({"integrations": {}})",
         "parse catalog: invalid type: a map, expected a sequence at line 1 column 20"},
        {"text after the root", R"({"integrations": []} x)", "parse catalog: trailing characters at line 1 column 22"},
        {"root a string", R"("x")", "parse catalog: invalid type: string \"x\", expected struct CatalogFile at line 1 column 3"},
        {"array root too long", R"([[], 1])",
         "parse catalog: invalid length 2, expected fewer elements in array at line 1 column 7"},
    };
    // No cache reset between cases: each one must report its own error, which shows that a failed
    // load leaves nothing behind for the next.
    for (const auto& c : cases) {
        write_catalog(c.text);
        auto list = load_integration_catalog();
        ASSERT_FALSE(list) << c.what;
        EXPECT_EQ(list.error(), c.expected) << c.what;
    }
    for (const char* fixture : {"bom.json", "duplicate_root.json"}) {
        use_fixture(fixture);
        auto list = load_integration_catalog();
        ASSERT_FALSE(list) << fixture;
        EXPECT_TRUE(list.error().starts_with("parse catalog: ")) << list.error();
        EXPECT_NE(list.error().find(" at line 1 column "), std::string::npos) << list.error();
    }
    // duplicate_root.json, the last fixture of the loop, is still in place and is read afresh
    // here.
    EXPECT_NE(load_integration_catalog().error().find("duplicate field `integrations`"), std::string::npos);

    fs::remove(catalog_path());
    auto missing = load_integration_catalog();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("read catalog at " + catalog_path().string() + ": ")) << missing.error();
    // The byte 0xff cannot occur in UTF-8. The text is refused as a read failure, with the path in
    // the message, before any JSON error with a line and column.
    write_catalog("{\"integrations\": [\"\xff\"]}");
    EXPECT_EQ(load_integration_catalog().error(),
              "read catalog at " + catalog_path().string() + ": stream did not contain valid UTF-8");

    // The root may also be an array holding the fields by position: the inner [] is the
    // integrations list. One more element, as in [[], 1] above, is too many.
    write_catalog(R"([[]])");
    auto empty = load_integration_catalog();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    use_fixture("good.json");
    EXPECT_TRUE(load_integration_catalog()->empty()) << "an empty list is cached like any other";
}

TEST_F(CatalogLoader, MalformedEntriesAreSkippedWithTheirLabel) {
    use_fixture("one_bad_entry.json");
    auto list = load_integration_catalog();
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, "first");
    EXPECT_EQ((*list)[1].id, "last");
    // As a float widened to double, 4.7 would be about 4.6999998 and differ from the literal, so
    // the writer must give back the short decimal.
    EXPECT_EQ(manifest_to_json((*list)[0])["rating"]["average"], 4.7);
    auto lines = warnings();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("skipping malformed integration no-rating: missing field `rating`"), std::string::npos)
        << lines[0];
    // The label is the entry's id where one can be used, as with no-rating above, and ? otherwise,
    // as for the entry below that is a bare string.
    EXPECT_NE(lines[1].find("skipping malformed integration ?: invalid type: integer `7`, expected a string"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("skipping malformed integration ?: invalid type: string \"just text\", expected struct "
                            "IntegrationManifest"),
              std::string::npos)
        << lines[2];
}

// One entry's fields, each case changing one key of a complete entry.
TEST(IntegrationManifestReader, FieldRules) {
    // Holds just the required keys. Optional ones such as tags and changelog are left out, so a
    // case naming them adds the key.
    const Json base = parse_json(R"({"id":"x","name":"n","tagline":"t","description":"d","iconUrl":"u",
        "publisher":"p","version":"1","releaseDate":"r","category":"c","status":"s","pricing":"f",
        "surfaces":{},"rating":{"average":1,"count":1}})").value();
    struct Case {
        const char* key;
        const char* value;  // JSON text; empty: the key is removed
        const char* expected_error;  // empty: accepted
    };
    // Leaving a key out and setting it to null are different: tags may be absent but not null,
    // while websiteUrl takes null. Integer limits are tried on both sides, 4294967295 against
    // 4294967296 for order and 256 for a rating. Key names are case-sensitive, so "Label" leaves
    // label missing. Nested structs also accept arrays by position: a permission starts with
    // granted, which is why "a" is expected to be a boolean, and a review may omit its trailing
    // helpfulCount.
    const Case cases[] = {
        {"tags", "null", "invalid type: null, expected a sequence"},
        {"changelog", "null", "invalid type: null, expected a string"},
        {"allowReviewSubmission", "\"true\"", "invalid type: string \"true\", expected a boolean"},
        {"allowReviewSubmission", "1", "invalid type: integer `1`, expected a boolean"},
        {"version", "1", "invalid type: integer `1`, expected a string"},
        {"surfaces", "null", "invalid type: null, expected struct IntegrationSurfaces"},
        {"surfaces", "", "missing field `surfaces`"},
        {"surfaces", "[null,null,null,null,null]", "invalid length 5, expected fewer elements in array"},
        {"surfaces", R"({"toolbar":{"icon":"i","label":"l","componentRef":"c","expandsTo":3}})",
         "invalid type: integer `3`, expected a string"},
        {"surfaces", R"({"toolbar":{"icon":"i","Label":"l","componentRef":"c"}})", "missing field `label`"},
        {"surfaces", R"({"settingsSection":{"sectionId":"s","label":"l","icon":"i","order":4294967295,"moduleRef":"m"}})", ""},
        {"surfaces", R"({"settingsSection":{"sectionId":"s","label":"l","icon":"i","order":4294967296,"moduleRef":"m"}})",
         "invalid value: integer `4294967296`, expected u32"},
        {"surfaces", R"({"settingsSection":{"sectionId":"s","label":"l","icon":"i","order":3.0,"moduleRef":"m"}})",
         "invalid type: floating point `3.0`, expected u32"},
        {"permissions", "null", "invalid type: null, expected a sequence"},
        {"permissions", R"([["a","b",true]])", "invalid type: string \"a\", expected a boolean"},
        {"reviews", R"([{"id":"r","author":"a","rating":256,"date":"d","body":"b"}])",
         "invalid value: integer `256`, expected u8"},
        {"reviews", R"([{"id":"r","author":"a","rating":-1,"date":"d","body":"b"}])",
         "invalid value: integer `-1`, expected u8"},
        {"reviews", R"([{"id":"r","author":"a","rating":4.5,"date":"d","body":"b"}])",
         "invalid type: floating point `4.5`, expected u8"},
        {"reviews", R"([{"id":"r","author":"a","rating":4,"date":"d","body":"b","helpfulCount":null}])",
         "invalid type: null, expected i64"},
        {"reviews", R"([["r","a",4,"d",null,"b"]])", ""},
        {"screenshots", R"([{"src":"s"}])", "missing field `alt`"},
        {"rating", R"({"average":"4","count":1})", "invalid type: string \"4\", expected f32"},
        {"websiteUrl", "null", ""},
        {"unknownKey", R"({"anything":[1,2]})", ""},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        Json entry = base;
        if (*c.value) entry[c.key] = parse_json(c.value).value();
        else entry.erase(c.key);
        // The entry is already parsed, so these messages carry no line and column, unlike the
        // whole-file errors.
        auto m = read_manifest(entry);
        if (*c.expected_error) {
            // Must stop the test, since the next line reads an error that an accepted entry does
            // not have.
            ASSERT_FALSE(m) << c.key << " = " << c.value;
            EXPECT_EQ(m.error(), c.expected_error) << c.key << " = " << c.value;
        } else {
            EXPECT_TRUE(m) << c.key << " = " << c.value << ": " << (m ? "" : m.error());
        }
    }
}

TEST(IntegrationManifestReader, ShippedCatalogueLoadsWhole) {
    // Two levels above the fixtures folder lies the resources folder with the real catalogue, not
    // a test copy.
    auto text = read_file(testing::fixtures_dir().parent_path().parent_path() / "resources" / "integrations.json");
    ASSERT_TRUE(text) << text.error();
    log::clear_recent_lines();
    auto list = parse_integration_catalog(*text);
    ASSERT_TRUE(list) << list.error();
    // A malformed entry is skipped without failing the parse, so the count is what reveals it.
    // Adding or removing a shipped integration means changing this number.
    EXPECT_EQ(list->size(), 5u) << "no entry of the shipped catalogue is skipped";
    bool task_board = false;
    for (const auto& m : *list) task_board |= m.id == "task-board";
    EXPECT_TRUE(task_board);
}

}  // namespace
}  // namespace quorlen::integrations
