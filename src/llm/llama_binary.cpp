/*
 * Finds the engine program and a model file by trying places in a fixed order and returning the
 * first hit. The engine is looked for by actually starting it under its bare name, and only then
 * as a file in known folders. find_local_engine applies that search to two program names in turn.
 * llm_is_available takes a different road: it goes by the recorded download states and does not
 * look at the files found here.
 */
#include "llm/llama_binary.h"

#include <array>
#include <string>

#include "llm/cloud_registry.h"
#include "llm/local_catalog.h"
#include "llm/model_path.h"
#include "llm/routes.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace quorlen::llm {
namespace {

// Tried in this order within one folder. Some names differ only in letter case, which a
// case-sensitive file system treats as different files.
constexpr std::array<const char*, 4> kBuiltinModelNames = {
    "phi-3-mini-4k-instruct.Q4_K_M.gguf", "Phi-3-mini-4k-instruct-q4.gguf", "phi-3-mini-4k-instruct-q4.gguf",
    "phi3-mini.gguf"};

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    // An error, such as a folder that may not be read, counts as not there instead of throwing.
    return std::filesystem::exists(p, ec);
}

std::optional<std::filesystem::path> resource_folder() {
    auto root = resolve_resource("");
    if (!root) return std::nullopt;
    return *root;
}

}  // namespace

std::optional<std::filesystem::path> find_llama_binary(const lib::AppHandle&, std::string_view name) {
    const std::string program(name);
    platform::SpawnOptions options;
    options.stdout_mode = platform::Stdio::Null;
    options.stderr_mode = platform::Stdio::Null;
    if (auto child = platform::spawn({program, "--version"}, options)) {
        (void)child->wait();
        // This is the bare name and not a location, so whoever starts it relies on PATH again.
        return std::filesystem::path(program);
    }
    // A base folder that cannot be determined is left out, and the remaining ones keep their
    // order.
    std::vector<std::filesystem::path> places;
    if (auto r = resource_folder()) places.push_back(*r / "native" / "llm" / "bin" / program);
    if (auto a = platform::app_data_dir()) places.push_back(*a / "native" / "llm" / "bin" / program);
    if (auto h = platform::home_dir()) places.push_back(*h / "Hesmara" / "native" / "llm" / "bin" / program);
    for (const auto& p : places)
        if (platform::is_executable_file(p)) return p;
    return std::nullopt;
}

std::optional<std::filesystem::path> find_local_model_file(const lib::AppHandle& app) {
    if (auto r = resource_folder())
        for (const char* name : kBuiltinModelNames)
            if (auto p = *r / "native" / "models" / name; path_exists(p)) return p;
    if (auto h = platform::home_dir())
        for (const char* name : kBuiltinModelNames)
            if (auto p = *h / "Hesmara" / "native" / "models" / name; path_exists(p)) return p;
    // Reached only when neither folder holds a built-in name; the first catalogue entry whose file
    // exists wins, in catalogue order.
    auto catalog = load_local_catalog(app);
    if (!catalog) return std::nullopt;
    for (const auto& entry : (*catalog)->models) {
        auto path = model_file_path(entry);
        if (path && path_exists(*path)) return *path;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_local_engine(const lib::AppHandle& app) {
    if (auto p = find_llama_binary(app, "llama-completion")) return p;
    return find_llama_binary(app, "llama-cli");
}

bool llm_is_available(const lib::AppHandle& app) {
    // The router can only pick downloaded catalogue models; a file under a built-in name alone
    // would say "available" while every routed task fails.
    auto local = local_models_for_routing(app);
    // States that cannot be read count as no model available.
    if (!local) return false;
    for (const auto& l : *local)
        if (l.state.downloadStatus == DownloadStatus::Downloaded) return true;
    return false;
}

}  // namespace quorlen::llm
