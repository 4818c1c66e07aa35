/*
 * Tests the conversion between Settings and JSON alone, with no file and no credential store. Most
 * decoding tests send a small patch through decode_patched, which lays it over the encoded
 * defaults and decodes the result. The others encode a record and compare the exact text, or parse
 * that text again and compare records. Key order and number format are checked because the text is
 * what ends up in settings.json.
 */
#include <gtest/gtest.h>

#include "settings/settings.h"

using quorlen::dump_json;
using quorlen::Json;
using namespace quorlen::settings;

namespace {

// The defaults' object with `patch`'s top-level keys put over it, as the callers merge.
quorlen::Result<Settings> decode_patched(const Json& patch) {
    Json merged = serialize_settings(settings_default());
    for (auto it = patch.begin(); it != patch.end(); ++it) merged[it.key()] = it.value();
    return deserialize_settings(merged);
}

}  // namespace

// Pins the names, order and default values together. Floats keep a decimal point, as in 1.0, while
// the integer port has none, and unset optional values are written as null and not left out.
TEST(SettingsRecord, DefaultsEncodeToEveryKeyInOrder) {
    EXPECT_EQ(dump_json(serialize_settings(settings_default())),
              R"({"theme":"light","launchAtStartup":false,"transcriptionEngine":"whisper",)"
              R"("transcriptionMode":"balanced","whisperModel":"base.en","llmEnabled":true,"obsidianEnabled":false,)"
              R"("obsidianPort":27124,"obsidianApiKey":"","obsidianFolder":"Quorlen","calendarEnabled":false,)"
              R"("googleClientId":"","googleClientSecret":"","microsoftClientId":"","googleCalendarEmail":null,)"
              R"("microsoftCalendarEmail":null,"micSensitivity":1.0,"vadThreshold":0.5,"audioRetention":true,)"
              R"("autoSummarise":true,"autoDiarize":true,"diarizationThreshold":0.75,"exportFormat":"markdown",)"
              R"("windowBounds":null,"themePreset":null,"typographyPreset":null,"themeTokensOverride":null,)"
              R"("tourCompletedAt":null,"tourSkippedAt":null,"hintTranscriptDrawerSeen":null,)"
              R"("themeDefaultPromoted":null,"paperPromotionV2":null})");
}

// The expected error is a prefix, so rows that give just the key name leave the rest of the
// message open. Integer limits are tested from both sides: port 65535 decodes and 65536 does not,
// and x accepts -2147483648 but refuses 2147483648. A float is refused for an integer even when
// whole, as with 27124.0. Zero height decodes here, since the minimum window size is applied by
// the save_window_bounds command.
TEST(SettingsRecord, DecodingTable) {
    struct Case {
        const char* patch;
        const char* error;  // nullptr: decodes
    } cases[] = {
        {R"({"obsidianPort": 65535})", nullptr},
        {R"({"obsidianPort": 0})", nullptr},
        {R"({"obsidianPort": 65536})", "obsidianPort: invalid value: integer `65536`, expected u16"},
        {R"({"obsidianPort": -1})", "obsidianPort: invalid value: integer `-1`, expected u16"},
        {R"({"obsidianPort": 27124.0})", "obsidianPort: invalid type: floating point `27124.0`, expected u16"},
        {R"({"obsidianPort": 2e4})", "obsidianPort"},
        {R"({"obsidianPort": "27124"})", "obsidianPort: invalid type: string \"27124\", expected u16"},
        {R"({"theme": null})", "theme: invalid type: null, expected a string"},
        {R"({"llmEnabled": "true"})", "llmEnabled: invalid type: string \"true\", expected a boolean"},
        {R"({"micSensitivity": "1"})", "micSensitivity"},
        {R"({"micSensitivity": 1e300})", "micSensitivity"},
        {R"({"themeDefaultPromoted": "yes"})", "themeDefaultPromoted"},
        {R"({"tourCompletedAt": 5})", "tourCompletedAt"},
        {R"({"windowBounds": [10, 20, 1200]})", "windowBounds: invalid length 3, expected struct WindowBounds with 4 elements"},
        {R"({"windowBounds": [1, 2, 3, 4, 5]})", "windowBounds: invalid length 5, expected fewer elements in array"},
        {R"({"windowBounds": {"x": 1, "y": 2, "width": 3}})", "windowBounds: missing field `height`"},
        {R"({"windowBounds": {"x": 1, "y": 2, "width": -1, "height": 3}})", "windowBounds: invalid value: integer `-1`"},
        {R"({"windowBounds": {"x": 1.5, "y": 2, "width": 1, "height": 3}})", "windowBounds: invalid type: floating point"},
        {R"({"windowBounds": {"x": 2147483648, "y": 2, "width": 1, "height": 3}})", "windowBounds"},
        {R"({"windowBounds": "10,20"})", "windowBounds"},
        {R"({"windowBounds": {"x": -2147483648, "y": 0, "width": 4294967295, "height": 0}})", nullptr},
        {R"({"unknownKey": [1, {"a": 2}]})", nullptr},
    };
    for (const auto& c : cases) {
        auto r = decode_patched(*quorlen::parse_json(c.patch));
        if (!c.error) {
            EXPECT_TRUE(r) << c.patch << ": " << r.error();
        } else {
            // Ends the test on an unexpected success, because there would be no error to read on
            // the next line.
            ASSERT_FALSE(r) << c.patch;
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.patch << " gave: " << r.error();
        }
    }
}

TEST(SettingsRecord, DecodedValuesAndTheirWrittenForm) {
    auto r = decode_patched(*quorlen::parse_json(
        R"({"micSensitivity": 2, "vadThreshold": 0.3, "diarizationThreshold": 1e-7, "googleCalendarEmail": "",
            "windowBounds": [10, 20, 1200, 800], "themePreset": "a\nb\"é\u0001/"})"));
    ASSERT_TRUE(r) << r.error();
    // An empty string is a value of its own and does not turn into null.
    EXPECT_EQ(r->googleCalendarEmail, std::optional<std::string>(""));
    EXPECT_EQ(r->windowBounds, (WindowBounds{10, 20, 1200, 800}));
    std::string text = dump_json(serialize_settings(*r));
    // The integer 2 is accepted for a float field and written as 2.0. 0.3 is written in its short
    // form, without the extra digits that widening a float to double would show.
    EXPECT_NE(text.find(R"("micSensitivity":2.0,"vadThreshold":0.3,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("diarizationThreshold":1e-7,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("googleCalendarEmail":"",)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("windowBounds":{"x":10,"y":20,"width":1200,"height":800})"), std::string::npos) << text;
    // The newline, the quote and the control character are escaped, while the accented letter
    // stays as two raw UTF-8 bytes and the slash is left alone.
    EXPECT_NE(text.find("\"themePreset\":\"a\\nb\\\"\xC3\xA9\\u0001/\""), std::string::npos) << text;

    // An unknown key inside the bounds is ignored, as at the top level, and is gone when the
    // record is written.
    auto extra = decode_patched(*quorlen::parse_json(R"({"windowBounds": {"x": -5, "y": 0, "width": 1, "height": 2, "z": 9}})"));
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(dump_json(serialize_settings(*extra)["windowBounds"]), R"({"x":-5,"y":0,"width":1,"height":2})");

    Settings big;
    // Large values use an exponent with no plus sign and no added decimal point.
    big.micSensitivity = 1e20f;
    EXPECT_EQ(dump_json(serialize_settings(big)["micSensitivity"]), "1e20");
}

// Each of the 32 fields gets a value that differs from its default, so a field forgotten by either
// direction shows up as a difference. A new field needs a line here too.
TEST(SettingsRecord, EveryFieldSurvivesBothTextForms) {
    Settings s;
    s.theme = "dark";
    s.launchAtStartup = true;
    s.transcriptionEngine = "parakeet";
    s.transcriptionMode = "fast";
    s.whisperModel = "small";
    s.llmEnabled = false;
    s.obsidianEnabled = true;
    s.obsidianPort = 1;
    s.obsidianApiKey = "key";
    s.obsidianFolder = "Vault/Sub";
    s.calendarEnabled = true;
    s.googleClientId = "gid";
    s.googleClientSecret = "gsecret";
    s.microsoftClientId = "mid";
    s.googleCalendarEmail = "a@b.c";
    s.microsoftCalendarEmail = "d@e.f";
    // 0.1f has no exact binary form, so it and the two floats below, one of them the largest
    // finite float, check that the written digits restore the same bits.
    s.micSensitivity = 0.1f;
    s.vadThreshold = 0.33333334f;
    s.audioRetention = false;
    s.autoSummarise = false;
    s.autoDiarize = false;
    s.diarizationThreshold = 3.4028235e38f;
    s.exportFormat = "json";
    s.windowBounds = WindowBounds{-3, 4, 5, 6};
    s.themePreset = "p";
    s.typographyPreset = "t";
    // This is JSON text held in a string, so its quotes must survive being escaped and read back.
    s.themeTokensOverride = R"({"a":1})";
    s.tourCompletedAt = "2026-01-01T00:00:00Z";
    s.tourSkippedAt = "x";
    s.hintTranscriptDrawerSeen = "y";
    // False has to stay distinct from the unset default, which is null.
    s.themeDefaultPromoted = false;
    s.paperPromotionV2 = true;
    // Both the compact and the indented text must give back an equal record.
    for (bool pretty : {false, true}) {
        auto parsed = quorlen::parse_json(dump_json(serialize_settings(s), pretty));
        ASSERT_TRUE(parsed) << parsed.error();
        auto back = deserialize_settings(*parsed);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, s);
    }
}
