#pragma once
// Where the outside tools are looked for. The fixed system folders are a list that tests replace,
// so a machine's own /usr/bin copies do not hide the "not installed" paths.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/app.h"

namespace quorlen::recording {

struct ToolSearch {
    std::vector<std::filesystem::path> system_dirs{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
    // The folder of the resource files shipped beside the program; nullopt: beside the executable.
    std::optional<std::filesystem::path> resource_dir;
};

ToolSearch& tool_search();

// The program's resource folder ("resources" beside the executable), or nullopt.
std::optional<std::filesystem::path> resource_folder();
// The folder of the running program, or nullopt.
std::optional<std::filesystem::path> program_dir();

// A candidate exists when the file system reports the path (links followed; a folder counts).
bool path_exists(const std::filesystem::path& path);

// The speech engines' locators.
std::optional<std::string> find_whisper_cli();
std::optional<std::filesystem::path> find_whisper_model(const std::string& file_name);
std::optional<std::filesystem::path> parakeet_model_dir();
std::optional<std::filesystem::path> moonshine_model_dir();
std::optional<std::string> find_node();
std::optional<std::filesystem::path> parakeet_worker_script();
std::optional<std::filesystem::path> moonshine_transcribe_script();
std::optional<std::filesystem::path> find_hesmara_cache_dir();

}  // namespace quorlen::recording
