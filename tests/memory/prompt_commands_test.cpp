// The prompt editor's commands: listing, showing, saving and reverting overrides with their
// versions, and trying a prompt on the local model (the llama.cpp stand-in).
#include "llm/local_runner.h"
#include "local_model_util.h"
#include "memory/prompts.h"

using namespace quorlen;
using namespace quorlen::memory;
using namespace quorlen::memory::testing;

namespace {

class PromptCommands : public LocalModelMemoryTest {
protected:
    Json get(const std::string& id) { return ok("mem_prompt_get", {{"promptId", id}}); }
    Json save(const std::string& id, const std::string& text) {
        return ok("mem_prompt_save_override", {{"promptId", id}, {"template", text}});
    }
    // Flattens the override table into id:version:active:template entries joined by ';', so one
    // string comparison shows a changed, added or lost row. group_concat over no rows gives NULL,
    // which COALESCE turns into the empty string. There is no ORDER BY, so a literal is a sound
    // comparison only while the table holds a single row.
    std::string overrides() {
        return text("SELECT COALESCE(group_concat(prompt_id || ':' || version || ':' || is_active || ':' || template, ';'), '') "
                    "FROM mem_prompt_overrides")
            .value_or("");
    }
};

}  // namespace

TEST_F(PromptCommands, AFreshDatabaseShowsTheBuiltInPrompts) {
    auto list = ok("mem_prompt_list");
    const auto& catalogue = prompt_catalogue();
    // Fatal because the loop reads the list by catalogue position.
    ASSERT_EQ(list.size(), catalogue.size());
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        EXPECT_EQ(list[i]["id"], catalogue[i].id) << "catalogue order";
        EXPECT_EQ(list[i]["isOverridden"], false);
        EXPECT_EQ(list[i]["placeholders"].size(), catalogue[i].placeholders.size());
    }
    auto tagging = get("tagging");
    // The keys are collected as the object yields them, so the comparison covers the order of the
    // fields as well as their presence.
    std::vector<std::string> keys;
    for (const auto& [k, v] : tagging.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "description", "activeTemplate", "defaultTemplate", "isOverridden",
                                              "placeholders", "version"}));
    EXPECT_EQ(tagging["activeTemplate"], tagging["defaultTemplate"]);
    // Version 0 says that no override is active; after a revert it is reported even though the
    // stored row has a higher number.
    EXPECT_EQ(tagging["version"], 0);
    EXPECT_EQ(tagging["placeholders"], Json::array({"{identity_descriptor}", "{candidate_tags_block}", "{chunk_text}"}));
}

// The version lives in the row and counts its saves: two saves give 2, a revert only clears
// is_active, and the next save goes on to 3 instead of starting again at 1.
TEST_F(PromptCommands, SavesCountVersionsAndARevertKeepsTheRow) {
    save("tagging", "v1 {chunk_text}");
    EXPECT_EQ(get("tagging")["version"], 1);
    save("tagging", "  v2 {identity_descriptor}\n");
    auto second = get("tagging");
    EXPECT_EQ(second["version"], 2);
    EXPECT_EQ(second["activeTemplate"], "  v2 {identity_descriptor}\n") << "kept exactly as sent";
    // Entry 0 is tagging, the first prompt of the catalogue.
    EXPECT_EQ(ok("mem_prompt_list")[0]["isOverridden"], true);
    EXPECT_EQ(resolve_prompt_template(app, "tagging"), "  v2 {identity_descriptor}\n");

    EXPECT_EQ(ok("mem_prompt_revert", {{"promptId", "tagging"}}), Json(nullptr));
    auto reverted = get("tagging");
    EXPECT_EQ(reverted["version"], 0);
    EXPECT_EQ(reverted["isOverridden"], false);
    EXPECT_EQ(reverted["activeTemplate"], reverted["defaultTemplate"]);
    EXPECT_EQ(overrides(), "tagging:2:0:  v2 {identity_descriptor}\n") << "the row stays, inactive";

    save("tagging", "v3 {candidate_tags_block}");
    EXPECT_EQ(get("tagging")["version"], 3);
    EXPECT_EQ(get("tagging")["isOverridden"], true);

    // A prompt never overridden reverts to itself.
    EXPECT_EQ(ok("mem_prompt_revert", {{"promptId", "propose_tag"}}), Json(nullptr));
}

TEST_F(PromptCommands, RefusalsLeaveTheTableAsItWas) {
    // A row has to exist first: with an empty table a refused command that still updated rows
    // would not show in the comparison.
    save("tagging", "kept {chunk_text}");
    const auto before = overrides();
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    // Each entry holds the complete error text. The first template contains {chunk}, which
    // resembles a placeholder but is none of the three; the message lists those in catalogue
    // order. The revert entry differs from a known id by its capital letter alone.
    const std::vector<Case> cases = {
        {"mem_prompt_save_override", {{"promptId", "tagging"}, {"template", "no placeholder {chunk}"}},
         "template for 'tagging' must contain at least one of: {identity_descriptor}, {candidate_tags_block}, {chunk_text}"},
        {"mem_prompt_save_override", {{"promptId", "nope"}, {"template", "{chunk_text}"}}, "unknown prompt id: nope"},
        {"mem_prompt_revert", {{"promptId", "Tagging"}}, "unknown prompt id: Tagging"},
        {"mem_prompt_get", {{"promptId", "nope"}}, "unknown prompt id: nope"},
        {"mem_prompt_test", {{"input", {{"promptId", "nope"}, {"substitutions", Json::object()}}}}, "unknown prompt id: nope"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(c.command, c.args), c.error) << c.command;
    EXPECT_EQ(overrides(), before);

    // Compared by fragment, since the rest of the message is not fixed here: substitutions is a
    // required field, and its values must be strings, so the number 1 is refused.
    EXPECT_TRUE(err("mem_prompt_test", {{"input", {{"promptId", "tagging"}}}}).find("missing field `substitutions`") != std::string::npos);
    EXPECT_TRUE(err("mem_prompt_test", {{"input", {{"promptId", "tagging"}, {"substitutions", {{"a", 1}}}}}})
                    .find("expected a string") != std::string::npos);

    // A poisoned lock: reported before the id for save and revert, after it for get.
    db_.lock().poison();
    EXPECT_EQ(err("mem_prompt_list"), "db lock poisoned");
    // Both the id and the template are wrong here, and still the lock error is the one reported.
    EXPECT_EQ(err("mem_prompt_save_override", {{"promptId", "nope"}, {"template", "x"}}), "db lock poisoned");
    EXPECT_EQ(err("mem_prompt_revert", {{"promptId", "nope"}}), "db lock poisoned");
    EXPECT_EQ(err("mem_prompt_get", {{"promptId", "nope"}}), "unknown prompt id: nope");
    EXPECT_EQ(err("mem_prompt_get", {{"promptId", "tagging"}}), "db lock poisoned");
}

TEST_F(PromptCommands, TryingAPromptFillsItRunsTheLocalModelAndStreamsItsOutput) {
    // The pieces join to a JSON object with one space inside. The newlines that part them in the
    // script file must not appear in the output compared below.
    model_prints({R"({"tags":)", " []}"});
    // One call covers four cases: chunk_text occurs twice in the template, its value holds a
    // placeholder itself, the key "unused" matches nothing, and candidate_tags_block gets no
    // value.
    auto r = ok("mem_prompt_test", {{"input",
                                     {{"promptId", "tagging"},
                                      {"substitutions", {{"chunk_text", "A {identity_descriptor} B"}, {"unused", "zzz"}}},
                                      {"overrideTemplate", "T: {chunk_text} / {chunk_text} / {candidate_tags_block}"},
                                      {"maxTokens", 64}}}});
    const auto* def = find_prompt("tagging");
    ASSERT_NE(def, nullptr);
    const std::string filled = "T: A {identity_descriptor} B / A {identity_descriptor} B / {candidate_tags_block}";
    EXPECT_EQ(r["promptId"], "tagging");
    // The fixture's model file is phi3-mini.gguf, which selects this layout. The override replaces
    // only the user text; the system text still comes from the catalogue.
    EXPECT_EQ(r["renderedPrompt"], "<|system|>\n" + def->system_text + "<|end|>\n<|user|>\n" + filled + "<|end|>\n<|assistant|>\n")
        << "every occurrence filled, values never filled again, other placeholders kept";
    EXPECT_EQ(r["rawOutput"], "{\"tags\": []}");
    EXPECT_TRUE(r["latencyMs"].is_number_integer());
    EXPECT_EQ(last_prompt(), r["renderedPrompt"].get<std::string>()) << "what the model got";
    EXPECT_EQ(overrides(), "") << "a tried template is not saved";
    auto tokens = events_named("mem_prompt_test_token");
    // At least one text event plus the closing one. How the output is cut into events is left
    // open, so the loop joins the tokens rather than counting them.
    ASSERT_GE(tokens.size(), 2u);
    std::string streamed;
    // Stops one short of the end, because the last event is the closing marker checked after the
    // loop.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        EXPECT_EQ(tokens[i]["done"], false);
        streamed += tokens[i]["token"].get<std::string>();
    }
    EXPECT_EQ(streamed, "{\"tags\": []}");
    EXPECT_EQ(dump_json(tokens.back()), R"({"done":true,"token":""})");

    // Without substitutions the template in force goes out with its placeholders in braces.
    save("tagging", "saved {chunk_text}");
    auto plain = ok("mem_prompt_test", {{"input", {{"promptId", "tagging"}, {"substitutions", Json::object()}}}});
    EXPECT_NE(plain["renderedPrompt"].get<std::string>().find("<|user|>\nsaved {chunk_text}<|end|>"), std::string::npos);
}

// The executable is still on PATH and only the model file is gone. Not even a closing event goes
// out, so a listener learns of the failure from the command's result alone.
TEST_F(PromptCommands, WithoutALocalModelTheTestFailsAndEmitsNothing) {
    remove_model();
    EXPECT_EQ(err("mem_prompt_test", {{"input", {{"promptId", "tagging"}, {"substitutions", Json::object()}}}}), "Local model not found");
    EXPECT_TRUE(events_named("mem_prompt_test_token").empty());
}

TEST(LocalCompletionLayout, TheModelFilesNameChoosesTheChatLayout) {
    struct Case {
        const char* path;
        std::string expected;
    };
    // Gemma and LLaMA3 match in mixed case, and llama-3 counts the same as llama3. The Gemma
    // layout has no system turn, so the system text heads the user turn, parted from the question
    // by an empty line.
    const std::vector<Case> cases = {
        {"/m/Gemma-2-2b.gguf", "<start_of_turn>user\nSYS\n\nUSER<end_of_turn>\n<start_of_turn>model\n"},
        {"/m/Meta-LLaMA3-8b.gguf",
         "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nSYS<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n"
         "USER<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n"},
        {"/m/llama-3.2.gguf",
         "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nSYS<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n"
         "USER<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n"},
        {"/m/phi3-mini.gguf", "<|system|>\nSYS<|end|>\n<|user|>\nUSER<|end|>\n<|assistant|>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(llm::format_local_completion(c.path, "SYS", "USER"), c.expected) << c.path;
    // Space and newline alone count as blank, so the turn starts directly with USER and not with
    // the separating empty line.
    EXPECT_EQ(llm::format_local_completion("/m/gemma.gguf", " \n", "USER"), "<start_of_turn>user\nUSER<end_of_turn>\n<start_of_turn>model\n")
        << "a blank system text is left out of the Gemma turn";
}
