#pragma once
// How many CPUs this process may run on: its affinity mask (a container, taskset or a cgroup's
// cpuset may allow fewer than the machine has), which the programs it starts inherit.

namespace quorlen::platform {

// At least 1; the machine's count when the mask cannot be read.
unsigned usable_cpu_count();

// The threads an engine (llama.cpp, whisper.cpp) is started with: `wanted`, or fewer where the
// process may use fewer CPUs, as more threads than CPUs only take turns at the same cores.
unsigned engine_thread_count(unsigned wanted = 4);

}  // namespace quorlen::platform
