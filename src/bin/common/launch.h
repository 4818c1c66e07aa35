#pragma once
// What both program entry points share: the command line, the first steps of every start, and
// handing over to the sibling executable.
//   quorlen_desktop  the entry point; serves the headless bridge itself and hands a start with a
//                    display over to quorlen_window, so a headless process never loads GTK/WebKit
//   quorlen_window   the desktop window (GTK 3, WebKitGTK)
#include <cstdint>
#include <optional>

namespace quorlen::launch {

struct Arguments {
    bool headless = false;
    std::uint16_t port = 0;
};

// nullopt for anything it does not know (the caller prints the usage line).
std::optional<Arguments> parse_arguments(int argc, char** argv);

// Prints "usage: quorlen_desktop [--headless] [--port N]" to standard error; returns 2.
int usage();

// Logging from the environment and SIGPIPE ignored (a peer that goes away mid-answer must not
// end the program).
void init_process();

// True when the environment names an X or Wayland display.
bool display_named();

// Replaces this process with the executable `name` that lies beside this one, with the same
// arguments (and `extra` first, when given). Returns only when that fails, with the reason.
[[noreturn]] void exec_sibling(const char* name, int argc, char** argv, const char* extra = nullptr);

}  // namespace quorlen::launch
