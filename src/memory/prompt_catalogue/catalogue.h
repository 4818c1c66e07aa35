#pragma once
// The one catalogue of the memory's seven prompts and the one lookup of the template in force:
// the active override in `mem_prompt_overrides`, else the built-in text. Its own small area, so
// that both the memory and the memory profile reach it.
#include <initializer_list>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "db/db_state.h"
#include "lib/app.h"

namespace quorlen::memory {

struct PromptDefinition {
    std::string id;
    std::string label;
    std::string description;
    std::string system_text;
    std::string template_text;
    std::vector<std::string> placeholders;  // as the editor lists them, braces included
};

// Exact, case-sensitive match; nullptr for any other id.
const PromptDefinition* find_prompt(std::string_view id);

// The whole catalogue, in the order the prompt editor lists it.
const std::vector<PromptDefinition>& prompt_catalogue();

// Never fails: a poisoned lock (logged) or a database error gives the built-in template; an
// unknown id "". Takes the DbState lock itself, so the caller must not hold it.
std::string resolve_prompt_template(db::DbState& db_state, std::string_view id);
std::string resolve_prompt_template(const lib::AppHandle& app, std::string_view id);

// Every occurrence of `from` replaced by `to` (plain text, nothing escaped): how the prompts'
// placeholders are filled, here and in the memory profile.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// The prompt `id` with its placeholders filled one after the other, as plain text: an inserted
// text is not protected from the later steps.
std::string fill_prompt_template(const lib::AppHandle& app, std::string_view id,
                                 std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace quorlen::memory
