// Starts a program as a child of the test (POSIX test support): the one way
// the tests and the tools around them start one.
//
// Everything the child needs (its argument and environment arrays, its
// standard streams) is made before it starts, and posix_spawn starts it with
// no code of ours running in the child: a lock that another thread of the
// test holds at that moment (the allocator's, the environment's) cannot stop
// it. A program that cannot be started (no such file, not executable, no
// process to be had) is reported as an error naming it, never as an exit
// status. The child starts as from a shell: every signal at its default
// (whatever the test ignores, SIGPIPE for one) and none blocked, and it holds
// no descriptor of the test's but its three standard streams.
//
//   launch_options o;
//   o.argv = {DRAVIX_SIM_BINARY, "--dir", dir};
//   o.out = stream::piped();
//   child_process sim;
//   std::string error;
//   ASSERT_TRUE(launch(o, &sim, &error)) << error;
//   ... read sim.out.get() ...; sim.send_signal(SIGTERM); sim.wait();
//   EXPECT_EQ(sim.exit_status(), 0);
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace test_support {

// A descriptor that closes itself.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);  // closes the one held, then holds `fd`

  private:
    int fd_ = -1;
};

// Where one of the child's standard streams goes.
struct stream {
    enum class kind { inherit, null, pipe, fd };
    kind how = kind::inherit;
    int fd = -1;  // kind::fd: the caller's descriptor (it stays open in the caller)

    // The test's own.
    static stream inherited() { return {kind::inherit, -1}; }
    // /dev/null.
    static stream null() { return {kind::null, -1}; }
    // A pipe, its other end the caller's (child_process::in, out, err).
    static stream piped() { return {kind::pipe, -1}; }
    // The caller's descriptor `fd` (a pseudo-terminal's side, a file): 3 or
    // more, or the stream's own number.
    static stream from(int fd) { return {kind::fd, fd}; }
};

struct launch_options {
    std::vector<std::string> argv;           // argv[0]: the program's path (PATH is not searched)
    std::map<std::string, std::string> env;  // the child's environment, over this process's
    stream in = stream::null();
    stream out = stream::inherited();
    stream err = stream::inherited();
};

// A started program: its process and the caller's ends of its pipes. Destroying
// one that still runs kills it (SIGKILL) and reaps it; its pipes close.
// Use it from one thread.
class child_process {
  public:
    child_process() = default;
    ~child_process();
    child_process(child_process&& other) noexcept;
    child_process& operator=(child_process&& other) noexcept;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // The caller's ends of the pipes (invalid for a stream that is not a pipe);
    // the caller may close them at any time (in.reset()).
    unique_fd in;   // written to reach the child's standard input
    unique_fd out;  // its standard output
    unique_fd err;  // its standard error

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Reaps the child if it has ended, without waiting: true once it has ended.
    bool reap();
    // Waits until it has ended (at once when it never started).
    void wait();
    bool ended() const { return ended_; }
    // Sends `sig` while the child has not been reaped (its pid is not yet
    // free for another process); false otherwise.
    bool send_signal(int sig);
    // Once it has ended: the status it exited with, or -1 when a signal
    // ended it.
    int exit_status() const;
    // Once it has ended: the signal that ended it, or 0.
    int end_signal() const;

  private:
    friend bool launch(const launch_options& options, child_process* child, std::string* error);
    void end_now();

    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;  // the wait status, once ended_
};

// Starts options.argv[0] into `child` (which is ended first, as on
// destruction). False, with `error` naming the program and the reason, when it
// could not be started; nothing runs then.
bool launch(const launch_options& options, child_process* child, std::string* error);

}  // namespace test_support
