// One live pass: the recording so far, copied, decoded to 16 kHz and transcribed from its start.
#include "core/log.h"
#include "recording/engines.h"
#include "recording/process.h"
#include "recording/recording.h"

namespace quorlen::recording {

namespace {
constexpr const char* kPartialTarget = "quorlen_desktop_lib::partial";
}

void run_partial_transcription(const fs::path& recording, const std::string& meeting_id, lib::AppHandle app) {
    // Passes of one meeting may overlap: each works on files of its own.
    auto suffix = run_suffix();
    auto dir = recordings_dir();
    auto webm = dir / (meeting_id + "_partial_" + suffix + ".webm");
    auto wav = dir / (meeting_id + "_partial_" + suffix + ".wav");
    std::error_code ec;
    fs::copy_file(recording, webm, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        log::error(kPartialTarget, "[Partial] Failed to copy webm: {}", ec.message());
        return;
    }
    auto ffmpeg = find_ffmpeg();
    if (!ffmpeg) {
        log::error(kPartialTarget, "[Partial] ffmpeg not found — skipping partial transcription");
        fs::remove(webm, ec);
        return;
    }
    (void)run_tool({*ffmpeg, "-y", "-i", webm.string(), "-ar", "16000", "-ac", "1", "-f", "wav", wav.string()});
    fs::remove(webm, ec);
    auto size = fs::file_size(wav, ec);
    if (ec || size == 0) {
        log::error(kPartialTarget, "[Partial] ffmpeg WAV conversion failed or produced empty file");
        // A per-run name is never reused, so an empty leftover goes now.
        fs::remove(wav, ec);
        return;
    }
    auto segments = run_whisper_cli(wav, meeting_id, "realtime", app);
    fs::remove(wav, ec);
    if (!segments) {
        log::error(kPartialTarget, "[Partial] Whisper error: {}", segments.error());
        return;
    }
    if (segments->empty()) return;
    Json list = Json::array();
    for (const auto& s : *segments)
        list.push_back(Json{{"text", s.text}, {"timestamp", s.timestamp}, {"endTimestamp", s.endTimestamp}});
    app.emit("transcription:partial_batch", Json{{"meetingId", meeting_id}, {"segments", std::move(list)}});
}

}  // namespace quorlen::recording
