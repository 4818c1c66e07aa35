// The whisper tool runner, the Node workers, the locators and the engine registry, against stand-ins.
#include "recording_fixture.h"
#include "support/cpu_mask.h"

namespace quorlen::testing {
namespace {

// The id that run() hands to run_whisper_cli. The argument test expects it at the start of the
// output name, as the literal "m1_whisper_out_", so the two have to change together.
constexpr const char* kEngineMeeting = "m1";

// Runs the real runner against a stub whisper-cli. The stub behaves as the WHISPER_STUB_*
// variables say and writes its arguments to log_, one JSON array a line; run() starts it and
// last_argv() reads back what it was given.
class EnginesTest : public RecordingTest {
protected:
    EnginesTest() {
        install_whisper_stub();
        log_ = temp_home_.root() / "argv.log";
    }

    // A 16 kHz mono WAV of `bytes` bytes in all.
    fs::path wav(size_t bytes, int rate = 16000, int channels = 1) {
        // The name holds the byte count alone, so a second file of the same size replaces the
        // first, whatever its rate or channels.
        auto p = temp_home_.root() / ("in" + std::to_string(bytes) + ".wav");
        std::string d = "RIFF";
        // WAV numbers are little-endian, lowest byte first: 16000 is 0x3E80 and goes out as 80 3E
        // 00 00.
        auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) d += static_cast<char>(v >> (8 * i)); };
        auto u16 = [&](uint16_t v) { d += static_cast<char>(v & 255); d += static_cast<char>(v >> 8); };
        // This field counts what follows the first 8 bytes. The guard keeps a size under 8 from
        // wrapping round to a huge unsigned number.
        u32(static_cast<uint32_t>(bytes > 8 ? bytes - 8 : 0));
        d += "WAVEfmt ";
        u32(16); u16(1); u16(static_cast<uint16_t>(channels)); u32(static_cast<uint32_t>(rate));
        // Bytes per second, then bytes per sample frame. At 16 kHz mono that is 32000 and 2, so
        // 16000 * 2 * 3 + 44 bytes make three seconds of sound behind the 44-byte header.
        u32(static_cast<uint32_t>(rate * channels * 2)); u16(static_cast<uint16_t>(channels * 2)); u16(16);
        d += "data";
        u32(static_cast<uint32_t>(bytes > 44 ? bytes - 44 : 0));
        // Fills the sound with silence, or cuts the header short when fewer than 44 bytes are
        // asked for: wav(10) is just the first 10 header bytes.
        d.resize(bytes, '\0');
        std::ofstream(p, std::ios::binary) << d;
        return p;
    }

    // The log variable is set just for this call. Runs within one test share the log file, so
    // last_argv() has to pick the newest line.
    Result<std::vector<recording::TranscriptSegment>> run(const fs::path& w, const std::string& mode = "realtime") {
        ScopedEnv log("WHISPER_STUB_LOG", log_.string());
        return recording::run_whisper_cli(w, kEngineMeeting, mode, app);
    }

    // The arguments of the last run (after the program).
    Json last_argv() {
        // If no child was started the file does not exist, the loop reads nothing and the result
        // is a null Json. Lines holding --help are passed over, since they come from a probe of
        // the tool and not from a transcription.
        std::ifstream in(log_);
        std::string line, last;
        while (std::getline(in, line))
            if (line.find("--help") == std::string::npos) last = line;
        return last.empty() ? Json() : *parse_json(last);
    }

    fs::path log_;
};

// The whisper entry says, for each model size, whether its file is where the runner looks.
TEST_F(EnginesTest, WhisperModelSizesSayWhetherTheirFileIsHere) {
    // The base model is already in place from the stub's installation, so adding this file should
    // make exactly two of the five sizes installed.
    std::ofstream(app_data() / "native" / "models" / "ggml-large-v3.bin") << "weights";
    Json whisper = ok("engines_get_available")[0];
    EXPECT_EQ(whisper["installed"], true);
    std::map<std::string, std::pair<std::string, bool>> sizes;
    for (const auto& m : whisper["models"]) sizes[m["id"]] = {m["file"], m["installed"]};
    EXPECT_EQ(sizes, (std::map<std::string, std::pair<std::string, bool>>{
                         {"tiny", {"ggml-tiny.en.bin", false}},
                         {"base", {"ggml-base.en.bin", true}},
                         {"small", {"ggml-small.en.bin", false}},
                         {"medium", {"ggml-medium.en.bin", false}},
                         {"large-v3", {"ggml-large-v3.bin", true}}}));
}

// Each row stores its settings, runs once and checks the arguments by position: the model path is
// at 1, the output name at 6 and the language at 8. A new argument in the middle shifts these
// indexes.
TEST_F(EnginesTest, ArgumentsFollowTheModeAndTheSettings) {
    auto w = wav(16000 * 2 * 3 + 44);
    // Settings hold JSON text. The bare word small does not parse, so the base model is used; 42
    // parses but is no string, so the language stays "en". The mode is compared exactly:
    // "Accuracy" gets the 11 arguments of any other mode, while "accuracy" gets 13.
    struct Case {
        std::string mode;
        std::optional<std::string> model_setting, language_setting;
        std::string model_file, language;
        size_t count;
    } cases[] = {
        {"accuracy", std::nullopt, std::nullopt, "ggml-base.en.bin", "en", 13},
        {"realtime", "\"small\"", "\"auto\"", "ggml-small.en.bin", "auto", 11},
        {"Accuracy", "small", std::nullopt, "ggml-base.en.bin", "en", 11},
        {"", "\"medium\"", "42", "ggml-medium.en.bin", "en", 11},
    };
    auto models = app_data() / "native" / "models";
    // Without these files the runner would fall back to the base model, and the rows choosing
    // small and medium would fail.
    for (const char* f : {"ggml-small.en.bin", "ggml-medium.en.bin"}) std::ofstream(models / f) << "m";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // A row without a setting must see none, not the one stored by the row before it.
        exec("DELETE FROM app_settings");
        if (c.model_setting) set_setting("transcription.whisperModel", *c.model_setting);
        if (c.language_setting) set_setting("transcription.language", *c.language_setting);
        auto r = run(w, c.mode);
        ASSERT_TRUE(r) << r.error();
        // Three seconds give segments starting at 0 s and 2 s, hence two.
        EXPECT_EQ(r->size(), 2u) << "one segment per started 2 s";
        auto argv = last_argv();
        ASSERT_EQ(argv.size(), c.count);
        EXPECT_EQ(fs::path(argv[1].get<std::string>()).filename(), c.model_file);
        EXPECT_EQ(argv[8], c.language);
        // The two extra accuracy arguments end in "5" at index 12. In the other modes the list
        // ends with the thread count, computed here from the CPUs this process is allowed, so the
        // check holds on any machine.
        if (c.count == 13) EXPECT_EQ(argv[12], "5");
        else EXPECT_EQ(argv[10], std::to_string(CpuMask::engine_threads(CpuMask::allowed())));
        auto out = argv[6].get<std::string>();
        EXPECT_NE(out.find("m1_whisper_out_"), std::string::npos) << "a per-run output name";
        EXPECT_FALSE(fs::exists(out + ".json")) << "the output file is removed";
    }
}

// whisper gets no more threads than the CPUs the program may use; 4 where it may use 4 or more.
TEST_F(EnginesTest, WhisperThreadsFollowTheCpusTheProgramMayUse) {
    for (const auto& [cpus, threads] : {std::pair<std::size_t, const char*>{1, "1"}, {2, "2"}, {5, "4"}}) {
        // The mask has to be in place before the arguments are built, because the thread count
        // comes from the CPUs allowed at that moment. With 5 CPUs the cap of 4 applies.
        CpuMask mask(cpus);
        if (!mask.ok()) continue;  // a machine with fewer CPUs than the case
        auto argv = recording::whisper_arguments("model.bin", "in.wav", "out", "en", "realtime");
        ASSERT_EQ(argv.size(), 11u);
        EXPECT_EQ(argv[9], "-t");
        EXPECT_EQ(argv[10], threads) << "on " << cpus << " CPU(s)";
    }
}

// Takes the pieces away one after another, so the order matters: first the chosen model is
// missing, then the base model too, then the program.
TEST_F(EnginesTest, ModelFallbackAndMissingPieces) {
    auto w = wav(2000);
    set_setting("transcription.whisperModel", "\"large-v3\"");
    EXPECT_TRUE(run(w)) << "the base model stands in for a missing chosen one";
    fs::remove(app_data() / "native" / "models" / "ggml-base.en.bin");
    // The error names the file of the chosen model, not the base model that was tried in its
    // place.
    EXPECT_EQ(run(w).error(), "Whisper model not found (ggml-large-v3.bin)");
    fs::remove(app_data() / "native" / "whisper" / "bin" / "whisper-cli");
    // Ten bytes alone would give an empty success, and both models are missing as well. Getting
    // the binary's error shows that its lookup comes before the size check and the model check.
    EXPECT_EQ(run(wav(10)).error(), "Whisper binary not found") << "the tool is looked for first";
}

// Covers the size limit from both sides, then what the runner makes of each odd output or exit
// code, and last the full text of a failed run.
TEST_F(EnginesTest, SmallWavsSkipTheToolAndOutputQuirksAreHandled) {
    auto r = run(wav(999));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(last_argv().is_null()) << "999 bytes: no child";
    ASSERT_TRUE(run(wav(1000)));
    EXPECT_FALSE(last_argv().is_null()) << "1000 bytes start the tool";

    // Five seconds would normally give three segments, at 0, 2 and 4 s, so the counts of 0 and 1
    // below come from the stub's mode.
    auto w = wav(16000 * 2 * 5 + 44);
    // An answer without usable entries is a success with no segments, whereas one that is absent,
    // not UTF-8 or not JSON is an error. A non-zero exit fails even when the stub's output is the
    // usual one.
    struct Case {
        const char* mode;
        const char* exit;
        std::string error_start;  // empty: success
        size_t segments;
    } cases[] = {
        {"frames", "", "", 0},
        {"", "1", "Whisper exited non-zero (1):\nBINARY: ", 0},
        {"badjson", "", "Failed to parse whisper JSON: ", 0},
        {"badutf8", "", "Failed to read whisper output JSON: ", 0},
        {"nojson", "", "Failed to read whisper output JSON: ", 0},
        {"notranscription", "", "", 0},
        {"blank", "", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ScopedEnv mode("WHISPER_STUB_MODE", c.mode);
        // An empty string in the table means a normal exit, passed to the stub as "0".
        ScopedEnv exit("WHISPER_STUB_EXIT", *c.exit ? c.exit : "0");
        auto result = run(w);
        if (c.error_start.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->size(), c.segments);
        } else {
            ASSERT_FALSE(result);
            // Just the start is compared, because what follows holds paths or parser text that
            // varies.
            EXPECT_EQ(result.error().substr(0, c.error_start.size()), c.error_start) << result.error();
        }
        // The tool's answer goes with the run, read or not.
        for (const auto& e : fs::directory_iterator(w.parent_path()))
            EXPECT_EQ(e.path().filename().string().find("_whisper_out_"), std::string::npos) << e.path();
    }
    // The loop's variables ended with its last pass, so this run has the stub's default mode and
    // differs by its exit code and its error text.
    ScopedEnv stub_exit("WHISPER_STUB_EXIT", "2");
    ScopedEnv stub_err("WHISPER_STUB_STDERR", "bad input");
    auto failed = run(w);
    EXPECT_NE(failed.error().find("\nSTDOUT: stub output\n\nSTDERR: bad input"), std::string::npos) << failed.error();
}

TEST_F(EnginesTest, OddOffsetsReadAsTheRulesSay) {
    ScopedEnv mode("WHISPER_STUB_MODE", "odd");
    // Drops events from the set-up, so that the count of three below belongs to this run alone.
    clear_events();
    auto r = run(wav(16000 * 2 * 5 + 44));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].timestamp, 0) << "1500.0 reads as 0";
    EXPECT_EQ((*r)[0].endTimestamp, 0) << "no end: the start";
    EXPECT_EQ((*r)[1].timestamp, -20) << "negative integers stay";
    EXPECT_EQ((*r)[1].endTimestamp, -20);
    EXPECT_EQ((*r)[0].text, "spoken words 1");
    EXPECT_NE((*r)[0].id, (*r)[1].id);
    auto seg = events_named("transcription:segment");
    // One event is sent for each segment returned, in the same order.
    ASSERT_EQ(seg.size(), 3u);
    EXPECT_EQ(seg[0].second["speakerId"], Json(nullptr));
    EXPECT_EQ(seg[0].second["isFinal"], true);
}

// Gives both Node workers the same stub script and the model files they look for. WORKER_STUB_MODE
// then picks what the stub prints or how it ends.
class WorkerTest : public RecordingTest {
protected:
    WorkerTest() {
        auto res = temp_home_.root() / "resources";
        fs::create_directories(res / "sidecars");
        fs::create_directories(res / "native" / "moonshine" / "models");
        fs::copy_file(fixtures_dir() / "recording" / "worker.js", res / "sidecars" / "parakeet-worker.js");
        fs::copy_file(fixtures_dir() / "recording" / "worker.js", res / "native" / "moonshine" / "transcribe.js");
        // Parakeet's models live under the app data folder, Moonshine's beside its script in the
        // resources. The later tests delete from the first to make models go missing.
        parakeet_ = app_data() / "native" / "parakeet";
        fs::create_directories(parakeet_);
        for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
            std::ofstream(parakeet_ / f) << "x";
        for (const char* f : {"preprocess.onnx", "encode.onnx", "uncached_decode.onnx", "cached_decode.onnx", "tokenizer.json"})
            std::ofstream(res / "native" / "moonshine" / "models" / f) << "x";
        wav_ = temp_home_.root() / "in.wav";
        std::ofstream(wav_) << "RIFF";
    }
    fs::path parakeet_, wav_;
};

// Runs one table through both workers. The fallback for an error without a message differs between
// them, "unknown error" for Parakeet and "unknown" for Moonshine, and so does the wording for a
// bad exit.
TEST_F(WorkerTest, WorkerLinesBecomeSegmentsAndFailuresTheirTexts) {
    struct Case {
        const char* mode;
        bool parakeet;
        std::string error;  // empty: success
        size_t segments;
    } cases[] = {
        {"segments", true, "", 3},
        {"noisy", false, "", 3},
        {"empty", true, "", 0},
        {"error", true, "Parakeet worker error: model exploded", 0},
        {"error-bare", true, "Parakeet worker error: unknown error", 0},
        {"error-bare", false, "Moonshine worker error: unknown", 0},
        {"exit2", true, "parakeet-worker exited with code Some(2)", 0},
        {"exit2", false, "Moonshine worker exited with code Some(2)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.parakeet ? " parakeet" : " moonshine"));
        ScopedEnv mode("WORKER_STUB_MODE", c.mode);
        auto r = c.parakeet ? recording::run_parakeet_worker(wav_, "m", app) : recording::run_moonshine_worker(wav_, "m", app);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            ASSERT_EQ(r->size(), c.segments);
            // The empty case is a success too, and indexing its result would read past the end.
            if (c.segments) {
                EXPECT_EQ((*r)[0].text, "first words");
                EXPECT_EQ((*r)[1].timestamp, 0) << "a float start reads as 0";
                EXPECT_EQ((*r)[1].endTimestamp, 0);
                EXPECT_EQ((*r)[2].endTimestamp, 3500);
            }
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// The steps build on each other: a complete run first, then one model file removed, then a second.
TEST_F(WorkerTest, ArgumentsAndMissingPieces) {
    auto log = temp_home_.root() / "w.log";
    ScopedEnv env("WORKER_STUB_LOG", log.string());
    ASSERT_TRUE(recording::run_parakeet_worker(wav_, "m", app));
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(*parse_json(line), (Json{"--wav", wav_.string(), "--models", parakeet_.string()})) << "no Hesmara: no --hesmara";

    // The list has a fixed order that these indexes rely on: Whisper at 0, Parakeet at 1,
    // Moonshine at 2.
    auto engines = ok("engines_get_available");
    EXPECT_EQ(engines[1], (Json{{"id", "parakeet"}, {"name", "Parakeet TDT (NVIDIA)"}, {"installed", true}, {"error", nullptr}}));
    EXPECT_EQ(engines[2]["installed"], true);
    fs::remove(parakeet_ / "joiner.int8.onnx");
    // One missing file is named. With tokens.txt gone as well the text turns general, and the
    // worker's run fails with the same words as the list.
    EXPECT_EQ(ok("engines_get_available")[1]["error"], "Parakeet model file missing: joiner.int8.onnx");
    fs::remove(parakeet_ / "tokens.txt");
    EXPECT_EQ(ok("engines_get_available")[1]["error"], "Parakeet model files not found");
    EXPECT_EQ(recording::run_parakeet_worker(wav_, "m", app).error(), "Parakeet model files not found");
    EXPECT_FALSE(fs::exists(wav_)) << "missing models delete the temporary WAV";
    // This fixture never installs the whisper stub, so the first entry reports the missing
    // program.
    EXPECT_EQ(ok("engines_get_available")[0]["error"], "Whisper binary not found");
}

// Reads the registry's own fields after each command, so it checks what was stored rather than
// what was answered.
TEST_F(RecordingTest, EngineRegistrySelectionIsExactAndCaseSensitive) {
    auto& reg = *states.get<recording::EngineRegistry>();
    EXPECT_EQ(**reg.mode.lock(), "realtime");
    // The order counts: "Parakeet" follows "parakeet" and must end at Whisper, which shows that an
    // unknown name resets the choice instead of leaving the last one. The trailing blank in
    // "moonshine " makes it unknown too.
    for (auto [name, kind] : std::vector<std::pair<std::string, recording::EngineKind>>{
             {"parakeet", recording::EngineKind::Parakeet}, {"Parakeet", recording::EngineKind::Whisper},
             {"moonshine ", recording::EngineKind::Whisper}, {"moonshine", recording::EngineKind::Moonshine},
             {"", recording::EngineKind::Whisper}}) {
        ok("set_engine", {{"engine", name}});
        EXPECT_EQ(**reg.engine.lock(), kind) << name;
    }
    // Any string is stored as the mode, even an empty one; a number is refused before it gets
    // there.
    ok("set_mode", {{"mode", ""}});
    EXPECT_EQ(**reg.mode.lock(), "");
    EXPECT_NE(err("set_mode", {{"mode", 3}}).find("invalid args `mode`"), std::string::npos);
}

// Adds one candidate after another and removes none, so each new result shows that the later place
// wins over those before it.
TEST_F(RecordingTest, WhisperLocatorOrder) {
    auto bin = app_data() / "native" / "whisper" / "bin";
    fs::create_directories(bin / "Release");
    EXPECT_EQ(recording::find_whisper_cli(), std::nullopt);
    auto program = [](const fs::path& p) {
        std::ofstream(p) << "#!/bin/sh\n";
        // A newly written file has no run bit, and the locator asks for one.
        fs::permissions(p, fs::perms::owner_all);
    };
    fs::create_directories(bin / "whisper");
    EXPECT_EQ(recording::find_whisper_cli(), std::nullopt) << "a folder is no program";
    std::ofstream(bin / "whisper-cli") << "#!/bin/sh\n";
    EXPECT_EQ(recording::find_whisper_cli(), std::nullopt) << "a file without its run bit is no program";
    program(bin / "whisper-cli");
    EXPECT_EQ(recording::find_whisper_cli(), (bin / "whisper-cli").string());
    program(bin / "Release" / "whisper-cli");
    EXPECT_EQ(recording::find_whisper_cli(), (bin / "Release" / "whisper-cli").string()) << "Release wins";
    auto res = temp_home_.root() / "resources" / "native" / "whisper" / "bin";
    fs::create_directories(res);
    program(res / "whisper");
    EXPECT_EQ(recording::find_whisper_cli(), (res / "whisper").string()) << "the resource folder comes first";
    // On PATH with a successful --help: the bare name.
    auto path_dir = make_temp_dir("path");
    fs::copy_file(fixtures_dir() / "recording" / "whisper-cli", path_dir / "whisper-cli");
    // The bare name is returned although the resource and app data programs still exist, so a
    // working program on PATH comes before them all.
    ScopedEnv path("PATH", path_dir.string() + ":/usr/bin");
    EXPECT_EQ(recording::find_whisper_cli(), "whisper-cli");
}

}  // namespace
}  // namespace quorlen::testing
