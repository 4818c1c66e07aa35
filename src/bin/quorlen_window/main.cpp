// quorlen_window [--port N]
// The desktop window, started by quorlen_desktop when a display is named. When the display
// cannot be opened after all, it hands back to quorlen_desktop --headless.
#include <string>

#include "bin/common/launch.h"
#include "config/app_context.h"
#include "desktop_host/desktop_host.h"
#include "schemes/schemes.h"
#include "startup/context_thread.h"
#include "startup/shell.h"

int main(int argc, char** argv) {
    auto args = quorlen::launch::parse_arguments(argc, argv);
    if (!args) return quorlen::launch::usage();
    if (args->headless || !quorlen::desktop_host::display_available())
        quorlen::launch::exec_sibling("quorlen_desktop", argc, argv, args->headless ? nullptr : "--headless");

    quorlen::launch::init_process();
    quorlen::startup::Shell shell;
    quorlen::startup::prepare(shell);
    quorlen::config::ApplicationContext context =
        quorlen::startup::create_app_context(quorlen::config::embedded_front_end_assets());

    namespace dh = quorlen::desktop_host;
    dh::DesktopHostOptions options;
    options.context = &context;
    options.dispatcher = &shell.dispatcher();
    options.events = &shell.events();
    for (const char* name : quorlen::schemes::kSchemeNames) {
        options.schemes.push_back({name, [scheme = std::string(name)](const std::string& uri) {
                                       auto r = quorlen::schemes::handle(scheme, uri);
                                       return dh::SchemeResponse{r.status, std::move(r.headers), std::move(r.body)};
                                   }});
    }
    // The window and the tray are made by the host before the hook runs.
    auto steps = quorlen::startup::setup_steps();
    options.setup_hook = [&shell, steps](dh::DesktopHost&) { return quorlen::startup::run_setup(shell, steps); };
    options.on_stop_signal = [&shell] { shell.begin_quit(); };
    return dh::run_desktop_host(std::move(options));
}
