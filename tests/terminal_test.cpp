// Keys from a terminal: read one at a time without echo and without Enter,
// and the terminal's settings restored however the program ends.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sim/card/card.h"
#include "support/launcher.h"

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
        test_support::launch_options o;
        o.argv = {K716_BINARY};
        o.env = {{"DRAVIX_DEVICE_DIR", card.dir()}};
        o.in = test_support::stream::from(slave);
        o.out = test_support::stream::piped();
        std::string error;
        ASSERT_TRUE(test_support::launch(o, &program, &error)) << error;
        ::fcntl(program.out.get(), F_SETFL, O_NONBLOCK);
    }

    void TearDown() override {
        program = {};  // killed if it still runs
        ::close(master);
        ::close(slave);
    }

    // Reads the program's output until it contains `needle` or 120 s pass
    // (start-up takes about eight seconds, far longer under the sanitizers).
    bool wait_for(const std::string& needle) {
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            char buf[4096];
            ssize_t n = ::read(program.out.get(), buf, sizeof(buf));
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

    sim::card card;
    int master = -1, slave = -1;
    test_support::child_process program;  // k716, its standard output on a pipe
    std::string text;
};

// The second of the first prompts: the switch waits for a key once it is out.
// (The last receive thread's start line may come between the two prompts.)
const char prompts[] = "Press 's' to read switch state.\n";

TEST_F(TerminalKeys, OneKeyWithoutEnterOrEchoThenTheTerminalIsRestored) {
    ASSERT_TRUE(wait_for(prompts)) << text;
    // The switch is up and waiting for a key: the terminal is in key mode.
    ASSERT_TRUE(card.wait_until([&] { return local_flags() == 0; }, 10s));
    ASSERT_EQ(::write(master, "S", 1), 1);  // no Enter
    ASSERT_TRUE(wait_for("Current Switch State: SW_ST_RESET (1)\n")) << text;
    ASSERT_EQ(::write(master, "q", 1), 1);
    program.wait();
    EXPECT_EQ(program.exit_status(), 0) << "signal " << program.end_signal();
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
    ASSERT_TRUE(program.send_signal(sig));
    program.wait();
    EXPECT_EQ(program.end_signal(), sig) << "exit status " << program.exit_status();
    EXPECT_EQ(local_flags(), static_cast<tcflag_t>(ICANON | ECHO));
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignal, ::testing::Values(SIGINT, SIGTERM));

}  // namespace
