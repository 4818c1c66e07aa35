#include <cstdio>

#include "core/log.h"
#include "lib/command.h"
#include "startup/commands.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    if (!quorlen::log::init_from_env()) {
        std::fprintf(stderr, "Unable to install global subscriber\n");
        return 1;
    }
    quorlen::lib::CommandRegistry registry;
    quorlen::startup::register_all_commands(registry);
    quorlen::log::info("quorlen_desktop", "{} commands registered", registry.size());
    return 0;
}
