// A GoogleTest fixture around the running switch (support/running_switch.h):
// started on the default card before each test, with the console captured,
// and stopped after it. Card actions wait until the switch has handled the
// events they gave.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/card/card.h"
#include "support/console_capture.h"
#include "support/running_switch.h"

namespace test_support {

class switch_fixture : public ::testing::Test {
  protected:
    explicit switch_fixture(running_switch::options options = {});

    void SetUp() override;
    void TearDown() override;

    // Telephony commands (TDM API 34/35, port API) that `port` received after
    // the switch started, as words.
    std::vector<std::string> commands(int port) const;

    // Phone and line actions on the emulator; they wait until the switch has
    // handled every event they gave.
    void lift(int port);
    void replace(int port);
    void dial(int port, const std::string& digits);
    void inject(int port, const sim::event& e);

    // Waits until every event produced so far has been handled.
    void settle();

    int state() const;
    int hook(int port) const;

    console_capture capture;  // made before the switch starts: sees all its output
    running_switch sw;
    sim::card& card;
};

}  // namespace test_support
