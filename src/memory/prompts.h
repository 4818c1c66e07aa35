#pragma once
// The memory's prompt catalogue and the lookup of the template in force (the active override in
// `mem_prompt_overrides`, else the built-in text). Ingestion uses "tagging" and "propose_tag".
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.h"

namespace quorlen::memory {

struct PromptDefinition {
    std::string id;
    std::string label;
    std::string description;
    std::string system_text;
    std::string template_text;
    std::vector<std::string> placeholders;
};

const PromptDefinition* find_prompt(std::string_view id);

// The whole catalogue, in the order the prompt editor lists it.
const std::vector<PromptDefinition>& prompt_catalogue();

// Never fails: a poisoned lock or a database error gives the built-in template; an unknown id "".
// The caller must not hold the DbState lock.
std::string resolve_prompt_template(const lib::AppHandle& app, std::string_view id);

}  // namespace quorlen::memory
