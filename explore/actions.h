// What the world does to the four ports, drawn at random from a seed; what
// each action does to the model's equipment and which driver events it makes.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "explore/model.h"
#include "sim/scenario/scenario.h"

namespace explore {

enum class act : int {
    lift,         // FXS handset lifted (a ring trip first when rung)
    replace,      // FXS handset replaced
    dial,         // FXS dials one digit (present and stop)
    far_dial,     // FXO: the far end of a connected line dials one digit
    ring,         // FXO: an incoming call starts ringing
    ring_pause,   // FXO: the ringing line's silent interval starts (ring stop)
    ring_resume,  // FXO: the ringing line rings again (ring present)
    abandon,      // FXO: the caller gives up before the answer
    hang_up,      // FXO: the far end of a connected line hangs up
    talk_on,      // FXO: the far end talks
    talk_off,     // FXO: the far end falls silent
    voice_gap,    // a port gives no voice records for a while, then gives them again
    wait,         // time passes
    stray,        // the driver gives a record of another status (2, 9 or unknown)
    odd_event,    // the driver gives an event of a type the switch does not know
    fault_rc,     // the port's next telephony command gets a failing return code
    fault_fail,   // ... fails outright
    fault_drop,   // ... has its connection dropped
    rx_fail,      // the port's next receive fails (its receive thread ends)
    rx_drop,      // the port's receive connection is dropped
    drop_all,     // the driver goes away: every connection dropped
};

struct action {
    act what;
    int port = 0;
    char digit = 0;
    std::uint32_t ms = 0;   // wait, voice gap
    std::uint8_t code = 0;  // stray: the record's status; odd_event: the event type
    bool operator==(const action&) const = default;
};

// The scenario statements the action is (a voice gap is three), and their
// lines ("lift IF0", "dial IF1 3", "wait 120ms", ...), one a line.
std::vector<sim::scenario::statement> statements(const action& a);
std::string statement(const action& a);

// Whether the world can do this now (a lifted phone can't be lifted, ...).
bool applicable(const model& m, const action& a);

// Applies the action to the model's equipment and returns the driver events
// the card makes for it, in order (whether or not the switch will get them);
// what the receive threads write about it goes to the model's rx_console.
std::vector<event> world_events(model& m, const action& a);

struct generator_options {
    bool faults = false;
    std::uint32_t max_wait_ms = 200;
};

// Draws one applicable action for the model as it is.
action draw(std::mt19937_64& rng, const model& m, const generator_options& o);

}  // namespace explore
