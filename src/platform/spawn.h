#pragma once
// The one way the program starts child processes. Programs are started from an argument
// vector (never through a shell). Every child is tied to the program's life: it receives
// SIGKILL when the program ends, also when the program itself is killed, and it leads its
// own process group, which is killed when the program exits normally.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace quorlen::platform {

enum class Stdio {
    Inherit,  // the program's own stream
    Null,     // /dev/null
    Pipe,     // a pipe the caller reads or writes through the Child
};

struct SpawnOptions {
    std::optional<std::filesystem::path> cwd;
    // Variables set (or replaced) in the child's environment; the rest is inherited.
    std::vector<std::pair<std::string, std::string>> env;
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    // A hand-off to the desktop (opening a URL, a folder, a settings panel): the started
    // program still ends with this one, but what it launches in turn is left alone, and
    // the program reaps it in the background.
    bool hand_off = false;
};

class Child {
public:
    Child() = default;
    Child(pid_t pid, int in, int out, int err) : pid_(pid), stdin_fd_(in), stdout_fd_(out), stderr_fd_(err) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child that was not waited for is killed and reaped.
    ~Child();

    pid_t pid() const { return pid_; }
    int stdin_fd() const { return stdin_fd_; }
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    void close_stdin();

    // Waits for the child to end: its exit status, or 128 + signal number when a signal ended it.
    Result<int> wait();
    // nullopt while it still runs.
    Result<std::optional<int>> try_wait();
    // Sends a signal to the child's whole process group.
    void kill(int signal = 9);

private:
    void close_fds();
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    bool reaped_ = false;
};

// Starts argv[0] (searched in PATH when it has no "/") with the remaining arguments.
// Errors: "program not found: NAME", or the system's text when the start fails.
Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Starts a hand-off program and does not wait for it.
Status spawn_detached(const std::vector<std::string>& argv);

// While one of these lives, no child can be started ("the program is shutting down").
class ChildrenStopped {
public:
    ChildrenStopped();
    ~ChildrenStopped();
    ChildrenStopped(const ChildrenStopped&) = delete;
    ChildrenStopped& operator=(const ChildrenStopped&) = delete;
};

// Ends every running child for the program's shutdown: its process group gets SIGTERM, and
// SIGKILL once the child has had `grace` to end (at once when it has ended, which takes what
// it started along). Work that waits on a child, a worker silent for minutes included, is then
// free to wind down; the guard keeps new children from starting meanwhile.
[[nodiscard]] std::unique_ptr<ChildrenStopped> stop_children(std::chrono::milliseconds grace);

// True while a ChildrenStopped guard lives: the program is quitting or starting again, and a
// child that ended meanwhile was ended for that, not by a fault of its own.
bool children_stopping();

// How long a child asked to end when the program quits or restarts may take before it is killed.
inline constexpr std::chrono::milliseconds kChildGrace{2000};

// The resident memory of a process (VmRSS of /proc/PID/status) in bytes; 0 when unreadable.
std::int64_t resident_bytes(pid_t pid);

struct Output {
    int status = 0;
    std::string out;
    std::string err;
};

// Starts the program with both output streams captured, feeds `input` on its standard input
// and waits for its end.
Result<Output> run_capture(const std::vector<std::string>& argv, const SpawnOptions& options = {},
                           std::string_view input = {});

// The full path of a program found in PATH, or nullopt.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Whether a tool is installed at `path`: a regular file (links followed) that this user may run.
// A file without its run bit, a folder or a device node is not.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace quorlen::platform
