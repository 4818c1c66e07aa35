/*
 * Exercises the layout reader and writer on JSON text: documents that must be accepted, documents
 * that must be refused with an exact message and position, and the canonical form written back.
 * The table-driven tests build their input from one valid base document and vary it by splicing in
 * conditions or swapping a fragment, so a row differs from a good document only in the point it
 * probes. Accepted rows go through read, write, read and write again, which ties the two functions
 * together. The remaining tests use their own small documents for positions, positional arrays and
 * nesting depth, or fill a LayoutSpec directly to check escaping and number text.
 */
#include <gtest/gtest.h>

#include <string>

#include "layouts/layout_format.h"

namespace quorlen::layouts {
namespace {

// A whole layout document with one lane whose conditions list is `conditions`; `extra` is spliced
// into the document's top level.
std::string spec_with(const std::string& conditions, const std::string& extra = "",
                      const std::string& lane_tail = "") {
    // `extra` lands between "name" and "kind", so a non-empty value must end with a comma.
    // `lane_tail` follows the lane's last field, so it must begin with one. With both empty the
    // commas already present keep the document well formed.
    return R"({"id":"s1","name":"Mine",)" + extra +
           R"("kind":"user","scope":"canvas","direction":"horizontal","canvasPadding":48,"laneGap":24,)"
           R"("lanes":[{"id":"l0","label":"All","match":{"combinator":"OR","conditions":[)" +
           conditions +
           R"(]},"size":{"mode":"fill","min":280},"arrangement":{"kind":"grid","columns":3,"itemGap":16,)"
           R"("itemPadding":24,"itemWidth":"fit-lane","itemHeight":200,"density":"comfortable"},)"
           R"("sort":{"key":"updatedAt","direction":"desc"})" +
           lane_tail +
           R"(}],"fallback":{"kind":"skip"},"origin":{"kind":"viewport-top-left"},"version":1,)"
           R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})";
}

// Swaps the first occurrence of `from` only. A fragment that is not found fails the test, so a row
// cannot silently run on the unmodified document after the base text changes.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    // ASSERT_NE would not compile here, because gtest's fatal assertions need a function returning
    // void. The test goes on after this failure, so the check below is needed to keep npos out of
    // std::string::replace, which would throw.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(LayoutSpecReader, AcceptedDocumentsWriteBackCanonically) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected_fragment;  // found in the canonical text written back
    };
    const std::string any = R"({"kind":"any"})";
    // Fragments are chosen to show what was dropped as well as what was kept. The unknown "theme"
    // key is spliced between "name" and "kind", so finding those two side by side proves it is
    // gone. The trailing comma in "columns":0, shows the count is written as an integer, whereas a
    // padding of 48 comes back as 48.0. An "any" condition ignores "values":[1,2], although a
    // "type" condition refuses a number in its values.
    const Case cases[] = {
        {"kind after the fields", spec_with(R"({"values":["note"],"kind":"type"})"),
         R"("conditions":[{"kind":"type","values":["note"]}])"},
        {"any with extra keys", spec_with(R"({"kind":"any","values":[1,2]})"), R"("conditions":[{"kind":"any"}])"},
        {"condition as an array", spec_with(R"(["title","contains","x"])"),
         R"({"kind":"title","operator":"contains","value":"x"})"},
        {"underscored window", spec_with(R"({"kind":"date","field":"createdAt","relative":{"window":"last_7_days"}})"),
         R"("relative":{"window":"last_7_days"})"},
        {"older window spelling reads as the underscored word",
         spec_with(R"({"kind":"date","field":"createdAt","relative":{"window":"last30_days"}})"),
         R"("relative":{"window":"last_30_days"})"},
        {"empty absolute range", spec_with(R"({"kind":"date","field":"updatedAt","absolute":{}})"),
         R"({"kind":"date","field":"updatedAt","absolute":{}})"},
        {"source without fields", spec_with(R"({"kind":"source"})"), R"("conditions":[{"kind":"source"}])"},
        {"null optionals are absent",
         spec_with(R"({"kind":"title","operator":"regex","value":"","caseSensitive":null})", R"("description":null,)"),
         R"({"kind":"title","operator":"regex","value":""})"},
        {"word in its one-key object form", spec_with(R"({"kind":"tag","tagIds":[],"mode":{"none":null}})"),
         R"({"kind":"tag","tagIds":[],"mode":"none"})"},
        {"unknown top-level key dropped", spec_with(any, R"("theme":{"deep":[1,{"x":null}]},)"), R"({"id":"s1","name":"Mine","kind")"},
        {"integer paddings written as floats", spec_with(any), R"("canvasPadding":48.0,"laneGap":24.0)"},
        {"columns count and numeric item size", spec_with(any), R"("columns":3,"itemGap":16.0)"},
        {"numeric item height", spec_with(any), R"("itemHeight":200.0)"},
        {"lane frame kept", spec_with(any, "", R"(,"frame":{"labelPosition":"hidden","show":true})"),
         R"("frame":{"show":true,"labelPosition":"hidden"})"},
        {"columns auto", replace(spec_with(any), R"("columns":3)", R"("columns":"auto")"), R"("columns":"auto")"},
        {"columns zero", replace(spec_with(any), R"("columns":3)", R"("columns":0)"), R"("columns":0,)"},
        {"note canvas scope reads", replace(spec_with(any), R"("scope":"canvas")", R"("scope":"noteCanvas")"),
         R"("scope":"noteCanvas")"},
        {"white space around the document", "\n\t " + spec_with(any) + " \r\n", R"({"id":"s1")"},
    };
    for (const auto& c : cases) {
        auto spec = read_layout_spec(c.text);
        // A fatal assertion, since the spec is dereferenced next. It also ends the test, so the
        // rows after a refused one do not run.
        ASSERT_TRUE(spec) << c.what << ": " << spec.error();
        const std::string written = write_layout_spec(*spec);
        EXPECT_NE(written.find(c.expected_fragment), std::string::npos) << c.what << "\n" << written;
        // Searches the whole output, so no row may use the letters "null" in a string that is
        // kept. Inputs such as "mode":{"none":null} and "description":null do contain it and must
        // lose it.
        EXPECT_EQ(written.find("null"), std::string::npos) << c.what << ": absent fields are left out";
        // The canonical text is a fixed point.
        auto again = read_layout_spec(written);
        ASSERT_TRUE(again) << c.what << ": " << again.error();
        // Compares text rather than structs, so a difference in field order or number format also
        // shows up.
        EXPECT_EQ(write_layout_spec(*again), written) << c.what;
    }
}

TEST(LayoutSpecReader, RefusedDocumentsNameTheFaultAndWhere) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;  // the message before " at line"
    };
    const std::string any = R"({"kind":"any"})";
    // Rows that delete a field also remove its comma, so the missing field is the only fault.
    // "[1]" is not refused for being an array: its first element is read by position into a string
    // field, hence the message about the integer. 4294967296 is 2^32, one more than a u32 can
    // hold. For "columns", both 3.0 and "3" fail with one general message, because neither a count
    // nor a word such as "auto" matches.
    const Case cases[] = {
        {"empty text", "", "EOF while parsing a value"},
        {"text after the document", spec_with(any) + " x", "trailing characters"},
        {"not an object", "[1]", "invalid type: integer `1`, expected a string"},
        {"a number", "42", "invalid type: integer `42`, expected struct LayoutSpec"},
        {"duplicate key", spec_with(any, R"("name":"Again",)"), "duplicate field `name`"},
        {"missing required", replace(spec_with(any), R"("laneGap":24,)", ""), "missing field `laneGap`"},
        {"condition without kind", spec_with(R"({"values":[]})"), "missing field `kind`"},
        {"capitalised kind", spec_with(R"({"kind":"Title","values":[]})"),
         "unknown variant `Title`, expected one of `type`, `tag`, `date`, `content`, `source`, `title`, `any`"},
        {"lower-case combinator", replace(spec_with(any), R"("combinator":"OR")", R"("combinator":"and")"),
         "unknown variant `and`, expected `AND` or `OR`"},
        {"capitalised window", spec_with(R"({"kind":"date","field":"createdAt","relative":{"window":"Today"}})"),
         "unknown variant `Today`, expected one of `today`, `yesterday`, `last_7_days`, `last_30_days`, `this_week`, "
         "`this_month`, `older`"},
        {"relative without window", spec_with(R"({"kind":"date","field":"createdAt","relative":{}})"),
         "missing field `window`"},
        {"title without value", spec_with(R"({"kind":"title","operator":"contains"})"), "missing field `value`"},
        {"null required value", spec_with(R"({"kind":"content","field":"has_body","value":null})"),
         "invalid type: null, expected a boolean"},
        {"non-string type value", spec_with(R"({"kind":"type","values":["a",1]})"),
         "invalid type: integer `1`, expected a string"},
        {"padding as text", replace(spec_with(any), R"("canvasPadding":48)", R"("canvasPadding":"48")"),
         "invalid type: string \"48\", expected f64"},
        {"fractional version", replace(spec_with(any), R"("version":1)", R"("version":1.0)"),
         "invalid type: floating point `1.0`, expected u32"},
        {"negative version", replace(spec_with(any), R"("version":1)", R"("version":-1)"),
         "invalid value: integer `-1`, expected u32"},
        {"version too large", replace(spec_with(any), R"("version":1)", R"("version":4294967296)"),
         "invalid value: integer `4294967296`, expected u32"},
        {"fractional columns", replace(spec_with(any), R"("columns":3)", R"("columns":3.0)"),
         "data did not match any variant of untagged enum ArrangementColumns"},
        {"columns as text", replace(spec_with(any), R"("columns":3)", R"("columns":"3")"),
         "data did not match any variant of untagged enum ArrangementColumns"},
        {"item size boolean", replace(spec_with(any), R"("itemHeight":200)", R"("itemHeight":true)"),
         "data did not match any variant of untagged enum ItemSize"},
        {"scope outside the list", replace(spec_with(any), R"("scope":"canvas")", R"("scope":"board")"),
         "unknown variant `board`, expected one of `canvas`, `note`, `both`, `noteCanvas`"},
        {"byte-order mark", "\xEF\xBB\xBF" + spec_with(any), "byte-order mark is not allowed"},
    };
    for (const auto& c : cases) {
        auto spec = read_layout_spec(c.text);
        ASSERT_FALSE(spec) << c.what;
        // The text before the first " at line " is compared exactly. If that marker were absent,
        // find would return npos and substr would yield the whole message, so this check alone
        // could pass without a position; the next two require one.
        EXPECT_EQ(spec.error().substr(0, spec.error().find(" at line ")), c.expected) << c.what;
        EXPECT_NE(spec.error().find(" at line "), std::string::npos) << c.what << ": " << spec.error();
        EXPECT_NE(spec.error().find(" column "), std::string::npos) << c.what << ": " << spec.error();
    }
}

TEST(LayoutSpecReader, PositionsPointAtTheFault) {
    EXPECT_EQ(read_layout_spec("").error(), "EOF while parsing a value at line 1 column 0");
    // The x is the third character of the second line. The object before it lacks required fields
    // too, yet the trailing text is the fault expected here.
    EXPECT_EQ(read_layout_spec("{}\n  x").error(), "trailing characters at line 2 column 3");
    // A missing field is reported where its object closes.
    auto missing = read_layout_spec("{\n\"id\": \"x\"\n}");
    EXPECT_EQ(missing.error(), "missing field `name` at line 3 column 1");
}

TEST(LayoutSpecReader, ArrayFormsAndTheirLengths) {
    // A lane given by position: id, label, match, size, arrangement, sort and frame, seven
    // elements in that order. The nested values stay objects, so both forms are mixed in one
    // document.
    const std::string lane7 =
        R"(["l0","All",{"combinator":"OR","conditions":[]},{"mode":"auto"},)"
        R"({"kind":"stack","itemGap":1,"itemPadding":2,"density":"compact"},{"key":"manual","direction":"asc"},)"
        R"({"show":false,"labelPosition":"top-left"}])";
    // "fallback" and "origin" are arrays as well, with the kind word first and that kind's fields
    // after it. The origin gives one number, so x is set and y is left out.
    auto with_lane = [&](const std::string& lane) {
        return R"({"id":"","name":"A","kind":"user","scope":"note","direction":"vertical","canvasPadding":0,)"
               R"("laneGap":0,"lanes":[)" + lane +
               R"(],"fallback":["append_lane","Rest"],"origin":["fixed",1.5],"version":1,"createdAt":"","updatedAt":""})";
    };
    auto seven = read_layout_spec(with_lane(lane7));
    ASSERT_TRUE(seven) << seven.error();
    ASSERT_TRUE(seven->lanes[0].frame.has_value());
    EXPECT_EQ(seven->fallback.laneLabel, "Rest");
    EXPECT_EQ(seven->origin.x, 1.5);
    EXPECT_FALSE(seven->origin.y.has_value()) << "a trailing optional field may be left out of the array";

    // The last ",{" marks the start of the final element, so cutting there and closing the bracket
    // drops exactly the frame. This relies on the frame being an object with no object nested
    // inside it.
    std::string lane6 = lane7.substr(0, lane7.rfind(",{")) + "]";
    auto six = read_layout_spec(with_lane(lane6));
    ASSERT_TRUE(six) << six.error();
    EXPECT_FALSE(six->lanes[0].frame.has_value());

    // The same cut now removes the sort, leaving five elements. Unlike the frame, the sort may not
    // be omitted, and the message still gives the full length of 7 although 6 are accepted.
    std::string lane5 = lane6.substr(0, lane6.rfind(",{")) + "]";
    auto five = read_layout_spec(with_lane(lane5));
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error().substr(0, five.error().find(" at line")),
              "invalid length 5, expected struct LaneSpec with 7 elements");
}

TEST(LayoutSpecReader, NestingDepthLimit) {
    // The document's own object is one level, so levels - 1 brackets bring the total to `levels`:
    // 127 gives 126 brackets inside the object. `levels` must be at least 1, or the cast to size_t
    // would wrap to a huge length. The brackets sit under a key that is not a layout field, so
    // skipped values must count towards the limit too.
    auto nested = [](int levels) {
        return R"({"id":"","name":"A","kind":"user","scope":"note","direction":"vertical","canvasPadding":0,)"
               R"("laneGap":0,"lanes":[],"fallback":{"kind":"skip"},"origin":{"kind":"fixed"},"version":1,)"
               R"("createdAt":"","updatedAt":"","deep":)" +
               std::string(static_cast<size_t>(levels - 1), '[') + std::string(static_cast<size_t>(levels - 1), ']') +
               "}";
    };
    EXPECT_TRUE(read_layout_spec(nested(127))) << "127 levels read";
    auto deep = read_layout_spec(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().substr(0, deep.error().find(" at line")), "recursion limit exceeded");
}

TEST(LayoutSpecWriter, EscapesAndNumberForms) {
    LayoutSpec spec;
    // Mixes characters that need escaping (tab, quotes, control byte 0x01) with ones that must
    // pass through unchanged (the slash and the two UTF-8 bytes of é).
    spec.name = "Tab\there \"quoted\" / caf\xC3\xA9 \x01";
    spec.canvasPadding = 0.00001;
    spec.laneGap = 1e16;
    spec.origin.kind = OriginKind::Fixed;
    spec.origin.x = 1.5e-7;
    spec.version = 1;
    const std::string text = write_layout_spec(spec);
    EXPECT_NE(text.find(R"("name":"Tab\there \"quoted\" / caf)" "\xC3\xA9" R"( \u0001")"), std::string::npos) << text;
    // Pins where the exponent form starts: 0.00001 stays decimal, while 1e16 and, below, 1.5e-7
    // use an exponent, with no plus sign and no padding zeros.
    EXPECT_NE(text.find(R"("canvasPadding":0.00001,"laneGap":1e16)"), std::string::npos) << text;
    // The closing brace straight after x shows that the unset y is omitted rather than written as
    // null.
    EXPECT_NE(text.find(R"("origin":{"kind":"fixed","x":1.5e-7})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("version":1,)"), std::string::npos) << text;
    EXPECT_EQ(text.find("description"), std::string::npos) << "an absent description is left out";
}

}  // namespace
}  // namespace quorlen::layouts
