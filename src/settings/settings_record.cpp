// The settings record: defaults, its JSON object form and decoding with the reader's messages.
#include <cmath>
#include <limits>

#include "core/json_convert.h"
#include "core/json_fields.h"
#include "settings/settings.h"

// Every key is required in the file; the list is also the order of the JSON object.
template <>
struct quorlen::fields::Record<quorlen::settings::Settings> {
    using R = quorlen::settings::Settings;
    static constexpr const char* name = "Settings";
    // Both serialize_settings and deserialize_settings walk this list, so a member of Settings
    // left out of it is neither written nor read back. A settings.json that lacks one of the keys
    // still loads, because load_from_file lays the file over the serialized defaults before
    // decoding.
    static constexpr auto list = std::tuple{
        required("theme", &R::theme), required("launchAtStartup", &R::launchAtStartup),
        required("transcriptionEngine", &R::transcriptionEngine),
        required("transcriptionMode", &R::transcriptionMode), required("whisperModel", &R::whisperModel),
        required("llmEnabled", &R::llmEnabled), required("obsidianEnabled", &R::obsidianEnabled),
        required("obsidianPort", &R::obsidianPort), required("obsidianApiKey", &R::obsidianApiKey),
        required("obsidianFolder", &R::obsidianFolder), required("calendarEnabled", &R::calendarEnabled),
        required("googleClientId", &R::googleClientId), required("googleClientSecret", &R::googleClientSecret),
        required("microsoftClientId", &R::microsoftClientId),
        required("googleCalendarEmail", &R::googleCalendarEmail),
        required("microsoftCalendarEmail", &R::microsoftCalendarEmail),
        required("micSensitivity", &R::micSensitivity), required("vadThreshold", &R::vadThreshold),
        required("audioRetention", &R::audioRetention), required("autoSummarise", &R::autoSummarise),
        required("autoDiarize", &R::autoDiarize), required("diarizationThreshold", &R::diarizationThreshold),
        required("exportFormat", &R::exportFormat), required("windowBounds", &R::windowBounds),
        required("themePreset", &R::themePreset), required("typographyPreset", &R::typographyPreset),
        required("themeTokensOverride", &R::themeTokensOverride), required("tourCompletedAt", &R::tourCompletedAt),
        required("tourSkippedAt", &R::tourSkippedAt),
        required("hintTranscriptDrawerSeen", &R::hintTranscriptDrawerSeen),
        required("themeDefaultPromoted", &R::themeDefaultPromoted),
        required("paperPromotionV2", &R::paperPromotionV2)};
};

namespace quorlen::settings {
namespace {

// Absent bounds become JSON null, which decode_bounds turns back into an empty optional. The four
// key names must stay the same as those in decode_bounds_from_object.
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
    // Tested after the narrowing, since the double can be finite while the float is not: 1e39 fits
    // a double but lies above the float maximum of about 3.4e38, so it turns infinite and is
    // refused.
    if (!std::isfinite(f))
        return fail("invalid value: " + json_type_name(v) + ", expected a finite f32");
    return f;
}

template <class T>
Result<T> decode_whole(const Json& v) {
    // Integers only: a number with a fraction or exponent is read as a float and refused.
    return from_json<T>(v);
}

// The array form is positional: [10, 20, 800, 600] gives x 10, y 20, width 800, height 600. The
// length must be exactly 4 and is settled before any element is indexed.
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

// Looks up just the four named keys, so extra keys are ignored here while the array form refuses
// extra elements. With several bad fields, the first in the order x, y, width, height is the one
// reported.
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

// Null is a valid value meaning no bounds are stored; it is not an error. A value that is neither
// null, an array nor an object gets the type error.
Result<std::optional<WindowBounds>> decode_bounds(const Json& v) {
    if (v.is_null()) return std::optional<WindowBounds>{};
    if (v.is_array()) return std::optional<WindowBounds>(QTRY(decode_bounds_from_array(v)));
    if (v.is_object()) return std::optional<WindowBounds>(QTRY(decode_bounds_from_object(v)));
    return json_type_error(v, "struct WindowBounds");
}

// Reads one key of the settings object into `out`; errors name the key.
class FieldReader {
public:
    // Keeps a reference, not a copy, so the JSON object must outlive the reader.
    explicit FieldReader(const Json& object) : object_(object) {}

    // `out` is assigned only once decoding has succeeded, so a failed read leaves it as it was. A
    // decode error gets the key and a colon in front; the missing-field message already contains
    // the key.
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

    // These two non-template overloads win over the template above for their exact types. Without
    // this one a float would go through from_json and skip the finite check in decode_f32.
    Status read(const char* key, float& out) { return read(key, out, decode_f32); }
    Status read(const char* key, std::optional<WindowBounds>& out) { return read(key, out, decode_bounds); }

private:
    const Json& object_;
};

// A setting's JSON value: floats as their shortest decimal, absent optionals as null.
Json setting_json(float v) { return json_f32(v); }
Json setting_json(const std::optional<WindowBounds>& v) { return window_bounds_json(v); }
// Chosen over the plain `const T&` template for optionals because it is the more specialized one;
// window bounds take the non-template overload above instead.
template <class T>
Json setting_json(const std::optional<T>& v) {
    return json_or_null(v);
}
template <class T>
Json setting_json(const T& v) {
    return Json(v);
}

}  // namespace

Settings settings_default() { return Settings{}; }

// The result holds the two secrets in the clear; encode_settings_file blanks them before anything
// is written to settings.json.
Json serialize_settings(const Settings& s) {
    Json out = Json::object();
    fields::for_each_field(fields::Record<Settings>::list,
                           [&](const auto& field, std::size_t) { out[field.name] = setting_json(s.*(field.member)); });
    return out;
}

// Keys outside the list are ignored, so an unknown key in settings.json does not stop a load, but
// it is gone after the next save.
Result<Settings> deserialize_settings(const Json& value) {
    if (!value.is_object()) return json_type_error(value, "struct Settings");
    Settings s;
    FieldReader r(value);
    Status status;
    fields::for_each_field(fields::Record<Settings>::list, [&](const auto& field, std::size_t) {
        // The walk goes on after a failure, so this test skips the remaining fields and keeps the
        // first error: with both `theme` and `vadThreshold` bad, only `theme` is reported.
        if (status) status = r.read(field.name, s.*(field.member));
    });
    if (!status) return fail(status.error());
    return s;
}

}  // namespace quorlen::settings
