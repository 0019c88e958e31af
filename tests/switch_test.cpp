// The switch state machine driven through the real dispatch by the emulated
// card's phones and lines (and raw events where the order of two events must
// be forced): the final state, the hook states, and the telephony commands each
// port received, in order.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/app.h"
#include "port/records.h"
#include "support/switch_fixture.h"

namespace {

using namespace test_support;
using words = std::vector<std::string>;

// A hook value the driver never sends; the handler stores it all the same.
constexpr std::uint8_t unknown_hook = 4;
// The values of a line's ring event.
constexpr std::uint8_t ring_present = 1;
constexpr std::uint8_t ring_stop = 2;

// A port reset on an FXS port: the five stops, in order.
const words fxs_reset = {"ringback-", "congestion-", "busy-", "dial-", "ring-"};

// Joins the lists in order, so a row can write its own commands and then fxs_reset; an empty part
// adds nothing.
words concat(std::initializer_list<words> parts) {
    words all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// One action of a scenario, held as data so that the table can list it and play() can carry it out
// later. digits matters only to dial and event only to inject; the other kinds leave both at their
// defaults.
struct step {
    enum kind { lift, replace, dial, inject } what;
    int port;
    std::string digits = {};
    sim::event event = {};
};

// This and the next functions build steps, so that a row reads as a list of actions. They do
// nothing to the switch themselves.
step lift(int port) {
    return {step::lift, port};
}
step replace(int port) {
    return {step::replace, port};
}
// The digits travel as one string and are dialed in a single step, with one wait after all of
// them.
step dial(int port, std::string digits) {
    return {step::dial, port, std::move(digits)};
}
// Gives the hook report alone, where lift() acts on the emulated phone. A row can thus place the
// hook report before the ring trip, or report a hook value on a line port.
step hook_event(int port, std::uint8_t value) {
    return {step::inject, port, {}, sim::event(3, value)};
}
// value is ring_present or ring_stop; each is a separate event, so a ringing line that pauses
// takes two steps.
step ring_event(int port, std::uint8_t value) {
    return {step::inject, port, {}, sim::event(6, value)};
}
// Used where the ring trip must come at a chosen moment, or from a port that is not the one
// ringing.
step ring_trip_event(int port) {
    return {step::inject, port, {}, sim::event(7, 1)};
}
// The digit is sent as its character code, so '9' goes as 57 and not as 9. Unlike dial(), it lets
// a row report a digit from a line port.
step digit_event(int port, char digit) {
    return {step::inject, port, {}, sim::event(1, static_cast<std::uint8_t>(digit), 1, 0, 1)};
}

// One row: the steps from the idle switch, then the state they leave, the
// telephony commands each port received, in order, and the hook state the
// FXS ports' handlers stored (on-hook unless said).
struct scenario {
    // Printed when a row fails and also turned into the test's name by scenario_name(), so its
    // opening words should tell rows apart.
    const char* name;
    std::vector<step> steps;
    int state;
    // The lists left out are still compared: a port that a row does not mention must have received
    // no telephony command at all.
    words fxs0 = {}, fxs1 = {}, fxo0 = {}, fxo1 = {};
    // Likewise checked when left out, so a row that leaves a phone lifted has to say hook_off for
    // it.
    int hook_fxs0 = hook_on, hook_fxs1 = hook_on;
};

class SwitchStateMachine : public switch_fixture {
  protected:
    // Carries out the steps one by one. Each fixture action waits until its events are handled, so
    // a step meets the state the previous one left. A failed assertion inside an action ends that
    // action only, and the loop goes on to the next step.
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

// Order is checked within a port and not between ports. In the internal call, lifting FXS0 gives
// "dial+"; digit 3 gives it "dial-" and "ringback+" and gives FXS1 "ring+"; lifting FXS1 adds
// "ringback-" and "ring-" and leaves the two connected. Digit 9 takes the line FXO0 instead,
// whichever phone dialed it. A row's position becomes part of its test name, so a row put in the
// middle renames those after it; add new ones at the end to keep names stable.
const scenario scenarios[] = {
    {.name = "off-hook gives dial tone",
     .steps = {lift(FXS0)},
     .state = SW_ST_RESET,
     .fxs0 = {"dial+"},
     .hook_fxs0 = hook_off},
    {.name = "internal call answered by the ring trip",
     .steps = {lift(FXS0), dial(FXS0, "3"), lift(FXS1)},
     .state = SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED,
     .fxs0 = {"dial+", "dial-", "ringback+", "ringback-"},
     .fxs1 = {"ring+", "ring-"},
     .hook_fxs0 = hook_off,
     .hook_fxs1 = hook_off},
    {.name = "answer's hook event before its ring trip: connected without stopping anything",
     .steps = {lift(FXS0), dial(FXS0, "3"), hook_event(FXS1, hook_off), ring_trip_event(FXS1)},
     .state = SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED,
     .fxs0 = {"dial+", "dial-", "ringback+"},
     .fxs1 = {"ring+"},
     .hook_fxs0 = hook_off,
     .hook_fxs1 = hook_off},
    {.name = "FXS1 calls FXS0 while FXS0 is on-hook",
     .steps = {lift(FXS1), dial(FXS1, "3")},
     .state = SW_ST_FXS_PORT0_TO_FXS_PORT1_DIALING,
     .fxs0 = {"ring+"},
     .fxs1 = {"dial+", "dial-", "ringback+"},
     .hook_fxs1 = hook_off},
    {.name = "busy when the other phone is off-hook (the digit's stop event repeats it)",
     .steps = {lift(FXS1), lift(FXS0), dial(FXS0, "3")},
     .state = SW_ST_RESET,
     .fxs0 = {"dial+", "busy+", "busy+"},
     .fxs1 = {"dial+"},
     .hook_fxs0 = hook_off,
     .hook_fxs1 = hook_off},
    {.name = "caller hangs up in a call: congestion for the other, then its reset",
     .steps = {lift(FXS0), dial(FXS0, "3"), lift(FXS1), replace(FXS0), replace(FXS1)},
     .state = SW_ST_RESET,
     .fxs0 = concat({{"dial+", "dial-", "ringback+", "ringback-"}, fxs_reset}),
     .fxs1 = concat({{"ring+", "ring-", "congestion+"}, fxs_reset})},
    {.name = "called party hangs up in a call: congestion for the caller",
     .steps = {lift(FXS0), dial(FXS0, "3"), lift(FXS1), replace(FXS1)},
     .state = SW_ST_RESET,
     .fxs0 = {"dial+", "dial-", "ringback+", "ringback-", "congestion+"},
     .fxs1 = concat({{"ring+", "ring-"}, fxs_reset}),
     .hook_fxs0 = hook_off},
    {.name = "caller hangs up before the answer: the called phone rings on",
     .steps = {lift(FXS0), dial(FXS0, "3"), replace(FXS0)},
     .state = SW_ST_RESET,
     .fxs0 = concat({{"dial+", "dial-", "ringback+"}, fxs_reset}),
     .fxs1 = {"ring+"}},
    {.name = "ring trip from a line port in dialing: connected, no commands",
     .steps = {lift(FXS0), dial(FXS0, "3"), ring_trip_event(FXO0)},
     .state = SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED,
     .fxs0 = {"dial+", "dial-", "ringback+"},
     .fxs1 = {"ring+"},
     .hook_fxs0 = hook_off},
    {.name = "outgoing call on 9, FXS0 hangs up: the line goes on-hook",
     .steps = {lift(FXS0), dial(FXS0, "9"), replace(FXS0)},
     .state = SW_ST_RESET,
     .fxs0 = {"dial+", "dial-"},
     .fxo0 = {"offhook", "onhook"}},
    {.name = "in a line call FXS1 lifting and hanging up changes nothing",
     .steps = {lift(FXS0), dial(FXS0, "9"), lift(FXS1), replace(FXS1)},
     .state = SW_ST_FXS_PORT0_TO_FXO_PORT0,
     .fxs0 = {"dial+", "dial-"},
     .fxo0 = {"offhook"},
     .hook_fxs0 = hook_off},
    {.name = "FXS1 dials 9: the line is bridged to FXS0, FXS0's dial tone stopped",
     .steps = {lift(FXS1), dial(FXS1, "9")},
     .state = SW_ST_FXS_PORT0_TO_FXO_PORT0,
     .fxs0 = {"dial-"},
     .fxs1 = {"dial+"},
     .fxo0 = {"offhook"},
     .hook_fxs1 = hook_off},
    {.name = "9 reported by a line port in idle seizes FXO0",
     .steps = {digit_event(FXO1, '9')},
     .state = SW_ST_FXS_PORT0_TO_FXO_PORT0,
     .fxs0 = {"dial-"},
     .fxo0 = {"offhook"}},
    {.name = "3 reported by a line port does nothing",
     .steps = {digit_event(FXO0, '3')},
     .state = SW_ST_RESET},
    {.name = "any other digit does nothing",
     .steps = {lift(FXS0), dial(FXS0, "5")},
     .state = SW_ST_RESET,
     .fxs0 = {"dial+"},
     .hook_fxs0 = hook_off},
    {.name = "digits outside idle do nothing",
     .steps = {lift(FXS0), dial(FXS0, "3"), dial(FXS0, "9")},
     .state = SW_ST_FXS_PORT0_TO_FXS_PORT1_DIALING,
     .fxs0 = {"dial+", "dial-", "ringback+"},
     .fxs1 = {"ring+"},
     .hook_fxs0 = hook_off},
    {.name = "incoming call: FXS0 rings and answers onto the line",
     .steps = {ring_event(FXO0, ring_present), ring_event(FXO0, ring_stop),
               ring_event(FXO0, ring_present), lift(FXS0)},
     .state = SW_ST_FXS_PORT0_TO_FXO_PORT0,
     .fxs0 = {"ring+", "ring-"},
     .fxo0 = {"offhook"},
     .hook_fxs0 = hook_off},
    {.name = "ring stop in idle stops FXS0's ringing",
     .steps = {ring_event(FXO0, ring_stop)},
     .state = SW_ST_RESET,
     .fxs0 = {"ring-"}},
    {.name = "a ring from FXO1 is ignored",
     .steps = {ring_event(FXO1, ring_present)},
     .state = SW_ST_RESET},
    {.name =
         "FXS1 lifted and replaced while the line rings: idle, FXS0 rings on until the next ring "
         "stop",
     .steps = {ring_event(FXO0, ring_present), lift(FXS1), replace(FXS1),
               ring_event(FXO0, ring_stop), ring_event(FXO0, ring_present)},
     .state = SW_ST_PSTN_IS_RINGING,
     .fxs0 = {"ring+", "ring-", "ring+"},
     .fxs1 = concat({{}, fxs_reset})},
    {.name = "hook value 4 is stored and resets the port",
     .steps = {hook_event(FXS0, unknown_hook)},
     .state = SW_ST_RESET,
     .fxs0 = fxs_reset,
     .hook_fxs0 = unknown_hook},
    {.name = "in idle a line port's off-hook report gets dial tone, its on-hook report a reset",
     .steps = {hook_event(FXO1, hook_off), hook_event(FXO1, hook_on)},
     .state = SW_ST_RESET,
     .fxo1 = {"dial+", "onhook"}},
    {.name = "lift and replace in idle: dial tone, then the reset",
     .steps = {lift(FXS0), replace(FXS0)},
     .state = SW_ST_RESET,
     .fxs0 = concat({{"dial+"}, fxs_reset})},
};

// GoogleTest names a row by its description, not its bytes.
void PrintTo(const scenario& s, std::ostream* os) {
    *os << s.name;
}

// Adds the table row as the parameter; GoogleTest builds a new fixture for each row, so each
// starts and stops a switch of its own.
class SwitchScenario : public SwitchStateMachine, public ::testing::WithParamInterface<scenario> {};

TEST_P(SwitchScenario, EventsGiveStateAndCommands) {
    const scenario& s = GetParam();
    // Returns with the last step's events handled, so the checks below read the final state.
    play(s.steps);
    // Expectations rather than assertions, so a failing row reports its state, hooks and all four
    // command lists together.
    EXPECT_EQ(state(), s.state);
    // Hook states are compared for the two phones only; what a line port's handler stored is not
    // looked at.
    EXPECT_EQ(hook(FXS0), s.hook_fxs0);
    EXPECT_EQ(hook(FXS1), s.hook_fxs1);
    // The lists must agree in length and order, so a repeated command counts: the busy row expects
    // "busy+" twice.
    EXPECT_EQ(commands(FXS0), s.fxs0);
    EXPECT_EQ(commands(FXS1), s.fxs1);
    EXPECT_EQ(commands(FXO0), s.fxo0);
    EXPECT_EQ(commands(FXO1), s.fxo1);
}

// GoogleTest needs unique names made of letters, digits and underscores. The first row, "off-hook
// gives dial tone", becomes "0_off_hook_gives_dial_tone"; the index keeps names apart even where
// the cut at 40 characters leaves two descriptions alike.
std::string scenario_name(const ::testing::TestParamInfo<scenario>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        // std::isalnum is undefined for negative values, which a plain char can hold; hence the
        // cast.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return std::to_string(info.index) + "_" + name.substr(0, 40);
}

// Makes one test per row, named like
// "Table/SwitchScenario.EventsGiveStateAndCommands/0_off_hook_gives_dial_tone", which a test
// filter can pick out alone.
INSTANTIATE_TEST_SUITE_P(Table, SwitchScenario, ::testing::ValuesIn(scenarios), scenario_name);

}  // namespace
