#pragma once
// The full transcription run and what follows it: stored lines, progress events, topic links.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "db/sqlite.h"
#include "lib/command.h"

namespace quorlen::transcription {

// How a meeting's last transcription ended, as transcription_status tells it.
struct TranscriptionOutcome {
    bool ok = true;
    std::string error;
    std::uint64_t segments = 0;
    std::int64_t at = 0;  // unix ms
};
// What the pages may ask of a meeting's transcription at any time.
struct MeetingTranscription {
    std::string step;  // the progress step of the run under way; empty while none runs
    std::optional<TranscriptionOutcome> last;
    std::uint64_t ends = 0;  // the runs of the meeting that ended so far
};
// A window's transcription of a meeting: every window that asks for one meanwhile joins it.
struct WindowRun {
    std::uint64_t ends_at_start = 0;
    bool ended = false;
    Status outcome;
};

struct TranscriptionState {
    Guarded<bool> running{false};
    std::mutex mutex;
    std::condition_variable ended;
    std::map<std::string, MeetingTranscription> meetings;
    std::map<std::string, std::shared_ptr<WindowRun>> windows;
};

// The run's progress step and its end, kept for transcription_status (the run's events say the same).
void note_transcription_step(lib::AppHandle& app, const std::string& meeting_id, std::string_view step);
void note_transcription_end(lib::AppHandle& app, const std::string& meeting_id, const Status& outcome,
                            std::uint64_t segments);
// Where the meeting's transcription stands: {meetingId, running (a run is under way or is to come:
// the stop still makes the files, the program owes it, a window's run waits its turn), step
// ("waiting", "converting", "transcribing", "saving"; null while none runs), last (the last run's
// {ok, error, segmentCount, at}, or null)}.
Json transcription_status(lib::AppHandle& app, const std::string& meeting_id);

// Transcribes the meeting's recording with the selected engine and stores one line per segment.
// With `replace`, the meeting's old lines (all, or only the unedited ones with `preserve_edited`)
// are removed in the same transaction as the new lines go in, so a failed run keeps them.
struct RunOptions {
    bool replace = false;
    bool preserve_edited = false;
};
Status run_full_transcription(lib::AppHandle& app, const std::string& meeting_id, RunOptions options = {});

// The answer of a run whose child process was ended because the program is quitting.
inline constexpr const char* kStoppedByQuit = "Transcription stopped: the program is shutting down";

// A failed run's answer, or kStoppedByQuit when the quit ended it.
std::string failure_or_stopped(const std::string& error);

// Runs the steps the program owes a stopped recording (transcription, then the speakers and the
// automatic summary when the settings ask for them) on a blocking thread; one run per meeting at
// a time, which also runs the work of a stop that comes while it goes on.
void start_meeting_road(lib::AppHandle app, std::string meeting_id);
// After a transcription the window asked for: the speakers and the automatic summary, run by the
// program too.
void follow_up_transcription(lib::AppHandle app, const std::string& meeting_id);
// For a window's transcription of the meeting: waits for the program's own transcription of it
// when one is to come, and answers its outcome; nothing when the program has none to give. A
// window answering the stop ("transcription:auto_start", `answers_stop`) gets the outcome of the
// stop's transcription however late it asks and however many windows ask; one asking by hand
// gets it only while that transcription is still to come, and otherwise runs one of its own.
std::optional<Status> road_transcription_outcome(const std::string& meeting_id, bool answers_stop);
// The outcome of a transcription a window ran in answer to a stop the program did not transcribe:
// kept for the other windows answering the same stop.
void keep_stop_transcription(const std::string& meeting_id, const Status& outcome);
// The same without waiting: nothing while the stop's transcription is still to come.
std::optional<Status> kept_stop_outcome(const std::string& meeting_id);
// While the program owes the meeting its transcription (the stop's step is "transcribe"): waits
// for the program's run and answers its outcome. Nothing when none is owed or nothing runs what is.
std::optional<Status> owed_transcription_outcome(lib::AppHandle& app, const std::string& meeting_id);
// Runs `run` in the transcriptions' turn: a run refused because another meeting's transcription
// runs is run again once that one ended.
Status run_in_turn(lib::AppHandle& app, const std::function<Status()>& run);
// A window's transcription_start or transcription_retranscribe_full (meeting_runs.cpp).
Result<Json> window_transcription(lib::Invocation& inv, const std::string& meeting_id, RunOptions options);
// Waits until the program runs none of the meeting's steps.
void wait_until_road_lets_go(const std::string& meeting_id);

// The dispatcher lane of the transcription commands: one runs at a time, in arrival order, off
// the thread that serves the page.
inline constexpr std::string_view kTranscriptionLane = "transcription";

// The meeting's stored transcript text, lines in time order joined with single spaces.
std::string read_meeting_transcript_text(db::Connection& conn, const std::string& meeting_id);

// The most frequent words of a transcript (at most 20, four bytes or more, no stop words).
std::vector<std::string> transcript_keywords(const std::string& text);

// Links the meeting to others sharing more than two of its keywords; emits "notes:linked".
void auto_link_meetings_by_topic(db::Connection& conn, const std::string& meeting_id, lib::AppHandle& app);

// Seconds as the converter takes them: the shortest decimal that reads back, no exponent.
std::string seconds_text(std::int64_t ms);

void manage_states(lib::ManagedStates& states);
void register_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::transcription

namespace quorlen::transcription {

// Start-up: registers the recording, engine and transcription states and starts the hourly
// retention sweep of old recordings.
void start_recording_services(lib::AppHandle& app);

}  // namespace quorlen::transcription
