#pragma once
// The one recording in progress and the files a recorded meeting leaves in the recordings folder:
// <id>.webm as received, <id>_seekable.webm and <id>.wav made when the recording stops.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/guarded.h"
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
    ~RecordingWriter();
    Status write(std::string_view bytes);
    const fs::path& path() const { return path_; }

private:
    RecordingWriter(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    fs::path path_;
};

struct AudioState {
    Guarded<std::unique_ptr<RecordingWriter>> writer;
    Guarded<std::optional<std::string>> meeting_id;
    Guarded<std::optional<fs::path>> file_path;
    // The container the front end records in ("audio/webm;codecs=opus", "audio/mp4", ...).
    Guarded<std::optional<std::string>> mime_type;
    Guarded<std::uint64_t> bytes_written{0};
    Guarded<Clock::time_point> last_partial_at{Clock::now()};
    Guarded<bool> vad_active{false};
    // The live-pass gate's clock; tests replace it.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Meetings whose stop still makes their files (the seekable copy, the WAV) after it has let
    // the other audio commands go on: what reads or replaces those files waits for it.
    std::mutex finishing_mutex;
    std::condition_variable finished;
    std::set<std::string> finishing;
};

// Whether this program is recording the meeting now (from its audio_start to its audio_stop).
bool is_being_recorded(lib::ManagedStates& states, const std::string& meeting_id);

// Waits while a stop of the meeting still makes its files.
void wait_until_finished(AudioState& state, const std::string& meeting_id);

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
// unless `recorded_here`: the asking window made it before it was reloaded, so nothing records
// it any more.
Result<Json> recover_interrupted_recording(lib::AppHandle& app, const std::string& meeting_id,
                                           bool recorded_here = false);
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
