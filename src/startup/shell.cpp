#include "startup/shell.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "data_ops/one_time_steps.h"
#include "db/connection.h"
#include "db/db_state.h"
#include "platform/paths.h"
#include "settings/settings.h"
#include "startup/commands.h"

namespace quorlen::startup {

namespace {

std::mutex g_fatal_mutex;
std::function<void(const std::string&)> g_fatal_handler;

}  // namespace

Shell::Shell() : runtime_(0), app_(states_, events_, runtime_, no_host_), dispatcher_(registry_, app_) {}

Shell::~Shell() { runtime_.shutdown(); }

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
    auto initial = settings::load_settings();
    // The recordings folder exists from the first moment on; its path is not needed here.
    (void)platform::recordings_dir();
    register_all_commands(shell.registry());
    shell.states().manage(std::make_shared<settings::SettingsState>(std::move(initial)));
}

std::vector<SetupStep> setup_steps() {
    std::vector<SetupStep> steps;
    steps.push_back({"tray and main window", [](Shell& shell) -> StepResult {
                         if (!shell.host()) return {};
                         return shell.host()->setup_window(shell);
                     }});
    // The database chain: folder, backup, open, migrations, then the one-time data steps. The
    // connection becomes the shared DbState only once all of them have run.
    auto db_state = std::make_shared<std::shared_ptr<db::DbState>>();
    steps.push_back({"database", [db_state](Shell&) -> StepResult {
                         const std::string context = "Failed to initialise Quorlen database (new stack): ";
                         auto app_data = platform::app_data_dir();
                         if (!app_data) return fatal_failure(context + "Failed to resolve app data directory: " + app_data.error());
                         auto conn = db::open_and_migrate(*app_data);
                         if (!conn) return fatal_failure(context + conn.error());
                         if (auto done = data_ops::run_one_time_steps(*conn, *app_data); !done)
                             return fatal_failure(context + done.error());
                         *db_state = std::make_shared<db::DbState>(std::move(*conn));
                         return {};
                     }});
    steps.push_back({"register DbState", [db_state](Shell& shell) -> StepResult {
                         shell.states().manage(*db_state);
                         return {};
                     }});
    return steps;
}

}  // namespace quorlen::startup
