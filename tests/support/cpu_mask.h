#pragma once
// The CPUs the calling thread may run on, read and narrowed with the real affinity calls: a test
// of what the program does on a smaller machine runs its calls on a thread limited to a few CPUs.
#include <sched.h>

#include <algorithm>
#include <cstddef>

namespace quorlen::testing {

class CpuMask {
public:
    // The calling thread (and the programs it starts) may use only the first `n` of its CPUs
    // until this ends; `ok()` is false when the mask could not be set.
    explicit CpuMask(std::size_t n) {
        CPU_ZERO(&before_);
        if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        std::size_t taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &narrow);
                ++taken;
            }
        ok_ = taken == n && ::sched_setaffinity(0, sizeof narrow, &narrow) == 0;
    }
    ~CpuMask() {
        if (ok_) (void)::sched_setaffinity(0, sizeof before_, &before_);
    }
    CpuMask(const CpuMask&) = delete;
    CpuMask& operator=(const CpuMask&) = delete;
    bool ok() const { return ok_; }

    // How many CPUs the calling thread may use now.
    static std::size_t allowed() {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    // The engines' thread count on this many CPUs: 4, or fewer where fewer may be used.
    static std::size_t engine_threads(std::size_t cpus) { return std::clamp<std::size_t>(cpus, 1, 4); }

private:
    cpu_set_t before_;
    bool ok_ = false;
};

}  // namespace quorlen::testing
