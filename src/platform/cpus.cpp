/*
 * Counts the CPUs in the process's affinity mask and caps engine thread counts by the result.
 */
#include "platform/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace quorlen::platform {

unsigned usable_cpu_count() {
    // A mask larger than the default set is needed on machines with more than 1024 CPUs.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int read = ::sched_getaffinity(0, size, set);
        const int err = errno;
        const int count = read == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (read == 0) return static_cast<unsigned>(std::max(count, 1));
        // EINVAL means the kernel's mask needs more room, so the next round doubles the size, from
        // 1024 up to 65536.
        if (err != EINVAL) break;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// With 4 wanted, 16 usable CPUs give 4 and 2 give 2; 0 wanted still gives 1.
unsigned engine_thread_count(unsigned wanted) { return std::clamp(usable_cpu_count(), 1u, std::max(wanted, 1u)); }

}  // namespace quorlen::platform
