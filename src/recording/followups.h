#pragma once
// What the program still owes a recording the user stopped (table meeting_followups): its close
// ("stop", asked for while its last audio was still on the way), its transcription
// ("transcribe"), the identification of its speakers ("speakers"), its automatic summary
// ("summarise") and the memory's reading of the result ("remember"). Each stop is owed its own
// work: a step set anew starts a new generation, and a step of an earlier one moves on only its
// own generation, so a stop that comes while the last stop's steps still run is not lost to them.
// The steps are run by the program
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
inline constexpr std::string_view kStepSpeakers = "speakers";
inline constexpr std::string_view kStepSummarise = "summarise";
inline constexpr std::string_view kStepRemember = "remember";

Result<std::optional<std::string>> followup_step(db::Connection& conn, const std::string& meeting_id);
// The step owed and the generation of the work it belongs to.
struct OwedStep {
    std::string step;
    std::int64_t generation = 0;
};
Result<std::optional<OwedStep>> owed_step(db::Connection& conn, const std::string& meeting_id);
// When the meeting's step was set (Unix milliseconds); nothing when no step is owed.
Result<std::optional<std::int64_t>> followup_step_since(db::Connection& conn, const std::string& meeting_id);
// Owes the meeting `step` as new work (a stop, a transcription to follow up): a new generation,
// greater than any the meeting had, also after its row went. No step ends what it is owed.
Status set_followup_step(db::Connection& conn, const std::string& meeting_id, std::optional<std::string_view> step);
// Moves the meeting's work of `generation` on to `step` (no step: that work is done). Work of
// another generation, or none at all (a delete ended the meeting's steps), is left as it is.
// Answers whether the step moved.
Result<bool> advance_followup_step(db::Connection& conn, const std::string& meeting_id, std::int64_t generation,
                                   std::optional<std::string_view> step);
// The meetings that still have a step to run (not "stop": a recording still open is recovery's).
Result<std::vector<std::string>> meetings_with_followups(db::Connection& conn);

using FollowupRunner = std::function<void(lib::AppHandle, std::string)>;
void set_followup_runner(FollowupRunner runner);
// Whether a runner is set: without one nothing runs what a stop owes.
bool has_followup_runner();
// Hands the meeting's steps to the runner, when one is set.
void run_followups(lib::AppHandle app, const std::string& meeting_id);

}  // namespace quorlen::recording
