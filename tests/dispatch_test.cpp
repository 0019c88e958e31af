// Event dispatch: the log lines of each event, the state-change line, the
// order of handlers, and a burst of events.

#include <gtest/gtest.h>

#include <string>

#include "base/app.h"
#include "support/switch_fixture.h"
#include "switch/event_dispatch.h"

namespace {

using namespace test_support;
using namespace std::chrono_literals;

class EventDispatch : public switch_fixture {};

const std::string ifname0 = "main::TdmApiEventThreadFunc:: ifname: \\\\.\\DRAVIX1_IF0\n";
const std::string ifname2 = "main::TdmApiEventThreadFunc:: ifname: \\\\.\\DRAVIX1_IF2\n";

TEST_F(EventDispatch, EachEventIsLoggedExactly) {
    struct log_case {
        int port;
        sim::event event;
        std::string expected;
    };
    // Events that change nothing (no commands, no state change), so that each
    // handler's output is exactly its decode lines.
    const log_case cases[] = {
        {FXS0, sim::event(1, '5', 7, 3, 1),
         ifname0 + "main::DTMF Event: Channel: 7, Digit: 5 (Port: ROUT, Type:PRESENT)!\n"},
        {FXS0, sim::event(1, '5', 300, 0, 2),
         ifname0 + "main::DTMF Event: Channel: 300, Digit: 5 (Port: SOUT, Type:STOP)!\n"},
        {FXO0, sim::event(6, 3), ifname2 + "main::RING Event: Unknown! (0x3)\n"},
        {FXO0, sim::event(7, 1), ifname2 + "main::RING TRIP Event: RingTrip Present! (0x1)\n"},
        {FXO0, sim::event(7, 2), ifname2 + "main::RING TRIP Event: RingTrip Stop! (0x2)\n"},
        {FXO0, sim::event(7, 9), ifname2 + "main::RING TRIP Event: Unknown! (0x9)\n"},
        {FXS0, sim::event(2, 1), ifname0 + "Error:Unknown TDM API Event: 2\n"},
        {FXS0, sim::event(255, 1), ifname0 + "Error:Unknown TDM API Event: 255\n"},
    };
    for (const auto& c : cases) {
        capture.take();
        inject(c.port, c.event);
        EXPECT_EQ(capture.take(), c.expected);
        EXPECT_EQ(state(), SW_ST_RESET);
    }
}

TEST_F(EventDispatch, StateChangesAreLoggedAfterTheEvent) {
    capture.take();
    inject(FXO0, sim::event(6, 1));
    EXPECT_EQ(capture.take(), ifname2 +
                                  "main::RING Event: Ring Present! (0x1)\n"
                                  "Switch State Changed from 'SW_ST_RESET' to "
                                  "'SW_ST_PSTN_IS_RINGING'.\n");
    inject(FXO0, sim::event(6, 2));  // ignored while ringing: no state line
    EXPECT_EQ(capture.take(), ifname2 + "main::RING Event: Ring Stop! (0x2)\n");
    inject(FXS0, sim::event(3, 1));
    EXPECT_EQ(capture.take(), ifname0 + "main::RXHOOK Event: Off-hook! (0x1)\n");
    inject(FXS0, sim::event(7, 1));
    EXPECT_EQ(capture.take(), ifname0 +
                                  "main::RING TRIP Event: RingTrip Present! (0x1)\n"
                                  "Switch State Changed from 'SW_ST_PSTN_IS_RINGING' to "
                                  "'SW_ST_FXS_PORT0_TO_FXO_PORT0'.\n");
    inject(FXS0, sim::event(3, 2));
    EXPECT_EQ(capture.take(), ifname0 +
                                  "main::RXHOOK Event: On-hook! (0x2)\n"
                                  "Switch State Changed from 'SW_ST_FXS_PORT0_TO_FXO_PORT0' to "
                                  "'SW_ST_RESET'.\n");
}

TEST_F(EventDispatch, EventsHandedOffBackToBackAreHandledInOrder) {
    // Off-hook then on-hook, queued together: handled the other way round, the
    // port's hook state would end off-hook.
    ASSERT_TRUE(sw.inject(FXS0, sim::event(3, 1)));
    ASSERT_TRUE(sw.inject(FXS0, sim::event(3, 2)));
    settle();
    EXPECT_EQ(hook(FXS0), 2);
    EXPECT_EQ(commands(FXS0), (std::vector<std::string>{"dial+", "ringback-", "congestion-",
                                                        "busy-", "dial-", "ring-"}));
}

TEST_F(EventDispatch, ABurstOfEventsIsHandledInOrderWithNoneLost) {
    // Events that change nothing, each with its own channel number; then check
    // the handlers logged them all, in order, while never exceeding the bound.
    constexpr int burst = 1000;
    capture.take();
    for (int i = 0; i < burst; ++i) {
        ASSERT_TRUE(sw.inject(FXS0, sim::event(1, '7', static_cast<std::uint16_t>(i))));
        EXPECT_LE(outstanding_event_handlers(), max_outstanding_event_handlers);
    }
    settle();
    std::string out = capture.take();
    std::size_t pos = 0;
    for (int i = 0; i < burst; ++i) {
        std::string line = "main::DTMF Event: Channel: " + std::to_string(i) +
                           ", Digit: 7 (Port: SOUT, Type:STOP)!\n";
        std::size_t found = out.find(line, pos);
        ASSERT_NE(found, std::string::npos) << "event " << i << " missing or out of order";
        pos = found + line.size();
    }
    EXPECT_EQ(outstanding_event_handlers(), 0);
}

}  // namespace
