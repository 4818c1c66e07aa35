#pragma once
// Command tests of recording and transcription over a migrated database, with the stand-in
// whisper tool installed where the locator looks and speech made by espeak-ng and ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "native_tools/native_tools.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "recording/engines.h"
#include "recording/recording.h"
#include "recording/tools.h"
#include "support/command_db_test.h"
#include "transcription/transcription.h"

namespace quorlen::testing {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct Speech {
    fs::path wav48;  // 48 kHz mono speech with a pause
    fs::path webm;   // the same as WebM/Opus
    fs::path mp4;    // the same as fragmented MP4/AAC
};

// Made once per test program: two voices and a second of silence.
inline const Speech& speech() {
    static Speech s = [] {
        auto dir = make_temp_dir("quorlen-speech");
        Speech out{dir / "speech48.wav", dir / "speech.webm", dir / "speech.mp4"};
        auto run = [](std::vector<std::string> argv) {
            auto r = platform::run_capture(argv);
            if (!r || r->status != 0) ADD_FAILURE() << argv[0] << " failed: " << (r ? r->err : r.error());
        };
        run({"espeak-ng", "-v", "en-us", "-w", (dir / "a.wav").string(), "We agreed on the budget for the launch."});
        run({"espeak-ng", "-v", "en-gb", "-w", (dir / "b.wav").string(), "The schedule moves to next week."});
        run({"sox", "-n", "-r", "22050", "-c", "1", (dir / "s.wav").string(), "trim", "0", "1"});
        run({"sox", (dir / "a.wav").string(), (dir / "s.wav").string(), (dir / "b.wav").string(), "-r", "48000", "-c",
             "1", "-b", "16", out.wav48.string()});
        run({"ffmpeg", "-y", "-v", "error", "-i", out.wav48.string(), "-c:a", "libopus", "-f", "webm", out.webm.string()});
        run({"ffmpeg", "-y", "-v", "error", "-i", out.wav48.string(), "-c:a", "aac", "-movflags",
             "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", out.mp4.string()});
        return out;
    }();
    return s;
}

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sample rate and channel count of a WAV file's "fmt " chunk.
inline std::pair<int, int> wav_format(const fs::path& p) {
    auto d = read_bytes(p);
    if (d.size() < 44 || d.compare(0, 4, "RIFF") != 0) return {0, 0};
    size_t pos = 12;
    while (pos + 8 <= d.size()) {
        std::string id = d.substr(pos, 4);
        uint32_t size = static_cast<unsigned char>(d[pos + 4]) | static_cast<unsigned char>(d[pos + 5]) << 8 |
                        static_cast<unsigned char>(d[pos + 6]) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(d[pos + 7])) << 24;
        if (id == "fmt ") {
            int channels = static_cast<unsigned char>(d[pos + 10]) | static_cast<unsigned char>(d[pos + 11]) << 8;
            int rate = static_cast<unsigned char>(d[pos + 12]) | static_cast<unsigned char>(d[pos + 13]) << 8 |
                       static_cast<unsigned char>(d[pos + 14]) << 16;
            return {rate, channels};
        }
        pos += 8 + size + (size & 1);
    }
    return {0, 0};
}

class RecordingTest : public CommandDbTest {
protected:
    RecordingTest() {
        recording::register_commands(registry);
        transcription::register_commands(registry);
        native_tools::register_commands(registry);
        recording::manage_states(states);
        transcription::manage_states(states);
        events.add_listener([this](const std::string& name, const Json& payload) {
            std::lock_guard<std::mutex> lock(events_mutex_);
            seen_.emplace_back(name, payload);
        });
        recording::tool_search().resource_dir = temp_home_.root() / "resources";
    }
    ~RecordingTest() override { recording::tool_search() = {}; }

    fs::path app_data() { return *platform::app_data_dir(); }
    fs::path recordings() { return platform::recordings_dir(); }

    // The stand-in whisper tool and the dummy base model where the locators find them.
    void install_whisper_stub() {
        auto bin = app_data() / "native" / "whisper" / "bin";
        fs::create_directories(bin);
        fs::copy_file(fixtures_dir() / "recording" / "whisper-cli", bin / "whisper-cli", fs::copy_options::overwrite_existing);
        auto models = app_data() / "native" / "models";
        fs::create_directories(models);
        fs::copy_file(fixtures_dir() / "recording" / "ggml-base.en.bin", models / "ggml-base.en.bin",
                      fs::copy_options::overwrite_existing);
    }

    // The meeting in the meeting store, as a page saves it before it records (a meeting already
    // there stays as it is).
    void store_meeting(const std::string& meeting, const char* status = "recording") {
        auto conn = db_.lock();
        auto r = conn->execute("INSERT OR IGNORE INTO legacy_meetings (id, title, status) VALUES (?1, 'Recorded', ?2)",
                               meeting, std::string(status));
        ASSERT_TRUE(r) << r.error();
    }

    // Starts recording a stored meeting, as its page does.
    void start(const std::string& meeting, const char* mime = nullptr) {
        store_meeting(meeting);
        Json args{{"meetingId", meeting}};
        if (mime) args["mimeType"] = mime;
        ok("audio_start", args);
    }

    // Sends a file through audio_write_chunk in 16 KiB slices, each call's text read as the hosts
    // read it (the slice straight into bytes).
    void record(const std::string& meeting, const fs::path& file, const char* mime) {
        start(meeting, mime);
        auto bytes = read_bytes(file);
        for (size_t at = 0; at < bytes.size(); at += 16 * 1024) {
            Json chunk = Json::array();
            for (size_t i = at; i < std::min(bytes.size(), at + 16 * 1024); ++i) chunk.push_back(static_cast<unsigned char>(bytes[i]));
            auto read = registry.read_args("audio_write_chunk", dump_json(Json{{"chunk", chunk}}));
            ASSERT_TRUE(read && (*read)["chunk"].is_binary());
            ok("audio_write_chunk", std::move(*read));
        }
    }

    // Sends one chunk of a meeting's recording, as its page does.
    Result<Json> send_chunk(const std::string& meeting, const std::string& bytes) {
        Json chunk = Json::array();
        for (unsigned char c : bytes) chunk.push_back(c);
        return call("audio_write_chunk", {{"meetingId", meeting}, {"chunk", std::move(chunk)}});
    }

    // From here on every open recording has been silent for longer than the bound: no page sends it.
    void let_recordings_fall_silent() {
        states.get<recording::AudioState>()->now = [] { return recording::Clock::now() + std::chrono::hours(1); };
    }

    std::vector<std::pair<std::string, Json>> events_named(std::string_view prefix) {
        std::lock_guard<std::mutex> lock(events_mutex_);
        std::vector<std::pair<std::string, Json>> out;
        for (const auto& e : seen_)
            if (e.first.starts_with(prefix)) out.push_back(e);
        return out;
    }
    void clear_events() {
        std::lock_guard<std::mutex> lock(events_mutex_);
        seen_.clear();
    }

    void set_setting(const std::string& key, const std::string& json_text) {
        auto conn = db_.lock();
        auto r = conn->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", key, json_text);
        ASSERT_TRUE(r) << r.error();
    }

    std::mutex events_mutex_;
    std::vector<std::pair<std::string, Json>> seen_;
};

}  // namespace quorlen::testing
