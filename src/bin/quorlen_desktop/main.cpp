// quorlen_desktop [--headless] [--port N]
// Starts the program: the desktop window when a display is available, otherwise (or when asked)
// the headless host with its loopback bridge. Both hosts drive the same shell and setup hook.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "config/app_context.h"
#include "core/log.h"
#include "desktop_host/desktop_host.h"
#include "headless_host/headless_host.h"
#include "schemes/schemes.h"
#include "startup/context_thread.h"
#include "startup/shell.h"

namespace {

struct Arguments {
    bool headless = false;
    std::uint16_t port = 0;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--headless") {
            args.headless = true;
        } else if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long port = std::strtol(argv[++i], &end, 10);
            if (!end || *end || port < 0 || port > 65535) return std::nullopt;
            args.port = static_cast<std::uint16_t>(port);
        } else {
            return std::nullopt;
        }
    }
    return args;
}

int run_desktop(quorlen::startup::Shell& shell, quorlen::config::ApplicationContext& context) {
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
    return dh::run_desktop_host(std::move(options));
}

int run_headless(quorlen::startup::Shell& shell, quorlen::config::ApplicationContext& context, std::uint16_t port) {
    namespace hh = quorlen::headless_host;
    hh::HeadlessHost host({port});
    host.set_asset_provider(hh::front_end_assets(*context.front_end_assets,
                                                 context.configuration.security.content_security_policy.value_or("")));
    auto steps = quorlen::startup::setup_steps();
    return host.run(shell, [&] { return quorlen::startup::run_setup(shell, steps); });
}

}  // namespace

int main(int argc, char** argv) {
    auto args = parse(argc, argv);
    if (!args) {
        std::fprintf(stderr, "usage: quorlen_desktop [--headless] [--port N]\n");
        return 2;
    }
    if (!quorlen::log::init_from_env()) quorlen::startup::fatal("Unable to install global subscriber");
    // A peer that goes away mid-answer must not end the program.
    std::signal(SIGPIPE, SIG_IGN);

    quorlen::startup::Shell shell;
    quorlen::startup::prepare(shell);
    quorlen::config::ApplicationContext context =
        quorlen::startup::create_app_context(quorlen::config::embedded_front_end_assets());

    const bool headless = args->headless || !quorlen::desktop_host::display_available();
    if (!headless) return run_desktop(shell, context);
    return run_headless(shell, context, args->port);
}
