/*
 * Reads the command line, prepares the process and swaps it for a neighbouring executable.
 * parse_arguments leaves argv untouched, so a caller can check it first and then pass the same
 * argv to exec_sibling. Steps that cannot go on end in startup::fatal.
 */
#include "bin/common/launch.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"
#include "startup/shell.h"

namespace quorlen::launch {

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--headless") {
            args.headless = true;
        } else if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long port = std::strtol(argv[++i], &end, 10);
            // A character left after the digits refuses the value, so 80x fails, and the range
            // check keeps the cast below from wrapping 65536 to 0.
            if (!end || *end || port < 0 || port > 65535) return std::nullopt;
            args.port = static_cast<std::uint16_t>(port);
        } else {
            // A --port in last place also lands here, since its branch needs a following value.
            return std::nullopt;
        }
    }
    return args;
}

int usage() {
    std::fprintf(stderr, "usage: quorlen_desktop [--headless] [--port N]\n");
    return 2;
}

void init_process() {
    if (!log::init_from_env()) startup::fatal("Unable to install global subscriber");
    std::signal(SIGPIPE, SIG_IGN);
}

bool display_named() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

void exec_sibling(const char* name, int argc, char** argv, const char* extra) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) startup::fatal("cannot find the program's own folder: " + ec.message());
    const std::string path = (self.parent_path() / name).string();
    std::vector<char*> args;
    args.push_back(const_cast<char*>(path.c_str()));
    if (extra) args.push_back(const_cast<char*>(extra));
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    // execv finds the end of the list by this null pointer.
    args.push_back(nullptr);
    ::execv(path.c_str(), args.data());
    startup::fatal("cannot start " + path + ": " + std::strerror(errno));
}

}  // namespace quorlen::launch
