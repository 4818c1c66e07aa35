// Voice presets: the file's rules, the shipped file, and how a preset shapes a routed prompt.
#include "diarization/voice_presets.h"

#include <fstream>

#include "core/log.h"
#include "diarization_fixture.h"
#include "recording/tools.h"

namespace quorlen::testing {
namespace {

using voice::parse_voice_presets;

// Builds the JSON of one preset. extra lands after formattingHints at the top level, so it must
// bring its own leading comma; tone is the last hint and can be swapped for another key to leave
// the tone out. The prefix is P- and the id, so a prompt shows which preset shaped it.
std::string preset(const std::string& id, const std::string& extra = "", const std::string& tone = R"("tone":"calm")") {
    return R"({"id":")" + id + R"(","displayName":"D","shortDescription":"S","exampleOutput":"E",)" +
           R"("systemPromptPrefix":"P-)" + id + R"(","formattingHints":{"preferBullets":true,"targetLength":"short",)" +
           R"("allowHeadings":false,)" + tone + "}" + extra + "}";
}

TEST(VoicePresetFile, AcceptsAndRefuses) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::size_t> count;  // nullopt: the whole file fails
        // Looked for as a part of the message, so the wording around it may change.
        std::string error_part;
    };
    // One bad entry refuses the whole file, even after two good ones. Two presets may share an id,
    // but a key repeated inside one object is an error.
    const std::vector<Case> cases = {
        {"empty array", "[]", 0, ""},
        {"unknown keys are ignored", "[" + preset("a", R"(,"comment":"x")") + "]", 1, ""},
        {"duplicate ids are both kept", "[" + preset("a") + "," + preset("a") + "]", 2, ""},
        {"third entry lacks tone", "[" + preset("a") + "," + preset("b") + "," + preset("c", "", R"("x":"y")") + "]",
         std::nullopt, "tone"},
        {"duplicate key", "[" + preset("a", R"(,"id":"again")") + "]", std::nullopt, "duplicate"},
        {"wrong type", R"([{"id":1}])", std::nullopt, "id"},
        {"text after the array", "[] x", std::nullopt, ""},
        {"not an array", "{}", std::nullopt, "array"},
    };
    for (const auto& c : cases) {
        auto r = parse_voice_presets(c.text);
        // Tests whether a count is given and not its value, so the empty array with its count of 0
        // still takes the success branch.
        if (c.count) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(r->size(), *c.count) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
        }
    }
    // Sends a parsed preset back to JSON. Comparing text fixes the names and the order of the keys
    // as well as the values.
    auto one = parse_voice_presets("[" + preset("a") + "]").value();
    EXPECT_EQ(dump_json(voice::preset_to_json(one[0])),
              R"({"id":"a","displayName":"D","shortDescription":"S","exampleOutput":"E","systemPromptPrefix":"P-a",)"
              R"("formattingHints":{"preferBullets":true,"targetLength":"short","allowHeadings":false,"tone":"calm"}})");
}

TEST(VoicePresetFile, TheShippedFileLoadsWithConcise) {
    std::ifstream in(fs::path(QUORLEN_SOURCE_DIR) / "resources" / "voice_presets.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto presets = parse_voice_presets(text);
    ASSERT_TRUE(presets) << presets.error();
    // A lower bound, so presets can be added to the file without touching this test. The id
    // concise is checked by name because the command test below asks for it.
    EXPECT_GE(presets->size(), 3u);
    EXPECT_TRUE(std::any_of(presets->begin(), presets->end(), [](const auto& p) { return p.id == "concise"; }));
}

TEST(VoicePresetPrompt, Cases) {
    // concise is listed twice to show that a repeated id adds its prefix once and not twice.
    auto presets = parse_voice_presets("[" + preset("concise") + "," + preset("empty") + "," + preset("concise") + "]").value();
    // The helper cannot build an empty prefix, so it is cleared after parsing. A known preset
    // without a prefix still adds the two line feeds, while an unknown id adds nothing.
    presets[1].systemPromptPrefix = "";
    using llm::RouterTask;
    struct Case {
        const char* name;
        RouterTask task;
        std::optional<std::string> override_id;
        std::optional<std::string> system;
        std::optional<std::string> expected;
    };
    // An unset prompt and an empty one are different results. For a task that takes presets, an
    // unknown id turns an unset prompt into an empty string; for tagging, or without an override,
    // it stays unset.
    const std::vector<Case> cases = {
        {"prefix, two line feeds, prompt", RouterTask::Qna, "concise", "S", "P-concise\n\nS"},
        {"no prompt: prefix alone", RouterTask::Summarization, "concise", std::nullopt, "P-concise"},
        {"empty prefix keeps the line feeds", RouterTask::NoteExpansion, "empty", "S", "\n\nS"},
        {"default resolves through the setting", RouterTask::Qna, "default", "S", "P-concise\n\nS"},
        {"other case is an unknown id", RouterTask::Qna, "Default", std::nullopt, ""},
        {"unknown id keeps the prompt", RouterTask::Qna, "nope", "S", "S"},
        {"tagging is untouched", RouterTask::Tagging, "concise", std::nullopt, std::nullopt},
        {"memory retrieval is untouched", RouterTask::MemoryRetrieval, "concise", "S", "S"},
        {"no override is untouched", RouterTask::Qna, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        llm::RouterRequest request;
        request.task = c.task;
        request.system = c.system;
        request.voiceOverride = c.override_id;
        // The lambda takes the place of the stored setting and answers concise, so the id default
        // can be resolved without a database. The match is case-sensitive: Default is not that
        // keyword.
        voice::apply_voice_preset(presets, c.task, request, [] { return std::string("concise"); });
        EXPECT_EQ(request.system, c.expected) << c.name;
    }
}

class VoiceDefaultTest : public DiarizationTest {};

TEST_F(VoiceDefaultTest, LoadedPresetsServeCommandsAndTheStoredDefault) {
    // The process-wide list is set once: this is the one test that loads it.
    auto resources = temp_home_.root() / "resources";
    fs::create_directories(resources);
    fs::copy_file(fs::path(QUORLEN_SOURCE_DIR) / "resources" / "voice_presets.json", resources / "voice_presets.json");
    // The search settings are shared by the whole process, so they point at the temporary folder
    // just for the setup call and are reset right after it. Otherwise later tests would search a
    // folder that belongs to this one.
    recording::tool_search().resource_dir = resources;
    diarization::setup_diarization(app);
    recording::tool_search() = {};
    auto list = ok("voice_list_presets");
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(ok("voice_get_preset", {{"id", "concise"}})["id"], "concise");
    // An unknown id is answered with null and is not an error of the command.
    EXPECT_TRUE(ok("voice_get_preset", {{"id", "nope"}}).is_null());

    llm::RouterRequest request;
    request.voiceOverride = "default";
    request.system = "S";
    // No default has been stored yet, so the id default falls back to the first preset of the
    // list.
    voice::voice_preset_prompt(app, llm::RouterTask::Qna, request);
    EXPECT_TRUE(request.system->starts_with(list[0]["systemPromptPrefix"].get<std::string>())) << *request.system;

    // The setting holds JSON text, hence the inner quotes around the id.
    set_setting("voice.defaultPreset", "\"bullets\"");
    // The earlier call has already put a prefix into the prompt, so it is set back before the next
    // one.
    request.system = "S";
    voice::voice_preset_prompt(app, llm::RouterTask::Qna, request);
    EXPECT_EQ(*request.system, ok("voice_get_preset", {{"id", "bullets"}})["systemPromptPrefix"].get<std::string>() + "\n\nS");
}

}  // namespace
}  // namespace quorlen::testing
