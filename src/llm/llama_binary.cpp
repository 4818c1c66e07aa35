#include "llm/llama_binary.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/paths.h"
#include "platform/spawn.h"

namespace quorlen::llm {

namespace {

// True when the program started; one that does not end within ten seconds is ended and still
// counts as started.
bool starts(const std::string& name) {
    platform::SpawnOptions options;
    options.stdout_mode = platform::Stdio::Null;
    options.stderr_mode = platform::Stdio::Null;
    auto child = platform::spawn({name, "--version"}, options);
    if (!child) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto done = child->try_wait();
        if (!done || *done) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            child->kill(SIGKILL);
            (void)child->wait();
            return true;
        }
        ::usleep(5'000);
    }
}

}  // namespace

std::optional<std::string> find_llama_binary(lib::AppHandle&, const std::string& tool_name) {
    if (tool_name.empty() || tool_name.find('/') != std::string::npos) return std::nullopt;
    if (starts(tool_name)) return tool_name;
    std::vector<std::filesystem::path> candidates;
    if (auto app = platform::app_data_dir()) candidates.push_back(*app / "native" / "llm" / "bin" / tool_name);
    if (auto tree = platform::home_tool_tree()) candidates.push_back(*tree / "llm" / "bin" / tool_name);
    for (const auto& c : candidates) {
        std::error_code ec;
        if (std::filesystem::exists(c, ec)) return c.string();
    }
    return std::nullopt;
}

}  // namespace quorlen::llm
