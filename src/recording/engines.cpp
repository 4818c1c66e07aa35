// The Node speech workers, the engine registry and the report of what each engine lacks.
#include "core/log.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "recording/engines.h"
#include "recording/process.h"
#include "recording/recording.h"
#include "recording/tools.h"

namespace quorlen::recording {

namespace fs = std::filesystem;

// Matching is exact and case-sensitive. Any other name, including an empty one or "Parakeet" with
// a capital, selects Whisper instead of failing.
EngineKind engine_from_name(std::string_view name) {
    if (name == "parakeet") return EngineKind::Parakeet;
    if (name == "moonshine") return EngineKind::Moonshine;
    return EngineKind::Whisper;
}

namespace {

// The messages in which the two workers differ, so that run_worker can serve both. The tables
// below fill it by position, so a field added or moved here must move there too. Texts ending in a
// space get a reason or code appended directly.
struct WorkerTexts {
    const char* models_missing;
    const char* script_missing;
    const char* spawn_failed;
    const char* no_pipe;
    const char* error_line;
    const char* unknown_reason;
    const char* exit_code;
    const char* wait_failed;
};

constexpr WorkerTexts kParakeet{"Parakeet model files not found",
                                "parakeet-worker.js not found",
                                "Failed to spawn parakeet-worker: ",
                                "Failed to capture parakeet-worker stdout",
                                "Parakeet worker error: ",
                                "unknown error",
                                "parakeet-worker exited with code ",
                                "Failed to wait for parakeet-worker: "};
constexpr WorkerTexts kMoonshine{"Moonshine model files not found",
                                 "Moonshine transcribe.js not found",
                                 "Failed to spawn Moonshine worker: ",
                                 "Failed to capture Moonshine worker stdout",
                                 "Moonshine worker error: ",
                                 "unknown",
                                 "Moonshine worker exited with code ",
                                 "Failed to wait for Moonshine worker: "};

// Runs one worker process to its end and gathers the segments it prints, one JSON object per line
// on stdout. The texts and the flag are passed separately and must name the same engine: the flag
// picks the model folder, the script and the extra argument, the texts only the wording of errors.
Result<std::vector<TranscriptSegment>> run_worker(const WorkerTexts& t, bool parakeet, const fs::path& wav,
                                                  const std::string& meeting_id, lib::AppHandle& app) {
    auto models = parakeet ? parakeet_model_dir() : moonshine_model_dir();
    if (!models) {
        std::error_code ec;
        fs::remove(wav, ec);
        return fail(t.models_missing);
    }
    auto node = find_node();
    if (!node) return fail("node not found in PATH");
    auto script = parakeet ? parakeet_worker_script() : moonshine_transcribe_script();
    if (!script) return fail(t.script_missing);
    std::vector<std::string> argv{*node, script->string(), "--wav", wav.string(), "--models", models->string()};
    // The cache folder is optional: when none is found the worker starts without the argument, and
    // the run goes on.
    if (parakeet)
        if (auto cache = find_hesmara_cache_dir()) argv.insert(argv.end(), {"--hesmara", cache->string()});

    platform::SpawnOptions options;
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    auto child = platform::spawn(argv, options);
    if (!child) return fail(t.spawn_failed + child.error());
    if (child->stdout_fd() < 0) return fail(t.no_pipe);

    std::vector<TranscriptSegment> segments;
    std::optional<std::string> worker_error;
    // Lines that are not JSON objects, or have no string "status", are skipped, so stray output
    // from the worker does not end the run. Returning true asks for the next line, false stops the
    // reading.
    read_lines(*child, [&](std::string_view raw) {
        auto line = parse_json(raw);
        if (!line || !line->is_object()) return true;
        auto status = line->find("status");
        if (status == line->end() || !status->is_string()) return true;
        if (*status == "segment") {
            auto text = line->contains("text") && (*line)["text"].is_string() ? (*line)["text"].get<std::string>() : "";
            auto start = json_i64(*line, "startMs").value_or(0);
            // A segment without a usable end gets zero length: startMs 1200 and no endMs gives
            // 1200 to 1200. Without either, both are 0.
            auto end = json_i64(*line, "endMs").value_or(start);
            std::string trimmed(trim_unicode_white_space(text));
            // Text that is only white space makes no segment, so nothing is emitted or stored for
            // it.
            if (trimmed.empty()) return true;
            TranscriptSegment segment{uuid_v4(), meeting_id, std::nullopt, std::move(trimmed), start, end, true};
            // Emitted as soon as it is read, so the app gets segments while the worker is still
            // running. This has to come before the push_back, which moves the segment's strings
            // away.
            emit_transcription_segment(app, segment);
            segments.push_back(std::move(segment));
        } else if (*status == "error") {
            auto reason = line->contains("error") && (*line)["error"].is_string() ? (*line)["error"].get<std::string>()
                                                                                  : std::string(t.unknown_reason);
            worker_error = t.error_line + reason;
            return false;
        }
        return true;
    });
    // The child is waited for even after an error line, and only then is the outcome judged. The
    // worker's own message comes first because it tells more than the exit code that may follow
    // it.
    auto status = child->wait();
    if (worker_error) return fail(*worker_error);
    if (!status) return fail(t.wait_failed + status.error());
    // A non-zero exit fails the whole run: the gathered segments are dropped from the result,
    // though they have already been emitted. Code 3 from Parakeet reads "parakeet-worker exited
    // with code Some(3)".
    if (*status != 0) return fail(std::string(t.exit_code) + "Some(" + std::to_string(*status) + ")");
    return segments;
}

// The first check that fails gives the entry's error.
Json engine_entry(const char* id, const char* name, std::optional<std::string> error) {
    // "installed" is derived from the error, so the two cannot disagree: no error gives true and
    // null, an error gives false and its text.
    return Json{{"id", id}, {"name", name}, {"installed", !error}, {"error", error ? Json(*error) : Json(nullptr)}};
}

// Tests one fixed model file; whisper_models() reports the state of each size separately. With
// both tool and model absent, the binary is the one named.
std::optional<std::string> whisper_missing() {
    auto tool = find_whisper_cli();
    auto model = find_whisper_model("ggml-base.en.bin");
    if (!tool) return "Whisper binary not found";
    if (!model) return "Whisper model not found";
    return std::nullopt;
}

std::optional<std::string> parakeet_missing() {
    auto dir = parakeet_model_dir();
    if (!dir) return "Parakeet model files not found";
    // The folder being found is not enough, so each file is checked and the first absent one is
    // named. With the joiner and tokens.txt both gone, the error names joiner.int8.onnx.
    for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
        if (!path_exists(*dir / f)) return std::string("Parakeet model file missing: ") + f;
    if (!find_node()) return "node not found in PATH";
    if (!parakeet_worker_script()) return "parakeet-worker.js not found";
    return std::nullopt;
}

std::optional<std::string> moonshine_missing() {
    auto dir = moonshine_model_dir();
    if (!dir) return "Moonshine model files not found";
    for (const char* f : {"preprocess.onnx", "encode.onnx", "uncached_decode.onnx", "cached_decode.onnx", "tokenizer.json"})
        if (!path_exists(*dir / f)) return std::string("Moonshine model file missing: ") + f;
    // The script is checked before node here, the reverse of Parakeet, which decides the message
    // when both are absent.
    if (!moonshine_transcribe_script()) return "Moonshine transcribe.js worker not found";
    if (!find_node()) return "node not found in PATH";
    return std::nullopt;
}

}  // namespace

Result<std::vector<TranscriptSegment>> run_parakeet_worker(const fs::path& wav, const std::string& meeting_id,
                                                           lib::AppHandle& app) {
    return run_worker(kParakeet, true, wav, meeting_id, app);
}

Result<std::vector<TranscriptSegment>> run_moonshine_worker(const fs::path& wav, const std::string& meeting_id,
                                                            lib::AppHandle& app) {
    return run_worker(kMoonshine, false, wav, meeting_id, app);
}

// Each model size the whisper runner knows, with whether its file is on this computer.
Json whisper_models() {
    Json out = Json::array();
    for (const char* id : {"tiny", "base", "small", "medium", "large-v3"}) {
        // Uses the same mapping as the whisperModel setting, so the file listed for a size is the
        // one that setting would select.
        const std::string file = whisper_model_file(std::string(id));
        out.push_back(Json{{"id", id}, {"file", file}, {"installed", find_whisper_model(file).has_value()}});
    }
    return out;
}

Json engines_available() {
    Json whisper = engine_entry("whisper", "Whisper", whisper_missing());
    // Only the Whisper entry carries a "models" list; the other two have just the four common
    // members.
    whisper["models"] = whisper_models();
    return Json::array({std::move(whisper),
                        engine_entry("parakeet", "Parakeet TDT (NVIDIA)", parakeet_missing()),
                        engine_entry("moonshine", "Moonshine (Quorlen AI)", moonshine_missing())});
}

void register_engine_commands(lib::CommandRegistry& registry) {
    registry.sync("engines_get_available", [](lib::Invocation&) -> Result<Json> { return engines_available(); });
    registry.sync("set_engine", [](lib::Invocation& inv) -> Result<Json> {
        auto name = inv.arg<std::string>("engine");
        auto& registry_state = inv.state<EngineRegistry>("registry");
        // If the lock fails, QTRY returns its error here, before the engine or the chosen flag has
        // changed.
        auto engine = QTRY(registry_state.engine.lock());
        *engine = engine_from_name(name);
        // Set after the new engine is written and while its lock is still held, so code that sees
        // the flag and then takes the lock reads this choice or a later one.
        registry_state.chosen = true;
        return Json(nullptr);
    });
    registry.sync("set_mode", [](lib::Invocation& inv) -> Result<Json> {
        auto mode = inv.arg<std::string>("mode");
        auto& registry_state = inv.state<EngineRegistry>("registry");
        // The mode is stored as given, with no check against known values.
        auto stored = QTRY(registry_state.mode.lock());
        *stored = std::move(mode);
        registry_state.chosen = true;
        return Json(nullptr);
    });
}

}  // namespace quorlen::recording
