#pragma once
// Child processes of the speech tools: a probe that cannot hang the caller, a run whose two output
// streams are read together to the end, and a line reader for workers that report as they go.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/spawn.h"

namespace quorlen::recording {

inline constexpr std::chrono::milliseconds kProbeLimit{10'000};

// Starts a tool with its output discarded and waits at most `limit` for it: its exit status, or
// nullopt when it could not be started or had to be ended because it did not finish in time.
std::optional<int> run_probe(const std::vector<std::string>& argv, std::chrono::milliseconds limit = kProbeLimit);

// Starts a program with an empty standard input and both outputs captured, read concurrently to
// the end, and waits for it. Errors: the spawner's start failure text.
Result<platform::Output> run_tool(const std::vector<std::string>& argv, const platform::SpawnOptions& options = {});

// Reads a started child's standard output line by line (without the line feed) while its standard
// error is drained alongside, keeping only its last `err_keep` bytes. `on_line` returns false to
// stop reading; the rest of both streams is then still drained so the child never stalls.
void read_lines(platform::Child& child, const std::function<bool(std::string_view)>& on_line,
                std::string* err_tail = nullptr, std::size_t err_keep = 64 * 1024);

// Bytes as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace quorlen::recording
