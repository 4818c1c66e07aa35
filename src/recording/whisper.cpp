// The whisper tool runner: one 16 kHz mono WAV in, the ordered segments out.
#include <cstdlib>
#include <limits>

#include "core/fs.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "platform/cpus.h"
#include "recording/engines.h"
#include "recording/process.h"
#include "recording/tools.h"

namespace quorlen::recording {

namespace {
constexpr const char* kWhisperLog = "quorlen_desktop_lib::engines::whisper";
}  // namespace

namespace fs = std::filesystem;

// The keys are what listeners of the segment event receive. A missing speaker is written as null,
// so the key is present in every object.
Json TranscriptSegment::to_json() const {
    return Json{{"id", id},
                {"meetingId", meetingId},
                {"speakerId", speakerId ? Json(*speakerId) : Json(nullptr)},
                {"text", text},
                {"timestamp", timestamp},
                {"endTimestamp", endTimestamp},
                {"isFinal", isFinal}};
}

void emit_transcription_segment(lib::AppHandle& app, const TranscriptSegment& segment) {
    app.emit("transcription:segment", segment.to_json());
}

// Gives a value only for a whole number that fits a signed 64-bit integer: 1500 passes, while
// 1500.0, "1500" and an absent key give nullopt.
std::optional<std::int64_t> json_i64(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(std::string(key));
    if (it == object.end()) return std::nullopt;
    // Unsigned values must be handled first, because is_number_integer also holds for them and the
    // plain conversion would turn 9223372036854775808 into a negative number.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// Every failure, from a missing database to a value of another type, gives nullopt, so callers
// only need a default. The connection lock lasts until the return and is therefore free again
// before the tool runs.
std::optional<std::string> read_transcription_setting(lib::AppHandle& app, std::string_view key) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return std::nullopt;
    auto conn = db->conn.lock();
    if (!conn) return std::nullopt;
    auto stmt = (*conn)->prepare("SELECT value FROM app_settings WHERE key = ?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row || !*row || stmt->is_null(0)) return std::nullopt;
    // Values are stored as JSON text: "small" with its quotes decodes to small, while the bare
    // word does not parse and counts as unset.
    auto value = parse_json(stmt->get_text(0));
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// An empty optional equals none of these names, so an unset or unknown setting ends at the base
// model. run_whisper_cli falls back to that same file name, and the two must stay equal.
std::string whisper_model_file(const std::optional<std::string>& setting) {
    if (setting == "tiny") return "ggml-tiny.en.bin";
    if (setting == "small") return "ggml-small.en.bin";
    if (setting == "medium") return "ggml-medium.en.bin";
    if (setting == "large-v3") return "ggml-large-v3.bin";
    return "ggml-base.en.bin";
}

// Builds the arguments without the program name, which the caller puts in front. The output name
// is passed without an ending because the tool adds .json itself.
std::vector<std::string> whisper_arguments(const std::string& model, const std::string& wav, const std::string& out_base,
                                           const std::string& language, const std::string& mode) {
    std::vector<std::string> args{"--model", model, "--file", wav, "--output-json", "--output-file", out_base,
                                  "--language", language};
    // Accuracy mode asks for the wider search and leaves the thread count to the tool; every other
    // mode, known or not, sets the thread count.
    if (mode == "accuracy") args.insert(args.end(), {"--beam-size", "5", "--best-of", "5"});
    else args.insert(args.end(), {"-t", std::to_string(platform::engine_thread_count())});
    return args;
}

std::string run_suffix() {
    unsigned char bytes[4];
    random_bytes(bytes, sizeof bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // Each byte gives two digits, high half first: 0xA7 becomes "a7". Four bytes therefore
        // make an eight-character suffix.
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Finds tool and model, runs the tool, then turns its JSON file into segments. An empty list is a
// success meaning no speech was found; failures come back as text. Segments are also emitted one
// by one while the file is decoded, so listeners have them before the caller gets the list.
Result<std::vector<TranscriptSegment>> run_whisper_cli(const fs::path& wav, const std::string& meeting_id,
                                                       const std::string& mode, lib::AppHandle& app) {
    auto tool = find_whisper_cli();
    if (!tool) return fail("Whisper binary not found");
    std::error_code ec;
    auto size = fs::file_size(wav, ec);
    // A file this short holds next to no sound, so the tool is not started. When the size cannot
    // be read the run goes on, and the tool reports the problem.
    if (!ec && size < 1000) return std::vector<TranscriptSegment>{};

    auto chosen = whisper_model_file(read_transcription_setting(app, "transcription.whisperModel"));
    auto model = find_whisper_model(chosen);
    // A chosen model that is not installed is replaced by the base one. Only when both are missing
    // does the run fail, and the message names the chosen file.
    if (!model) model = find_whisper_model("ggml-base.en.bin");
    if (!model) return fail("Whisper model not found (" + chosen + ")");
    auto language = read_transcription_setting(app, "transcription.language").value_or("en");

    // A name of its own per run: passes, a full run and a line's re-transcription of one meeting
    // may overlap in one folder.
    fs::path folder = wav.has_parent_path() ? wav.parent_path() : fs::path(".");
    fs::path out_base = folder / (meeting_id + "_whisper_out_" + run_suffix());
    fs::path out_file = out_base;
    // Appending to the name keeps any dot in the meeting id; replace_extension would cut the name
    // there and miss the file the tool wrote.
    out_file += ".json";
    // The tool's answer is read once and goes however the run ends (a failure, unreadable output).
    const RemovedOnExit answer{out_file};

    std::vector<std::string> argv{*tool};
    auto args = whisper_arguments(model->string(), wav.string(), out_base.string(), language, mode);
    argv.insert(argv.end(), args.begin(), args.end());
    const char* own_path = std::getenv("PATH");
    std::string path_value = own_path && is_valid_utf8(own_path) ? own_path : "";
    platform::SpawnOptions options;
    fs::path tool_path(*tool);
    // Only a tool found by path has its folder added, at the end of PATH so that existing entries
    // keep their priority. A bare name sets no PATH of its own.
    if (tool_path.has_parent_path() && !tool_path.parent_path().empty())
        options.env.emplace_back("PATH", path_value + ":" + tool_path.parent_path().string());
    auto out = run_tool(argv, options);
    if (!out) return fail("Failed to launch whisper (\"" + *tool + "\"): " + out.error());
    if (out->status != 0) {
        auto err = lossy(out->err);
        // This message means the audio held no readable frames, which is treated like the short
        // file above: no segments and no error. It must be tested before the report is built and
        // logged.
        if (err.find("failed to read the frames of the audio data") != std::string::npos)
            return std::vector<TranscriptSegment>{};
        std::string cwd = tool_path.has_parent_path() ? "Some(\"" + tool_path.parent_path().string() + "\")" : "None";
        std::string report = "Whisper exited non-zero (" + std::to_string(out->status) + "):\nBINARY: " + *tool + "\nCWD: " + cwd +
                             "\nPATH: " + path_value + "\nSTDOUT: " + lossy(out->out) + "\nSTDERR: " + err;
        // The window says what failed in a sentence; the tool's whole report is kept here, for
        // every caller (a line's re-transcription logs nothing of its own).
        log::warn(kWhisperLog, "[Whisper] {}", report);
        return fail(std::move(report));
    }
    auto text = read_file(out_file);
    if (!text) return fail("Failed to read whisper output JSON: " + text.error());
    if (!is_valid_utf8(*text)) return fail("Failed to read whisper output JSON: stream did not contain valid UTF-8");
    auto doc = parse_json(*text);
    if (!doc) return fail("Failed to parse whisper JSON: " + doc.error());

    std::vector<TranscriptSegment> segments;
    // A document without a transcription array, or one that is not an object, gives an empty list,
    // not an error.
    auto list = doc->is_object() ? doc->find("transcription") : doc->end();
    if (doc->is_object() && list != doc->end() && list->is_array()) {
        for (const auto& item : *list) {
            Json offsets = item.is_object() && item.contains("offsets") ? item["offsets"] : Json();
            auto start = json_i64(offsets, "from").value_or(0);
            // A missing end takes the start, so an item with only "from" 1200 becomes 1200 to 1200
            // and never ends before it begins.
            auto end = json_i64(offsets, "to").value_or(start);
            std::string raw = item.is_object() && item.contains("text") && item["text"].is_string()
                                  ? item["text"].get<std::string>()
                                  : std::string();
            std::string trimmed(trim_unicode_white_space(raw));
            // Blank items are dropped before an id is made or an event is sent, so listeners and
            // the returned list agree.
            if (trimmed.empty()) continue;
            TranscriptSegment segment{uuid_v4(), meeting_id, std::nullopt, std::move(trimmed), start, end, true};
            // Emitting must come before the push, which moves the segment's strings away.
            emit_transcription_segment(app, segment);
            segments.push_back(std::move(segment));
        }
    }
    return segments;
}

}  // namespace quorlen::recording
