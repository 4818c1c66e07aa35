#pragma once
// Voice presets: named writing styles loaded once from the resource file, listed for the picker and
// put ahead of the system prompt of routed requests.
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "lib/command.h"
#include "llm/types.h"

namespace quorlen::voice {

struct FormattingHints {
    bool preferBullets = false;
    std::string targetLength;
    bool allowHeadings = false;
    std::string tone;
};

struct VoicePreset {
    std::string id;
    std::string displayName;
    std::string shortDescription;
    std::string exampleOutput;
    std::string systemPromptPrefix;
    FormattingHints formattingHints;
};

Json preset_to_json(const VoicePreset& preset);
// The file's text as a list of presets; one bad entry, a duplicate key or trailing text fails all.
Result<std::vector<VoicePreset>> parse_voice_presets(std::string_view text);

// The process-wide list: empty until load_voice_presets succeeds, then never changed.
const std::vector<VoicePreset>& voice_presets();
void load_voice_presets(const lib::AppHandle& app);

// Puts the chosen preset's prefix ahead of the request's system prompt. `default_id` is asked only
// for the override "default".
void apply_voice_preset(const std::vector<VoicePreset>& presets, llm::RouterTask task, llm::RouterRequest& request,
                        const std::function<std::string()>& default_id);
// The router's hook: the same with the loaded presets and the stored default preset.
void voice_preset_prompt(const lib::AppHandle& app, llm::RouterTask task, llm::RouterRequest& request);

void register_voice_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::voice
