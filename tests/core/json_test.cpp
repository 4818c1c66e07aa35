#include <gtest/gtest.h>

#include "core/json.h"
#include "core/json_convert.h"

using quorlen::Json;

TEST(JsonWriter, FloatsUseShortestFormWithWholeValuesKeepingPointZero) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},       {0.5, "0.5"},         {100.0, "100.0"},       {0.15, "0.15"},
        {1e20, "1e20"},     {1e-7, "1e-7"},       {-2.5, "-2.5"},         {1e15, "1000000000000000.0"},
        {1e16, "1e16"},     {0.0001, "0.0001"},   {123456.789, "123456.789"}, {0.0, "0.0"},
        {1.5e-10, "1.5e-10"},
    };
    for (const auto& c : cases) EXPECT_EQ(quorlen::format_json_number(c.value), c.text) << c.value;
    EXPECT_EQ(quorlen::dump_json(Json(quorlen::json_f32(0.3f))), "0.3");
    EXPECT_EQ(quorlen::dump_json(Json(quorlen::json_f32(0.75f))), "0.75");
}

TEST(JsonWriter, EscapesAndKeepsOrder) {
    Json j = Json::object();
    j["z"] = "line\nquote\" back\\ \x01 é /";
    j["a"] = Json::array({1, nullptr, true});
    EXPECT_EQ(quorlen::dump_json(j), R"({"z":"line\nquote\" back\\ \u0001 é /","a":[1,null,true]})");
    EXPECT_EQ(quorlen::dump_json(j, true),
              "{\n  \"z\": \"line\\nquote\\\" back\\\\ \\u0001 é /\",\n  \"a\": [\n    1,\n    null,\n    true\n  ]\n}");
    EXPECT_EQ(quorlen::dump_json(Json::object(), true), "{}");
}

TEST(JsonReader, StrictRulesAndPositions) {
    quorlen::JsonReadOptions strict{.allow_bom = false, .allow_duplicate_keys = false};
    auto dup = quorlen::parse_json("{\n  \"a\": 1,\n  \"a\": 2}", strict);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "duplicate field `a` at line 3 column 8");
    auto lenient = quorlen::parse_json("{\"a\": 1, \"a\": 2}");
    ASSERT_TRUE(lenient);
    EXPECT_EQ((*lenient)["a"], 2);

    auto bom = quorlen::parse_json("\xEF\xBB\xBF{}", strict);
    ASSERT_FALSE(bom);
    EXPECT_NE(bom.error().find("byte-order mark"), std::string::npos);
    EXPECT_TRUE(quorlen::parse_json("\xEF\xBB\xBF{}"));

    for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "01", "\"\\x\"", "nul", "{} x", "\"a\nb\""})
        EXPECT_FALSE(quorlen::parse_json(bad)) << bad;

    auto ok = quorlen::parse_json(R"({"s":"\u00e9\ud83d\ude00","n":-12,"u":18446744073709551615,"f":1.5e3})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["s"], "é😀");
    EXPECT_EQ((*ok)["n"], -12);
    EXPECT_EQ((*ok)["u"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ((*ok)["f"], 1500.0);
    // key order is kept
    EXPECT_EQ(quorlen::dump_json(*quorlen::parse_json(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
}

TEST(JsonConvert, TypedReadsNameWhatWasFound) {
    EXPECT_EQ(quorlen::from_json<std::string>(Json(nullptr)).error(), "invalid type: null, expected a string");
    EXPECT_EQ(quorlen::from_json<bool>(Json("true")).error(), "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(quorlen::from_json<std::uint16_t>(Json(65536)).error(), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(quorlen::from_json<std::uint16_t>(Json(-1)).error(), "invalid value: integer `-1`, expected u16");
    EXPECT_FALSE(quorlen::from_json<std::int64_t>(Json(1.5)));
    EXPECT_EQ(*quorlen::from_json<std::uint16_t>(Json(65535)), 65535);
    EXPECT_EQ(*quorlen::from_json<double>(Json(2)), 2.0);
    auto v = quorlen::from_json<std::vector<std::string>>(Json::array({"a", "b"}));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 2u);
}
