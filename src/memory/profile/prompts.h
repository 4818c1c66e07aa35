#pragma once
// The two prompt templates of this area with their built-in texts, and the lookup of the user's
// active override before the built-in one.
#include <string>
#include <string_view>

#include "db/db_state.h"

namespace quorlen::memory::profile {

std::string_view default_prompt_template(std::string_view prompt_id);

// The active override of the id, else the built-in text. Never fails: a poisoned lock or a
// failed read is logged and answered with the built-in text. Takes the DbState lock itself.
std::string resolve_prompt_template(db::DbState& db_state, std::string_view prompt_id);

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace quorlen::memory::profile
