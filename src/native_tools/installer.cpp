// The native tool installer: each missing tool in turn, every step told as "native-setup:progress".
#include <atomic>

#include "db/db_state.h"
#include "llm/llama_binary.h"
#include "native_tools/native_tools.h"
#include "platform/paths.h"
#include "recording/recording.h"
#include "recording/tools.h"

namespace quorlen::native_tools {

namespace {

// Set while a native_setup_install call is at work. Only that command tests it: native_setup_run
// itself takes no lock, so another direct caller would have to guard against overlap on its own.
std::atomic<bool> g_running{false};

void emit_progress(lib::AppHandle& app, const char* component, const char* status, const std::string& message) {
    app.emit("native-setup:progress", Json{{"component", component}, {"status", status}, {"message", message}});
}

// One row of the installer's table. The loop asks `present` just before `install`, and the two
// texts are the messages for the start and the success; a failure is told with the error text of
// the returned Status instead.
struct Tool {
    const char* component;
    std::function<bool(lib::AppHandle&)> present;
    const char* installing;
    const char* done;
    std::function<Status(const InstallerConfig&, const fs::path& app_data, const StopWhen& stop)> install;
};

}  // namespace

// Starts from the built-in defaults and overwrites them row by row, so without a database or a
// connection the caller still gets a complete configuration. The connection stays locked until the
// return, across all the reads.
InstallerConfig read_config(lib::AppHandle& app) {
    InstallerConfig config;
    auto* db = app.states().get<db::DbState>();
    if (!db) return config;
    auto conn = db->conn.lock();
    if (!conn) return config;
    // Values are stored as JSON, so a revision must be kept as "v1.7.6" with its quotes; a bare
    // v1.7.6 does not parse. That, a number, an empty string or a failed query leaves `into` as it
    // was.
    auto read = [&](const char* key, std::string& into) {
        auto stmt = (*conn)->prepare("SELECT value FROM app_settings WHERE key = ?1");
        if (!stmt) return;
        stmt->bind(1, key);
        auto row = stmt->step();
        if (!row || !*row) return;
        auto value = parse_json(stmt->get_text(0));
        if (value && value->is_string() && !value->get<std::string>().empty()) into = value->get<std::string>();
    };
    read("nativeSetup.githubApiUrl", config.github_api_url);
    read("nativeSetup.githubUrl", config.github_url);
    read("nativeSetup.ffmpegUrl", config.ffmpeg_url);
    read("nativeSetup.llamaRepo", config.llama_repo);
    read("nativeSetup.llamaAsset", config.llama_asset);
    read("nativeSetup.whisperCloneUrl", config.whisper_clone_url);
    read("nativeSetup.whisperRevision", config.whisper_revision);
    return config;
}

// Runs on the caller's thread until the last tool is handled. It returns nothing: the outcome of
// each tool is told by its event alone, and one tool's failure does not keep the next from being
// tried.
void native_setup_run(lib::AppHandle& app) {
    auto app_data = platform::app_data_dir();
    if (!app_data) {
        // No tool has a place to go without this folder, so each component gets its own error
        // event and none is left without an outcome.
        for (const char* c : {"ffmpeg", "whisper-cli", "llama-cli"})
            emit_progress(app, c, "error", "Failed to resolve app data dir: " + app_data.error());
        return;
    }
    auto config = read_config(app);
    // A quit ends the download in progress at once and starts no further tool.
    const StopWhen stop = [&app] { return app.runtime().stopping(); };
    const Tool tools[] = {
        {"ffmpeg", [](lib::AppHandle&) { return recording::find_ffmpeg().has_value(); }, "Downloading FFmpeg…",
         "FFmpeg installed",
         [](const InstallerConfig& c, const fs::path& root, const StopWhen& stop) {
             // No digest is known here, so the published one is looked up; the second nullopt
             // takes the whole archive, not a sub-folder.
             return install_archive_asset(c.ffmpeg_url, std::nullopt, root / "native" / "ffmpeg", std::nullopt, {}, stop);
         }},
        {"llama-cli", [](lib::AppHandle& a) { return llm::find_local_engine(a).has_value(); },
         "Downloading llama.cpp prebuilt…", "llama.cpp installed",
         [&app](const InstallerConfig& c, const fs::path& root, const StopWhen& stop) -> Status {
             // Installed means the program local runs start is there, not just some archive.
             return install_from_github(c, c.llama_repo, c.llama_asset, root / "native" / "llm" / "bin", "bin",
                                        [&app]() -> Status {
                                            // Asked after the files are copied into place, with
                                            // the same lookup as this row's `present`. A refusal
                                            // has the copied files removed again.
                                            if (!llm::find_local_engine(app))
                                                return fail("The llama.cpp archive holds neither llama-completion nor llama-cli");
                                            return {};
                                        },
                                        stop);
         }},
        {"whisper-cli", [](lib::AppHandle&) { return recording::find_whisper_cli().has_value(); },
         "Building whisper.cpp from source…", "whisper.cpp compiled",
         [](const InstallerConfig& c, const fs::path& root, const StopWhen&) {
             return build_whisper_from_source(c, root / "native" / "whisper" / "bin");
         }},
    };
    for (const auto& tool : tools) {
        // A quit leaves the loop silently: the tools not yet reached get no event.
        if (stop()) break;
        if (tool.present(app)) {
            emit_progress(app, tool.component, "skipped", "Already installed");
            continue;
        }
        emit_progress(app, tool.component, "installing", tool.installing);
        auto done = tool.install(config, *app_data, stop);
        if (done) emit_progress(app, tool.component, "done", tool.done);
        else emit_progress(app, tool.component, "error", done.error());
    }
}

void register_commands(lib::CommandRegistry& registry) {
    // Repeats the lookups of the installer's table on each call, so it sees tools that came or
    // went since. Its keys (whisperCli, llamaCli) differ from the component names in the events
    // (whisper-cli, llama-cli).
    registry.sync("native_setup_status", [](lib::Invocation& inv) -> Result<Json> {
        bool whisper = recording::find_whisper_cli().has_value();
        bool llama = llm::find_local_engine(inv.app()).has_value();
        bool ffmpeg = recording::find_ffmpeg().has_value();
        return Json{{"whisperCli", whisper}, {"llamaCli", llama}, {"ffmpeg", ffmpeg}, {"allPresent", whisper && llama && ffmpeg}};
    });
    registry.async("native_setup_install", [](lib::Invocation& inv) -> Result<Json> {
        // Two runs would download into and copy over the same folders at once.
        if (g_running.exchange(true)) return fail("Native tool installation already running");
        // Declared after the test above, so a refused second call returns before this guard exists
        // and cannot clear the flag of the run in progress. The destructor clears it on every way
        // out, an exception included.
        struct Reset {
            ~Reset() { g_running = false; }
        } reset;
        native_setup_run(inv.app());
        // Null means the run ended, not that each tool is installed; failures were told by events,
        // and native_setup_status gives the resulting state.
        return Json(nullptr);
    });
}

}  // namespace quorlen::native_tools
