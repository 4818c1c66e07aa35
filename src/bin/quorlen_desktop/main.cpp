// quorlen_desktop [--headless] [--port N]
// Starts the program: the desktop window when a display is available, otherwise (or when asked)
// the headless host with its loopback bridge.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/log.h"
#include "headless_host/headless_host.h"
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

bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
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

    bool headless = args->headless || !display_available();
    if (!headless) {
        // The desktop window is not part of this build yet; the bridge serves the same back end.
        quorlen::log::warn("quorlen_desktop", "no desktop host in this build; starting the headless host");
    }
    quorlen::headless_host::HeadlessHost host({args->port});
    auto steps = quorlen::startup::setup_steps();
    int code = host.run(shell, [&] { return quorlen::startup::run_setup(shell, steps); });
    return code;
}
