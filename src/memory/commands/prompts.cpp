// The prompt editor's commands: list the catalogue, show one prompt with its built-in and active
// template, save or revert an override, and try a prompt on the local model.
#include <chrono>

#include "core/json_record.h"
#include "llm/llama_binary.h"
#include "llm/llm_log.h"
#include "llm/local_runner.h"
#include "memory/commands/common.h"
#include "memory/prompts.h"
#include "memory/text.h"

namespace quorlen::memory {

namespace {

// Prompts are defined in a built-in catalogue, and the database holds at most an override beside
// each. Listing and showing a prompt combine the two, saving and reverting touch only the override
// row, and an inactive override counts as none. The test command takes a template from its input
// or from the usual resolution, fills in the values, and runs the result on the local model under
// this event name. Apart from the override rows, the commands share nothing.
constexpr const char* kTestTokenEvent = "mem_prompt_test_token";
// Used only when maxTokens is absent; an explicit value, even 0, is passed on as given.
constexpr std::uint32_t kTestDefaultTokens = 512;
constexpr std::uint64_t kTestSeconds = 60;

// On success the pointer is never null, so callers dereference it at once. They keep a reference
// to the catalogue entry itself, not a copy.
Result<const PromptDefinition*> prompt_by_id(const std::string& id) {
    const auto* p = find_prompt(id);
    if (!p) return fail("unknown prompt id: " + id);
    return p;
}

// The database stays locked for as long as the caller keeps the result, so its scope decides how
// long other users of the connection wait.
Result<Guarded<db::Connection>::Lock> lock(lib::Invocation& inv) {
    auto conn = inv.state<db::DbState>("state").conn.lock();
    if (!conn) return fail("db lock poisoned");
    return conn;
}

Json placeholders_json(const PromptDefinition& p) {
    Json out = Json::array();
    for (const auto& ph : p.placeholders) out.push_back(ph);
    return out;
}

// An absent override_template means the prompt's current template, while an empty string is still
// an override and is tested as such.
struct TestInput {
    std::string prompt_id;
    std::vector<std::pair<std::string, std::string>> substitutions;
    std::optional<std::string> override_template;
    std::optional<std::uint32_t> max_tokens;
};

Result<TestInput> read_test_input(const Json& v) {
    auto rec = QTRY(JsonRecord::open(v, "struct TestInput", {"promptId", "substitutions", "overrideTemplate", "maxTokens"}));
    TestInput in;
    in.prompt_id = QTRY(rec.required<std::string>("promptId"));
    auto subs = QTRY(rec.required_any("substitutions"));
    // The field is read without a type check, so a list or a plain string has to be refused here
    // before its items are walked.
    if (!subs.is_object()) return json_type_error(subs, "a map");
    for (const auto& [key, value] : subs.items()) {
        auto text = QTRY(from_json<std::string>(value));
        in.substitutions.emplace_back(key, std::move(text));
    }
    in.override_template = QTRY(rec.optional<std::string>("overrideTemplate"));
    in.max_tokens = QTRY(rec.optional<std::uint32_t>("maxTokens"));
    return in;
}

// Plain text replacement of every "{key}"; a value is never read as a template of its own.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& substitutions) {
    for (const auto& [key, value] : substitutions) text = replace_all(std::move(text), "{" + key + "}", value);
    return text;
}

}  // namespace

void register_prompt_commands(lib::CommandRegistry& registry) {
    using lib::Invocation;

    registry.async("mem_prompt_list", [](Invocation& inv) -> Result<Json> {
        auto conn = QTRY(lock(inv));
        Json out = Json::array();
        for (const auto& p : prompt_catalogue()) {
            // A failed read counts as not overridden, so one bad lookup does not cost the editor
            // the whole list.
            auto row = conn->query_int("SELECT 1 FROM mem_prompt_overrides WHERE prompt_id = ?1 AND is_active = 1", p.id);
            bool overridden = row && row->has_value();
            out.push_back(Json{{"id", p.id},
                               {"label", p.label},
                               {"description", p.description},
                               {"isOverridden", overridden},
                               {"placeholders", placeholders_json(p)}});
        }
        return out;
    });

    registry.async("mem_prompt_get", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("promptId");
        const auto& p = *QTRY(prompt_by_id(id));
        std::string active = p.template_text;
        bool overridden = false;
        // Stays 0 unless an active override is found, and saved rows start at 1. A reverted prompt
        // therefore shows 0 here although its row still holds the old count.
        std::int64_t version = 0;
        {
            auto conn = QTRY(lock(inv));
            // A failed read shows the built-in template: the editor still opens.
            if (auto stmt = conn->prepare("SELECT template, version FROM mem_prompt_overrides WHERE prompt_id = ?1 AND is_active = 1")) {
                stmt->bind(1, id);
                if (auto has = stmt->step(); has && *has) {
                    active = stmt->get_text(0);
                    version = stmt->get_int(1);
                    overridden = true;
                }
            }
        }
        return Json{{"id", p.id},
                    {"label", p.label},
                    {"description", p.description},
                    {"activeTemplate", active},
                    {"defaultTemplate", p.template_text},
                    {"isOverridden", overridden},
                    {"placeholders", placeholders_json(p)},
                    {"version", version}};
    });

    registry.async("mem_prompt_save_override", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("promptId");
        auto text = inv.arg<std::string>("template");
        auto conn = QTRY(lock(inv));
        const auto& p = *QTRY(prompt_by_id(id));
        bool has_one = false;
        // One placeholder is enough: with two in the catalogue, a template that uses only the
        // second is accepted. The search is for the exact text of the catalogue entry.
        for (const auto& ph : p.placeholders) has_one = has_one || text.find(ph) != std::string::npos;
        if (!has_one) {
            std::string listed;
            for (const auto& ph : p.placeholders) listed += (listed.empty() ? "" : ", ") + ph;
            return fail("template for '" + id + "' must contain at least one of: " + listed);
        }
        // Relies on prompt_id being unique, so each prompt has a single row. In DO UPDATE, version
        // means the stored value and excluded the new row: a first save gives version 1, a second
        // 2, and a save after a revert gives 3 and makes the row active again.
        auto saved = conn->execute(
            "INSERT INTO mem_prompt_overrides (prompt_id, template, version, updated_at, is_active) "
            "VALUES (?1, ?2, 1, datetime('now'), 1) "
            "ON CONFLICT (prompt_id) DO UPDATE SET template = excluded.template, version = version + 1, "
            "updated_at = datetime('now'), is_active = 1",
            id, text);
        if (!saved) return fail("upsert override: " + saved.error());
        return Json(nullptr);
    });

    registry.async("mem_prompt_revert", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("promptId");
        auto conn = QTRY(lock(inv));
        // Without this check an unknown id would match no row and still be reported as reverted. A
        // known prompt that has no override does succeed, with nothing changed.
        QCHECK(prompt_by_id(id));
        // The row keeps its template and version: a later save continues the count.
        auto reverted = conn->execute("UPDATE mem_prompt_overrides SET is_active = 0 WHERE prompt_id = ?1", id);
        if (!reverted) return fail("revert override: " + reverted.error());
        return Json(nullptr);
    });

    registry.async("mem_prompt_test", [](Invocation& inv) -> Result<Json> {
        auto input = read_test_input(inv.arg<Json>("input"));
        // Malformed input is thrown as an argument error, unlike the failures below, which are
        // returned as the command's own result.
        if (!input) throw lib::ArgumentError("invalid args `input` for command `mem_prompt_test`: " + input.error());
        const auto& p = *QTRY(prompt_by_id(input->prompt_id));
        // Lets the editor try a template before saving it. This command holds no database lock of
        // its own, so a long model run does not keep one.
        auto text = input->override_template ? *input->override_template : resolve_prompt_template(inv.app(), p.id);
        auto filled = fill(std::move(text), input->substitutions);

        auto model = llm::find_local_model_file(inv.app());
        if (!model) return fail("Local model not found");
        auto rendered = llm::format_local_completion(*model, p.system_text, filled);
        auto& llm_state = inv.state<llm::LlmState>("llmState");
        // Started after the template is filled and formatted, so the latency covers the run_prompt
        // call alone. The steady clock keeps a change of system time out of the figure.
        auto started = std::chrono::steady_clock::now();
        auto output = llm::run_prompt(inv.app(), rendered, input->max_tokens.value_or(kTestDefaultTokens), kTestSeconds,
                                      kTestTokenEvent, llm_state);
        auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (!output) return fail("LLM failed: " + output.error());
        return Json{{"promptId", input->prompt_id},
                    {"renderedPrompt", rendered},
                    {"rawOutput", *output},
                    {"latencyMs", static_cast<std::int64_t>(latency.count())}};
    });
}

}  // namespace quorlen::memory
