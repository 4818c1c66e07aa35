// The settings record: defaults, its JSON object form and decoding with the reader's messages.
#include <cmath>
#include <limits>

#include "core/json_convert.h"
#include "settings/settings.h"

namespace quorlen::settings {
namespace {

Json window_bounds_json(const std::optional<WindowBounds>& b) {
    if (!b) return nullptr;
    Json out = Json::object();
    out["x"] = b->x;
    out["y"] = b->y;
    out["width"] = b->width;
    out["height"] = b->height;
    return out;
}

// A 32-bit float from any JSON number; values beyond the float range are refused so that no
// infinite value can reach the file.
Result<float> decode_f32(const Json& v) {
    if (!v.is_number()) return json_type_error(v, "f32");
    double d = v.get<double>();
    float f = static_cast<float>(d);
    if (!std::isfinite(f))
        return fail("invalid value: " + json_type_name(v) + ", expected a finite f32");
    return f;
}

template <class T>
Result<T> decode_whole(const Json& v) {
    // Integers only: a number with a fraction or exponent is read as a float and refused.
    return from_json<T>(v);
}

Result<WindowBounds> decode_bounds_from_array(const Json& v) {
    if (v.size() < 4)
        return fail("invalid length " + std::to_string(v.size()) + ", expected struct WindowBounds with 4 elements");
    if (v.size() > 4) return fail("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    WindowBounds b;
    b.x = QTRY(decode_whole<std::int32_t>(v[0]));
    b.y = QTRY(decode_whole<std::int32_t>(v[1]));
    b.width = QTRY(decode_whole<std::uint32_t>(v[2]));
    b.height = QTRY(decode_whole<std::uint32_t>(v[3]));
    return b;
}

Result<WindowBounds> decode_bounds_from_object(const Json& v) {
    auto field = [&](const char* key) -> Result<const Json*> {
        auto it = v.find(key);
        if (it == v.end()) return fail(std::string("missing field `") + key + "`");
        return &*it;
    };
    WindowBounds b;
    b.x = QTRY(decode_whole<std::int32_t>(*QTRY(field("x"))));
    b.y = QTRY(decode_whole<std::int32_t>(*QTRY(field("y"))));
    b.width = QTRY(decode_whole<std::uint32_t>(*QTRY(field("width"))));
    b.height = QTRY(decode_whole<std::uint32_t>(*QTRY(field("height"))));
    return b;
}

Result<std::optional<WindowBounds>> decode_bounds(const Json& v) {
    if (v.is_null()) return std::optional<WindowBounds>{};
    if (v.is_array()) return std::optional<WindowBounds>(QTRY(decode_bounds_from_array(v)));
    if (v.is_object()) return std::optional<WindowBounds>(QTRY(decode_bounds_from_object(v)));
    return json_type_error(v, "struct WindowBounds");
}

// Reads one key of the settings object into `out`; errors name the key.
class FieldReader {
public:
    explicit FieldReader(const Json& object) : object_(object) {}

    template <class T, class Decode>
    Status read(const char* key, T& out, Decode decode) {
        auto it = object_.find(key);
        if (it == object_.end()) return fail(std::string("missing field `") + key + "`");
        auto r = decode(*it);
        if (!r) return fail(std::string(key) + ": " + r.error());
        out = std::move(*r);
        return {};
    }

    template <class T>
    Status read(const char* key, T& out) {
        return read(key, out, [](const Json& v) { return from_json<T>(v); });
    }

    Status read(const char* key, float& out) { return read(key, out, decode_f32); }
    Status read(const char* key, std::optional<WindowBounds>& out) { return read(key, out, decode_bounds); }

private:
    const Json& object_;
};

}  // namespace

Settings settings_default() { return Settings{}; }

Json serialize_settings(const Settings& s) {
    Json out = Json::object();
    out["theme"] = s.theme;
    out["launchAtStartup"] = s.launchAtStartup;
    out["transcriptionEngine"] = s.transcriptionEngine;
    out["transcriptionMode"] = s.transcriptionMode;
    out["whisperModel"] = s.whisperModel;
    out["llmEnabled"] = s.llmEnabled;
    out["obsidianEnabled"] = s.obsidianEnabled;
    out["obsidianPort"] = s.obsidianPort;
    out["obsidianApiKey"] = s.obsidianApiKey;
    out["obsidianFolder"] = s.obsidianFolder;
    out["calendarEnabled"] = s.calendarEnabled;
    out["googleClientId"] = s.googleClientId;
    out["googleClientSecret"] = s.googleClientSecret;
    out["microsoftClientId"] = s.microsoftClientId;
    out["googleCalendarEmail"] = json_or_null(s.googleCalendarEmail);
    out["microsoftCalendarEmail"] = json_or_null(s.microsoftCalendarEmail);
    out["micSensitivity"] = json_f32(s.micSensitivity);
    out["vadThreshold"] = json_f32(s.vadThreshold);
    out["audioRetention"] = s.audioRetention;
    out["autoSummarise"] = s.autoSummarise;
    out["autoDiarize"] = s.autoDiarize;
    out["diarizationThreshold"] = json_f32(s.diarizationThreshold);
    out["exportFormat"] = s.exportFormat;
    out["windowBounds"] = window_bounds_json(s.windowBounds);
    out["themePreset"] = json_or_null(s.themePreset);
    out["typographyPreset"] = json_or_null(s.typographyPreset);
    out["themeTokensOverride"] = json_or_null(s.themeTokensOverride);
    out["tourCompletedAt"] = json_or_null(s.tourCompletedAt);
    out["tourSkippedAt"] = json_or_null(s.tourSkippedAt);
    out["hintTranscriptDrawerSeen"] = json_or_null(s.hintTranscriptDrawerSeen);
    out["themeDefaultPromoted"] = json_or_null(s.themeDefaultPromoted);
    out["paperPromotionV2"] = json_or_null(s.paperPromotionV2);
    return out;
}

Result<Settings> deserialize_settings(const Json& value) {
    if (!value.is_object()) return json_type_error(value, "struct Settings");
    Settings s;
    FieldReader r(value);
    QCHECK(r.read("theme", s.theme));
    QCHECK(r.read("launchAtStartup", s.launchAtStartup));
    QCHECK(r.read("transcriptionEngine", s.transcriptionEngine));
    QCHECK(r.read("transcriptionMode", s.transcriptionMode));
    QCHECK(r.read("whisperModel", s.whisperModel));
    QCHECK(r.read("llmEnabled", s.llmEnabled));
    QCHECK(r.read("obsidianEnabled", s.obsidianEnabled));
    QCHECK(r.read("obsidianPort", s.obsidianPort));
    QCHECK(r.read("obsidianApiKey", s.obsidianApiKey));
    QCHECK(r.read("obsidianFolder", s.obsidianFolder));
    QCHECK(r.read("calendarEnabled", s.calendarEnabled));
    QCHECK(r.read("googleClientId", s.googleClientId));
    QCHECK(r.read("googleClientSecret", s.googleClientSecret));
    QCHECK(r.read("microsoftClientId", s.microsoftClientId));
    QCHECK(r.read("googleCalendarEmail", s.googleCalendarEmail));
    QCHECK(r.read("microsoftCalendarEmail", s.microsoftCalendarEmail));
    QCHECK(r.read("micSensitivity", s.micSensitivity));
    QCHECK(r.read("vadThreshold", s.vadThreshold));
    QCHECK(r.read("audioRetention", s.audioRetention));
    QCHECK(r.read("autoSummarise", s.autoSummarise));
    QCHECK(r.read("autoDiarize", s.autoDiarize));
    QCHECK(r.read("diarizationThreshold", s.diarizationThreshold));
    QCHECK(r.read("exportFormat", s.exportFormat));
    QCHECK(r.read("windowBounds", s.windowBounds));
    QCHECK(r.read("themePreset", s.themePreset));
    QCHECK(r.read("typographyPreset", s.typographyPreset));
    QCHECK(r.read("themeTokensOverride", s.themeTokensOverride));
    QCHECK(r.read("tourCompletedAt", s.tourCompletedAt));
    QCHECK(r.read("tourSkippedAt", s.tourSkippedAt));
    QCHECK(r.read("hintTranscriptDrawerSeen", s.hintTranscriptDrawerSeen));
    QCHECK(r.read("themeDefaultPromoted", s.themeDefaultPromoted));
    QCHECK(r.read("paperPromotionV2", s.paperPromotionV2));
    return s;
}

}  // namespace quorlen::settings
