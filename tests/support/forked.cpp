/*
 * Runs a function in a forked child and collects what it writes to a pipe, how it ended and
 * whether it had to be killed. The parent reads the pipe until end of file or the time limit, and
 * only then reaps the child, so a long report cannot fill the pipe and block the writer. The
 * child's body sends its text through write_report on the descriptor it is given.
 */
#include "support/forked.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace test_support {

// A pipe may take part of the text, so the loop resumes after the bytes taken. Empty text succeeds
// without a write.
bool write_report(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

forked_result run_forked(const std::function<int(int report_fd)>& body,
                         std::chrono::milliseconds limit) {
    forked_result r;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return r;
    }
    // Whatever is buffered would otherwise be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return r;
    }
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::signal(SIGPIPE, SIG_IGN);
        const int status = body(pipe_fds[1]);
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    r.started = true;
    ::close(pipe_fds[1]);
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // The cast drops fractions, so less than a millisecond left counts as expired.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        // Each wait is capped at one second, which keeps the cast to int in range: with 2500 ms
        // left it polls for 1000, then works out the rest again.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof(buf));
        if (n > 0) {
            r.report.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;  // the child closed its end: it has ended (or is ending)
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        r.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

}  // namespace test_support
