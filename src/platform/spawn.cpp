/*
 * Starts child processes, captures their output and ends the tracked ones along with the program.
 * spawn() finds the program and passes the fork to one long-lived thread, where fork_exec() wires
 * the streams, waits until the exec has succeeded or failed and returns a Child that owns the pipe
 * ends. Unless handed off, the child's process group is listed in live_groups(), which the exit
 * handler and stop_children() use to signal it. Child collects its process through reap(), which
 * takes the group off that list under the same lock.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/fs.h"

extern char** environ;

namespace quorlen::platform {

namespace {

// Children are forked from one thread that lives as long as the process: the kernel sends
// the parent-death signal when the forking *thread* ends, so forking from short-lived
// threads would kill children early.
class SpawnerThread {
public:
    static SpawnerThread& instance() {
        // Never destroyed: the thread may still wait on it while static objects are torn down.
        static SpawnerThread* self = new SpawnerThread();
        return *self;
    }

    // Blocks until the spawner thread has run the job, so a job may refer to the caller's local
    // variables. Jobs run one at a time in queue order. A job must not call run() itself: the
    // thread would wait for its own answer.
    Result<Child> run(std::function<Result<Child>()> job) {
        std::packaged_task<Result<Child>()> task(std::move(job));
        auto answer = task.get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(task));
        }
        wake_.notify_one();
        return answer.get();
    }

private:
    SpawnerThread() {
        std::thread([this] { loop(); }).detach();
    }
    void loop() {
        for (;;) {
            std::packaged_task<Result<Child>()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<Result<Child>()>> queue_;
};

// Process groups of the running children: killed when the program exits normally, and asked
// to end by stop_children. A group stays here until its leader is reaped, and leaders are
// reaped only under the lock, so a group named here is never a process id used again.
struct LiveGroups {
    std::mutex mutex;
    std::set<pid_t> groups;
    int closers = 0;  // ChildrenStopped guards alive: no child may start
};

LiveGroups& live_groups() {
    // Never freed, so waiter threads still running at exit can go on using the lock. The exit
    // handler is registered together with the first use.
    static LiveGroups* groups = [] {
        auto* g = new LiveGroups();
        std::atexit([] {
            auto& lg = live_groups();
            std::lock_guard<std::mutex> lock(lg.mutex);
            for (pid_t pgid : lg.groups) ::killpg(pgid, SIGKILL);
        });
        return g;
    }();
    return *groups;
}

void track(pid_t pid) {
    auto& lg = live_groups();
    std::lock_guard<std::mutex> lock(lg.mutex);
    lg.groups.insert(pid);
    // Started while children were being stopped: it ends at once, and its waiter sees that.
    if (lg.closers > 0) ::killpg(pid, SIGKILL);
}

// True once the child has ended (whether or not it was reaped yet).
bool has_ended(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, so its pid stays taken until reap() collects it.
    // si_pid remains 0 while the child runs.
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid != 0;
}

// Reaps the child once it has ended, waiting for that when `block`: the pid, 0 while it still
// runs, or -1 (errno set).
pid_t reap(pid_t pid, int* status, bool block) {
    siginfo_t info{};
    int r;
    do {
        // Waits without reaping and without the lock: a blocking wait under the lock would hold up
        // track(), stop_children() and other reaps for as long as this child runs.
        r = ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (info.si_pid == 0) return 0;
    auto& lg = live_groups();
    std::lock_guard<std::mutex> lock(lg.mutex);
    // Taken off the list before waitpid frees the pid, all under one lock, so a killpg on a listed
    // group cannot reach a stranger. The waitpid below returns promptly because the child has
    // already ended.
    lg.groups.erase(pid);
    pid_t got;
    do {
        got = ::waitpid(pid, status, 0);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Folds both kinds of end into one number, as shells do: exit code 3 gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// In a forked child, before exec: every descriptor above the standard streams ends with the
// exec. Descriptors made without close-on-exec (a listening socket, an accepted connection, a
// file some library opened) would otherwise live on in the child: a port stays taken, a client
// waits for an end that the child's copy keeps from coming. Marked, not closed, so the status
// pipe still reports a failed exec. Only async-signal-safe calls.
void keep_only_standard_streams() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Fallback where close_range fails: walks the descriptor numbers up to the soft limit, at most
    // 1048576, or up to 65536 when no finite limit is known.
    rlimit limit{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                           : 1 << 16;
    for (int fd = 3; fd < static_cast<int>(top); ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Returns only after the exec has succeeded or failed, so a bad working directory or a missing
// interpreter comes back as an error and not as a child that exits with 127.
Result<Child> fork_exec(const std::filesystem::path& program, const std::vector<std::string>& argv,
                        const SpawnOptions& options) {
    // Everything the child needs is prepared before the fork: after it only
    // async-signal-safe calls are made.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // An entry without '=' counts as all key. Overridden keys are left out here and added once
        // below: with PATH=/bin inherited and PATH=/opt in the options, the child gets just
        // PATH=/opt.
        std::string_view key = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [k, v] : options.env)
            if (k == key) replaced = true;
        if (!replaced) env_store.emplace_back(entry);
    }
    for (const auto& [k, v] : options.env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string cwd = options.cwd ? options.cwd->string() : std::string();
    const std::string program_text = program.string();

    // -1 marks an end that is not open, so close_all can run after a failure at any stage, and
    // Child gets -1 for a stream that is not piped.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, status_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in_pipe, out_pipe, err_pipe, status_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if ((options.stdin_mode == Stdio::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (options.stdout_mode == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
        (options.stderr_mode == Stdio::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
        ::pipe2(status_pipe, O_CLOEXEC) != 0) {
        int err = errno;
        close_all();
        return fail(std::strerror(err));
    }
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Taken before the fork for the getppid check: if the parent dies before prctl takes effect,
    // no signal comes, and only the changed parent shows it.
    pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        close_all();
        if (null_fd >= 0) ::close(null_fd);
        return fail(std::strerror(err));
    }
    if (pid == 0) {
        // Sends errno to the parent through the status pipe. _exit skips the exit handlers copied
        // from the parent, one of which would kill the parent's other children.
        auto die = [&](int err) {
            ssize_t ignored = ::write(status_pipe[1], &err, sizeof err);
            (void)ignored;
            ::_exit(127);
        };
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
        if (::getppid() != parent) ::_exit(127);  // the program already ended
        ::setpgid(0, 0);
        // Blocked and ignored signals carry over an exec, so the mask and SIGPIPE are reset; the
        // new program could otherwise sit through a SIGTERM.
        sigset_t all;
        ::sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        auto wire = [&](Stdio mode, int pipe_end, int target) {
            // dup2 leaves the target without close-on-exec, so the wired stream survives the exec
            // while the pipe end it came from closes.
            int fd = mode == Stdio::Pipe ? pipe_end : mode == Stdio::Null ? null_fd : -1;
            if (fd >= 0 && ::dup2(fd, target) < 0) die(errno);
        };
        wire(options.stdin_mode, in_pipe[0], 0);
        wire(options.stdout_mode, out_pipe[1], 1);
        wire(options.stderr_mode, err_pipe[1], 2);
        keep_only_standard_streams();
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) die(errno);
        ::execve(program_text.c_str(), args.data(), envp.data());
        die(errno);
    }

    if (null_fd >= 0) ::close(null_fd);
    // The parent must drop the child's ends: with a write end still open here, reading the child's
    // output, or the status pipe below, would never reach its end.
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(status_pipe[1]);
    int child_errno = 0;
    ssize_t n;
    do {
        // The child's end is close-on-exec, so a successful exec reads as 0 bytes, while a failed
        // step delivers the errno from die(). After a successful exec setpgid has already run, so
        // track() can signal the group.
        n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close_fd(status_pipe[0]);
    if (n > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        close_all();
        return fail(std::string(argv[0]) + ": " + std::strerror(child_errno));
    }
    // A handed-off child is not listed, so neither the exit handler nor stop_children() signals
    // it.
    if (!options.hand_off) track(pid);
    return Child(pid, in_pipe[1], out_pipe[0], err_pipe[0]);
}

}  // namespace

bool is_executable_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name with a slash is checked as a path and not searched for. Otherwise the first match in PATH
// order wins, with a fixed list when PATH is unset or empty.
std::optional<std::filesystem::path> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        if (is_executable_file(name)) return std::filesystem::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // "<=" lets a trailing colon give one last, empty entry, which means the current folder: for
    // "/bin:" start reaches 5, equal to the size.
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        std::string_view dir = dirs.substr(start, colon == std::string_view::npos ? dirs.npos : colon - start);
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

bool children_stopping() {
    auto& lg = live_groups();
    std::lock_guard<std::mutex> lock(lg.mutex);
    return lg.closers > 0;
}

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) return fail("no program given");
    // An early refusal only; a stop that begins after this check is handled by track(), which
    // kills the new group.
    if (children_stopping()) return fail("the program is shutting down");
    auto program = find_program(argv[0]);
    if (!program) return fail("program not found: " + argv[0]);
    return SpawnerThread::instance().run([&] { return fork_exec(*program, argv, options); });
}

Status spawn_detached(const std::vector<std::string>& argv) {
    SpawnOptions options;
    options.hand_off = true;
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Null;
    auto child = spawn(argv, options);
    if (!child) return fail(child.error());
    // The thread owns the Child and reaps it when it ends. Without it, the Child's destructor
    // would kill the program as soon as this function returned.
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return {};
}

ChildrenStopped::ChildrenStopped() {
    auto& lg = live_groups();
    std::lock_guard<std::mutex> lock(lg.mutex);
    ++lg.closers;
}

ChildrenStopped::~ChildrenStopped() {
    auto& lg = live_groups();
    std::lock_guard<std::mutex> lock(lg.mutex);
    --lg.closers;
}

// Sends SIGTERM to the tracked groups, checks every 10 ms until their leaders have ended or
// `grace` is over, then sends SIGKILL. New children are refused only while the returned guard
// lives, so the caller must hold on to it.
std::unique_ptr<ChildrenStopped> stop_children(std::chrono::milliseconds grace) {
    // Comes before the signals, so a child being forked right now is either listed in time for
    // them or killed by track().
    auto guard = std::make_unique<ChildrenStopped>();
    auto& lg = live_groups();
    {
        std::lock_guard<std::mutex> lock(lg.mutex);
        for (pid_t pgid : lg.groups) ::killpg(pgid, SIGTERM);
    }
    // An ended child is seen here before its waiter reaps it, so nobody has to wake this loop.
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(lg.mutex);
            bool all_ended = true;
            for (pid_t pgid : lg.groups) all_ended = all_ended && has_ended(pgid);
            if (all_ended || std::chrono::steady_clock::now() >= until) {
                // Also sent when the leaders have ended, for members of a listed group that
                // outlived its leader.
                for (pid_t pgid : lg.groups) ::killpg(pgid, SIGKILL);
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return guard;
}

std::int64_t resident_bytes(pid_t pid) {
    auto status = read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return 0;
    auto at = status->find("\nVmRSS:");
    if (at == std::string::npos) return 0;
    // 7 is the length of "\nVmRSS:", and strtoll skips the blanks that follow. A figure of 2048
    // gives 2097152 bytes.
    return std::strtoll(status->c_str() + at + 7, nullptr, 10) * 1024;  // the figure is in kB
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      reaped_(other.reaped_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Kills and reaps a child this object still holds, so assigning over a running one ends
        // it. Rebuilding in place relies on the move constructor being noexcept.
        this->~Child();
        new (this) Child(std::move(other));
    }
    return *this;
}

// A Child dropped before it was reaped, as on an early return, takes its process group with it;
// SIGKILL cannot be caught, so the blocking reap does not wait on the child's goodwill.
Child::~Child() {
    close_fds();
    if (pid_ > 0 && !reaped_) {
        kill(SIGKILL);
        int status = 0;
        (void)reap(pid_, &status, true);
    }
}

void Child::close_fds() {
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
}

void Child::close_stdin() { close_fd(stdin_fd_); }

void Child::kill(int signal) {
    // Reaches the whole group, so helpers the child started get the signal too. Once reaped, the
    // number may belong to someone else, so nothing is sent.
    if (pid_ > 0 && !reaped_) ::killpg(pid_, signal);
}

// Does not read the pipes: a child that blocks on a full output pipe would never end, so drain the
// output first, as run_capture() does.
Result<int> Child::wait() {
    if (pid_ <= 0) return fail("no child process");
    int status = 0;
    if (reap(pid_, &status, true) < 0) return fail(std::strerror(errno));
    reaped_ = true;
    return decode_status(status);
}

Result<std::optional<int>> Child::try_wait() {
    if (pid_ <= 0) return fail("no child process");
    if (reaped_) return fail("child already reaped");
    int status = 0;
    pid_t r = reap(pid_, &status, false);
    if (r < 0) return fail(std::strerror(errno));
    if (r == 0) return std::optional<int>{};
    reaped_ = true;
    return std::optional<int>(decode_status(status));
}

// Runs a program to its end while feeding it `input` and collecting both outputs. One loop serves
// all pipes, since writing the whole input first could deadlock with a child blocked on its own
// full output. The stream modes in `base` are overwritten. There is no time limit, and a
// grandchild that keeps an output open keeps the loop going.
Result<Output> run_capture(const std::vector<std::string>& argv, const SpawnOptions& base, std::string_view input) {
    SpawnOptions options = base;
    options.stdin_mode = input.empty() ? Stdio::Null : Stdio::Pipe;
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    auto child = QTRY(spawn(argv, options));
    Output output;
    int in_fd = child.stdin_fd();
    // poll only promises some room, so a blocking write of a long input could stall here while the
    // outputs go unread.
    if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    size_t written = 0;
    bool out_open = true, err_open = true;
    char buffer[8192];
    while (out_open || err_open || (in_fd >= 0)) {
        pollfd fds[3];
        int count = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) { fds[count] = {child.stdout_fd(), POLLIN, 0}; out_i = count++; }
        if (err_open) { fds[count] = {child.stderr_fd(), POLLIN, 0}; err_i = count++; }
        if (in_fd >= 0) { fds[count] = {in_fd, POLLOUT, 0}; in_i = count++; }
        if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        auto drain = [&](int index, int fd, std::string& sink, bool& open) {
            // POLLHUP can come while data is still in the pipe, so it leads to a read too; the
            // stream counts as closed at 0 bytes or on an error other than EINTR.
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) sink.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR) open = false;
        };
        drain(out_i, child.stdout_fd(), output.out, out_open);
        drain(err_i, child.stderr_fd(), output.err, err_open);
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // A write error ends the input but not the run, as a child may stop reading early and
            // still print results. Closing stdin after the last byte is what gives the child its
            // end of input.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) {
                child.close_stdin();
                in_fd = -1;
            }
        }
    }
    // A nonzero exit code is not an error here; the caller finds it in output.status.
    output.status = QTRY(child.wait());
    return output;
}

}  // namespace quorlen::platform
