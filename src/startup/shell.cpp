#include "startup/shell.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>

#include "calendar/reminders.h"
#include "core/log.h"
#include "data_ops/db_watch.h"
#include "data_ops/one_time_steps.h"
#include "db/connection.h"
#include "db/db_state.h"
#include "diarization/diarization.h"
#include "integrations/repo.h"
#include "integrations/retention.h"
#include "layouts/store.h"
#include "llm/dispatcher.h"
#include "llm/local_setup.h"
#include "llm/router_setup.h"
#include "llm/tag_completer.h"
#include "memory/adaptive.h"
#include "memory/setup.h"
#include "notes_library/common.h"
#include "onboarding/onboarding.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "settings/settings.h"
#include "startup/commands.h"
#include "startup/data_folders.h"
#include "storage/store.h"
#include "transcription/transcription.h"
#include "sync/service.h"

namespace quorlen::startup {

namespace {

std::mutex g_fatal_mutex;
std::function<void(const std::string&)> g_fatal_handler;

// The database chain's outcome: the connection to share and, when the file was opened without
// a check, the folder whose check is due.
struct OpenedDatabase {
    StepResult result;
    std::shared_ptr<db::DbState> state;
    std::optional<std::filesystem::path> check_due_in;
};

// The database chain: folder, check and backup when migrations are pending, open, migrations,
// then the one-time data steps. It needs nothing of the settings or the shell.
OpenedDatabase open_database() {
    OpenedDatabase out;
    const std::string context = "Failed to initialise Quorlen database (new stack): ";
    auto app_data = platform::app_data_dir();
    if (!app_data) {
        out.result = fatal_failure(context + "Failed to resolve app data directory: " + app_data.error());
        return out;
    }
    auto opened = db::open_and_migrate(*app_data);
    if (!opened) {
        out.result = fatal_failure(context + opened.error());
        return out;
    }
    if (auto done = data_ops::run_one_time_steps(opened->conn, *app_data); !done) {
        out.result = fatal_failure(context + done.error());
        return out;
    }
    out.state = std::make_shared<db::DbState>(std::move(opened->conn));
    if (opened->check_due) out.check_due_in = *app_data;
    return out;
}

constexpr std::chrono::milliseconds kReleaseStartupMemoryAfter{250};

std::mutex g_early_mutex;
std::future<OpenedDatabase> g_early_database;

}  // namespace

void open_database_early() {
    std::lock_guard<std::mutex> lock(g_early_mutex);
    if (g_early_database.valid()) return;
    g_early_database = std::async(std::launch::async, open_database);
}

Shell::Shell() : runtime_(0), app_(states_, events_, runtime_, no_host_), dispatcher_(registry_, app_) {
    // Work of the start that can wait gives way to the window's commands through this.
    auto activity = std::make_shared<lib::CommandActivity>();
    states_.manage(activity);
    dispatcher_.set_activity(std::move(activity));
    // Work that waits on a child process (a worker that prints nothing for a minute) would hold
    // the runtime's shutdown for as long as the child runs: once shutdown has begun (work can
    // tell why its child ended), the children are ended, and none starts until the runtime has
    // wound down.
    runtime_.adopt(std::thread(), [this] { children_stopped_ = platform::stop_children(platform::kChildGrace); });
}

Shell::~Shell() { runtime_.shutdown(); }

void Shell::begin_quit() {
    auto stopped = platform::stop_children(platform::kChildGrace);
    std::lock_guard<std::mutex> lock(quit_mutex_);
    // Kept until the shell ends: work winding down meanwhile starts no child.
    if (!quit_children_stopped_) quit_children_stopped_ = std::move(stopped);
}

void Shell::attach_host(Host& host) {
    host_ = &host;
    app_.set_host(host);
}

void set_fatal_handler(std::function<void(const std::string&)> handler) {
    std::lock_guard<std::mutex> lock(g_fatal_mutex);
    g_fatal_handler = std::move(handler);
}

void fatal(const std::string& message) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> lock(g_fatal_mutex);
        handler = g_fatal_handler;
    }
    if (handler) {
        handler(message);
        std::abort();  // a handler must not return
    }
    log::error("quorlen_desktop", "{}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(101);
}

Status run_setup(Shell& shell, const std::vector<SetupStep>& steps) {
    for (const auto& step : steps) {
        log::debug("quorlen_desktop_lib", "setup: {}", step.name);
        auto result = step.run(shell);
        if (result) continue;
        if (result.error().kind == FailureKind::Fatal) fatal(result.error().message);
        return fail(result.error().message);
    }
    return {};
}

void prepare(Shell& shell) {
    tidy_user_data_folder();
    // The secrets are read from the credential store on the record's first lock.
    auto initial = settings::load_settings_without_secrets();
    // The recordings folder exists from the first moment on; its path is not needed here.
    (void)platform::recordings_dir();
    register_all_commands(shell.registry());
    shell.states().manage(
        std::make_shared<settings::SettingsState>(std::move(initial), settings::SettingsRecord::Secrets::Pending));
}

std::vector<SetupStep> setup_steps() {
    std::vector<SetupStep> steps;
    steps.push_back({"tray and main window", [](Shell& shell) -> StepResult {
                         if (!shell.host()) return {};
                         return shell.host()->setup_window(shell);
                     }});
    // The reminder thread starts before the database opens; until DbState is registered its
    // look-ahead falls back to the default.
    steps.push_back({"calendar reminders", [](Shell& shell) -> StepResult {
                         calendar::start_calendar(shell.app());
                         return {};
                     }});
    // The database chain (see open_database), here or already under way since
    // open_database_early(). The connection becomes the shared DbState only once all of it has
    // run.
    auto db_state = std::make_shared<std::shared_ptr<db::DbState>>();
    auto check_due_in = std::make_shared<std::optional<std::filesystem::path>>();
    auto early = std::make_shared<std::future<OpenedDatabase>>();
    {
        std::lock_guard<std::mutex> lock(g_early_mutex);
        *early = std::move(g_early_database);
    }
    steps.push_back({"database", [db_state, check_due_in, early](Shell&) -> StepResult {
                         OpenedDatabase opened = early->valid() ? early->get() : open_database();
                         if (!opened.result) return opened.result;
                         *db_state = std::move(opened.state);
                         *check_due_in = std::move(opened.check_due_in);
                         return {};
                     }});
    // Before the connection is shared, so no command sees the layouts table without its presets.
    steps.push_back({"layout presets", [db_state](Shell&) -> StepResult {
                         if (auto seeded = layouts::seed_presets_at_startup(**db_state); !seeded)
                             return fatal_failure(seeded.error());
                         return {};
                     }});
    // Meeting deletes that the program's end cut short after their rows went: their recording
    // files go now, before anything can read or record them.
    steps.push_back({"deleted meetings' recording files", [db_state](Shell&) -> StepResult {
                         if (auto conn = (*db_state)->conn.lock()) storage::remove_queued_recording_files(**conn);
                         return {};
                     }});
    steps.push_back({"register DbState", [db_state](Shell& shell) -> StepResult {
                         shell.states().manage(*db_state);
                         // From the first statement of the shared connection on, damage it meets is told.
                         shell.states().emplace<data_ops::DatabaseCheckState>();
                         if (auto dir = platform::app_data_dir())
                             shell.states().emplace<data_ops::DamageListener>(shell.app(), *dir);
                         return {};
                     }});
    steps.push_back({"language-model tables", [db_state](Shell&) -> StepResult {
                         llm::seed_router_tables(**db_state);
                         return {};
                     }});
    steps.push_back({"recording and transcription", [](Shell& shell) -> StepResult {
                         transcription::start_recording_services(shell.app());
                         return {};
                     }});
    steps.push_back({"diarization and voice presets", [](Shell& shell) -> StepResult {
                         diarization::setup_diarization(shell.app());
                         return {};
                     }});
    steps.push_back({"notes library onboarding row", [db_state](Shell&) -> StepResult {
                         notes_library::seed_library_onboarding(**db_state);
                         return {};
                     }});
    steps.push_back({"sync service", [](Shell& shell) -> StepResult {
                         if (auto started = sync::setup_sync_service(shell.app()); !started)
                             return fatal_failure(started.error());
                         return {};
                     }});
    steps.push_back({"language models", [](Shell& shell) -> StepResult {
                         auto clients = llm::build_adapter_http_clients(llm::adapter_client_options(shell.app().runtime()));
                         if (!clients) return hook_error(clients.error());
                         shell.states().manage(*clients);
                         return {};
                     }});
    steps.push_back({"local models", [](Shell& shell) -> StepResult {
                         llm::setup_local_models(shell.app());
                         return {};
                     }});
    // After DbState and the language models: the worker resets interrupted jobs as it starts and
    // may ask a model for its first job at once.
    steps.push_back({"memory ingestion", [](Shell& shell) -> StepResult {
                         if (auto started = memory::setup_memory(shell.app()); !started)
                             return fatal_failure(started.error());
                         return {};
                     }});
    steps.push_back({"cloud retry loop", [](Shell& shell) -> StepResult {
                         llm::run_cloud_retry_loop(shell.app());
                         return {};
                     }});
    steps.push_back({"tag completer", [](Shell& shell) -> StepResult {
                         llm::register_tag_completer(shell.app());
                         return {};
                     }});
    // Presets, then the sync service, then the catalogue rows: a catalogue problem never holds up
    // the earlier services.
    steps.push_back({"integrations", [](Shell& shell) -> StepResult {
                         integrations::seed_integrations(shell.app());
                         return {};
                     }});
    steps.push_back({"notify retention", [](Shell& shell) -> StepResult {
                         integrations::start_notify_retention(shell.app());
                         return {};
                     }});
    // The chosen archetype's pack, when its rows were never recorded.
    steps.push_back({"archetype pack", [](Shell& shell) -> StepResult {
                         onboarding::archetype_launch_step(shell.app());
                         return {};
                     }});
    steps.push_back({"adaptive pass", [](Shell& shell) -> StepResult {
                         memory::start_adaptive_loop(shell.app());
                         return {};
                     }});
    // Last, so that the check of the file (and a copy when one is due) runs while the program
    // already serves.
    steps.push_back({"database check", [check_due_in](Shell& shell) -> StepResult {
                         if (*check_due_in) shell.states().emplace<data_ops::DatabaseWatch>(shell.app(), **check_due_in);
                         return {};
                     }});
    // What start-up only needed for a moment goes back to the system before the program idles:
    // the pages the migrations and seeds wrote (megabytes on a first start, none of them what
    // the user reads first), migration scripts, parsed catalogues, the threads' scratch. A
    // moment later, so that the first requests are not kept waiting for it.
    steps.push_back({"release start-up memory", [db_state](Shell& shell) -> StepResult {
                         Runtime& runtime = shell.runtime();
                         runtime.after(kReleaseStartupMemoryAfter, [&runtime, db = *db_state] {
                             runtime.spawn_blocking([db] {
                                 if (db)
                                     if (auto conn = db->conn.lock()) db::release_connection_memory(**conn);
                                 ::malloc_trim(0);
                             });
                         });
                         return {};
                     }});
    return steps;
}

}  // namespace quorlen::startup
