/*
 * Turns the catalogue's pointer answer into a view of the text, mapping null to an empty view.
 */
#include "memory/profile/prompts.h"

namespace quorlen::memory::profile {

std::string_view default_prompt_template(std::string_view prompt_id) {
    const PromptDefinition* def = find_prompt(prompt_id);
    return def ? std::string_view(def->template_text) : std::string_view();
}

}  // namespace quorlen::memory::profile
