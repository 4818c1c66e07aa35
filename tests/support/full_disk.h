#pragma once
// A disk that takes no more bytes, without root: writes past a size limit into any file fail
// (EFBIG, with SIGXFSZ ignored), as on a full disk. The limit holds for the whole process: either
// a forked child's, or this process's for the length of one call.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace quorlen::testing {

// Runs `body` in a forked child with files limited to `limit` bytes, and returns what it answered
// ("child failed" when it did not end normally).
inline std::string with_file_size_limit(rlim_t limit, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit r{};
        ::getrlimit(RLIMIT_FSIZE, &r);
        r.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &r);
        const std::string answer = body();
        ssize_t ignored = ::write(fds[1], answer.data(), answer.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return answer;
}

// Runs `body` in this process with files limited to `limit` bytes, then lifts the limit. For a
// test whose program has threads of its own: a forked child inherits a lock another thread held at
// the fork (the database's, the allocator's) and can wait for it forever.
inline std::string with_file_size_limit_here(rlim_t limit, const std::function<std::string()>& body) {
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    auto* const handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit r = before;
    r.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &r);
    std::string answer = body();
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, handler);
    return answer;
}

}  // namespace quorlen::testing
