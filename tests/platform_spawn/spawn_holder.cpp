// Starts `sleep 300` through the spawner, prints its process id and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "platform/spawn.h"

int main() {
    auto child = quorlen::platform::spawn({"sleep", "300"});
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().c_str());
        return 1;
    }
    std::printf("%d\n", child->pid());
    std::fflush(stdout);
    for (;;) ::pause();
}
