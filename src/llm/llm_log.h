#pragma once
// The language-model state (the 50-line log ring of local runs and note chats, and the slot that
// lets one local run execute at a time) and the debug log file "logs/llm-debug.log".
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/log.h"
#include "core/result.h"
#include "lib/fwd.h"

namespace quorlen::llm {

// Where a meeting's latest summary of this program run stands: "running", "failed" (with its
// error) or "done", whether the program asked for it unasked, and since when (unix ms).
struct SummaryProgress {
    std::string state;
    bool automatic = false;
    std::string error;
    std::int64_t at = 0;
};

struct LlmState {
    static constexpr std::size_t kRingSize = 50;
    Guarded<std::deque<std::string>> log;
    Guarded<bool> local_run_busy;
    // Runs the user asked for that wait for the slot: background runs let them go first.
    std::atomic<int> user_runs_waiting{0};
    // Calls the user asked for that will run on the engine, from the moment they are asked (they
    // may still be gathering their prompt): background runs neither take the engine nor keep it.
    std::atomic<int> user_calls_ahead{0};
    Guarded<std::map<std::string, SummaryProgress>> summaries;  // by meeting id
    // The time limit of one run of the router's on-device road; tests shorten it.
    std::uint64_t routed_run_limit_secs = 180;

    // A copy of the ring, oldest first (empty when its lock is poisoned).
    std::vector<std::string> log_lines();
};

inline constexpr const char* kLlmLogTarget = "quorlen_desktop_lib::llm";

// One ring line "[<unix ms>] message", also written to the diagnostic log (at error level unless
// the caller says the line is routine).
void append_llm_log(LlmState& state, std::string_view message, log::Level level = log::Level::Error);

std::filesystem::path llm_debug_log_path();
// Appends one labelled block; a file over 5 MiB is started afresh. Never fails to the caller.
void write_llm_debug_log(std::string_view label, std::string_view content);

// The body of llm_open_debug_log: creates the file when missing and shows its folder.
Result<std::string> open_debug_log(const lib::AppHandle& app);

}  // namespace quorlen::llm
