/*
 * Runs child processes in three ways: a time-limited probe that polls for the exit, a captured run
 * passed straight to the platform layer, and a line reader for a child the caller has already
 * started. The reader serves both output pipes from one thread through poll, so a child filling
 * one pipe is not stuck while the other is awaited. It does not wait for the child's exit, which
 * stays with the caller.
 */
#include "recording/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "net/utf8.h"

namespace quorlen::recording {

std::optional<int> run_probe(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    platform::SpawnOptions options;
    options.stdout_mode = platform::Stdio::Null;
    options.stderr_mode = platform::Stdio::Null;
    auto child = platform::spawn(argv, options);
    if (!child) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // An empty outer result means the wait itself failed; an empty inner one means the child
        // is still running.
        auto done = child->try_wait();
        if (!done) return std::nullopt;
        if (*done) return **done;
        // Tested after the exit check, so a child that finished during the last sleep still yields
        // its status.
        if (std::chrono::steady_clock::now() >= deadline) {
            // A probe that hangs must not hold the caller: it counts as not started.
            child->kill(SIGKILL);
            (void)child->wait();
            return std::nullopt;
        }
        ::usleep(5'000);
    }
}

Result<platform::Output> run_tool(const std::vector<std::string>& argv, const platform::SpawnOptions& options) {
    return platform::run_capture(argv, options);
}

void read_lines(platform::Child& child, const std::function<bool(std::string_view)>& on_line, std::string* err_tail,
                std::size_t err_keep) {
    std::string pending;
    std::string err;
    // A negative descriptor keeps its stream out of the loop from the start.
    bool out_open = child.stdout_fd() >= 0, err_open = child.stderr_fd() >= 0;
    bool wanted = true;
    char buffer[8192];
    while (out_open || err_open) {
        pollfd fds[2];
        int count = 0, out_i = -1, err_i = -1;
        if (out_open) { fds[count] = {child.stdout_fd(), POLLIN, 0}; out_i = count++; }
        if (err_open) { fds[count] = {child.stderr_fd(), POLLIN, 0}; err_i = count++; }
        if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(child.stdout_fd(), buffer, sizeof buffer);
            if (n > 0) {
                if (wanted) {
                    pending.append(buffer, static_cast<size_t>(n));
                    size_t start = 0, nl;
                    // One read may hold several lines or part of one: "ab\r\ncd" delivers "ab" and
                    // keeps "cd" for the next read. The view points into pending, so it is valid
                    // only during the callback.
                    while (wanted && (nl = pending.find('\n', start)) != std::string::npos) {
                        std::string_view line(pending.data() + start, nl - start);
                        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                        wanted = on_line(line);
                        start = nl + 1;
                    }
                    pending.erase(0, start);
                    if (!wanted) pending.clear();
                }
            } else if (n == 0 || errno != EINTR) {
                out_open = false;
            }
        }
        if (err_i >= 0 && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(child.stderr_fd(), buffer, sizeof buffer);
            if (n > 0) {
                err.append(buffer, static_cast<size_t>(n));
                // Cutting only at twice the limit avoids moving the buffer on every read: with 64
                // KiB kept, it may reach 128 KiB before shrinking.
                if (err.size() > 2 * err_keep) err.erase(0, err.size() - err_keep);
            } else if (n == 0 || errno != EINTR) {
                err_open = false;
            }
        }
    }
    // Output that ends without a line feed still delivers its last line.
    if (wanted && !pending.empty()) on_line(pending);
    if (err_tail) *err_tail = err.size() > err_keep ? err.substr(err.size() - err_keep) : err;
}

std::string lossy(std::string_view bytes) { return net::utf8_lossy(bytes); }

}  // namespace quorlen::recording
