/*
 * Starts programs with posix_spawn and tracks each one until it is reaped. launch() first gathers
 * the stream actions, signal settings, arguments and environment, then spawns, and hands the pid
 * and the caller's pipe ends to a child_process only on success. From there child_process owns the
 * process: reap() and wait() record how it ended, and destroying or overwriting the object kills
 * and reaps one that still runs. The descriptors are held by unique_fd, so an early return closes
 * whatever pipes were already made.
 */
#include "support/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace test_support {

// The source is left holding -1, so one object closes the descriptor; the one held here before is
// closed by reset().
unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int unique_fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void unique_fd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

child_process::~child_process() {
    end_now();
}

// The source goes back to pid -1, so its destructor does not kill the process that has moved here.
child_process::child_process(child_process&& other) noexcept
    : in(std::move(other.in)),
      out(std::move(other.out)),
      err(std::move(other.err)),
      pid_(std::exchange(other.pid_, -1)),
      ended_(std::exchange(other.ended_, false)),
      status_(std::exchange(other.status_, 0)) {}

child_process& child_process::operator=(child_process&& other) noexcept {
    if (this != &other) {
        // The process held so far is killed and reaped before its pid is overwritten; otherwise
        // nothing could wait for it any more.
        end_now();
        in = std::move(other.in);
        out = std::move(other.out);
        err = std::move(other.err);
        pid_ = std::exchange(other.pid_, -1);
        ended_ = std::exchange(other.ended_, false);
        status_ = std::exchange(other.status_, 0);
    }
    return *this;
}

// Leaves the object as if newly made, ready for another launch. An ended child is not signalled,
// since its pid may already belong to another process; a running one is waited for after SIGKILL
// so that no zombie stays behind.
void child_process::end_now() {
    in.reset();
    out.reset();
    err.reset();
    if (started() && !ended_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    pid_ = -1;
    ended_ = false;
    status_ = 0;
}

bool child_process::reap() {
    if (!started() || ended_) {
        return ended_;
    }
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs; that and an error both leave the state
    // as it was.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        status_ = status;
    }
    return ended_;
}

void child_process::wait() {
    while (started() && !ended_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) {
            ended_ = true;
            status_ = status;
        } else if (r < 0 && errno != EINTR) {
            // Not a child of ours any more (reaped elsewhere): it has ended,
            // how is unknown (neither an exit nor a signal).
            ended_ = true;
            // On Linux the low seven bits of -1 match neither an exit nor a fatal signal, so
            // exit_status() gives -1 and end_signal() gives 0.
            status_ = -1;
        }
    }
}

bool child_process::send_signal(int sig) {
    return started() && !ended_ && ::kill(pid_, sig) == 0;
}

// Also -1 until reap() or wait() has seen the end: a child that has exited unnoticed still looks
// like one that runs.
int child_process::exit_status() const {
    return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int child_process::end_signal() const {
    return ended_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

namespace {

// The spawn's file actions and attributes, destroyed however launch() returns.
struct spawn_setup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    spawn_setup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~spawn_setup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;
};

// Arranges for the child's stream `n` (0, 1, 2); a pipe's caller end goes to
// `caller_end`, its child end (closed in the caller once the child runs) to
// `child_end`.
bool arrange(const stream& s, int n, spawn_setup* setup, unique_fd* caller_end,
             unique_fd* child_end, std::string* error) {
    switch (s.how) {
        case stream::kind::inherit:
            return true;
        case stream::kind::null:
            if (::posix_spawn_file_actions_addopen(&setup->actions, n, "/dev/null",
                                                   n == 0 ? O_RDONLY : O_WRONLY, 0) != 0) {
                *error = "cannot arrange /dev/null";
                return false;
            }
            return true;
        case stream::kind::pipe: {
            int ends[2];
            // Close-on-exec keeps the caller's end out of the child. A child holding the write end
            // of its own standard input would never read end of file there.
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                *error = std::string("cannot make a pipe: ") + std::strerror(errno);
                return false;
            }
            // Standard input reads from the pipe; the others write to it.
            child_end->reset(n == 0 ? ends[0] : ends[1]);
            caller_end->reset(n == 0 ? ends[1] : ends[0]);
            // The duplicate made in the child does not inherit close-on-exec, so stream `n`
            // survives the exec while the original pipe descriptors close.
            return ::posix_spawn_file_actions_adddup2(&setup->actions, child_end->get(), n) == 0;
        }
        case stream::kind::fd:
            // The actions run in stream order, so a standard number may have been replaced by the
            // time it is copied: with `out` piped, giving 1 to `err` would hand it the pipe
            // instead of the test's own output.
            if (s.fd < 0 || (s.fd <= 2 && s.fd != n)) {
                *error = "stream " + std::to_string(n) + ": descriptor " + std::to_string(s.fd) +
                         " cannot be given (a standard stream's number other than its own)";
                return false;
            }
            return ::posix_spawn_file_actions_adddup2(&setup->actions, s.fd, n) == 0;
    }
    return false;
}

// This process's environment with `extra` over it, as "NAME=value" strings.
std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Inherited entries that `extra` names are left out, so the name appears once: with TZ set
        // to UTC in `extra`, the inherited TZ entry goes and "TZ=UTC" is added below. An entry
        // without '=' is compared whole.
        if (extra.count(entry.substr(0, entry.find('='))) == 0) {
            env.push_back(entry);
        }
    }
    for (const auto& [name, value] : extra) {
        env.push_back(name + "=" + value);
    }
    return env;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into `strings`,
// which must outlive the result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    for (auto& s : strings) {
        p.push_back(s.data());
    }
    p.push_back(nullptr);
    return p;
}

}  // namespace

bool launch(const launch_options& options, child_process* child, std::string* error) {
    // This comes before any check, so a launch that fails has still ended the previous child.
    child->end_now();
    if (options.argv.empty() || options.argv[0].empty()) {
        *error = "no program to start";
        return false;
    }
    const std::string& program = options.argv[0];
    spawn_setup setup;
    unique_fd caller_ends[3];
    // These close when the function returns. If the caller kept the write end of the child's
    // output open, its reads would never reach end of file after the child has gone.
    unique_fd child_ends[3];
    const stream* streams[3] = {&options.in, &options.out, &options.err};
    for (int n = 0; n < 3; ++n) {
        if (!arrange(*streams[n], n, &setup, &caller_ends[n], &child_ends[n], error)) {
            // A failed adddup2 in arrange() sets no message.
            if (error->empty()) {
                *error = "cannot arrange stream " + std::to_string(n);
            }
            *error = "cannot start " + program + ": " + *error;
            return false;
        }
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Nothing but the three streams, whatever the test holds without
    // close-on-exec (a pseudo-terminal's other side, an emulator's sockets).
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
    // An exec resets handled signals by itself, but ignored signals and the blocked mask carry
    // over, so both are set explicitly.
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // Copied because posix_spawn takes pointers to non-const characters and `options` is const.
    std::vector<std::string> args = options.argv;
    std::vector<std::string> env = environment(options.env);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    pid_t pid = -1;
    // A failed exec comes back here as its error (the half-started child is
    // reaped by posix_spawn), like a failed fork.
    const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                 argv.data(), envp.data());
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        *error = "cannot start " + program + ": " + std::strerror(rc);
        return false;
    }
    child->pid_ = pid;
    child->in = std::move(caller_ends[0]);
    child->out = std::move(caller_ends[1]);
    child->err = std::move(caller_ends[2]);
    return true;
}

}  // namespace test_support
