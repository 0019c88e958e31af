/*
 * Turns one abstract explorer action into three matching things: scenario statements that carry it
 * out, the model changes and events expected from it, and a yes or no on whether the model's
 * present state allows it. draw picks a random action among those applicable accepts, but leaves
 * the model untouched, so world_events has to be applied before the next draw can see the effect.
 * statements and world_events switch over the same actions and must be changed together, or the
 * model drifts from what the scenario does.
 */
#include "explore/actions.h"

#include "sim/scenario/writer.h"

namespace explore {

namespace {

namespace sc = sim::scenario;

// Indexed from 0 to 15 by draw, so the string must keep at least sixteen characters.
const char* const digits = "0123456789*#ABCD";

// The fault is matched by the port's own management code and fires once, which agrees with the
// single pending fault the model keeps per port.
sc::add_fault command_fault(int port, sim::fault::effect what) {
    sim::fault f;
    f.port = port;
    f.mgmt_code = fault_code(port);
    f.what = what;
    f.times = 1;
    return {f};
}

// Matched by the receive request instead of a management code, so it strikes the port's receive
// path and not a command; it too fires once.
sc::add_fault receive_fault(int port, sim::fault::effect what) {
    sim::fault f;
    f.port = port;
    f.request = sim::control::receive;
    f.what = what;
    f.times = 1;
    return {f};
}

}  // namespace

// The statements are returned in the order they must run. Most actions need one; a value outside
// the enumeration gives an empty list.
std::vector<sim::scenario::statement> statements(const action& a) {
    const int p = a.port;
    switch (a.what) {
        case act::lift:
            return {sc::lift{p}};
        case act::replace:
            return {sc::replace{p}};
        case act::dial:
            return {sc::dial{p, std::string(1, a.digit)}};
        case act::far_dial:
            return {sc::far_dial{p, std::string(1, a.digit)}};
        case act::ring:
            return {sc::ring{p}};
        case act::ring_pause:
            return {sc::inject_event{p, sim::event(sim::event_type::ring, 2)}};
        case act::ring_resume:
            return {sc::inject_event{p, sim::event(sim::event_type::ring, 1)}};
        case act::abandon:
            return {sc::abandon{p}};
        case act::hang_up:
            return {sc::hang_up{p}};
        case act::talk_on:
            return {sc::talk{p, true}};
        case act::talk_off:
            return {sc::talk{p, false}};
        case act::voice_gap:
            // The closing statement is what brings the voice back: the model keeps no record of a
            // gap, so a pause left open would go unnoticed by later actions.
            return {sc::voice_pause{p, true}, sc::wait{a.ms}, sc::voice_pause{p, false}};
        case act::wait:
            return {sc::wait{a.ms}};
        case act::stray: {
            // A full-size record of zeros in which only the first byte, the status, is set from
            // the action's code.
            sc::inject_record r{p, std::vector<unsigned char>(sim::rxtx::size, 0)};
            r.record[0] = a.code;
            return {r};
        }
        case act::odd_event:
            return {sc::inject_event{p, sim::event(a.code, 0)}};
        case act::fault_rc:
            return {command_fault(p, sim::fault::effect::return_code)};
        case act::fault_fail:
            return {command_fault(p, sim::fault::effect::fail_request)};
        case act::fault_drop:
            return {command_fault(p, sim::fault::effect::drop)};
        case act::rx_fail:
            return {receive_fault(p, sim::fault::effect::fail_request)};
        case act::rx_drop:
            return {receive_fault(p, sim::fault::effect::drop)};
        case act::drop_all:
            return {sc::drop_all{}};
    }
    return {};
}

// Statements are joined by newlines with none at the end, so a voice gap gives three lines and a
// lift gives one.
std::string statement(const action& a) {
    std::string out;
    for (const sim::scenario::statement& s : statements(a)) {
        out += (out.empty() ? "" : "\n") + sim::scenario::to_text(s);
    }
    return out;
}

// Only reads the model. The port is used as an index before the action is looked at, so it must be
// valid even for actions that concern no single port, such as drop_all.
bool applicable(const model& m, const action& a) {
    const port_model& p = m.ports[static_cast<std::size_t>(a.port)];
    const bool fxs = is_fxs(a.port);
    switch (a.what) {
        case act::lift:
            return fxs && !p.off_hook;
        case act::replace:
            return fxs && p.off_hook;
        case act::dial:
            return fxs && p.off_hook;
        case act::far_dial:
            return !fxs && p.ln == line::connected;
        case act::ring:
            // A line whose connected call was hung up is left disconnected by world_events, so it
            // cannot ring again until its state is back to idle.
            return !fxs && p.ln == line::idle && !p.off_hook;
        case act::ring_pause:
            return !fxs && p.ln == line::ringing && p.ring_phase_on;
        case act::ring_resume:
            return !fxs && p.ln == line::ringing && !p.ring_phase_on;
        case act::abandon:
            return !fxs && p.ln == line::ringing;
        case act::hang_up:
            return !fxs && (p.ln == line::connected || p.ln == line::ringing);
        case act::talk_on:
        case act::talk_off:
            return !fxs;
        case act::voice_gap:
            return true;
        case act::wait:
            return true;
        case act::stray:
        case act::odd_event:
            return p.rx_alive;
        case act::fault_rc:
        case act::fault_fail:
        case act::fault_drop:
            // One command fault at a time: world_events sets pending, and while it stays set no
            // second fault is offered for that port.
            return p.pending == cmd_fault::none && p.mgmt_alive;
        case act::rx_fail:
        case act::rx_drop:
            return p.rx_alive && p.tx_alive;
        case act::drop_all:
            return true;
    }
    return false;
}

// Expects an action that applicable has accepted, and mostly does not check again. Changes the
// model in place and returns the events in the order they are expected; console lines go to the
// model's rx_console instead.
std::vector<event> world_events(model& m, const action& a) {
    port_model& p = m.ports[static_cast<std::size_t>(a.port)];
    std::vector<event> out;
    switch (a.what) {
        case act::lift:
            // Lifting a ringing phone gives two events, the ring trip first and then the hook
            // going off; a silent phone gives only the second.
            if (p.ringing) {
                p.ringing = false;
                out.push_back({ev::ring_trip, a.port, 7, 1});
            }
            p.off_hook = true;
            out.push_back({ev::hook_off, a.port, 3, 1});
            break;
        case act::replace:
            p.off_hook = false;
            out.push_back({ev::hook_on, a.port, 3, 2});
            break;
        case act::dial:
        case act::far_dial:
            // Present, then stop: the switch is given the digit twice.
            out.push_back(dtmf_event(a.port, a.digit, 1));
            out.push_back(dtmf_event(a.port, a.digit, 2));
            break;
        case act::ring:
            p.ln = line::ringing;
            p.ring_phase_on = true;
            out.push_back({ev::ring_present, a.port, 6, 1});
            break;
        case act::ring_pause:
            p.ring_phase_on = false;
            out.push_back({ev::ring_stop, a.port, 6, 2});
            break;
        case act::ring_resume:
            p.ring_phase_on = true;
            out.push_back({ev::ring_present, a.port, 6, 1});
            break;
        case act::abandon:
            // The card's own cadence never leaves its first ring (the explorer
            // sets it an hour long): the caller gives up mid-ring.
            out.push_back({ev::ring_stop, a.port, 6, 2});
            p.ring_phase_on = false;
            p.ln = line::idle;
            break;
        case act::hang_up:
            // The far end leaving a connected call yields no event here, only the new line state,
            // while giving up during ringing yields a ring stop.
            if (p.ln == line::connected) {
                p.ln = line::disconnected;
            } else {
                out.push_back({ev::ring_stop, a.port, 6, 2});
                p.ring_phase_on = false;
                p.ln = line::idle;
            }
            break;
        case act::fault_rc:
            p.pending = cmd_fault::return_code;
            break;
        case act::fault_fail:
            p.pending = cmd_fault::fail;
            break;
        case act::fault_drop:
            p.pending = cmd_fault::drop;
            break;
        case act::rx_fail:
        case act::rx_drop:
            if (p.rx_alive) {
                for (const std::string& l : receive_failed_lines(a.port)) {
                    m.rx_console.push_back(l);
                }
            }
            p.rx_alive = false;
            // A failed receive leaves transmit as it was; a dropped one ends both.
            p.tx_alive = p.tx_alive && a.what == act::rx_fail;
            break;
        case act::drop_all:
            for (int q = 0; q < port_count; ++q) {
                port_model& pq = m.ports[static_cast<std::size_t>(q)];
                // Ports whose receive side is already dead add no second set of failure lines.
                if (pq.rx_alive) {
                    for (const std::string& l : receive_failed_lines(q)) {
                        m.rx_console.push_back(l);
                    }
                }
                pq.rx_alive = pq.tx_alive = pq.mgmt_alive = false;
            }
            break;
        case act::stray:
            // Of the codes draw uses, 2 gives the length error, 9 prints nothing, and 77 gives the
            // unknown status line ending in 77.
            if (a.code == 2) {
                m.rx_console.push_back("Error:Received data longer than buffer passed to API.");
            } else if (a.code != 9) {
                m.rx_console.push_back("Error:" + device_name(a.port) +
                                       ": Rx: Unknown Operation Status: " + std::to_string(a.code));
            }
            break;
        case act::odd_event:
            out.push_back({ev::other_type, a.port, a.code, 0});
            break;
        case act::talk_on:
        case act::talk_off:
        case act::wait:
        case act::voice_gap:
            break;
    }
    return out;
}

// Collects every applicable action with its weight, then picks one in proportion. Weights count
// per port, so an action open on two ports is twice as likely as on one.
action draw(std::mt19937_64& rng, const model& m, const generator_options& o) {
    // Weights: the phone and line actions that drive calls come most often.
    struct choice {
        act what;
        int weight;
    };
    static const choice plain[] = {
        {act::lift, 40},    {act::replace, 32},    {act::dial, 48},        {act::far_dial, 12},
        {act::ring, 24},    {act::ring_pause, 16}, {act::ring_resume, 12}, {act::abandon, 12},
        {act::hang_up, 12}, {act::talk_on, 4},     {act::talk_off, 4},     {act::voice_gap, 8},
        {act::wait, 12},    {act::stray, 3},       {act::odd_event, 2},
    };
    // A failing command leaves a call half set up; a dead receive thread or
    // driver leaves little to explore, so those come rarely.
    static const choice faulty[] = {
        {act::fault_rc, 4}, {act::fault_fail, 4}, {act::fault_drop, 1},
        {act::rx_fail, 1},  {act::rx_drop, 1},    {act::drop_all, 1},
    };
    std::vector<std::pair<action, int>> candidates;
    auto consider = [&](const choice& c) {
        // Random values are drawn before applicable is asked, so rejected candidates advance the
        // generator too; moving that check would change the actions a given seed produces.
        for (int port = 0; port < port_count; ++port) {
            action a{c.what, port};
            if (c.what == act::dial || c.what == act::far_dial) {
                // "3" and "9" are what the switch acts on; any digit can come.
                std::uniform_int_distribution<int> pick(0, 5);
                // Of six values two give 3, two give 9 and two give any of the sixteen, so 3 and 9
                // each come 17 times in 48 and every other digit once in 48.
                int k = pick(rng);
                a.digit = k < 2   ? '3'
                          : k < 4 ? '9'
                                  : digits[std::uniform_int_distribution<int>(0, 15)(rng)];
            }
            if (c.what == act::stray) {
                // Too long for the buffer, not used, or a status of no meaning.
                static const std::uint8_t statuses[] = {2, 9, 77};
                a.code = statuses[std::uniform_int_distribution<int>(0, 2)(rng)];
            }
            if (c.what == act::odd_event) {
                static const std::uint8_t types[] = {2, 5, 200};
                a.code = types[std::uniform_int_distribution<int>(0, 2)(rng)];
            }
            if (c.what == act::wait || c.what == act::voice_gap) {
                // The range starts at 1, so max_wait_ms must be at least 1.
                a.ms = std::uniform_int_distribution<std::uint32_t>(1, o.max_wait_ms)(rng);
                // A wait concerns no port, so it is entered once, for port 0; otherwise its weight
                // would be multiplied by the number of ports. The same goes for drop_all below.
                if (c.what == act::wait && port != 0) {
                    continue;
                }
            }
            if (c.what == act::drop_all && port != 0) {
                continue;
            }
            if (applicable(m, a)) {
                candidates.emplace_back(a, c.weight);
            }
        }
    };
    for (const choice& c : plain) {
        consider(c);
    }
    if (o.faults) {
        for (const choice& c : faulty) {
            consider(c);
        }
    }
    int total = 0;
    for (const auto& c : candidates) {
        total += c.second;
    }
    // The total is above zero because wait and voice_gap are applicable in any state, so the upper
    // bound cannot fall below 0.
    int at = std::uniform_int_distribution<int>(0, total - 1)(rng);
    for (const auto& c : candidates) {
        // Walks the weights until the number falls inside one: with weights 8 and 12, a 10 passes
        // the first, becomes 2, and picks the second.
        if (at < c.second) {
            return c.first;
        }
        at -= c.second;
    }
    // Not reached while the weights add up to total, as the number drawn is always below it; it
    // gives the function a value on every path.
    return candidates.back().first;
}

}  // namespace explore
