// Keys from a terminal: read one at a time without echo and without Enter,
// and the terminal's settings restored however the program ends.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sim/card/card.h"

namespace {

using namespace std::chrono_literals;

// k716 on the slave side of a pseudo-terminal, standard output on a pipe.
class TerminalKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(card.start());
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(slave, &t), 0);
        t.c_lflag |= ICANON | ECHO;
        ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid = ::fork();
        if (pid == 0) {
            ::setenv("DRAVIX_DEVICE_DIR", card.dir().c_str(), 1);
            ::dup2(slave, 0);
            ::dup2(out[1], 1);
            ::close(master);
            ::execl(K716_BINARY, K716_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        output = out[0];
        ::fcntl(output, F_SETFL, O_NONBLOCK);
    }

    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(master);
        ::close(slave);
        ::close(output);
    }

    // Reads the program's output until it contains `needle` or 120 s pass
    // (start-up takes about eight seconds, far longer under the sanitizers).
    bool wait_for(const std::string& needle) {
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            char buf[4096];
            ssize_t n = ::read(output, buf, sizeof(buf));
            if (n > 0) {
                text.append(buf, static_cast<std::size_t>(n));
            }
            if (text.find(needle) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    tcflag_t local_flags() {
        termios t{};
        ::tcgetattr(slave, &t);
        return t.c_lflag & (ICANON | ECHO);
    }

    int wait_exit() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }

    sim::card card;
    int master = -1, slave = -1, output = -1;
    pid_t pid = -1;
    std::string text;
};

const char prompts[] = "Press 'q' to quit the program.\nPress 's' to read switch state.\n";

TEST_F(TerminalKeys, OneKeyWithoutEnterOrEchoThenTheTerminalIsRestored) {
    ASSERT_TRUE(wait_for(prompts)) << text;
    // The switch is up and waiting for a key: the terminal is in key mode.
    ASSERT_TRUE(card.wait_until([&] { return local_flags() == 0; }, 10s));
    ASSERT_EQ(::write(master, "S", 1), 1);  // no Enter
    ASSERT_TRUE(wait_for("Current Switch State: SW_ST_RESET (1)\n")) << text;
    ASSERT_EQ(::write(master, "q", 1), 1);
    int status = wait_exit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(local_flags(), static_cast<tcflag_t>(ICANON | ECHO));
    // Nothing typed was echoed back to the terminal.
    char echo[64];
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    EXPECT_LE(::read(master, echo, sizeof(echo)), 0);
}

class TerminalSignal : public TerminalKeys, public ::testing::WithParamInterface<int> {};

TEST_P(TerminalSignal, RestoredWhenTheSignalEndsTheProgram) {
    int sig = GetParam();
    ASSERT_TRUE(wait_for(prompts)) << text;
    ASSERT_TRUE(card.wait_until([&] { return local_flags() == 0; }, 10s));
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = wait_exit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    EXPECT_EQ(local_flags(), static_cast<tcflag_t>(ICANON | ECHO));
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignal, ::testing::Values(SIGINT, SIGTERM));

}  // namespace
