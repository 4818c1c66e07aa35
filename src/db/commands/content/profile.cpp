// Profile and voice preferences, kept as keys of app_settings.
#include "core/log.h"
#include "db/app_settings.h"
#include "db/commands/content/commands.h"
#include "db/commands/content/records.h"

namespace quorlen::content {

namespace {

constexpr const char* kProfileLogTarget = "quorlen_desktop_lib::db::commands::profile";

// Passes a fallback with each key, so the reply has all its fields before anything was saved.
// profile_set returns the same shape.
Json read_profile(db::Connection& conn) {
    return Json{{"displayName", db::get_app_setting(conn, "profile.displayName", "")},
                {"archetypeId", db::get_app_setting(conn, "profile.archetypeId", "other")},
                {"archetypePackVersion", db::get_app_setting(conn, "profile.archetypePackVersion", "")}};
}

Json read_voice(db::Connection& conn) {
    // The flag is kept as text and just the exact word "true" counts as set; "1" or "TRUE" would
    // read as false.
    const bool ask = db::get_app_setting(conn, "voice.askEachTime", "false") == "true";
    return Json{{"defaultPreset", db::get_app_setting(conn, "voice.defaultPreset", "concise")},
                {"askEachTime", ask},
                {"lastUsedPreset", db::get_app_setting(conn, "voice.lastUsedPreset", "concise")}};
}

// The optional fields of an input object, in order; absent or null is "not supplied".
template <class T>
std::vector<std::pair<const char*, std::optional<T>>> read_fields(lib::Invocation& inv,
                                                                  std::initializer_list<const char*> keys) {
    const Json input = inv.arg<Json>("input");
    // Throws, so the code after a call to it can rely on the check having passed.
    auto bad = [&](const std::string& reason) {
        throw lib::ArgumentError("invalid args `input` for command `" + inv.command() + "`: " + reason);
    };
    if (!input.is_object()) bad(json_type_error(input, "a map").error());
    std::vector<std::pair<const char*, std::optional<T>>> out;
    for (const char* key : keys) {
        // Looks up the listed keys and nothing else, so unknown members of the input are ignored.
        auto it = input.find(key);
        std::optional<T> value;
        if (it != input.end() && !it->is_null()) {
            auto r = from_json<T>(*it);
            if (!r) bad(r.error());
            value = std::move(*r);
        }
        // Added for absent fields too, so the result has one entry per key at that key's index.
        // The callers depend on this when they index by position.
        out.emplace_back(key, std::move(value));
    }
    return out;
}

}  // namespace

void register_profile_commands(lib::CommandRegistry& registry) {
    registry.async("profile_get", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto conn = QTRY(state.conn.lock());
        return read_profile(*conn);
    });

    registry.async("voice_get", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto conn = QTRY(state.conn.lock());
        return read_voice(*conn);
    });

    registry.async("profile_set", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto fields = read_fields<std::string>(inv, {"displayName", "archetypeId", "archetypePackVersion"});
        auto conn = QTRY(state.conn.lock());
        // Must stay in the order of the names passed to read_fields: entry 1 pairs "archetypeId"
        // with "profile.archetypeId".
        static const char* const kKeys[] = {"profile.displayName", "profile.archetypeId", "profile.archetypePackVersion"};
        // A field that was not supplied keeps its stored value, whereas an empty string counts as
        // supplied and is written.
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].second) QCHECK(db::set_app_setting(*conn, kKeys[i], *fields[i].second));
        // Read after the writes, so the reply also holds the fields the caller left out.
        Json profile = read_profile(*conn);
        log::info(kProfileLogTarget, "profile updated archetype_id={} display_name={}",
                  profile["archetypeId"].get<std::string>(), profile["displayName"].get<std::string>());
        return profile;
    });

    registry.async("voice_set", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        // Two calls because read_fields handles one value type at a time. Both finish before the
        // first write, so a malformed askEachTime leaves the presets unchanged.
        auto presets = read_fields<std::string>(inv, {"defaultPreset", "lastUsedPreset"});
        auto ask = read_fields<bool>(inv, {"askEachTime"});
        auto conn = QTRY(state.conn.lock());
        if (presets[0].second) QCHECK(db::set_app_setting(*conn, "voice.defaultPreset", *presets[0].second));
        // Written in the spelling that read_voice compares against.
        if (ask[0].second) QCHECK(db::set_app_setting(*conn, "voice.askEachTime", *ask[0].second ? "true" : "false"));
        if (presets[1].second) QCHECK(db::set_app_setting(*conn, "voice.lastUsedPreset", *presets[1].second));
        Json voice = read_voice(*conn);
        log::info(kProfileLogTarget, "voice settings updated default_preset={} ask_each_time={}",
                  voice["defaultPreset"].get<std::string>(), voice["askEachTime"].get<bool>());
        return voice;
    });
}

}  // namespace quorlen::content
