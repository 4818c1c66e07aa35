#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace quorlen::platform {

namespace {

// Nice 10 weighs a tenth of a normal thread when both want the same core, yet still moves on
// when the machine is busy all the time (the idle classes of the scheduler and the disk, or nice
// 19, would then leave the work standing for minutes).
constexpr int kNice = 10;
// From linux/ioprio.h, which glibc does not wrap: the best-effort class at its lowest level.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioLowest = 7;
constexpr int kIoprioClassShift = 13;

}  // namespace

void make_this_thread_background() {
    // On Linux a thread id names the thread alone.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, tid, kNice) != 0)
        log::debug("quorlen::platform", "a lower CPU priority was refused: {}", std::strerror(errno));
    if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(tid),
                  (kIoprioClassBestEffort << kIoprioClassShift) | kIoprioLowest) != 0)
        log::debug("quorlen::platform", "a lower disk priority was refused: {}", std::strerror(errno));
}

}  // namespace quorlen::platform
