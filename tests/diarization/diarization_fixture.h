#pragma once
// Diarization tests over a migrated database: the states and commands registered, the worker (the
// stand-in or the real one) and its models installed where the locators look, and events recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/db_state.h"
#include "diarization/diarization.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "support/command_db_test.h"

namespace quorlen::testing {

namespace fs = std::filesystem;

// Puts the variable back on leaving the scope. The old value is copied because setenv may
// invalidate the pointer from getenv, and the optional keeps a variable that was not set apart
// from an empty one.
class ScopedEnvVar {
public:
    ScopedEnvVar(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Held as a pointer, not copied, so the name must outlive the object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

inline fs::path models_dir() {
    // The script runs on the first call. If it fails, the failure is recorded for the test then
    // running and the directory is returned anyway, so later callers meet missing files and not
    // the reason.
    static fs::path dir = [] {
        auto d = make_temp_dir("quorlen-diar-models");
        platform::SpawnOptions options;
        options.cwd = d;
        auto r = platform::run_capture(
            {"/usr/bin/python3", (fixtures_dir() / "diarization" / "make_models.py").string(), d.string()}, options);
        if (!r || r->status != 0) ADD_FAILURE() << "make_models.py: " << (r ? r->err : r.error());
        return d;
    }();
    return dir;
}

// Low voice, a second of silence, high voice, silence, low voice again (16 kHz mono WAV).
inline fs::path two_voice_wav() {
    static fs::path wav = [] {
        auto d = make_temp_dir("quorlen-diar-voices");
        auto run = [](std::vector<std::string> argv) {
            auto r = platform::run_capture(argv);
            if (!r || r->status != 0) ADD_FAILURE() << argv[0] << " failed: " << (r ? r->err : r.error());
        };
        auto p = [&](const char* n) { return (d / n).string(); };
        run({"espeak-ng", "-v", "en-us", "-w", p("a1.wav"), "We agreed on the budget for the launch next month."});
        run({"espeak-ng", "-v", "en-gb", "-w", p("b1.wav"), "The schedule moves to next week after the review, and the venue stays the same."});
        run({"espeak-ng", "-v", "en-us", "-w", p("a2.wav"), "Then I will send the notes to everyone tomorrow."});
        // The filters push the voices into separate bands, roughly below 900 Hz and above 2200 Hz.
        run({"sox", p("a1.wav"), p("a1l.wav"), "lowpass", "900"});
        run({"sox", p("b1.wav"), p("b1h.wav"), "highpass", "2200"});
        run({"sox", p("a2.wav"), p("a2l.wav"), "lowpass", "900"});
        // sox joins inputs that share a sample rate and channel count. The silence is therefore
        // made at 22050 Hz mono, the format espeak-ng writes, and the joined result is brought to
        // 16 kHz.
        run({"sox", "-n", "-r", "22050", "-c", "1", p("s.wav"), "trim", "0", "1"});
        run({"sox", p("a1l.wav"), p("s.wav"), p("b1h.wav"), p("s.wav"), p("a2l.wav"), "-r", "16000", "-c", "1", "-b",
             "16", p("talk.wav")});
        return d / "talk.wav";
    }();
    return wav;
}

// The real worker with onnxruntime-node beside it and the generated models, where the locators
// of a home whose application-data folder is `app_data` find them.
inline void install_diarization_worker(const fs::path& app_data) {
    const auto worker = app_data / "native" / "diarization";
    fs::create_directories(worker);
    fs::copy_file(fs::path(QUORLEN_SOURCE_DIR) / "native" / "diarization" / "diarize.js", worker / "diarize.js",
                  fs::copy_options::overwrite_existing);
    // Throws if the link already exists, so this works once per folder, although the copies around
    // it overwrite.
    fs::create_directory_symlink(fs::path(QUORLEN_SOURCE_DIR) / "third_party" / "node_modules", worker / "node_modules");
    fs::create_directories(app_data / "models");
    for (const char* m : {"embedding.onnx", "segmentation.onnx"})
        fs::copy_file(models_dir() / m, app_data / "models" / m, fs::copy_options::overwrite_existing);
}

class DiarizationTest : public CommandDbTest {
protected:
    DiarizationTest() {
        diarization::register_commands(registry);
        diarization::manage_states(states);
        // Events can arrive on another thread than the test's, hence the lock. Those without the
        // diarization prefix are ignored.
        events.add_listener([this](const std::string& name, const Json& payload) {
            if (!name.starts_with("diarization:")) return;
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.emplace_back(name, payload);
            cv_.notify_all();
        });
    }

    fs::path app_data() { return *platform::app_data_dir(); }
    fs::path worker_dir() { return app_data() / "native" / "diarization"; }

    // The stand-in worker and empty model files: enough for the locators and the run's contract.
    void install_stand_in() {
        fs::create_directories(worker_dir());
        fs::copy_file(fixtures_dir() / "diarization" / "diarize.js", worker_dir() / "diarize.js",
                      fs::copy_options::overwrite_existing);
        fs::create_directories(app_data() / "models");
        std::ofstream(app_data() / "models" / "embedding.onnx") << "x";
        std::ofstream(app_data() / "models" / "segmentation.onnx") << "x";
    }

    void install_worker() { install_diarization_worker(app_data()); }

    // A recording the run can convert.
    void place_recording(const std::string& meeting, const fs::path& wav, const char* suffix = ".webm") {
        // The content is Opus in WebM whatever the suffix says. A failed assertion returns from
        // this helper, not from the test that called it.
        auto r = platform::run_capture({"ffmpeg", "-y", "-v", "error", "-i", wav.string(), "-c:a", "libopus", "-f", "webm",
                                        (platform::recordings_dir() / (meeting + suffix)).string()});
        ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
    }

    // Starts a run and waits for its final event.
    std::pair<std::string, Json> run_and_wait(const std::string& meeting, Json extra = Json::object()) {
        // Without this, a final event left from an earlier run of the same meeting would end the
        // wait at once.
        clear_events();
        Json args{{"meetingId", meeting}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        ok("diarization_run", args);
        return wait_event(meeting);
    }

    std::pair<std::string, Json> wait_event(const std::string& meeting) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool got = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return find(meeting) != nullptr; });
        EXPECT_TRUE(got) << "no diarization event for " << meeting;
        auto* e = find(meeting);
        // Copied while the lock is held, since the pointer leads into seen_, whose elements can
        // move when the listener adds to it. After a timeout the pair is empty.
        auto out = e ? *e : std::pair<std::string, Json>{};
        lock.unlock();
        // The meeting leaves `running` just after its event.
        wait_not_running(meeting);
        return out;
    }

    void wait_not_running(const std::string& meeting) {
        auto& st = *states.get<diarization::DiarizationState>();
        // Polls for about five seconds. The inner scope gives up the lock before the sleep, so the
        // run can remove its meeting.
        for (int i = 0; i < 1000; ++i) {
            {
                auto r = st.running.lock();
                if (r && !(*r)->contains(meeting)) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << meeting << " still running";
    }

    void clear_events() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }

    // The value is stored as JSON text, so a string setting is passed with its own quotes.
    void set_setting(const std::string& key, const std::string& json_text) {
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", key, json_text));
    }

    void add_legacy_line(const std::string& meeting, const std::string& id, std::int64_t ts, const std::string& text) {
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute(
            "INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES (?1, ?2, ?3, ?4)", id, meeting,
            text, ts));
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Json>> seen_;

private:
    // The run's final event ("diarization:started" comes before it).
    const std::pair<std::string, Json>* find(const std::string& meeting) {
        // The caller must hold mutex_, and the pointer is good until seen_ changes. The first
        // match wins.
        for (const auto& e : seen_)
            if (e.first != "diarization:started" && e.second.value("meetingId", "") == meeting) return &e;
        return nullptr;
    }
};

}  // namespace quorlen::testing
