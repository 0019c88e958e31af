// A running switch on the emulated card, in this process: the real discovery,
// ports, receive threads, event dispatch and voice bridge, with the pause after
// each command set to 0.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/card.h"
#include "support/console_capture.h"

namespace test_support {

// Port numbers of the emulated card as discovery files them.
inline constexpr int FXS0 = 0;
inline constexpr int FXS1 = 1;
inline constexpr int FXO0 = 2;
inline constexpr int FXO1 = 3;

// A command as a short word: "dial+", "ringback-", "ring+", "offhook", ...
std::string command_word(const sim::command_entry& c);

class switch_fixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Telephony commands (TDM API 34/35, port API) that `port` received after
    // the switch started, as words.
    std::vector<std::string> commands(int port) const;

    // Phone and line actions on the emulator that produce `events` driver
    // events each; they wait until the switch has handled all of them.
    void lift(int port);
    void replace(int port);
    void dial(int port, const std::string& digits);
    void inject(int port, const sim::event& e);

    // Waits until every event produced so far has been handled.
    void settle();

    int state() const;
    int hook(int port) const;

    sim::card card;
    console_capture capture;
    std::size_t events_sent = 0;       // by this test
    std::uint64_t handled_before = 0;  // events finished before this test
    std::uint64_t started_after = 0;   // card-wide command order when the switch ran
};

}  // namespace test_support
