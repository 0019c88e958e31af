#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace test_support {

process_result run_process(const std::vector<std::string>& argv, const process_options& options) {
    process_result result;
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return result;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        for (const auto& [k, v] : options.env) {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::signal(SIGPIPE, SIG_IGN);

    int in_fd = in_pipe[1];
    std::string pending = options.input;
    std::size_t next_piece = 0;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool out_open = true;
    while (out_open) {
        // Queue the next conditional piece once its marker has been seen.
        while (pending.empty() && next_piece < options.input_after.size() &&
               result.output.find(options.input_after[next_piece].first) != std::string::npos) {
            pending = options.input_after[next_piece].second;
            ++next_piece;
        }
        if (in_fd >= 0 && pending.empty() && next_piece >= options.input_after.size()) {
            ::close(in_fd);
            in_fd = -1;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        int wait_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        pollfd fds[2];
        int nfds = 0;
        fds[nfds++] = {out_pipe[0], POLLIN, 0};
        if (in_fd >= 0 && !pending.empty()) {
            fds[nfds++] = {in_fd, POLLOUT, 0};
        }
        int rc = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms < 100 ? wait_ms : 100);
        if (rc < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            ssize_t n = ::read(out_pipe[0], buf, sizeof(buf));
            if (n > 0) {
                result.output.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                out_open = false;
            }
        }
        if (nfds > 1 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(in_fd, pending.data(), pending.size());
            if (n > 0) {
                pending.erase(0, static_cast<std::size_t>(n));
            } else {
                pending.clear();
            }
        }
    }
    if (in_fd >= 0) {
        ::close(in_fd);
    }
    ::close(out_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!result.timed_out && WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace test_support
