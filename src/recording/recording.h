#pragma once
// The recordings in progress and the files a recorded meeting leaves in the recordings folder:
// <id>.webm as received, <id>_seekable.webm and <id>.wav made when the recording stops.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/result.h"
#include "lib/command.h"

namespace quorlen::recording {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

// The dispatcher lane of the audio commands (lib::CommandOptions::lane).
inline constexpr std::string_view kAudioLane = "audio";

// The open recording file. Every chunk is handed to the file before write() returns, so a
// chunk the front end was told is stored survives the process being killed, and the file is
// always an exact prefix of what was sent.
class RecordingWriter {
public:
    static Result<std::unique_ptr<RecordingWriter>> create(const fs::path& path);
    // The file as it is, written on at its end: a recording its page carries on after a recovery
    // closed it (the program was started again, or heard nothing from the page for too long).
    static Result<std::unique_ptr<RecordingWriter>> reopen(const fs::path& path);
    ~RecordingWriter();
    Status write(std::string_view bytes);
    // The bytes in the file now.
    Result<std::uint64_t> size() const;
    const fs::path& path() const { return path_; }

private:
    RecordingWriter(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    fs::path path_;
};

// One meeting's recording, from its audio_start to its stop or recovery.
struct Recording {
    std::unique_ptr<RecordingWriter> writer;
    fs::path file_path;
    // The container the front end records in ("audio/webm;codecs=opus", "audio/mp4", ...).
    std::optional<std::string> mime_type;
    Clock::time_point last_partial_at;
    bool vad_active = true;
    // When the page recording it was last heard from (its start, a chunk, a speech report) and
    // how often: whether it still records is judged from these, never from what a caller says.
    Clock::time_point last_heard_at;
    std::uint64_t heard = 0;
};

// The recordings open now, keyed by their meeting: pages may record several meetings at once,
// each into its own file. One mutex covers them and the meetings whose stopped files are still
// being made, so a start, a stop and a recovery of one meeting never cross half-way.
struct AudioState {
    std::mutex mutex;
    // Signalled when a recording is heard from, opened or closed, and when a meeting's files are done.
    std::condition_variable changed;
    std::map<std::string, Recording> open;
    // Meetings whose stop or recovery still makes their files (the seekable copy, the WAV): what
    // reads or replaces those files waits for it.
    std::set<std::string> finishing;
    // The clock of the live-pass gate and of the silence bound; tests replace it.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // A recording not heard from for this long has no page sending it any more, when a page
    // says it lost it (or another page starts it anew). Pages send a chunk every two seconds (and
    // a sign of life while paused), so this leaves a loaded machine several missed chunks.
    std::chrono::milliseconds silence_bound{10'000};
    // A recording nobody has claimed, not heard from for this long, is closed by the program
    // itself. A visible page is heard every two seconds, but Chromium runs the timers of a tab
    // hidden for five minutes about once a minute (intensive throttling), so a paused hidden
    // page's sign of life may come only once a minute, and a hidden page's slices may slow too.
    // Three minutes is three such wake-ups missed in a row: no live page is that silent. A page
    // whose connection was cut for longer carries the same recording on when it is back.
    std::chrono::milliseconds abandoned_bound{180'000};
    // Meetings deleted while this program runs: their recording is ended and none starts again,
    // also for a start already on its way when the delete came.
    std::set<std::string> deleted;
};

// Whether this program is recording the meeting now (from its audio_start to its audio_stop).
bool is_being_recorded(lib::ManagedStates& states, const std::string& meeting_id);

// Ends the recording of a meeting being deleted: its file is closed (once a stop still making its
// copies has made them), no later start or chunk of it is taken, and the page recording it hears
// "recording:ended" {meetingId, reason: "deleted"}. Answers whether it was being recorded.
bool end_recording_of_deleted(lib::AppHandle& app, const std::string& meeting_id);

// Closes every recording nothing has been heard from for `abandoned_bound` as recovery does
// (audio kept: "interrupted", none: "idle"; a Stop already asked for: closed as stopped), and
// tells every page. start_silence_watch runs it periodically on the blocking pool.
void close_abandoned_recordings(lib::AppHandle& app);
void start_silence_watch(lib::AppHandle& app, std::chrono::milliseconds period = std::chrono::seconds(20));

// Waits while a stop or recovery of the meeting still makes its files.
void wait_until_finished(AudioState& state, const std::string& meeting_id);

// Ends a meeting's "finishing" mark when it goes out of scope.
class FinishingMark {
public:
    FinishingMark(AudioState& state, std::string meeting_id) : state_(&state), meeting_id_(std::move(meeting_id)) {}
    FinishingMark(FinishingMark&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), meeting_id_(std::move(other.meeting_id_)) {}
    FinishingMark(const FinishingMark&) = delete;
    FinishingMark& operator=(const FinishingMark&) = delete;
    FinishingMark& operator=(FinishingMark&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::exchange(other.state_, nullptr);
            meeting_id_ = std::move(other.meeting_id_);
        }
        return *this;
    }
    ~FinishingMark() { release(); }

private:
    void release();

    AudioState* state_;
    std::string meeting_id_;
};

// What recovery may do with a meeting's recording. `still_recording`: the program has it open and
// a page is still sending it (or the caller did not record it), so it is left alone. Otherwise the
// recording (if one was open) is closed, `mark` holds the meeting's files for the recovery and
// `mime` is the container it was recorded in.
struct RecoveryClaim {
    bool still_recording = false;
    std::optional<std::string> mime;
    std::optional<FinishingMark> mark;
};
// An open recording is closed only for a caller that made it (`recorded_here`) and only once no
// audio has come for `silence_bound`: while deciding, this waits for the page's next chunk.
RecoveryClaim claim_for_recovery(AudioState& state, const std::string& meeting_id, bool recorded_here);

// Closes a meeting whose recording was claimed (its files are the caller's, `mime` the container
// it was recorded in) as recovery does; answers {"recovered": true, "status": ...}.
Result<Json> close_claimed_recording(lib::AppHandle& app, const std::string& meeting_id, std::optional<std::string> mime);

// The recordings folder (created when missing) and the names of a meeting's files.
fs::path recordings_dir();
fs::path recording_webm_path(const std::string& meeting_id);
fs::path recording_seekable_webm_path(const std::string& meeting_id);
fs::path recording_wav_path(const std::string& meeting_id);

// The refusal of an identifier that cannot name a file of the recordings folder.
Status check_file_stem(std::string_view id, std::string_view what = "meeting id");

// The media converter: the bare name "ffmpeg" when it starts from PATH, else the first existing
// installed copy. locate_ffmpeg leaves out the extension-less copies of the tool trees.
std::optional<std::string> find_ffmpeg();
std::optional<std::string> locate_ffmpeg();

// A 16 kHz mono WAV of `input`.
Status convert_to_wav_16k(const fs::path& input, const fs::path& output);

// What a stopped recording leaves beside the received file: the seekable copy and the WAV.
// Failures are only logged.
void finish_recording_files(const std::string& meeting_id, const fs::path& recorded, const std::optional<std::string>& mime);

// A recording the user stopped: the meeting store's "recording" becomes "completed" and its
// transcription is owed (meeting_followups), in one transaction.
Status close_as_stopped(lib::AppHandle& app, const std::string& meeting_id);

// A recording whose window went away (a reload, a crash) or that the program's end cut off: the
// meeting store still says "recording" for it. Closes it as a stop would, keeping the audio
// received so far, without starting the transcription, and moves the meeting on to "interrupted"
// (audio kept, transcription offered) or, with no audio, back to "idle". A meeting that is not
// "recording" is left alone. Answers {"recovered": bool, "status": the meeting's status or null}.
// A recording this program is still writing is another window's to stop and is left alone too,
// unless `recorded_here` (the asking window says it made it before it was reloaded) and no audio
// comes for it any more: a duplicated tab says the same while the original still records.
// The caller's `leave_lane` lets the other audio commands go on while it waits and converts.
Result<Json> recover_interrupted_recording(lib::AppHandle& app, const std::string& meeting_id,
                                           bool recorded_here = false, const std::function<void()>& leave_lane = {});
// The same for every meeting still "recording" at start-up, on a worker thread.
void recover_interrupted_recordings(lib::AppHandle& app);

// Emitted payloads.
void emit_event(lib::AppHandle& app, std::string_view name, const Json& payload);

// The live-pass body, started on its own thread by the gate of audio_write_chunk.
void run_partial_transcription(const fs::path& recording, const std::string& meeting_id, lib::AppHandle app);

// The hourly sweep of old audio files; run_retention_sweep is one sweep.
void start_retention_loop(lib::AppHandle& app, std::chrono::milliseconds period = std::chrono::hours(1));
void run_retention_sweep(lib::AppHandle& app, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Registers AudioState and EngineRegistry; a start-up step.
void manage_states(lib::ManagedStates& states);

void register_audio_commands(lib::CommandRegistry& registry);
void register_ffmpeg_commands(lib::CommandRegistry& registry);
void register_engine_commands(lib::CommandRegistry& registry);
void register_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::recording
