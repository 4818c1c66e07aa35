// The entry point as a user starts it: a headless start runs without the desktop stack, and a
// display that is named but cannot be opened still ends in a working headless bridge.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "db/connection.h"
#include "platform/spawn.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace quorlen;

namespace {

class Launch : public quorlen::testing::TempHomeTest {
protected:
    // Starts quorlen_desktop with `display` as DISPLAY (nullptr: none) and the given arguments.
    void start(const char* display, std::vector<std::string> args, const fs::path& path_first = {}) {
        const fs::path output = temp_home_.root() / "program-output.txt";
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::unsetenv("WAYLAND_DISPLAY");
            if (display) ::setenv("DISPLAY", display, 1); else ::unsetenv("DISPLAY");
            if (!path_first.empty()) ::setenv("PATH", (path_first.string() + ":" + ::getenv("PATH")).c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(QUORLEN_DESKTOP_BIN)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(QUORLEN_DESKTOP_BIN, argv.data());
            ::_exit(127);
        }
    }

    // The bridge file once the program has written it; one whose token is `stale` is waited past.
    std::optional<Json> wait_for_bridge(const std::string& stale = {}) {
        const fs::path file = temp_home_.data_home() / "Quorlen" / "bridge.json";
        for (int i = 0; i < 1500; ++i) {
            if (auto text = read_file(file)) {
                if (auto j = parse_json(*text); j && j->contains("token") && (*j)["token"] != stale) return *j;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // Calls a command through the bridge; nullptr when no answer came.
    httplib::Result invoke(const Json& bridge, const std::string& command, const Json& args = Json::object()) {
        const std::string url = bridge["url"];
        httplib::Client client("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
        // Some commands hold their caller while a child runs.
        client.set_read_timeout(std::chrono::seconds(120));
        return client.Post("/invoke/" + command, {{"Authorization", "Bearer " + bridge["token"].get<std::string>()}},
                           dump_json(args), "application/json");
    }

    // Waits for bridge.json and answers get_platform through it.
    void expect_bridge_answers(const std::string& stale = {}) {
        auto bridge = wait_for_bridge(stale);
        ASSERT_TRUE(bridge) << "no bridge.json within 30 s";
        auto r = invoke(*bridge, "get_platform");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "\"linux\"");
    }

    // Waits at most `limit` for the program to end; false when it still runs.
    bool wait_for_exit(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A diarization worker that prints nothing and ignores SIGTERM, and a recording for it; put
    // in place before the program starts.
    void prepare_silent_worker() {
        const fs::path app_data = temp_home_.data_home() / "com.quorlen.app";
        const fs::path pid_file = temp_home_.root() / "worker.pid";
        quorlen::testing::write_test_file(app_data / "native" / "diarization" / "diarize.js",
                                          "const fs = require('fs');\n"
                                          "process.on('SIGTERM', () => {});\n"
                                          "fs.writeFileSync(process.argv[1] + '.pid', String(process.pid));\n"
                                          "fs.renameSync(process.argv[1] + '.pid', '" + pid_file.string() + "');\n"
                                          "setTimeout(() => {}, 60000);\n");
        quorlen::testing::write_test_file(app_data / "models" / "embedding.onnx", "x");
        quorlen::testing::write_test_file(app_data / "models" / "segmentation.onnx", "x");
        ASSERT_NO_FATAL_FAILURE(make_recording());
    }

    // One second of tone as the recording of meeting m1.
    void make_recording() {
        const fs::path recordings = temp_home_.data_home() / "Quorlen" / "recordings";
        fs::create_directories(recordings);
        auto made = platform::run_capture({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                           "sine=frequency=440:duration=1", "-c:a", "libopus", "-f", "webm",
                                           (recordings / "m1.webm").string()});
        ASSERT_TRUE(made && made->status == 0) << (made ? made->err : made.error());
    }

    // A tool stand-in that never finishes its run: it starts a grandchild, writes "PID GRANDCHILD"
    // to `pid_file` and waits; it answers a probe ("--help", "-version") at once.
    static std::string endless_tool(bool ignores_sigterm, const fs::path& pid_file) {
        const std::string file = "'" + pid_file.string() + "'";
        return std::string("#!/bin/bash\n") + "case \"$1\" in --help|-version) exit 0;; esac\n" +
               (ignores_sigterm ? "trap '' TERM\n" : "") + "sleep 600 &\n" + "echo \"$$ $!\" > " + file +
               ".tmp && mv " + file + ".tmp " + file + "\n" + "wait\n";
    }

    // Starts that worker through the program's own command; its /proc folder (a failure is
    // recorded when it does not start).
    fs::path start_silent_worker(const Json& bridge) {
        const fs::path pid_file = temp_home_.root() / "worker.pid";
        auto r = invoke(bridge, "diarization_run", Json{{"meetingId", "m1"}});
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->status, 200) << r->body;
        std::optional<std::string> worker;
        for (int i = 0; i < 1500 && !worker; ++i) {
            if (auto text = read_file(pid_file)) worker = *text;
            if (!worker) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!worker) ADD_FAILURE() << "the worker did not start";
        const fs::path proc = worker ? fs::path("/proc/" + *worker) : fs::path();
        if (worker) {
            EXPECT_TRUE(fs::exists(proc));
        }
        return proc;
    }

    // An ended child may linger as a zombie until it is reaped; it never runs on.
    static void expect_ended(const fs::path& proc, const char* what) {
        auto state = read_file(proc / "stat");
        if (!state) return;
        auto after = state->rfind(')');
        ASSERT_NE(after, std::string::npos);
        EXPECT_EQ(state->substr(after + 2, 1), "Z") << what;
    }

    // Processes still running (not zombies) whose command line names `text`.
    static std::vector<std::string> running_processes_naming(const std::string& text) {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            auto cmdline = read_file(entry.path() / "cmdline");
            if (!cmdline || cmdline->find(text) == std::string::npos) continue;
            auto state = read_file(entry.path() / "stat");
            if (!state) continue;
            auto after = state->rfind(')');
            if (after != std::string::npos && state->substr(after + 2, 1) == "Z") continue;
            std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
            found.push_back(entry.path().filename().string() + ": " + *cmdline);
        }
        return found;
    }

    std::string mapped_files() {
        std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
        return std::string(std::istreambuf_iterator<char>(maps), {});
    }

    struct ThreadInfo {
        std::string id, name;
        int nice = 0;
    };
    // The program's threads, the main thread first.
    std::vector<ThreadInfo> threads() {
        std::vector<ThreadInfo> found;
        const fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
        std::vector<fs::path> folders{tasks / std::to_string(pid_)};
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(tasks, ec))
            if (task.path() != folders.front()) folders.push_back(task.path());
        for (const auto& folder : folders) {
            auto stat = read_file(folder / "stat");
            auto name = read_file(folder / "comm");
            if (!stat || !name || stat->rfind(')') == std::string::npos) continue;
            // After the name: the state (field 3) ... the nice value (field 19).
            std::istringstream fields(stat->substr(stat->rfind(')') + 2));
            std::string field;
            for (int i = 3; i <= 19 && fields >> field; ++i) {}
            if (name->ends_with('\n')) name->pop_back();
            found.push_back({folder.filename().string(), *name, std::stoi(field)});
        }
        return found;
    }

    // True once the program's output holds `text`, false when 30 s passed first.
    bool wait_for_output(const std::string& text) {
        const fs::path output = temp_home_.root() / "program-output.txt";
        for (int i = 0; i < 1500; ++i) {
            if (read_file(output).value_or("").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A first start makes the database; `statements` then run on it while the program is stopped.
    // The first start's bridge token, which the next start replaces.
    std::string seed_database(std::initializer_list<const char*> statements) {
        start(nullptr, {"--headless"});
        auto first = wait_for_bridge();
        EXPECT_TRUE(first) << "no bridge.json within 30 s";
        ::kill(pid_, SIGTERM);
        EXPECT_TRUE(wait_for_exit(std::chrono::seconds(30)));
        // The connection's foreign keys are off: an element needs no note for this.
        auto conn = db::open_database(db::db_path(temp_home_.data_home() / "com.quorlen.app"));
        EXPECT_TRUE(conn) << conn.error();
        if (!first || !conn) return {};
        for (const char* sql : statements) {
            auto seeded = conn->execute(sql);
            EXPECT_TRUE(seeded) << seeded.error();
        }
        return (*first)["token"].get<std::string>();
    }

    // One passage in the memory.
    std::string seed_a_passage() {
        return seed_database(
            {"INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e1', 'n1', 'note_card', 'c1')",
             "INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, content_hash) "
             "VALUES ('k1', 'e1', 0, 'A passage for the pass to sample.', 0, 33, 'h1')"});
    }

    // The tests' tiny sentence model, where the program looks for it.
    void install_sentence_model() {
        const fs::path folder = temp_home_.home() / "Hesmara" / "native" / "onnx" / "all-MiniLM-L6-v2";
        fs::create_directories(folder);
        for (const char* file : {"model.onnx", "tokenizer.json"})
            fs::copy_file(fs::path(QUORLEN_MEMORY_MODELS) / "good" / file, folder / file);
    }

    std::string program_output() { return read_file(temp_home_.root() / "program-output.txt").value_or(""); }

    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // A program that does not end is killed, so that a failed test does not hang.
            if (!wait_for_exit(std::chrono::seconds(30))) {
                ::kill(pid_, SIGKILL);
                int status = 0;
                ::waitpid(pid_, &status, 0);
            }
        }
    }

    pid_t pid_ = -1;
};

const char* const kDesktopLibraries[] = {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                         "libayatana-appindicator"};

}  // namespace

TEST_F(Launch, HeadlessStartLoadsNoDesktopLibrary) {
    start(nullptr, {"--headless"});
    expect_bridge_answers();
    const std::string maps = mapped_files();
    ASSERT_NE(maps.find("quorlen_desktop"), std::string::npos) << "the maps of the program were not read";
    for (const char* lib : kDesktopLibraries) EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is loaded";
    // Opened where first used: a model load, the credential store, a file-manager call.
    for (const char* lib : {"libonnxruntime", "libsecret-1", "libgio-2.0", "libglib-2.0"})
        EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is loaded before it is used";
}

TEST_F(Launch, LookingForALocalModelAtStartLoadsNoHttpLibrary) {
    // The start's adaptive pass looks for the catalogue's model files once the memory holds a
    // passage (here it finds none): naming them from their addresses must not load the HTTP
    // client's library and the TLS libraries behind it, which no request of this start needs.
    const std::string stale = seed_a_passage();
    if (HasFailure()) return;
    start(nullptr, {"--headless"});
    expect_bridge_answers(stale);
    ASSERT_TRUE(wait_for_output("Adaptive loop error: adaptive LLM: Local model not found"))
        << "the start's adaptive pass did not report the missing model: "
        << read_file(temp_home_.root() / "program-output.txt").value_or("");
    const std::string maps = mapped_files();
    for (const char* lib : {"libcurl", "libssl", "libcrypto"})
        EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is loaded";
}

// Once the start's first calls are answered the sentence model is loaded without a question, so
// that the first question does not wait for it, with passages in the memory or none yet; where no
// model is installed ONNX Runtime, the largest library the program opens, stays out of the process.
struct ModelAfterStart {
    const char* name;
    bool model;    // the tiny sentence model is installed
    bool passage;  // the memory holds a passage
    bool loaded;
};

void PrintTo(const ModelAfterStart& c, std::ostream* os) { *os << c.name; }

class SentenceModelAfterTheStart : public Launch, public ::testing::WithParamInterface<ModelAfterStart> {};

TEST_P(SentenceModelAfterTheStart, IsLoadedWhereverItIsInstalled) {
    const ModelAfterStart& c = GetParam();
    const std::string stale = c.passage ? seed_a_passage() : std::string();
    if (HasFailure()) return;
    if (c.model) install_sentence_model();
    start(nullptr, {"--headless"});
    expect_bridge_answers(stale);
    const auto before = threads();
    // Said once the moment for the load has come, whatever the program then does.
    ASSERT_TRUE(wait_for_output("sentence model after the start: "))
        << "no word of the model within 30 s: " << program_output();
    EXPECT_EQ(mapped_files().find("libonnxruntime") != std::string::npos, c.loaded)
        << (c.loaded ? "no question was asked and the model was not loaded" : "ONNX Runtime was loaded");
    // The load gives way to the rest, but the threads it leaves behind run every later question:
    // once the loader has ended, every thread started since the bridge answered has the
    // program's priority.
    auto lower = [&](const std::vector<ThreadInfo>& now) {
        std::vector<std::string> found;
        for (const auto& t : now)
            if (t.nice != now.front().nice &&
                std::none_of(before.begin(), before.end(), [&](const ThreadInfo& b) { return b.id == t.id; }))
                found.push_back(t.id + " (" + t.name + ")");
        return found;
    };
    auto left = lower(threads());
    for (int i = 0; i < 250 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = lower(threads());
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "threads at another priority 5 s after the load";
}

INSTANTIATE_TEST_SUITE_P(Launch, SentenceModelAfterTheStart,
                         ::testing::Values(ModelAfterStart{"ModelAndAPassage", true, true, true},
                                           ModelAfterStart{"APassageButNoModel", false, true, false},
                                           ModelAfterStart{"AModelButNoPassage", true, false, true}),
                         [](const ::testing::TestParamInfo<ModelAfterStart>& info) { return std::string(info.param.name); });

// A home that had no sentence model at the start: the first passage stored (a card saved) once
// the model is installed has it loaded in the background, with no question asked and the tagger
// not embedding (manual tagging), so that its first user, a meeting summary's memory lookup or a
// question, finds it ready instead of loading it on its own thread.
TEST_F(Launch, TheFirstPassageStoredHasTheSentenceModelLoaded) {
    const std::string stale = seed_database({"INSERT INTO app_settings (key, value) VALUES ('ai.tagging_mode', '\"manual_batch\"')"});
    if (HasFailure()) return;
    start(nullptr, {"--headless"});
    auto bridge = wait_for_bridge(stale);
    ASSERT_TRUE(bridge) << "no bridge.json within 30 s";
    // Past the start's own look, which finds no model.
    ASSERT_TRUE(wait_for_output("sentence model after the start: none is installed")) << program_output();
    install_sentence_model();
    ASSERT_EQ(mapped_files().find("libonnxruntime"), std::string::npos) << "loaded before any passage was stored";

    auto workspace = invoke(*bridge, "create_workspace", Json{{"input", {{"name", "Work"}}}});
    ASSERT_TRUE(workspace && workspace->status == 200) << (workspace ? workspace->body : "no answer");
    auto note = invoke(*bridge, "create_note",
                       Json{{"input", {{"workspaceId", parse_json(workspace->body)->at("id")}, {"title", "Plans"}}}});
    ASSERT_TRUE(note && note->status == 200) << (note ? note->body : "no answer");
    const std::string body =
        R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"The launch moves to May."}]}]})";
    auto card = invoke(*bridge, "create_note_card",
                       Json{{"input", {{"bodyJson", body}}}, {"noteId", parse_json(note->body)->at("id")}, {"x", 0}, {"y", 0},
                            {"width", 320}, {"height", 200}, {"zIndex", 1}});
    ASSERT_TRUE(card && card->status == 200) << (card ? card->body : "no answer");

    ASSERT_TRUE(wait_for_output("sentence model for the tagging worker: loaded")) << program_output();
    EXPECT_NE(mapped_files().find("libonnxruntime"), std::string::npos);
}

// Without a model installed a question through the memory is refused for want of it, and ONNX
// Runtime, which would have nothing to run, stays out of the process.
TEST_F(Launch, AQuestionWithoutASentenceModelLoadsNoOnnxRuntime) {
    start(nullptr, {"--headless"});
    auto bridge = wait_for_bridge();
    ASSERT_TRUE(bridge) << "no bridge.json within 30 s";
    auto r = invoke(*bridge, "mem_answer_query",
                    Json{{"query", "What did we decide about the launch?"}, {"history", Json::array()}, {"useMemory", true}});
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("embedding service unavailable: load ONNX model from"), std::string::npos) << r->body;
    const std::string maps = mapped_files();
    ASSERT_NE(maps.find("quorlen_desktop"), std::string::npos) << "the maps of the program were not read";
    EXPECT_EQ(maps.find("libonnxruntime"), std::string::npos) << "ONNX Runtime was loaded for a question without a model";
}

TEST_F(Launch, ADisplayThatCannotBeOpenedEndsInTheHeadlessBridge) {
    // No X server listens on this display: the window hands back to the headless host.
    start(":93", {});
    expect_bridge_answers();
    const std::string maps = mapped_files();
    for (const char* lib : kDesktopLibraries) EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is loaded";
}

TEST_F(Launch, UnknownArgumentsPrintTheUsage) {
    start(nullptr, {"--frobnicate"});
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(read_file(temp_home_.root() / "program-output.txt")->find("usage: quorlen_desktop"), std::string::npos);
}

TEST_F(Launch, ClearingAllDataStartsTheProgramAgain) {
    const fs::path recording = temp_home_.data_home() / "Quorlen" / "recordings" / "m1.webm";
    quorlen::testing::write_test_file(recording, "audio");
    start(nullptr, {"--headless"});
    auto first = wait_for_bridge();
    ASSERT_TRUE(first) << "no bridge.json within 30 s";
    // The program replaces itself: the call's connection ends without an answer. An answer can
    // only be the failure to start again.
    auto r = invoke(*first, "data_clear_all");
    if (r) FAIL() << "the program did not start again: " << r->status << " " << r->body;
    expect_bridge_answers((*first)["token"]);
    EXPECT_FALSE(fs::exists(recording));
}
// Quitting stops a worker that prints nothing and ignores the polite request to end: the
// program does not wait for it to finish its run.
TEST_F(Launch, QuittingStopsASilentDiarizationWorker) {
    ASSERT_NO_FATAL_FAILURE(prepare_silent_worker());
    start(nullptr, {"--headless"});
    auto bridge = wait_for_bridge();
    ASSERT_TRUE(bridge) << "no bridge.json within 30 s";
    const fs::path worker_proc = start_silent_worker(*bridge);
    if (HasFailure()) return;

    const auto asked = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    const bool ended = wait_for_exit(std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(ended) << "the program still runs 30 s after SIGTERM";
    EXPECT_LT(took, std::chrono::seconds(8)) << "quitting waited "
                                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                             << " ms for the worker";
    expect_ended(worker_proc, "the worker outlived the program");
}

// Clearing all data starts the program again in the same process: a child left running there
// would go on unseen by the new start.
TEST_F(Launch, ClearingAllDataEndsTheChildrenFirst) {
    ASSERT_NO_FATAL_FAILURE(prepare_silent_worker());
    start(nullptr, {"--headless"});
    auto first = wait_for_bridge();
    ASSERT_TRUE(first) << "no bridge.json within 30 s";
    const fs::path worker_proc = start_silent_worker(*first);
    if (HasFailure()) return;
    auto r = invoke(*first, "data_clear_all");
    if (r) FAIL() << "the program did not start again: " << r->status << " " << r->body;
    expect_bridge_answers((*first)["token"]);
    expect_ended(worker_proc, "the worker outlived the restart");
}

// Quitting while a command waits on a child: the children are ended at once, the command ends as
// stopped and the program exits within a few seconds, leaving no child or grandchild behind. The
// stand-ins run until they are ended; those that ignore SIGTERM need the kill after the grace.
struct HeldCommand {
    const char* name;
    bool whisper;  // the whisper engine hangs; else ffmpeg does
    bool ignores_sigterm;
    std::vector<std::pair<std::string, Json>> calls;  // the last one is held by the stand-in
    bool answers_stopped;  // the held call answers that it was stopped
};

void PrintTo(const HeldCommand& c, std::ostream* os) { *os << c.name; }

class QuitDuringACommand : public Launch, public ::testing::WithParamInterface<HeldCommand> {};

TEST_P(QuitDuringACommand, EndsWithinAFewSecondsWithNoChildLeft) {
    const HeldCommand& c = GetParam();
    const fs::path pid_file = temp_home_.root() / "tool.pid";
    const fs::path app_data = temp_home_.data_home() / "com.quorlen.app";
    const fs::path tools = temp_home_.root() / "bin";
    quorlen::testing::write_test_file(app_data / "native" / "models" / "ggml-base.en.bin", "x");
    const fs::path tool = c.whisper ? app_data / "native" / "whisper" / "bin" / "whisper-cli" : tools / "ffmpeg";
    quorlen::testing::write_test_file(tool, endless_tool(c.ignores_sigterm, pid_file));
    fs::permissions(tool, fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(make_recording());
    start(nullptr, {"--headless"}, c.whisper ? fs::path() : tools);
    auto bridge = wait_for_bridge();
    ASSERT_TRUE(bridge) << "no bridge.json within 30 s";

    for (std::size_t i = 0; i + 1 < c.calls.size(); ++i) {
        auto r = invoke(*bridge, c.calls[i].first, c.calls[i].second);
        ASSERT_TRUE(r && r->status == 200) << c.calls[i].first << ": " << (r ? r->body : "no answer");
    }
    auto held = std::async(std::launch::async, [&] { return invoke(*bridge, c.calls.back().first, c.calls.back().second); });
    std::optional<std::string> pids;
    for (int i = 0; i < 1500 && !pids; ++i) {
        if (auto text = read_file(pid_file)) pids = *text;
        else if (held.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) break;
    }
    ASSERT_TRUE(pids) << "the stand-in did not start";
    std::string tool_pid, grandchild_pid;
    std::istringstream(*pids) >> tool_pid >> grandchild_pid;

    const auto asked = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    const bool ended = wait_for_exit(std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - asked;
    if (!ended) {
        // Ended here, with the stand-in's process group, so that the failure leaves nothing running.
        ::kill(pid_, SIGKILL);
        ::kill(-std::stoi(tool_pid), SIGKILL);
        wait_for_exit(std::chrono::seconds(30));
        FAIL() << "the program still runs 30 s after SIGTERM";
    }
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_LT(took, std::chrono::seconds(8)) << "quitting took " << took_ms << " ms";
    std::cout << "[ figure ] ms from SIGTERM to the program's end: " << took_ms << "\n";
    expect_ended("/proc/" + tool_pid, "the stand-in outlived the program");
    expect_ended("/proc/" + grandchild_pid, "the stand-in's own child outlived the program");
    EXPECT_EQ(running_processes_naming(temp_home_.root().string()), std::vector<std::string>{});

    // The caller hears that its command was stopped (the bridge sends the answers it has before
    // it closes).
    auto answer = held.get();
    ASSERT_TRUE(answer) << "the held call got no answer";
    if (c.answers_stopped) {
        EXPECT_EQ(answer->status, 400);
        EXPECT_EQ(answer->body, "\"Transcription stopped: the program is shutting down\"");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Launch, QuitDuringACommand,
    ::testing::Values(
        HeldCommand{"TranscriptionStartEngineIgnoresSigterm", true, true,
                    {{"transcription_start", {{"meetingId", "m1"}}}}, true},
        HeldCommand{"TranscriptionStartEngineObeysButRunsLong", true, false,
                    {{"transcription_start", {{"meetingId", "m1"}}}}, true},
        HeldCommand{"RetranscribeFull", true, true,
                    {{"transcription_retranscribe_full", {{"meetingId", "m1"}, {"preserveEdited", true}}}}, true},
        HeldCommand{"RetranscribeChunk", true, true,
                    {{"transcription_retranscribe_chunk",
                      {{"meetingId", "m1"}, {"lineId", "l1"}, {"startMs", 0}, {"endMs", 500}}}},
                    true},
        HeldCommand{"AudioStopConversions", false, true,
                    {{"storage_save_meeting",
                      {{"meeting", {{"id", "m2"}, {"title", "Held"}, {"createdAt", 1}, {"duration", nullptr},
                                    {"status", "recording"}, {"participants", Json::array()},
                                    {"description", nullptr}, {"tags", nullptr}}}}},
                     {"audio_start", {{"meetingId", "m2"}}},
                     {"audio_write_chunk", {{"chunk", {26, 69, 223, 163}}}},
                     {"audio_stop", Json::object()}},
                    false}),
    [](const ::testing::TestParamInfo<HeldCommand>& info) { return std::string(info.param.name); });
