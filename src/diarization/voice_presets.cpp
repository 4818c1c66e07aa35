// Voice presets from resources/voice_presets.json and their use on routed requests.
#include "diarization/voice_presets.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "db/app_settings.h"
#include "db/db_state.h"
#include "recording/tools.h"

namespace quorlen::voice {

namespace {

// Shared log target, so that loading and preset lookup report under one name.
constexpr const char* kLogTarget = "quorlen_desktop_lib::voice";

// Set once; readers take no lock, and an unset list reads as empty.
std::atomic<const std::vector<VoicePreset>*> g_presets{nullptr};

// Reads a required string member. A missing key and a value of another type are both errors, with
// no default. `index` counts from zero and the message from one, so the first array entry is
// reported as preset 1.
Result<std::string> string_key(const Json& obj, const char* key, std::size_t index) {
    auto it = obj.find(key);
    if (it == obj.end()) return fail(fmt::format("missing field `{}` in preset {}", key, index + 1));
    if (!it->is_string())
        return fail(fmt::format("invalid type: {}, expected a string for `{}` in preset {}", json_type_name(*it), key,
                                index + 1));
    return it->get<std::string>();
}

// The boolean counterpart of string_key, just as strict: 0, 1 or the string "true" is refused, not
// converted.
Result<bool> bool_key(const Json& obj, const char* key, std::size_t index) {
    auto it = obj.find(key);
    if (it == obj.end()) return fail(fmt::format("missing field `{}` in preset {}", key, index + 1));
    if (!it->is_boolean())
        return fail(fmt::format("invalid type: {}, expected a boolean for `{}` in preset {}", json_type_name(*it), key,
                                index + 1));
    return it->get<bool>();
}

}  // namespace

// Writes the same key names that parse_voice_presets reads, so a key renamed in one must be
// renamed in the other.
Json preset_to_json(const VoicePreset& p) {
    return Json{{"id", p.id},
                {"displayName", p.displayName},
                {"shortDescription", p.shortDescription},
                {"exampleOutput", p.exampleOutput},
                {"systemPromptPrefix", p.systemPromptPrefix},
                {"formattingHints",
                 Json{{"preferBullets", p.formattingHints.preferBullets},
                      {"targetLength", p.formattingHints.targetLength},
                      {"allowHeadings", p.formattingHints.allowHeadings},
                      {"tone", p.formattingHints.tone}}}};
}

Result<std::vector<VoicePreset>> parse_voice_presets(std::string_view text) {
    JsonReadOptions options;
    options.allow_duplicate_keys = false;
    auto doc = QTRY(parse_json(text, options));
    // An empty array passes this check and gives an empty list, which is a successful load.
    if (!doc.is_array()) return fail("invalid type: " + json_type_name(doc) + ", expected an array of presets");
    std::vector<VoicePreset> out;
    for (std::size_t i = 0; i < doc.size(); ++i) {
        // Members with other names are ignored, and ids are not compared between entries. QTRY
        // leaves the function at the first bad field, so no partly filled preset reaches `out`.
        const Json& e = doc[i];
        if (!e.is_object()) return fail(fmt::format("invalid type: {}, expected a preset object at {}", json_type_name(e), i + 1));
        VoicePreset p;
        p.id = QTRY(string_key(e, "id", i));
        p.displayName = QTRY(string_key(e, "displayName", i));
        p.shortDescription = QTRY(string_key(e, "shortDescription", i));
        p.exampleOutput = QTRY(string_key(e, "exampleOutput", i));
        p.systemPromptPrefix = QTRY(string_key(e, "systemPromptPrefix", i));
        auto hints = e.find("formattingHints");
        if (hints == e.end()) return fail(fmt::format("missing field `formattingHints` in preset {}", i + 1));
        if (!hints->is_object())
            return fail(fmt::format("invalid type: {}, expected an object for `formattingHints` in preset {}",
                                    json_type_name(*hints), i + 1));
        p.formattingHints.preferBullets = QTRY(bool_key(*hints, "preferBullets", i));
        p.formattingHints.targetLength = QTRY(string_key(*hints, "targetLength", i));
        p.formattingHints.allowHeadings = QTRY(bool_key(*hints, "allowHeadings", i));
        p.formattingHints.tone = QTRY(string_key(*hints, "tone", i));
        out.push_back(std::move(p));
    }
    return out;
}

const std::vector<VoicePreset>& voice_presets() {
    // Static, so the returned reference stays valid after the call even when nothing is loaded.
    // The acquire load pairs with the exchange in load_voice_presets: a reader that sees the
    // pointer also sees the finished list behind it.
    static const std::vector<VoicePreset> kEmpty;
    const auto* list = g_presets.load(std::memory_order_acquire);
    return list ? *list : kEmpty;
}

void load_voice_presets(const lib::AppHandle&) {
    // Calls after a successful load return here. A failed load leaves the pointer null, so a later
    // call tries again.
    if (g_presets.load(std::memory_order_acquire)) return;
    auto loaded = [&]() -> Result<std::vector<VoicePreset>> {
        auto folder = recording::resource_folder();
        if (!folder) return fail("Failed to resolve voice_presets.json resource path: no resource folder");
        const auto path = *folder / "voice_presets.json";
        std::ifstream in(path, std::ios::binary);
        std::stringstream buffer;
        // Copying through rdbuf() sets no flags on `in`, and an empty file marks `buffer` as
        // failed instead. An empty file therefore passes the check below and is left for the
        // parser to reject.
        if (in) buffer << in.rdbuf();
        if (!in || in.bad()) return fail("Failed to read " + path.string() + ": could not open the file");
        auto parsed = parse_voice_presets(buffer.str());
        if (!parsed) return fail("Failed to parse voice_presets.json: " + parsed.error());
        return parsed;
    }();
    // A failed load is logged and not passed on: the application continues with an empty list.
    if (!loaded) {
        log::error(kLogTarget, "failed to load voice presets error={}", loaded.error());
        return;
    }
    log::info(kLogTarget, "voice presets loaded count={}", loaded->size());
    // Once published, this list is not freed, because voice_presets() hands out references to it
    // that callers may keep.
    auto* list = new std::vector<VoicePreset>(std::move(*loaded));
    const std::vector<VoicePreset>* expected = nullptr;
    // A list set in the meantime wins; this one is dropped.
    if (!g_presets.compare_exchange_strong(expected, list, std::memory_order_acq_rel)) delete list;
}

void apply_voice_preset(const std::vector<VoicePreset>& presets, llm::RouterTask task, llm::RouterRequest& request,
                        const std::function<std::string()>& default_id) {
    using llm::RouterTask;
    // Other tasks leave the request untouched, even when it carries an override.
    if (task != RouterTask::Summarization && task != RouterTask::Qna && task != RouterTask::NoteExpansion) return;
    // Without an override no preset applies. The stored default is used only when the caller asks
    // for "default" by name.
    if (!request.voiceOverride) return;
    const std::string id = *request.voiceOverride == "default" ? default_id() : *request.voiceOverride;
    std::string system = request.system.value_or("");
    const VoicePreset* found = nullptr;
    // The first preset with a matching id wins.
    for (const auto& p : presets)
        if (p.id == id) {
            found = &p;
            break;
        }
    if (!found) {
        log::error(kLogTarget, "unknown voice preset — using system prompt unmodified preset_id={}", id);
    } else if (system.empty()) {
        system = found->systemPromptPrefix;
    } else {
        // The prefix comes first, then a blank line: "Be brief." and "List the risks." become two
        // paragraphs in that order.
        system = found->systemPromptPrefix + "\n\n" + system;
    }
    // Assigned on each path that gets here. With an unknown id and no earlier system prompt, the
    // field goes from unset to an empty string.
    request.system = std::move(system);
}

void voice_preset_prompt(const lib::AppHandle& app, llm::RouterTask task, llm::RouterRequest& request) {
    // The lambda delays the database lock until apply_voice_preset really needs the stored
    // default. It may hold `app` by reference because it is called before this function returns.
    apply_voice_preset(voice_presets(), task, request, [&app]() -> std::string {
        auto* state = app.states().get<db::DbState>();
        // "concise" stands in when the database is not registered or cannot be locked. It is
        // looked up like other ids, so it needs an entry in the preset list to have an effect.
        if (!state) return "concise";
        auto conn = state->conn.lock();
        if (!conn) return "concise";
        return db::get_app_setting(**conn, "voice.defaultPreset", "concise");
    });
}

void register_voice_commands(lib::CommandRegistry& registry) {
    registry.async("voice_list_presets", [](lib::Invocation&) -> Result<Json> {
        // Starts as an array so that an unloaded list is sent as [] and not as null.
        Json out = Json::array();
        for (const auto& p : voice_presets()) out.push_back(preset_to_json(p));
        return out;
    });
    registry.async("voice_get_preset", [](lib::Invocation& inv) -> Result<Json> {
        const auto id = inv.arg<std::string>("id");
        for (const auto& p : voice_presets())
            if (p.id == id) return preset_to_json(p);
        // An unknown id is answered with null, not with an error.
        return Json(nullptr);
    });
}

}  // namespace quorlen::voice
