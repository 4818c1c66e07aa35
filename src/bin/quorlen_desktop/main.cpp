// quorlen_desktop [--headless] [--port N]
// Starts the program. With a display (and without --headless) it hands over to quorlen_window,
// the desktop window; otherwise it serves the headless host's loopback bridge itself. This
// executable links no GTK/WebKit library, so a headless start never loads the desktop stack.
#include "bin/common/launch.h"
#include "config/app_context.h"
#include "headless_host/headless_host.h"
#include "startup/context_thread.h"
#include "startup/shell.h"

int main(int argc, char** argv) {
    auto args = quorlen::launch::parse_arguments(argc, argv);
    if (!args) return quorlen::launch::usage();
    if (!args->headless && quorlen::launch::display_named())
        quorlen::launch::exec_sibling("quorlen_window", argc, argv);

    quorlen::launch::init_process();
    // The database is created or migrated while the settings, the credential store and the
    // application context are read: none of them needs it.
    quorlen::startup::open_database_early();
    quorlen::startup::Shell shell;
    quorlen::startup::prepare(shell);
    quorlen::config::ApplicationContext context =
        quorlen::startup::create_app_context(quorlen::config::embedded_front_end_assets());

    namespace hh = quorlen::headless_host;
    hh::HeadlessHost host({args->port});
    host.set_asset_provider(hh::front_end_assets(*context.front_end_assets,
                                                 context.configuration.security.content_security_policy.value_or("")));
    auto steps = quorlen::startup::setup_steps();
    return host.run(shell, [&] { return quorlen::startup::run_setup(shell, steps); });
}
