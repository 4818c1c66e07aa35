// Re-transcription of one stored line: its stretch is cut out of the meeting's WAV and run through
// the whisper tool again.
#include <charconv>

#include "core/fs.h"
#include "core/utf8.h"
#include "db/db_state.h"
#include "recording/engines.h"
#include "recording/process.h"
#include "recording/recording.h"
#include "recording/tools.h"
#include "storage/record_mirror.h"
#include "transcription/transcription.h"

namespace quorlen::transcription {

namespace fs = std::filesystem;

// Writes milliseconds as decimal seconds for ffmpeg's time options: 61500 gives "61.5". The fixed
// format keeps an exponent out of the text, and to_chars writes a point whatever the locale is.
std::string seconds_text(std::int64_t ms) {
    double seconds = static_cast<double>(ms) / 1000.0;
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buffer, end);
}

namespace {

Result<Json> retranscribe_chunk(lib::Invocation& inv) {
    auto meeting_id = inv.arg<std::string>("meetingId");
    auto line_id = inv.arg<std::string>("lineId");
    auto start_ms = inv.arg<std::int64_t>("startMs");
    auto end_ms = inv.arg<std::int64_t>("endMs");
    auto& registry = inv.state<recording::EngineRegistry>("registry");
    std::string mode;
    {
        // The mode is copied so that the registry lock is not held through the conversion and the
        // whisper run, which can take long.
        auto m = QTRY(registry.mode.lock());
        mode = *m;
    }
    // Both ids become parts of file names below, so they are checked before any path is built from
    // them.
    QCHECK(recording::check_file_stem(meeting_id));
    QCHECK(recording::check_file_stem(line_id, "line id"));
    // A stretch that starts before the recording or has no length would only feed the converter
    // nonsense; it is refused before any file is made.
    if (start_ms < 0) return fail("Invalid time range: startMs must not be negative");
    if (end_ms <= start_ms) return fail("Invalid time range: endMs must be after startMs");

    auto seekable = recording::recording_seekable_webm_path(meeting_id);
    auto source = recording::path_exists(seekable) ? seekable : recording::recording_webm_path(meeting_id);
    auto wav = recording::recording_wav_path(meeting_id);
    // The WAV of the whole recording is made only when it is missing, and this function leaves it
    // in place, so running another line again can skip the conversion.
    if (!recording::path_exists(wav)) QCHECK(recording::convert_to_wav_16k(source, wav));
    auto cut = recording::recordings_dir() / (meeting_id + "_chunk_" + line_id + ".wav");
    auto ffmpeg = recording::locate_ffmpeg();
    if (!ffmpeg) return fail("ffmpeg not found");
    // The cut stretch is only the tool's input: it goes however the re-transcription ends.
    const RemovedOnExit cut_file{cut};
    // -t takes a length, not an end: a line from 1500 to 4000 is cut with -ss 1.5 and -t 2.5. The
    // stretch is written as 16 kHz mono WAV.
    auto out = recording::run_tool({*ffmpeg, "-y", "-i", wav.string(), "-ss", seconds_text(start_ms), "-t",
                                    seconds_text(end_ms - start_ms), "-ar", "16000", "-ac", "1", "-f", "wav",
                                    cut.string()});
    if (!out) return fail("ffmpeg trim error: " + out.error());
    if (out->status != 0) return fail("ffmpeg trim failed: " + recording::lossy(out->err));
    // Only the text of the segments is used. The stored line keeps its own start and end, however
    // many segments the tool splits the stretch into.
    auto segments = QTRY(recording::run_whisper_cli(cut, meeting_id, mode, inv.app()));
    std::string joined;
    for (const auto& s : segments) {
        if (!joined.empty()) joined += ' ';
        joined += s.text;
    }
    const std::string text(trim_unicode_white_space(joined));
    // When nothing was heard, the stored line keeps its old text and nothing is handed on; the
    // caller gets an empty string.
    if (text.empty()) return Json("");
    auto& db = inv.state<db::DbState>("db");
    {
        auto conn = QTRY(db.conn.lock());
        auto stmt = conn->prepare("UPDATE legacy_transcript_lines SET text = ?1 WHERE id = ?2 AND meeting_id = ?3");
        if (!stmt) return fail("DB update error: " + stmt.error());
        // Line and meeting must both match, so a line id that belongs to another meeting changes
        // no row.
        stmt->bind_all(text, line_id, meeting_id);
        if (auto r = stmt->run(); !r) return fail("DB update error: " + r.error());
    }
    // Runs after the block above has released the connection lock and the new text is stored.
    storage::hand_on_store_lines(inv.app(), meeting_id);
    return Json(text);
}

}  // namespace

void register_chunk_command(lib::CommandRegistry& registry) {
    // Shares its lane with the two commands that transcribe a whole meeting. An error is passed
    // through failure_or_stopped, so a run cut short by the quit is reported as that and not as a
    // tool failure.
    registry.sync("transcription_retranscribe_chunk", [](lib::Invocation& inv) -> Result<Json> {
        auto text = retranscribe_chunk(inv);
        if (!text) return fail(failure_or_stopped(text.error()));
        return text;
    }, {.lane = std::string(kTranscriptionLane)});
}

}  // namespace quorlen::transcription
