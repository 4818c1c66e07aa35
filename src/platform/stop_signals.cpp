#include "platform/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorlen::platform {

namespace {

constexpr char kSignalled = 's';
constexpr char kEnd = 'e';

// The pipe the handler reports through. It lives as long as the process, so a handler that runs
// while a watcher is being taken down never writes into a descriptor that was closed (and
// perhaps reused).
struct ReportPipe {
    int read_end = -1;
    int write_end = -1;
    ReportPipe() {
        int fds[2];
        // Without it no stop signal could be reported: the program could not be stopped.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
        read_end = fds[0];
        write_end = fds[1];
    }
};

ReportPipe& report_pipe() {
    static ReportPipe* pipe = new ReportPipe();
    return *pipe;
}

struct sigaction g_previous_term {}, g_previous_int {};

// A full pipe drops the report: one unread report is enough.
void on_signal(int) {
    const int saved = errno;
    ssize_t ignored = ::write(report_pipe().write_end, &kSignalled, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
    const ReportPipe& pipe = report_pipe();
    // What an earlier watcher left unread was meant for it.
    char stale[64];
    while (::read(pipe.read_end, stale, sizeof stale) > 0) {
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &g_previous_term);
    ::sigaction(SIGINT, &action, &g_previous_int);
    watcher_ = std::thread([this, fd = pipe.read_end] {
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
            // Signals that arrived together are one request to stop.
            char reports[64];
            const ssize_t n = ::read(fd, reports, sizeof reports);
            if (n <= 0) continue;
            if (std::memchr(reports, kEnd, static_cast<std::size_t>(n))) return;
            on_stop_();
        }
    });
}

StopSignals::~StopSignals() {
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    ::sigaction(SIGINT, &g_previous_int, nullptr);
    const int fd = report_pipe().write_end;
    // The end must reach the watcher even when reports have filled the pipe.
    for (;;) {
        if (::write(fd, &kEnd, 1) == 1) break;
        pollfd room{fd, POLLOUT, 0};
        ::poll(&room, 1, 100);
    }
    watcher_.join();
}

}  // namespace quorlen::platform
