#pragma once
// The locator of the llama.cpp command-line tool.
#include <optional>
#include <string>

#include "lib/app.h"

namespace quorlen::llm {

// The bare tool name when it starts from PATH (whatever its exit status), else the first existing
// copy in a "native/llm/bin" folder (the application-data folder's, then the home tool tree's).
std::optional<std::string> find_llama_binary(lib::AppHandle& app, const std::string& tool_name);

}  // namespace quorlen::llm
