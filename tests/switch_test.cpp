// The switch state machine driven through the real dispatch by the emulated
// card's phones and lines (and raw events where the order of two events must
// be forced): the final state, the hook states, and the telephony commands each
// port received, in order.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/switch_fixture.h"

namespace {

using namespace test_support;
using words = std::vector<std::string>;

// A port reset on an FXS port: the five stops, in order.
const words fxs_reset = {"ringback-", "congestion-", "busy-", "dial-", "ring-"};

words concat(std::initializer_list<words> parts) {
    words all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

struct step {
    enum kind { lift, replace, dial, inject } what;
    int port;
    std::string digits = {};
    sim::event event = {};
};

step lift(int port) {
    return {step::lift, port};
}
step replace(int port) {
    return {step::replace, port};
}
step dial(int port, std::string digits) {
    return {step::dial, port, std::move(digits)};
}
step hook_event(int port, std::uint8_t value) {
    return {step::inject, port, {}, sim::event(3, value)};
}
step ring_event(int port, std::uint8_t value) {
    return {step::inject, port, {}, sim::event(6, value)};
}
step ring_trip_event(int port) {
    return {step::inject, port, {}, sim::event(7, 1)};
}
step digit_event(int port, char digit) {
    return {step::inject, port, {}, sim::event(1, static_cast<std::uint8_t>(digit), 1, 0, 1)};
}

struct scenario {
    const char* name;
    std::vector<step> steps;
    int final_state;
    words fxs0, fxs1, fxo0, fxo1;
    int hook_fxs0 = 2, hook_fxs1 = 2;
};

class SwitchStateMachine : public switch_fixture {
  protected:
    void play(const std::vector<step>& steps) {
        for (const auto& s : steps) {
            switch (s.what) {
                case step::lift:
                    switch_fixture::lift(s.port);
                    break;
                case step::replace:
                    switch_fixture::replace(s.port);
                    break;
                case step::dial:
                    switch_fixture::dial(s.port, s.digits);
                    break;
                case step::inject:
                    switch_fixture::inject(s.port, s.event);
                    break;
            }
        }
    }
};

const scenario scenarios[] = {
    {"off-hook gives dial tone", {lift(FXS0)}, 1, {"dial+"}, {}, {}, {}, 1, 2},
    {"internal call answered by the ring trip",
     {lift(FXS0), dial(FXS0, "3"), lift(FXS1)},
     3,
     {"dial+", "dial-", "ringback+", "ringback-"},
     {"ring+", "ring-"},
     {},
     {},
     1,
     1},
    {"answer's hook event before its ring trip: connected without stopping anything",
     {lift(FXS0), dial(FXS0, "3"), hook_event(FXS1, 1), ring_trip_event(FXS1)},
     3,
     {"dial+", "dial-", "ringback+"},
     {"ring+"},
     {},
     {},
     1,
     1},
    {"FXS1 calls FXS0 while FXS0 is on-hook",
     {lift(FXS1), dial(FXS1, "3")},
     2,
     {"ring+"},
     {"dial+", "dial-", "ringback+"},
     {},
     {},
     2,
     1},
    {"busy when the other phone is off-hook (the digit's stop event repeats it)",
     {lift(FXS1), lift(FXS0), dial(FXS0, "3")},
     1,
     {"dial+", "busy+", "busy+"},
     {"dial+"},
     {},
     {},
     1,
     1},
    {"caller hangs up in a call: congestion for the other, then its reset",
     {lift(FXS0), dial(FXS0, "3"), lift(FXS1), replace(FXS0), replace(FXS1)},
     1,
     concat({{"dial+", "dial-", "ringback+", "ringback-"}, fxs_reset}),
     concat({{"ring+", "ring-", "congestion+"}, fxs_reset}),
     {},
     {}},
    {"called party hangs up in a call: congestion for the caller",
     {lift(FXS0), dial(FXS0, "3"), lift(FXS1), replace(FXS1)},
     1,
     {"dial+", "dial-", "ringback+", "ringback-", "congestion+"},
     concat({{"ring+", "ring-"}, fxs_reset}),
     {},
     {},
     1,
     2},
    {"caller hangs up before the answer: the called phone rings on",
     {lift(FXS0), dial(FXS0, "3"), replace(FXS0)},
     1,
     concat({{"dial+", "dial-", "ringback+"}, fxs_reset}),
     {"ring+"},
     {},
     {}},
    {"ring trip from a line port in dialing: connected, no commands",
     {lift(FXS0), dial(FXS0, "3"), ring_trip_event(FXO0)},
     3,
     {"dial+", "dial-", "ringback+"},
     {"ring+"},
     {},
     {},
     1,
     2},
    {"outgoing call on 9, FXS0 hangs up: the line goes on-hook",
     {lift(FXS0), dial(FXS0, "9"), replace(FXS0)},
     1,
     {"dial+", "dial-"},
     {},
     {"offhook", "onhook"},
     {}},
    {"in a line call FXS1 lifting and hanging up changes nothing",
     {lift(FXS0), dial(FXS0, "9"), lift(FXS1), replace(FXS1)},
     5,
     {"dial+", "dial-"},
     {},
     {"offhook"},
     {},
     1,
     2},
    {"FXS1 dials 9: the line is bridged to FXS0, FXS0's dial tone stopped",
     {lift(FXS1), dial(FXS1, "9")},
     5,
     {"dial-"},
     {"dial+"},
     {"offhook"},
     {},
     2,
     1},
    {"9 reported by a line port in idle seizes FXO0",
     {digit_event(FXO1, '9')},
     5,
     {"dial-"},
     {},
     {"offhook"},
     {}},
    {"3 reported by a line port does nothing", {digit_event(FXO0, '3')}, 1, {}, {}, {}, {}},
    {"any other digit does nothing", {lift(FXS0), dial(FXS0, "5")}, 1, {"dial+"}, {}, {}, {}, 1, 2},
    {"digits outside idle do nothing",
     {lift(FXS0), dial(FXS0, "3"), dial(FXS0, "9")},
     2,
     {"dial+", "dial-", "ringback+"},
     {"ring+"},
     {},
     {},
     1,
     2},
    {"incoming call: FXS0 rings and answers onto the line",
     {ring_event(FXO0, 1), ring_event(FXO0, 2), ring_event(FXO0, 1), lift(FXS0)},
     5,
     {"ring+", "ring-"},
     {},
     {"offhook"},
     {},
     1,
     2},
    {"ring stop in idle stops FXS0's ringing", {ring_event(FXO0, 2)}, 1, {"ring-"}, {}, {}, {}},
    {"a ring from FXO1 is ignored", {ring_event(FXO1, 1)}, 1, {}, {}, {}, {}},
    {"FXS1 lifted and replaced while the line rings: idle, FXS0 rings on until the next ring "
     "stop",
     {ring_event(FXO0, 1), lift(FXS1), replace(FXS1), ring_event(FXO0, 2), ring_event(FXO0, 1)},
     4,
     {"ring+", "ring-", "ring+"},
     concat({{}, fxs_reset}),
     {},
     {}},
    {"hook value 4 is stored and resets the port",
     {hook_event(FXS0, 4)},
     1,
     fxs_reset,
     {},
     {},
     {},
     4,
     2},
    {"in idle a line port's off-hook report gets dial tone, its on-hook report a reset",
     {hook_event(FXO1, 1), hook_event(FXO1, 2)},
     1,
     {},
     {},
     {},
     {"dial+", "onhook"}},
    {"lift and replace in idle: dial tone, then the reset",
     {lift(FXS0), replace(FXS0)},
     1,
     concat({{"dial+"}, fxs_reset}),
     {},
     {},
     {}},
};

class SwitchScenario : public SwitchStateMachine, public ::testing::WithParamInterface<scenario> {};

TEST_P(SwitchScenario, EventsGiveStateAndCommands) {
    const scenario& s = GetParam();
    play(s.steps);
    EXPECT_EQ(state(), s.final_state);
    EXPECT_EQ(hook(FXS0), s.hook_fxs0);
    EXPECT_EQ(hook(FXS1), s.hook_fxs1);
    EXPECT_EQ(commands(FXS0), s.fxs0);
    EXPECT_EQ(commands(FXS1), s.fxs1);
    EXPECT_EQ(commands(FXO0), s.fxo0);
    EXPECT_EQ(commands(FXO1), s.fxo1);
}

std::string scenario_name(const ::testing::TestParamInfo<scenario>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return std::to_string(info.index) + "_" + name.substr(0, 40);
}

INSTANTIATE_TEST_SUITE_P(Table, SwitchScenario, ::testing::ValuesIn(scenarios), scenario_name);

}  // namespace
