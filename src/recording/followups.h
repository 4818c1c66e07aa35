#pragma once
// What the program still owes a recording the user stopped (table meeting_followups): its close
// ("stop", asked for while its last audio was still on the way), its transcription
// ("transcribe"), its automatic summary ("summarise") and the memory's reading of the result
// ("remember"). The steps are run by the program
// whatever the window does after the stop; the runner lives above this area and is handed in
// at start-up.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/sqlite.h"
#include "lib/app.h"

namespace quorlen::recording {

inline constexpr std::string_view kStepStop = "stop";
inline constexpr std::string_view kStepTranscribe = "transcribe";
inline constexpr std::string_view kStepSummarise = "summarise";
inline constexpr std::string_view kStepRemember = "remember";

Result<std::optional<std::string>> followup_step(db::Connection& conn, const std::string& meeting_id);
// When the meeting's step was set (Unix milliseconds); nothing when no step is owed.
Result<std::optional<std::int64_t>> followup_step_since(db::Connection& conn, const std::string& meeting_id);
// Sets the meeting's step; no step ends what the program owes it.
Status set_followup_step(db::Connection& conn, const std::string& meeting_id, std::optional<std::string_view> step);
// Moves a meeting that owes a step on to `step` (no step: it owes nothing more). A meeting that
// owes nothing, because a delete ended its steps, stays so.
Status advance_followup_step(db::Connection& conn, const std::string& meeting_id, std::optional<std::string_view> step);
// The meetings that still have a step to run (not "stop": a recording still open is recovery's).
Result<std::vector<std::string>> meetings_with_followups(db::Connection& conn);

using FollowupRunner = std::function<void(lib::AppHandle, std::string)>;
void set_followup_runner(FollowupRunner runner);
// Hands the meeting's steps to the runner, when one is set.
void run_followups(lib::AppHandle app, const std::string& meeting_id);

}  // namespace quorlen::recording
