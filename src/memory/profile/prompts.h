#pragma once
// The built-in texts of this area's two prompts come from the memory's one catalogue
// (memory/prompt_catalogue/), and so does the lookup of the user's override.
#include <string>
#include <string_view>

#include "memory/prompt_catalogue/catalogue.h"
#include "memory/text.h"  // replace_all, which the prompts are filled with

namespace quorlen::memory::profile {

// The catalogue's built-in template of the id, "" for an id not in it.
std::string_view default_prompt_template(std::string_view prompt_id);

}  // namespace quorlen::memory::profile
