#pragma once
// Where the llama.cpp program and the built-in model are: the program by bare name (PATH), else
// in the "native/llm/bin" folder below the program's resource folder, the application-data
// folder or ~/Hesmara; the model under the built-in Phi-3 names, else any downloaded catalogue model.
#include <filesystem>
#include <optional>
#include <string_view>

#include "lib/fwd.h"

namespace quorlen::llm {

// The bare name when the program starts by it, else the first existing file of the three places.
std::optional<std::filesystem::path> find_llama_binary(const lib::AppHandle& app, std::string_view name);

std::optional<std::filesystem::path> find_local_model_file(const lib::AppHandle& app);

// The engine local runs use: llama-completion, else llama-cli (the installer checks for the same).
std::optional<std::filesystem::path> find_local_engine(const lib::AppHandle& app);

// Local runs can work: the answer the router acts on (an engine and a downloaded catalogue model).
bool llm_is_available(const lib::AppHandle& app);

}  // namespace quorlen::llm
