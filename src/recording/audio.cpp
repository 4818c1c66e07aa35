// The recording commands: start, chunks, speech state, stop with its two conversions, and the
// readers of a meeting's recording files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/base64.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/uuid.h"
#include "db/commands/content/ingest_hook.h"
#include "db/db_state.h"
#include "platform/paths.h"
#include "recording/followups.h"
#include "recording/process.h"
#include "recording/recording.h"
#include "storage/record_mirror.h"
#include "storage/store.h"

namespace quorlen::recording {

namespace {

constexpr const char* kTarget = "quorlen_desktop_lib::audio";

}  // namespace

Result<std::unique_ptr<RecordingWriter>> RecordingWriter::create(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(write_error_text(errno));
    return std::unique_ptr<RecordingWriter>(new RecordingWriter(fd, path));
}

Result<std::unique_ptr<RecordingWriter>> RecordingWriter::reopen(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail(write_error_text(errno));
    return std::unique_ptr<RecordingWriter>(new RecordingWriter(fd, path));
}

RecordingWriter::~RecordingWriter() { ::close(fd_); }

Result<std::uint64_t> RecordingWriter::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(write_error_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Status RecordingWriter::write(std::string_view bytes) {
    // A chunk that cannot be written whole leaves the file as it was: the part of it that made
    // it in would be a torn frame in the middle of the recording.
    const off_t before = ::lseek(fd_, 0, SEEK_END);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            if (before >= 0 && ::ftruncate(fd_, before) == 0) (void)::lseek(fd_, before, SEEK_SET);
            return fail(write_error_text(err));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

fs::path recordings_dir() { return platform::recordings_dir(); }

void wait_until_finished(AudioState& state, const std::string& meeting_id) {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return !state.finishing.contains(meeting_id); });
}

void FinishingMark::release() {
    auto* state = std::exchange(state_, nullptr);
    if (!state) return;
    {
        std::lock_guard lock(state->mutex);
        state->finishing.erase(meeting_id_);
    }
    state->changed.notify_all();
}

RecoveryClaim claim_for_recovery(AudioState& state, const std::string& meeting_id, bool recorded_here) {
    using namespace std::chrono_literals;
    auto still_recording = [] {
        RecoveryClaim claim;
        claim.still_recording = true;
        return claim;
    };
    std::unique_lock lock(state.mutex);
    if (auto it = state.open.find(meeting_id); it != state.open.end()) {
        // Only the page that made it may say it is gone, and even then only the silence decides: a
        // duplicated tab carries the same claim while the original goes on sending.
        if (!recorded_here) return still_recording();
        const auto heard = it->second.heard;
        while (true) {
            it = state.open.find(meeting_id);
            if (it == state.open.end()) break;  // stopped meanwhile
            if (it->second.heard != heard) return still_recording();
            const auto quiet = state.now() - it->second.last_heard_at;
            if (quiet >= state.silence_bound) {
                RecoveryClaim claim;
                claim.mime = it->second.mime_type;
                state.open.erase(it);  // closes its file
                state.finishing.insert(meeting_id);
                claim.mark.emplace(state, meeting_id);
                return claim;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state.silence_bound - quiet);
            state.changed.wait_for(lock, std::min<std::chrono::milliseconds>(left + 1ms, 250ms));
        }
    }
    // A stop (or another recovery) still making the meeting's files finishes first.
    state.changed.wait(lock, [&] { return !state.finishing.contains(meeting_id); });
    if (state.open.contains(meeting_id)) return still_recording();
    state.finishing.insert(meeting_id);
    RecoveryClaim claim;
    claim.mark.emplace(state, meeting_id);
    return claim;
}
fs::path recording_webm_path(const std::string& id) { return recordings_dir() / (id + ".webm"); }
fs::path recording_seekable_webm_path(const std::string& id) { return recordings_dir() / (id + "_seekable.webm"); }
fs::path recording_wav_path(const std::string& id) { return recordings_dir() / (id + ".wav"); }

Status check_file_stem(std::string_view id, std::string_view what) {
    if (id.empty() || !storage::is_plain_file_stem(id)) return fail("Invalid " + std::string(what) + ": " + std::string(id));
    return {};
}

void emit_event(lib::AppHandle& app, std::string_view name, const Json& payload) { app.emit(name, payload); }

namespace {

using lib::Invocation;

// Runs the converter for one step after a stop; failures are only logged.
void convert_after_stop(const std::vector<std::string>& args, const char* missing, const char* launch_error,
                        const char* non_zero, const char* done, const fs::path& output) {
    auto ffmpeg = find_ffmpeg();
    if (!ffmpeg) {
        log::error(kTarget, "{}", missing);
        return;
    }
    std::vector<std::string> argv{*ffmpeg};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run_tool(argv);
    if (!out) log::error(kTarget, "{}{}", launch_error, out.error());
    else if (out->status != 0) log::error(kTarget, "{}{}", non_zero, lossy(out->err));
    else log::info(kTarget, "{}{}", done, output.string());
}

// Copying AAC into WebM fails, so a recording that is not Opus is encoded on the way.
bool copies_as_is(const std::optional<std::string>& mime) {
    if (!mime || mime->empty()) return true;
    return mime->find("webm") != std::string::npos || mime->find("opus") != std::string::npos;
}

void remux_webm_seek_table(const fs::path& input, const fs::path& output, const std::optional<std::string>& mime) {
    std::vector<std::string> args{"-y", "-i", input.string()};
    if (copies_as_is(mime)) args.insert(args.end(), {"-c", "copy"});
    else args.insert(args.end(), {"-c:a", "libopus"});
    args.push_back(output.string());
    convert_after_stop(args, "[Audio] ffmpeg not found — skipping seek-table remux", "[Audio] ffmpeg remux error: ",
                       "[Audio] ffmpeg remux exited non-zero: ", "[Audio] Remuxed WebM with seek table: ", output);
}

void convert_recording_to_wav(const fs::path& input, const fs::path& output) {
    convert_after_stop({"-y", "-i", input.string(), "-ar", "48000", "-ac", "1", "-sample_fmt", "s16", "-f", "wav",
                        output.string()},
                       "[Audio] ffmpeg not found — skipping WAV conversion", "[Audio] ffmpeg WAV conversion error: ",
                       "[Audio] ffmpeg WAV conversion exited non-zero: ", "[Audio] Converted to WAV: ", output);
}

}  // namespace

void finish_recording_files(const std::string& meeting_id, const fs::path& recorded, const std::optional<std::string>& mime) {
    remux_webm_seek_table(recorded, recording_seekable_webm_path(meeting_id), mime);
    convert_recording_to_wav(recorded, recording_wav_path(meeting_id));
}

namespace {

constexpr const char* kNotKept = "No recording is open for this meeting, so this audio is not being kept";
constexpr const char* kDeletedChunk =
    "This meeting was deleted, so its recording has ended and this audio is not kept";
constexpr const char* kDeletedStart = "This meeting was deleted, so it cannot be recorded.";
constexpr const char* kNotStored =
    "This meeting is not in the meeting store (it may have been deleted in another window), so it cannot be recorded.";

using OpenRecording = std::map<std::string, Recording>::iterator;

// The recording a call means: its meeting's, or the only one open when it names none. end(): none.
// Called with state.mutex held.
Result<OpenRecording> find_open(AudioState& state, const std::optional<std::string>& meeting_id) {
    if (meeting_id) return state.open.find(*meeting_id);
    if (state.open.size() > 1)
        return fail("Several meetings are being recorded at once, so the call must say which meeting it is for");
    return state.open.begin();
}

// Leaves the lane and waits while the meeting's own files are still being made, so another
// meeting's audio is never held up by them. Answers with state.mutex held again.
void wait_for_own_files(Invocation& inv, AudioState& state, std::unique_lock<std::mutex>& lock, const std::string& meeting_id) {
    if (!state.finishing.contains(meeting_id)) return;
    lock.unlock();
    inv.leave_lane();
    lock.lock();
    state.changed.wait(lock, [&] { return !state.finishing.contains(meeting_id); });
}

// Whether the meeting may be recorded (resumed, with `resuming`): it is stored and, for a resume,
// its recording was closed by a recovery, not by a stop. Asked before the audio state's lock is
// taken, so a page's start never waits for the database under it.
Status check_recordable(Invocation& inv, const std::string& meeting_id, bool resuming) {
    auto* db = inv.app().states().get<db::DbState>();
    if (!db) return {};
    auto conn = QTRY(db->conn.lock());
    if (!QTRY(storage::meeting_stored(*conn, meeting_id)))
        return fail(QTRY(storage::meeting_deleted(*conn, meeting_id, false)) ? kDeletedStart : kNotStored);
    if (!resuming) return {};
    auto status = QTRY(conn->query_text("SELECT status FROM legacy_meetings WHERE id = ?1", meeting_id));
    if (status != "recording" && status != "interrupted" && status != "idle")
        return fail("This recording was already closed (its meeting is " + status.value_or("without a status") +
                    "), so it cannot be carried on. Start a new recording to record more.");
    return {};
}

Result<Json> audio_start(Invocation& inv) {
    auto meeting_id = inv.arg<std::string>("meetingId");
    auto mime = inv.opt<std::string>("mimeType");
    // The bytes of the recording its page has had acknowledged: the page carries on a recording
    // that a recovery closed, its file written on at its end (never cut).
    auto resume_at = inv.opt<std::uint64_t>("resumeAt");
    auto& state = inv.state<AudioState>("state");
    QCHECK(check_file_stem(meeting_id));
    {
        std::lock_guard lock(state.mutex);
        if (state.deleted.contains(meeting_id)) return fail(kDeletedStart);
    }
    QCHECK(check_recordable(inv, meeting_id, resume_at.has_value()));
    auto path = recording_webm_path(meeting_id);
    {
        std::unique_lock lock(state.mutex);
        // The same meeting recorded again right after its stop: its file is cut only once the
        // stop has made its copies from it.
        wait_for_own_files(inv, state, lock, meeting_id);
        // Deleted since it was looked up: the delete removes the meeting's files after this.
        if (state.deleted.contains(meeting_id)) return fail(kDeletedStart);
        const auto now = state.now();
        if (auto it = state.open.find(meeting_id); it != state.open.end()) {
            // Another page still sends this recording: a start here would cut it.
            if (now - it->second.last_heard_at < state.silence_bound)
                return fail("This meeting is already being recorded in another window. Stop it there, or record another meeting.");
            // Nothing sends it any more: it begins anew, its writer closed before the file is cut.
            state.open.erase(it);
        }
        auto writer = resume_at ? RecordingWriter::reopen(path) : RecordingWriter::create(path);
        if (!writer) return fail("Failed to create recording file: " + writer.error());
        if (resume_at) {
            auto size = (*writer)->size();
            if (!size) return fail("Failed to read the recording file: " + size.error());
            if (*size < *resume_at)
                return fail("The recording file holds " + std::to_string(*size) + " bytes, fewer than the " +
                            std::to_string(*resume_at) + " this page had kept, so the recording cannot be carried on.");
        }
        // Other meetings' recordings go on: each has its own file.
        Recording rec;
        rec.writer = std::move(*writer);
        rec.file_path = path;
        rec.mime_type = mime;
        rec.last_partial_at = now;
        rec.last_heard_at = now;
        state.open.insert_or_assign(meeting_id, std::move(rec));
    }
    state.changed.notify_all();
    auto* db = inv.app().states().get<db::DbState>();
    if (resume_at) {
        // The recording goes on: the meeting is "recording" again for every page.
        if (db) {
            auto conn = QTRY(db->conn.lock());
            QCHECK(conn->execute("UPDATE legacy_meetings SET status = 'recording' WHERE id = ?1 AND status <> 'recording'",
                                 meeting_id));
        }
        storage::tell_meeting_changed(inv.app(), meeting_id);
        log::info(kTarget, "[Audio] Recording carried on at byte {} meeting_id={}", *resume_at, meeting_id);
        return Json(nullptr);
    }
    // A kept correction stands in for the words of the recording it was made on. That recording
    // has just been cut, so the meeting's lines stay as they are until the new transcript comes,
    // but none of them may take the place of the new recording's words.
    if (db) {
        auto conn = QTRY(db->conn.lock());
        QCHECK(conn->execute("UPDATE legacy_transcript_lines SET edited = 0 WHERE meeting_id = ?1 AND edited <> 0",
                             meeting_id));
    }
    log::info(kTarget, "[Audio] Recording started");
    return Json(nullptr);
}

Result<Json> audio_write_chunk(Invocation& inv) {
    auto& state = inv.state<AudioState>("state");
    auto meeting_id = inv.opt<std::string>("meetingId");
    auto chunk = inv.arg<std::vector<std::uint8_t>>("chunk");
    // Where the chunk begins in the recording. A page whose connection failed sends again what
    // may have been written already (its answer was lost): only what lies past the file's end is
    // written. Callers that send no offset append.
    auto offset = inv.opt<std::uint64_t>("offset");
    std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    std::optional<std::pair<fs::path, std::string>> pass;
    {
        std::lock_guard lock(state.mutex);
        auto it = QTRY(find_open(state, meeting_id));
        // Acknowledged audio is kept audio: a chunk no recording takes is refused, so its page can
        // say so instead of recording into nothing.
        if (it == state.open.end())
            return fail(meeting_id && state.deleted.contains(*meeting_id) ? kDeletedChunk : kNotKept);
        auto& rec = it->second;
        const auto now = state.now();
        rec.last_heard_at = now;
        ++rec.heard;
        if (offset) {
            auto size = rec.writer->size();
            if (!size) return fail("Failed to write audio chunk: " + size.error());
            if (*offset > *size)
                return fail("Audio before this part of the recording is missing (the file holds " + std::to_string(*size) +
                            " bytes, this part begins at byte " + std::to_string(*offset) + "), so it is not kept");
            bytes.remove_prefix(static_cast<size_t>(std::min<std::uint64_t>(*size - *offset, bytes.size())));
        }
        if (auto w = rec.writer->write(bytes); !w) return fail("Failed to write audio chunk: " + w.error());
        // The live-pass gate: speech heard and four whole seconds since the last pass.
        auto elapsed = now > rec.last_partial_at
                           ? std::chrono::duration_cast<std::chrono::seconds>(now - rec.last_partial_at).count()
                           : 0;
        if (rec.vad_active && elapsed >= 4) {
            rec.last_partial_at = now;
            pass.emplace(rec.file_path, it->first);
        }
    }
    state.changed.notify_all();
    if (pass) {
        // On the runtime, which joins the pass at shutdown before the event bus it reports to goes.
        auto app = inv.app();
        bool started = app.runtime().spawn_blocking(
            [path = pass->first, meeting = pass->second, app] { run_partial_transcription(path, meeting, app); });
        if (!started) log::error("quorlen_desktop_lib::partial", "[Partial] Could not start a live pass: the application is shutting down");
    }
    return Json(nullptr);
}

Result<Json> audio_set_vad_state(Invocation& inv) {
    auto active = inv.arg<bool>("active");
    auto meeting_id = inv.opt<std::string>("meetingId");
    auto& state = inv.state<AudioState>("state");
    {
        std::lock_guard lock(state.mutex);
        auto it = QTRY(find_open(state, meeting_id));
        if (it == state.open.end()) return Json(nullptr);
        it->second.vad_active = active;
        it->second.last_heard_at = state.now();
        ++it->second.heard;
    }
    state.changed.notify_all();
    return Json(nullptr);
}

Result<Json> audio_stop(Invocation& inv) {
    auto& state = inv.state<AudioState>("state");
    auto meeting_arg = inv.opt<std::string>("meetingId");
    std::optional<std::string> meeting;
    fs::path path;
    std::optional<std::string> mime;
    std::optional<FinishingMark> finishing;
    {
        std::lock_guard lock(state.mutex);
        auto it = QTRY(find_open(state, meeting_arg));
        if (it != state.open.end()) {
            meeting = it->first;
            path = it->second.file_path;
            mime = it->second.mime_type;
            state.open.erase(it);  // closes the file
            // In the same step: no start or recovery of the meeting comes between its close and
            // its conversions.
            state.finishing.insert(*meeting);
            finishing.emplace(state, *meeting);
        }
    }
    auto dir = recordings_dir();
    if (meeting) {
        // The recording is closed: the audio commands go on (a recording of the next meeting can
        // start), while whatever reads or replaces this meeting's files waits for its stop.
        inv.leave_lane();
        std::error_code ec;
        if (fs::exists(path, ec)) finish_recording_files(*meeting, path, mime);
        log::info(kTarget, "[Audio] Stopped recording for meeting: {}", *meeting);
        if (auto owed = close_as_stopped(inv.app(), *meeting); !owed)
            log::error(kTarget, "[Audio] The stopped recording's next steps were not kept meeting_id={} error={}", *meeting,
                       owed.error());
        // The program runs the steps whatever the window does, so a window reloaded or closed now
        // loses nothing. They start before the windows hear of the stop: a window's answer then
        // always finds the program's transcription and waits for it instead of running a second.
        run_followups(inv.app(), *meeting);
        inv.app().emit("transcription:auto_start", Json{{"meeting_id", *meeting}});
        std::optional<std::string> element_id;
        if (auto* db = inv.app().states().get<db::DbState>()) {
            if (auto conn = db->conn.lock()) {
                if (auto stmt = (*conn)->prepare("SELECT id FROM elements WHERE source_id = ?1 AND element_type = "
                                                 "'meeting' AND deleted_at IS NULL")) {
                    stmt->bind(1, *meeting);
                    if (auto row = stmt->step(); row && *row) element_id = stmt->get_text(0);
                }
            }
        }
        if (element_id) {
            log::info(kTarget, "queueing memory ingest after recording stop meeting_id={} element_id={}", *meeting,
                      *element_id);
            content::spawn_background_ingest(inv.app(), *element_id);
        } else {
            log::debug(kTarget, "no element row for meeting yet — skipping memory ingest meeting_id={}", *meeting);
        }
    }
    return Json(dir.string());
}

std::string base64(std::string_view bytes) {
    return base64_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

Result<Json> audio_get_base64(Invocation& inv) {
    auto meeting_id = inv.arg<std::string>("meetingId");
    QCHECK(check_file_stem(meeting_id));
    // Reading (and waiting for) the meeting's own files holds up no other meeting's audio.
    inv.leave_lane();
    if (auto* state = inv.app().states().get<AudioState>()) wait_until_finished(*state, meeting_id);
    std::error_code ec;
    for (const auto& path : {recording_wav_path(meeting_id), recording_seekable_webm_path(meeting_id),
                             recording_webm_path(meeting_id)}) {
        if (!fs::exists(path, ec)) continue;
        auto bytes = read_file(path);
        if (!bytes) return fail("Failed to read recording: " + bytes.error());
        return Json(base64(*bytes));
    }
    return fail("Recording not found for meeting: " + meeting_id);
}

Result<Json> audio_delete_recording(Invocation& inv) {
    auto meeting_id = inv.arg<std::string>("meetingId");
    QCHECK(check_file_stem(meeting_id));
    auto& state = inv.state<AudioState>("state");
    // Under the state's lock, so no start of the meeting cuts its new file in between.
    std::unique_lock lock(state.mutex);
    wait_for_own_files(inv, state, lock, meeting_id);
    for (const auto& path : {recording_webm_path(meeting_id), recording_seekable_webm_path(meeting_id),
                             recording_wav_path(meeting_id)}) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) continue;
        if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
            return fail("Failed to delete " + path.string() + ": " + ec.message());
    }
    return Json(nullptr);
}

}  // namespace

bool end_recording_of_deleted(lib::AppHandle& app, const std::string& meeting_id) {
    auto* state = app.states().get<AudioState>();
    if (!state) return false;
    bool was_open = false;
    {
        std::unique_lock lock(state->mutex);
        state->deleted.insert(meeting_id);
        if (auto it = state->open.find(meeting_id); it != state->open.end()) {
            state->open.erase(it);  // closes its file
            was_open = true;
        }
        // A stop still making the meeting's copies ends before the delete removes them.
        state->changed.wait(lock, [&] { return !state->finishing.contains(meeting_id); });
    }
    state->changed.notify_all();
    if (was_open) {
        log::info(kTarget, "[Audio] The meeting being recorded was deleted, so its recording ended meeting_id={}", meeting_id);
        app.emit("recording:ended", Json{{"meetingId", meeting_id}, {"reason", "deleted"}});
    }
    return was_open;
}

bool is_being_recorded(lib::ManagedStates& states, const std::string& meeting_id) {
    auto* state = states.get<AudioState>();
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    return state->open.contains(meeting_id);
}

void register_audio_commands(lib::CommandRegistry& registry) {
    // The audio commands run one at a time, in the order they came, in a lane of their own, off
    // the thread that serves the page. Each meeting's recording is its own; what waits for a
    // meeting's files (a stop's conversions, a recovery's decision) leaves the lane first, so no
    // meeting's audio waits behind another's.
    auto audio = [](std::vector<std::string> byte_args = {}) {
        return lib::CommandOptions{.byte_args = std::move(byte_args), .lane = std::string(kAudioLane)};
    };
    storage::set_recording_ender([](lib::AppHandle& app, const std::string& id) { end_recording_of_deleted(app, id); });
    registry.sync("audio_start", audio_start, audio());
    // A slice arrives every two seconds while recording, as an array of bytes, with its meeting.
    registry.sync("audio_write_chunk", audio_write_chunk, audio({"chunk"}));
    registry.sync("audio_set_vad_state", audio_set_vad_state, audio());
    registry.sync("audio_stop", audio_stop, audio());
    // Sent when the user presses Stop, before the recording's last audio arrives: a window that
    // goes away in between leaves a recording that recovery closes as stopped, not as cut off.
    registry.sync("audio_stop_requested", [](Invocation& inv) -> Result<Json> {
        auto meeting_id = inv.arg<std::string>("meetingId");
        (void)inv.state<AudioState>("state");
        auto& db = inv.state<db::DbState>("db");
        if (!is_being_recorded(inv.app().states(), meeting_id)) return Json(false);
        auto conn = QTRY(db.conn.lock());
        QCHECK(set_followup_step(*conn, meeting_id, kStepStop));
        return Json(true);
    }, audio());
    registry.sync("audio_get_file_path", [](Invocation& inv) -> Result<Json> {
        return Json("quorlen-audio://localhost/" + inv.arg<std::string>("meetingId"));
    });
    registry.sync("audio_get_base64", audio_get_base64, audio());
    registry.sync("audio_delete_recording", audio_delete_recording, audio());
    // Asked by a window that opens a meeting still "recording" which it does not record itself.
    // It leaves the lane at once: it may wait for the recording's next chunk and then convert.
    registry.sync("audio_recover_interrupted", [](Invocation& inv) -> Result<Json> {
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto recorded_here = inv.opt<bool>("recordedHere").value_or(false);
        (void)inv.state<db::DbState>("db");
        return recover_interrupted_recording(inv.app(), meeting_id, recorded_here, [&inv] { inv.leave_lane(); });
    }, audio());
}

}  // namespace quorlen::recording
