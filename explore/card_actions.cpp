// The explorer's actions as the emulated card does them, each done with
// once the card has taken it (a receive fault once its thread has ended).

#include <chrono>
#include <string>
#include <thread>

#include "explore/checks.h"

namespace explore {

using namespace std::chrono_literals;

// An empty result means done; other text is the reason it could not be. Waits for a receive thread
// end after 10 s, so a thread that never reacts comes back as a reason and does not hang the
// episode.
std::string act_on(switch_host& h, const action& a) {
    sim::card& c = h.card();
    const int p = a.port;
    auto need = [](bool ok, const char* what) { return ok ? std::string() : std::string(what); };
    // Arms a fault for one use on this port's management code and returns at once: nothing happens
    // until the switch next sends the port a command. The return code is filled in for every
    // effect.
    auto command_fault = [&](sim::fault::effect e) {
        sim::fault f;
        f.port = p;
        f.mgmt_code = fault_code(p);
        f.what = e;
        f.return_code = 127;
        f.times = 1;
        c.add_fault(f);
        return std::string();
    };
    // Aimed by request code where command_fault uses the management code. The wait is needed
    // because the thread meets the fault in its own time; returning earlier would let the next
    // comparison race with its ending.
    auto receive_fault = [&](sim::fault::effect e) {
        sim::fault f;
        f.port = p;
        f.request = 0x220009;
        f.what = e;
        f.times = 1;
        c.add_fault(f);
        return need(c.wait_until([&] { return h.receive_ended(p); }, 10s),
                    "the receive thread did not end on a failing receive");
    };
    switch (a.what) {
        case act::lift:
            return need(c.lift(p), "lift refused");
        case act::replace:
            return need(c.replace(p), "replace refused");
        case act::dial:
            return need(c.dial(p, std::string(1, a.digit)), "dial refused");
        case act::far_dial:
            return need(c.line_dial(p, std::string(1, a.digit)), "far-dial refused");
        case act::ring:
            return need(c.line_ring(p), "ring refused");
        case act::ring_pause:
            // Pause and resume inject the same event type and differ only in the second argument:
            // 2 for ring stop, 1 for ring present.
            return need(c.inject_event(p, sim::event(6, 2)), "inject refused");
        case act::ring_resume:
            return need(c.inject_event(p, sim::event(6, 1)), "inject refused");
        case act::abandon:
            return need(c.line_abandon(p), "abandon refused");
        case act::hang_up:
            return need(c.line_hang_up(p), "hang-up refused");
        case act::talk_on:
        case act::talk_off:
            return need(c.line_talk(p, a.what == act::talk_on), "talk refused");
        case act::voice_gap:
            // While paused, a transmit to the port waits for its pending
            // receive: the gap ends before anything is compared.
            if (!c.set_voice_paused(p, true)) {
                return "voice pause refused";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(a.ms));
            return need(c.set_voice_paused(p, false), "voice resume refused");
        case act::wait:
            std::this_thread::sleep_for(std::chrono::milliseconds(a.ms));
            return "";
        case act::stray: {
            // Done with once the receive thread has come back for the record
            // after the one after it.
            const auto before = c.state(p).stats.rx_packets;
            // The count is read before the injection because the thread may take the record at
            // once. With 40 packets before, the wait ends at 43; a count read afterwards could
            // already include the record and ask for one too many.
            if (!c.inject_record(p, {a.code})) {
                return "inject refused";
            }
            return need(
                c.wait_until([&] { return c.state(p).stats.rx_packets >= before + 3; }, 10s),
                "the receive thread did not take the record");
        }
        case act::odd_event:
            // Here the code is the event's type, while for a stray record it is the status.
            return need(c.inject_event(p, sim::event(a.code, 0)), "inject refused");
        case act::fault_rc:
            return command_fault(sim::fault::effect::return_code);
        case act::fault_fail:
            return command_fault(sim::fault::effect::fail_request);
        case act::fault_drop:
            return command_fault(sim::fault::effect::drop);
        case act::rx_fail:
            return receive_fault(sim::fault::effect::fail_request);
        case act::rx_drop:
            return receive_fault(sim::fault::effect::drop);
        case act::drop_all:
            c.drop_all_connections(false);
            // The action's port plays no part: each check asks all the ports again and passes only
            // when none still has a running receive thread.
            return need(c.wait_until(
                            [&] {
                                for (int q = 0; q < port_count; ++q) {
                                    if (!h.receive_ended(q)) {
                                        return false;
                                    }
                                }
                                return true;
                            },
                            10s),
                        "a receive thread outlived its connection");
    }
    // Every enumerator returns inside the switch. One added without a case would end up here and
    // be reported as done.
    return "";
}

}  // namespace explore
