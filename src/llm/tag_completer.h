#pragma once
// The notes library's tag suggestions ask the routed model through this completer.
#include "lib/fwd.h"

namespace quorlen::llm {

// Registers a notes_library::TagCompleter whose completions go through router_complete with
// the tagging task; the reply text, or the router's error text unchanged.
void register_tag_completer(lib::AppHandle& app);

}  // namespace quorlen::llm
