#pragma once
// The full transcription run and what follows it: stored lines, progress events, topic links.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "db/sqlite.h"
#include "lib/command.h"

namespace quorlen::transcription {

struct TranscriptionState {
    Guarded<bool> running{false};
};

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
