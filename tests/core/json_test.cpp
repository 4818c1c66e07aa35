/*
 * Pins the text quorlen writes for JSON, and the values and exact error messages it gives when
 * reading. Writer tests go from a Json value through dump_json to a literal. Reader tests go
 * through parse_json and often dump the result again, so that one string checks values and key
 * order together. from_json is the further step from a parsed Json to a C++ type. Two table tests
 * also hold parse_json against a second judge: nlohmann's parser for UTF-8, and parse_json without
 * byte_members for byte arrays.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/json.h"
#include "core/utf8.h"
#include "core/json_convert.h"

using quorlen::Json;

// Size picks the form: 1e15 is still written in full as 1000000000000000.0 while 1e16 takes an
// exponent, and on the small side 0.0001 stays plain while 1e-7 does not. A whole value in plain
// form gets `.0`, which keeps it a float for whoever reads it back; exponent form gets none, as in
// 1e20. Negative zero keeps its sign.
TEST(JsonWriter, FloatsUseShortestFormWithWholeValuesKeepingPointZero) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},       {0.5, "0.5"},         {100.0, "100.0"},       {0.15, "0.15"},
        {1e20, "1e20"},     {1e-7, "1e-7"},       {-2.5, "-2.5"},         {1e15, "1000000000000000.0"},
        {1e16, "1e16"},     {0.0001, "0.0001"},   {123456.789, "123456.789"}, {0.0, "0.0"},
        {1.5e-10, "1.5e-10"}, {-24.0, "-24.0"},   {999999999999999.0, "999999999999999.0"}, {-0.0, "-0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(quorlen::format_json_number(c.value), c.text) << c.value;
    // 0.3f widened to double is about 0.3000000119, so formatting it as a double would show those
    // extra digits. json_f32 has to yield a value whose shortest text is that of the float.
    EXPECT_EQ(quorlen::dump_json(Json(quorlen::json_f32(0.3f))), "0.3");
    EXPECT_EQ(quorlen::dump_json(Json(quorlen::json_f32(0.75f))), "0.75");
}

TEST(JsonWriter, EscapesAndKeepsOrder) {
    Json j = Json::object();
    // Covers what must be escaped (newline, quote, backslash, a control byte) beside what must
    // pass through as it is (é and the slash). "z" is set before "a", so sorted keys would fail
    // the comparison.
    j["z"] = "line\nquote\" back\\ \x01 é /";
    j["a"] = Json::array({1, nullptr, true});
    EXPECT_EQ(quorlen::dump_json(j), R"({"z":"line\nquote\" back\\ \u0001 é /","a":[1,null,true]})");
    EXPECT_EQ(quorlen::dump_json(j, true),
              "{\n  \"z\": \"line\\nquote\\\" back\\\\ \\u0001 é /\",\n  \"a\": [\n    1,\n    null,\n    true\n  ]\n}");
    // Pretty output puts no line break inside an empty object.
    EXPECT_EQ(quorlen::dump_json(Json::object(), true), "{}");
    // Escapes at either end, side by side, and strings with nothing to escape or nothing at all.
    EXPECT_EQ(quorlen::dump_json(Json::array({"\t\"\"\x1f", "plain", ""})), R"(["\t\"\"\u001f","plain",""])");
    EXPECT_EQ(quorlen::dump_json(Json::array({"\b\f\r\x7f\x10", std::string("a\0b", 3)})), "[\"\\b\\f\\r\x7f\\u0010\",\"a\\u0000b\"]");
    // Integers at the ends of their ranges.
    EXPECT_EQ(quorlen::dump_json(Json::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), 0})),
              "[-9223372036854775808,18446744073709551615,0]");
}

TEST(JsonReader, StrictRulesAndPositions) {
    quorlen::JsonReadOptions strict{.allow_bom = false, .allow_duplicate_keys = false};
    auto dup = quorlen::parse_json("{\n  \"a\": 1,\n  \"a\": 2}", strict);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "duplicate field `a` at line 3 column 8");
    auto lenient = quorlen::parse_json("{\"a\": 1, \"a\": 2}");
    ASSERT_TRUE(lenient);
    // With default options a repeated key is accepted and the later value replaces the earlier
    // one.
    EXPECT_EQ((*lenient)["a"], 2);

    auto bom = quorlen::parse_json("\xEF\xBB\xBF{}", strict);
    ASSERT_FALSE(bom);
    EXPECT_NE(bom.error().find("byte-order mark"), std::string::npos);
    EXPECT_TRUE(quorlen::parse_json("\xEF\xBB\xBF{}"));

    // These fail under the default options too, which relax only the rules on repeated keys and
    // the byte-order mark among those tested here. The last one holds a raw newline inside a
    // string.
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

// The reader, the strict validator and nlohmann's own parser agree on every byte sequence: a
// string the reader lets through is one that every later check of the stored text accepts too.
TEST(JsonReader, RefusesExactlyWhatTheStrictUtf8CheckRefuses) {
    struct Case {
        const char* raw;  // the bytes between the quotes of a JSON string, escapes of JSON included
        bool valid;
        const char* what;
    } cases[] = {
        {"\xC2\x80", true, "U+0080, the first two-byte form"},
        {"\xDF\xBF", true, "U+07FF"},
        {"\xE0\xA0\x80", true, "U+0800, the first three-byte form"},
        {"\xED\x9F\xBF", true, "U+D7FF, just below the surrogates"},
        {"\xEE\x80\x80", true, "U+E000, just above the surrogates"},
        {"\xEF\xBF\xBF", true, "U+FFFF"},
        {"\xF0\x90\x80\x80", true, "U+10000, the first four-byte form"},
        {"\xF4\x8F\xBF\xBF", true, "U+10FFFF, the last code point"},
        {"\\ud83d\\ude00", true, "an escaped surrogate pair"},
        {"\\u0000", true, "an escaped NUL"},
        {"\xC0\xAF", false, "overlong '/' in two bytes"},
        {"\xC1\xBF", false, "overlong in two bytes"},
        {"\xE0\x80\xAF", false, "overlong '/' in three bytes"},
        {"\xF0\x80\x80\xAF", false, "overlong '/' in four bytes"},
        {"\xED\xA0\x80", false, "encoded surrogate U+D800"},
        {"\xED\xBF\xBF", false, "encoded surrogate U+DFFF"},
        {"\xED\xA0\xBD\xED\xB8\x80", false, "a surrogate pair encoded byte by byte"},
        {"\xF4\x90\x80\x80", false, "U+110000, above the last code point"},
        {"\xF5\x80\x80\x80", false, "a lead byte past F4"},
        {"\xFF", false, "a byte that never occurs"},
        {"\x80", false, "a stray continuation byte"},
        {"a\xC3", false, "a two-byte form cut short by the quote"},
        {"\xE2\x82", false, "a three-byte form cut short"},
        {"\xF0\x9F\x98", false, "a four-byte form cut short"},
        {"\xE2\x28\xA1", false, "a continuation byte replaced by ASCII"},
        {"\\ud800", false, "an escaped lone leading surrogate"},
        {"\\udc00", false, "an escaped lone trailing surrogate"},
        {"\\ud800\\u0041", false, "an escaped leading surrogate followed by a letter"},
        {"\\ud800x", false, "an escaped leading surrogate followed by raw text"},
    };
    for (const auto& c : cases) {
        const std::string raw = c.raw;
        // The same bytes are tried as a string value and as an object key, since both must obey
        // the same rule. A sequence cut short stands right before the closing quote here, so a
        // reader that took the quote for a continuation byte would be caught.
        for (const std::string& text : {"\"" + raw + "\"", "{\"" + raw + "\": 1}"}) {
            auto read = quorlen::parse_json(text);
            EXPECT_EQ(bool(read), c.valid) << c.what << " in " << text;
            EXPECT_EQ(nlohmann::json::accept(text), c.valid) << "nlohmann disagrees on " << c.what;
            if (read) {
                // The text is either a bare string or an object with one member, so the decoded
                // string is the root itself or the key of its first member.
                const std::string& s = read->is_string() ? read->get_ref<const std::string&>() : read->begin().key();
                EXPECT_TRUE(quorlen::is_valid_utf8(s)) << c.what;
            }
        }
        if (raw.find('\\') == std::string::npos) {
            EXPECT_EQ(quorlen::is_valid_utf8(raw), c.valid) << c.what;
        }
    }

    // The error names the fault and where it is; a document that ends mid-character is refused too.
    auto title = quorlen::parse_json("{\"title\": \"ab\xC0\xAF\"}");
    ASSERT_FALSE(title);
    // The column counts to the first bad byte: `{"title": "` takes 11 columns, `ab` takes 12 and
    // 13, and \xC0 is at 14.
    EXPECT_EQ(title.error(), "invalid unicode code point at line 1 column 14");
    EXPECT_FALSE(quorlen::parse_json("\"\xE2\x82"));
    EXPECT_FALSE(quorlen::parse_json("\"\xF0"));
}

TEST(JsonConvert, TypedReadsNameWhatWasFound) {
    EXPECT_EQ(quorlen::from_json<std::string>(Json(nullptr)).error(), "invalid type: null, expected a string");
    EXPECT_EQ(quorlen::from_json<bool>(Json("true")).error(), "invalid type: string \"true\", expected a boolean");
    // 65536 is one past the u16 maximum. A number of the right kind but out of range is an
    // "invalid value", whereas the wrong kind of JSON above is an "invalid type".
    EXPECT_EQ(quorlen::from_json<std::uint16_t>(Json(65536)).error(), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(quorlen::from_json<std::uint16_t>(Json(-1)).error(), "invalid value: integer `-1`, expected u16");
    // A fraction is refused instead of being cut to 1, but the other direction is allowed: the
    // integer 2 reads as the double 2.0 below.
    EXPECT_FALSE(quorlen::from_json<std::int64_t>(Json(1.5)));
    EXPECT_EQ(*quorlen::from_json<std::uint16_t>(Json(65535)), 65535);
    EXPECT_EQ(*quorlen::from_json<double>(Json(2)), 2.0);
    auto v = quorlen::from_json<std::vector<std::string>>(Json::array({"a", "b"}));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 2u);
}

// A member read as bytes must be indistinguishable from the same member read as plain JSON:
// the same text when written, the same typed read, and for anything that is not a byte array
// (or not JSON at all) the same value or the same error at the same place.
TEST(JsonReader, ByteMembersReadLikeTheArraysTheyAre) {
    const std::vector<std::string> names = {"chunk"};
    // The two option sets differ in byte_members alone, so any difference between the results
    // comes from the byte reading.
    const quorlen::JsonReadOptions bytes{.allow_duplicate_keys = false, .byte_members = names};
    const quorlen::JsonReadOptions plain{.allow_duplicate_keys = false};
    struct Case {
        const char* text;
        // Whether `chunk` must end up as binary. False covers arrays that have to fall back to
        // plain JSON, such as [1,2,1000] after two good elements, and documents that fail to
        // parse; for those the loop moves on before this flag is looked at.
        bool read_as_bytes;
    } cases[] = {
        {R"({"chunk":[0,1,9,10,99,100,255]})", true},
        {R"({"chunk":[]})", true},
        {"{\"chunk\" : [ 1 ,\t2 ,\r\n 3 ] , \"x\": 1}", true},
        {"{\"a\":1,\"chunk\":[1,\n2,\n 3],\n  \"b\": }", false},  // the error after the array names its own line
        {R"({"chunk":[256]})", false},
        {R"({"chunk":[1,2,1000]})", false},
        {R"({"chunk":[-1]})", false},
        {R"({"chunk":[-0]})", false},
        {R"({"chunk":[1.0]})", false},
        {R"({"chunk":[1e2]})", false},
        {R"({"chunk":[01]})", false},
        {R"({"chunk":[1,]})", false},
        {R"({"chunk":[1 2]})", false},
        {R"({"chunk":[1,"a"]})", false},
        {R"({"chunk":[[1]]})", false},
        {R"({"chunk":[null,true]})", false},
        {R"({"chunk":"AAEC"})", false},
        {R"({"chunk":null})", false},
        {R"({"chunk":{"0":1}})", false},
        {R"({"chunk":[1,2)", false},
        {R"({"chunk":[1,2],"chunk":[3]})", false},
        {R"({"other":[1,2],"nested":{"chunk":[1]}})", false},
        {R"([{"chunk":[1]}])", false},
    };
    for (const auto& c : cases) {
        auto fast = quorlen::parse_json(c.text, bytes);
        auto slow = quorlen::parse_json(c.text, plain);
        ASSERT_EQ(bool(fast), bool(slow)) << c.text;
        // Comparing the whole message also compares line and column, so the byte reader must keep
        // counting lines inside an array it consumes.
        if (!slow) {
            EXPECT_EQ(fast.error(), slow.error()) << c.text;
            continue;
        }
        // Binary is written as an array of numbers, so both dumps must match in compact and in
        // indented form.
        EXPECT_EQ(quorlen::dump_json(*fast), quorlen::dump_json(*slow)) << c.text;
        EXPECT_EQ(quorlen::dump_json(*fast, true), quorlen::dump_json(*slow, true)) << c.text;
        // The object and contains checks come first because some cases have an array as root or no
        // `chunk` at its top level.
        const bool is_bytes = fast->is_object() && fast->contains("chunk") && (*fast)["chunk"].is_binary();
        EXPECT_EQ(is_bytes, c.read_as_bytes) << c.text;
        if (fast->is_object() && fast->contains("chunk")) {
            auto typed_fast = quorlen::from_json<std::vector<std::uint8_t>>((*fast)["chunk"]);
            auto typed_slow = quorlen::from_json<std::vector<std::uint8_t>>((*slow)["chunk"]);
            ASSERT_EQ(bool(typed_fast), bool(typed_slow)) << c.text;
            if (typed_slow) EXPECT_EQ(*typed_fast, *typed_slow) << c.text;
            else EXPECT_EQ(typed_fast.error(), typed_slow.error()) << c.text;
            // A member held as binary must also convert to element types other than bytes. The
            // result is dereferenced only for binary, as other cases, such as the string "AAEC",
            // need not convert.
            auto as_ints = quorlen::from_json<std::vector<int>>((*fast)["chunk"]);
            if (is_bytes) {
                EXPECT_EQ(as_ints->size(), typed_fast->size()) << c.text;
            }
        }
    }

    // Where duplicates are allowed the later value wins, whichever way either was read.
    const quorlen::JsonReadOptions lenient{.byte_members = names};
    // The first value was read as bytes and the second is a string; the next case has them the
    // other way round, and there the binary value must win.
    EXPECT_EQ(quorlen::dump_json(*quorlen::parse_json(R"({"chunk":[1],"chunk":"x"})", lenient)), R"({"chunk":"x"})");
    auto later = quorlen::parse_json(R"({"chunk":"x","chunk":[7]})", lenient);
    EXPECT_TRUE((*later)["chunk"].is_binary());
    EXPECT_EQ(quorlen::dump_json(*later), R"({"chunk":[7]})");

    // Read as bytes, a member read as another type names what the array would have been.
    auto read = quorlen::parse_json(R"({"chunk":[5]})", bytes);
    // The message says "a sequence", not bytes, so the storage form does not leak into errors.
    EXPECT_EQ(quorlen::from_json<std::string>((*read)["chunk"]).error(), "invalid type: a sequence, expected a string");
}

TEST(JsonReader, ByteMembersOfANamedMemberOnly) {
    const std::vector<std::string> names = {"chunk"};
    // byte_members_of narrows the byte reading to direct members of the root's `args`. Of the four
    // `chunk` arrays below only [2,3] qualifies: the others sit at the root, one level deeper, or
    // under an empty key.
    const quorlen::JsonReadOptions options{.byte_members = names, .byte_members_of = "args"};
    auto message = quorlen::parse_json(R"({"id":1,"chunk":[1],"args":{"chunk":[2,3],"deeper":{"chunk":[4]}},"":{"chunk":[5]}})",
                                       options);
    ASSERT_TRUE(message) << message.error();
    EXPECT_TRUE((*message)["args"]["chunk"].is_binary());
    EXPECT_TRUE((*message)["chunk"].is_array()) << "members of the root are not the named member's";
    EXPECT_TRUE((*message)["args"]["deeper"]["chunk"].is_array());
    EXPECT_TRUE((*message)[""]["chunk"].is_array()) << "an empty key is not the named member";
    EXPECT_EQ(quorlen::dump_json(*message),
              R"({"id":1,"chunk":[1],"args":{"chunk":[2,3],"deeper":{"chunk":[4]}},"":{"chunk":[5]}})");
}
