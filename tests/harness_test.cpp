// The harness's process launcher (support/launcher.h) and what runs programs
// with it: a program that cannot be started is reported as such, naming it,
// by the launcher, run_process and run_duet alike; the child starts as from a
// shell (default signals, none blocked, only its three streams, the
// environment asked for) whatever the test holds; and a child left running
// is killed and reaped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/duet.h"
#include "support/launcher.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using test_support::child_process;
using test_support::launch;
using test_support::launch_options;
using test_support::stream;
using test_support::temp_dir;

const char shell[] = "/bin/sh";

// Runs `script` in the shell with the given streams; its output collected.
struct shell_run {
    child_process child;
    std::string output;
    std::string error;
};

shell_run run_shell(const std::string& script, launch_options o = {}) {
    shell_run r;
    o.argv = {shell, "-c", script};
    o.out = stream::piped();
    if (!launch(o, &r.child, &r.error)) {
        return r;
    }
    char buf[512];
    for (ssize_t n; (n = ::read(r.child.out.get(), buf, sizeof(buf))) != 0;) {
        if (n > 0) {
            r.output.append(buf, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    r.child.wait();
    return r;
}

// ---------------------------------------------------------------------------
// What cannot be started.

struct refusal_case {
    const char* name;
    const char* program;  // under the case's directory unless it starts with '/'
    int in_fd;            // the descriptor given as standard input (-1: none)
    const char* error;    // what the error says
};

void PrintTo(const refusal_case& c, std::ostream* os) {
    *os << c.name;
}

class LaunchRefused : public ::testing::TestWithParam<refusal_case> {};

TEST_P(LaunchRefused, ReportedAsAnErrorNamingTheProgram) {
    const refusal_case& c = GetParam();
    temp_dir dir("k716-launch");
    ASSERT_FALSE(dir.path.empty());
    // A file that is not executable, and a directory.
    std::ofstream(dir.file("plain")) << "#!/bin/sh\nexit 0\n";
    ::chmod(dir.file("plain").c_str(), 0644);
    ::mkdir(dir.file("folder").c_str(), 0755);

    launch_options o;
    if (*c.program != '\0') {
        o.argv = {*c.program == '/' ? std::string(c.program) : dir.file(c.program)};
    }
    if (c.in_fd >= 0) {
        o.in = stream::from(c.in_fd);
    }
    child_process child;
    std::string error;
    EXPECT_FALSE(launch(o, &child, &error));
    EXPECT_FALSE(child.started());
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (!o.argv.empty()) {
        EXPECT_NE(error.find(o.argv[0]), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchRefused,
    ::testing::Values(refusal_case{"missing", "no-such-program", -1, "No such file or directory"},
                      refusal_case{"not_executable", "plain", -1, "Permission denied"},
                      refusal_case{"directory", "folder", -1, "Permission denied"},
                      refusal_case{"no_program", "", -1, "no program to start"},
                      refusal_case{"another_standard_stream", shell, 1, "descriptor 1"}),
    [](const auto& i) { return std::string(i.param.name); });

// Before, a missing program ran as a child that exited with 127, which a test
// read as the program's own exit status.
TEST(RunProcess, AProgramThatCannotStartIsAnErrorNotAnExitStatus) {
    auto r = test_support::run_process({"/nonexistent/k716-missing"}, {});
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.error.find("/nonexistent/k716-missing"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("No such file or directory"), std::string::npos) << r.error;
}

TEST(RunProcess, FeedsInputAndCollectsOutputAndStatus) {
    test_support::process_options o;
    o.input = "one\ntwo\n";
    auto r = test_support::run_process({shell, "-c", "cat; exit 3"}, o);
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.output, "one\ntwo\n");
    EXPECT_EQ(r.exit_status, 3);
}

// Before, a missing emulator was seen only as "ended before serving the card".
TEST(RunDuet, AMissingProgramIsNamedInTheFailure) {
    struct {
        std::string program, emulator, missing;
    } cases[] = {
        {"/bin/true", "/nonexistent/dravix-sim-missing", "/nonexistent/dravix-sim-missing"},
        {"/nonexistent/k716-missing", DRAVIX_SIM_BINARY, "/nonexistent/k716-missing"},
    };
    for (const auto& c : cases) {
        test_support::duet_options o;
        auto r = test_support::run_duet(c.program, c.emulator, o);
        EXPECT_NE(r.failure.find("cannot start " + c.missing + ": No such file or directory"),
                  std::string::npos)
            << r.report();
        EXPECT_EQ(r.program.exit_status, -1) << r.report();
    }
}

// ---------------------------------------------------------------------------
// What the child starts with.

TEST(Launch, TheChildGetsTheEnvironmentAskedForOverTheTests) {
    ASSERT_EQ(::setenv("K716_LAUNCH_KEPT", "kept", 1), 0);
    ASSERT_EQ(::setenv("K716_LAUNCH_OVER", "old", 1), 0);
    launch_options o;
    o.env = {{"K716_LAUNCH_OVER", "new"}, {"K716_LAUNCH_ADDED", "a=b c"}};
    auto r = run_shell(R"(printf '%s|%s|%s' "$K716_LAUNCH_KEPT" "$K716_LAUNCH_OVER" )"
                       R"("$K716_LAUNCH_ADDED")",
                       o);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.output, "kept|new|a=b c");
    EXPECT_EQ(r.child.exit_status(), 0);
    // This process's environment is left as it was.
    EXPECT_STREQ(std::getenv("K716_LAUNCH_OVER"), "old");
    EXPECT_EQ(std::getenv("K716_LAUNCH_ADDED"), nullptr);
    ::unsetenv("K716_LAUNCH_KEPT");
    ::unsetenv("K716_LAUNCH_OVER");
}

// The test ignores or blocks a signal; the child does not. (The duet's
// programs inherited the harness's ignored SIGPIPE, so a program's own
// handling of a reader gone away was never tried.)
struct signal_case {
    const char* name;
    int sig;
    const char* shell_name;  // as the shell's kill names it
    bool blocked;            // blocked in the launching thread; else ignored by the process
};

void PrintTo(const signal_case& c, std::ostream* os) {
    *os << c.name;
}

class LaunchSignals : public ::testing::TestWithParam<signal_case> {
  protected:
    void SetUp() override {
        ::sigaction(GetParam().sig, nullptr, &saved_action_);
        ::pthread_sigmask(SIG_SETMASK, nullptr, &saved_mask_);
    }
    void TearDown() override {
        ::sigaction(GetParam().sig, &saved_action_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    }

  private:
    struct sigaction saved_action_ {};
    sigset_t saved_mask_{};
};

TEST_P(LaunchSignals, TheChildStartsWithTheSignalAtItsDefault) {
    const signal_case& c = GetParam();
    if (c.blocked) {
        sigset_t one;
        ::sigemptyset(&one);
        ::sigaddset(&one, c.sig);
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &one, nullptr), 0);
    } else {
        ASSERT_NE(::signal(c.sig, SIG_IGN), SIG_ERR);
    }
    // A shell cannot undo a signal ignored on entry: it then exits 0.
    auto r = run_shell(std::string("kill -s ") + c.shell_name + " $$; exit 0");
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.child.end_signal(), c.sig) << "exit status " << r.child.exit_status();
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchSignals,
                         ::testing::Values(signal_case{"sigpipe_ignored", SIGPIPE, "PIPE", false},
                                           signal_case{"sigterm_ignored", SIGTERM, "TERM", false},
                                           signal_case{"sigusr1_blocked", SIGUSR1, "USR1", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// A descriptor of the test's without close-on-exec (a pseudo-terminal's other
// side, a socket) does not reach the child: the test sees its pipe's end at
// once, though the child still runs.
TEST(Launch, TheChildHoldsNoDescriptorOfTheTestsButItsStreams) {
    int leak[2];
    ASSERT_EQ(::pipe(leak), 0);
    launch_options o;
    o.argv = {shell, "-c", "read line"};
    o.in = stream::piped();
    child_process child;
    std::string error;
    ASSERT_TRUE(launch(o, &child, &error)) << error;
    ::close(leak[1]);
    pollfd p{leak[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_NE(p.revents & POLLHUP, 0) << "the child holds the pipe's write end";
    ::close(leak[0]);
    EXPECT_FALSE(child.reap());  // still waiting for its line
    child.in.reset();
    child.wait();
    EXPECT_EQ(child.exit_status(), 1);  // end of input
}

// Each kind of standard input, read back through standard output or standard
// error.
TEST(Launch, StandardStreamsGoWhereAsked) {
    temp_dir dir("k716-launch");
    ASSERT_FALSE(dir.path.empty());
    std::ofstream(dir.file("in")) << "from a file\n";
    const int file = ::open(dir.file("in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);

    launch_options from_file;
    from_file.in = stream::from(file);  // close-on-exec here, not in the child
    auto r = run_shell("cat", from_file);
    EXPECT_EQ(r.output, "from a file\n");
    ::close(file);

    auto nothing = run_shell("cat");  // standard input /dev/null by default
    EXPECT_EQ(nothing.output, "");
    EXPECT_EQ(nothing.child.exit_status(), 0);

    launch_options piped;
    piped.argv = {shell, "-c", "cat >&2"};
    piped.in = stream::piped();
    piped.err = stream::piped();
    child_process child;
    std::string error;
    ASSERT_TRUE(launch(piped, &child, &error)) << error;
    EXPECT_FALSE(child.out.valid());
    ASSERT_EQ(::write(child.in.get(), "both ways", 9), 9);
    child.in.reset();
    std::string back;
    char buf[64];
    for (ssize_t n; (n = ::read(child.err.get(), buf, sizeof(buf))) > 0;) {
        back.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(back, "both ways");
    child.wait();
    EXPECT_EQ(child.exit_status(), 0);
}

// A child still running when its owner goes (a failed assertion returns
// early) is killed and reaped: no process is left behind.
TEST(Launch, AChildLeftRunningIsKilledAndReaped) {
    pid_t pid = -1;
    {
        launch_options o;
        o.argv = {shell, "-c", "read line"};
        o.in = stream::piped();
        child_process child;
        std::string error;
        ASSERT_TRUE(launch(o, &child, &error)) << error;
        pid = child.pid();
        EXPECT_FALSE(child.reap());
    }
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
