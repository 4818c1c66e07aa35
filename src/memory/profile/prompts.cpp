#include "memory/profile/prompts.h"

namespace quorlen::memory::profile {

std::string_view default_prompt_template(std::string_view prompt_id) {
    const PromptDefinition* def = find_prompt(prompt_id);
    return def ? std::string_view(def->template_text) : std::string_view();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

}  // namespace quorlen::memory::profile
