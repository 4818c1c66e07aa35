// Locating the media converter and the conversion every engine reads from.
#include "core/log.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "recording/process.h"
#include "recording/recording.h"
#include "recording/tools.h"

namespace quorlen::recording {

namespace {

std::vector<fs::path> ffmpeg_candidates() {
    std::vector<fs::path> out;
    for (const auto& dir : tool_search().system_dirs) out.push_back(dir / "ffmpeg");
    if (auto app = platform::app_data_dir()) {
        out.push_back(*app / "native" / "ffmpeg" / "bin" / "ffmpeg");
        out.push_back(*app / "native" / "ffmpeg" / "ffmpeg");
        out.push_back(*app / "bin" / "ffmpeg");
    }
    if (auto home = platform::home_dir()) {
        out.push_back(*home / "Hesmara" / "native" / "ffmpeg" / "bin" / "ffmpeg");
        out.push_back(*home / "Hesmara" / "native" / "ffmpeg" / "ffmpeg");
    }
    if (auto dir = program_dir()) {
        fs::path at = *dir;
        for (int i = 0; i < 8; ++i) {
            out.push_back(at / "Hesmara" / "native" / "ffmpeg" / "bin" / "ffmpeg");
            if (!at.has_parent_path() || at.parent_path() == at) break;
            at = at.parent_path();
        }
    }
    return out;
}

}  // namespace

// Without ".exe" the installed and the development copies have one name, so the two locators
// share one list; both stay so callers keep the split the rest of the program expects.
std::optional<std::string> find_ffmpeg() {
    if (run_probe({"ffmpeg", "-version"})) return std::string("ffmpeg");
    for (const auto& candidate : ffmpeg_candidates())
        if (platform::is_executable_file(candidate)) return candidate.string();
    return std::nullopt;
}

std::optional<std::string> locate_ffmpeg() { return find_ffmpeg(); }

Status convert_to_wav_16k(const fs::path& input, const fs::path& output) {
    auto ffmpeg = locate_ffmpeg();
    if (!ffmpeg) return fail("ffmpeg not found — cannot convert audio for transcription");
    auto out = run_tool({*ffmpeg, "-y", "-i", input.string(), "-ar", "16000", "-ac", "1", "-f", "wav", output.string()});
    if (!out) return fail("ffmpeg launch error: " + out.error());
    if (out->status != 0) {
        // ffmpeg writes the file as it goes: a part left by a failed or ended (a quit) conversion
        // would be taken for the whole recording by the steps that reuse an existing WAV.
        std::error_code ec;
        fs::remove(output, ec);
        // Its report (banner, settings, the input's path) is for the log; the window says what failed.
        std::string report = "ffmpeg conversion failed: " + lossy(out->err);
        log::warn("quorlen_desktop_lib::audio", "[Audio] {}", report);
        return fail(std::move(report));
    }
    return {};
}

void register_ffmpeg_commands(lib::CommandRegistry& registry) {
    registry.sync("check_ffmpeg_available", [](lib::Invocation&) -> Result<Json> { return Json(find_ffmpeg().has_value()); });
    registry.async("install_ffmpeg", [](lib::Invocation&) -> Result<Json> {
        if (find_ffmpeg()) return Json("FFmpeg is already installed.");
        std::error_code ec;
        fs::create_directories(platform::user_data_dir() / "native" / "ffmpeg", ec);
        if (ec) return fail("Failed to create directory: " + ec.message());
        // The installer of the native tools does the download; this command only prepares its folder.
        return fail("Auto-install is only available on macOS. Please install FFmpeg manually.");
    });
}

}  // namespace quorlen::recording
