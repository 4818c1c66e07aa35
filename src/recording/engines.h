#pragma once
// The speech engines: the segment every engine reports, the whisper tool runner, the two Node
// workers and the registry that says which engine and mode a full transcription uses.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "lib/app.h"

namespace quorlen::recording {

struct TranscriptSegment {
    std::string id;
    std::string meetingId;
    std::optional<std::string> speakerId;
    std::string text;
    std::int64_t timestamp = 0;
    std::int64_t endTimestamp = 0;
    bool isFinal = true;

    Json to_json() const;
};

void emit_transcription_segment(lib::AppHandle& app, const TranscriptSegment& segment);

// A JSON member read as a signed 64-bit integer: only integers that fit count.
std::optional<std::int64_t> json_i64(const Json& object, std::string_view key);

// A string setting of app_settings (JSON text holding a string), or nullopt.
std::optional<std::string> read_transcription_setting(lib::AppHandle& app, std::string_view key);

// The whisper model file a `transcription.whisperModel` value selects.
std::string whisper_model_file(const std::optional<std::string>& setting);

// The whisper tool's argument list after the program.
std::vector<std::string> whisper_arguments(const std::string& model, const std::string& wav, const std::string& out_base,
                                           const std::string& language, const std::string& mode);

Result<std::vector<TranscriptSegment>> run_whisper_cli(const std::filesystem::path& wav, const std::string& meeting_id,
                                                       const std::string& mode, lib::AppHandle& app);

enum class EngineKind { Whisper = 0, Parakeet = 1, Moonshine = 2 };

EngineKind engine_from_name(std::string_view name);

struct EngineRegistry {
    Guarded<std::string> mode{std::string("realtime")};
    Guarded<EngineKind> engine{EngineKind::Whisper};
    // Set once anything chose the engine or mode (set_engine, set_mode, the program's first run
    // handing on the settings): from then on runs use the registry as it stands.
    std::atomic<bool> chosen{false};
};

Result<std::vector<TranscriptSegment>> run_parakeet_worker(const std::filesystem::path& wav, const std::string& meeting_id,
                                                           lib::AppHandle& app);
Result<std::vector<TranscriptSegment>> run_moonshine_worker(const std::filesystem::path& wav,
                                                            const std::string& meeting_id, lib::AppHandle& app);

// The three entries of engines_get_available.
Json engines_available();

// A short random suffix that keeps one run's files apart from another's.
std::string run_suffix();

}  // namespace quorlen::recording
