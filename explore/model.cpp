/*
 * Plays driver events through a table-driven copy of the call switch and records the commands,
 * equipment state and console lines that result. handle() prints the decoded event, stores a hook
 * value, picks the first matching row, sets the new state and passes the row's operations to
 * send(). From there command() decides whether the card gets the command, and send() changes the
 * port's tone, ringing or line only when it succeeds. Connection flags and pending faults live in
 * the port models, so an earlier failure shapes later commands. quit() ends receiving on every
 * port before it closes them.
 */
#include "explore/model.h"

#include <cstdio>

namespace explore {

// Short form of the state for reports; the long form in program_state_name() is the one that goes
// into the modelled console lines. A value outside the five states gives "?".
const char* state_name(sw s) {
    switch (s) {
        case sw::reset:
            return "RESET";
        case sw::dialing:
            return "DIALING";
        case sw::connected:
            return "CONNECTED";
        case sw::pstn_ringing:
            return "PSTN_RINGING";
        case sw::on_line:
            return "FXS0_ON_LINE";
    }
    return "?";
}

// These strings go into the "Switch State Changed" line in handle() and the "Current Switch State"
// line of a reproduction, which are compared with real console output, so changing a letter here
// makes that comparison fail.
const char* program_state_name(sw s) {
    switch (s) {
        case sw::reset:
            return "SW_ST_RESET";
        case sw::dialing:
            return "SW_ST_FXS_PORT0_TO_FXS_PORT1_DIALING";
        case sw::connected:
            return "SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED";
        case sw::pstn_ringing:
            return "SW_ST_PSTN_IS_RINGING";
        case sw::on_line:
            return "SW_ST_FXS_PORT0_TO_FXO_PORT0";
    }
    return "Unknown";
}

const char* event_name(ev e) {
    // Indexed by the enum's value, so the strings must stay in the order of ev, with one for each
    // enumerator. A kind added in the middle of ev without its string here shifts the later names,
    // and one added at the end reads past the array.
    static const char* const names[] = {"dtmf-3",    "dtmf-9",    "dtmf-other",
                                        "hook-off",  "hook-on",   "ring-present",
                                        "ring-stop", "ring-trip", "other-type"};
    return names[static_cast<int>(e)];
}

const char* tone_name(tone t) {
    static const char* const names[] = {"none", "dial", "busy", "ringback", "congestion"};
    return names[static_cast<int>(t)];
}

const char* line_name(line l) {
    static const char* const names[] = {"idle", "ringing", "connected", "disconnected"};
    return names[static_cast<int>(l)];
}

// The kind depends on the digit alone: '3' gives dtmf3, '9' gives dtmf9 and '5' gives dtmf_other.
// The present or stop mark travels in dtmf_type, which changes the decoded text but not which row
// matches.
event dtmf_event(int port, char digit, std::uint8_t dtmf_type) {
    ev k = digit == '3' ? ev::dtmf3 : digit == '9' ? ev::dtmf9 : ev::dtmf_other;
    return {k, port, 1, static_cast<std::uint8_t>(digit), dtmf_type};
}

std::string device_name(int port) {
    return "\\\\.\\DRAVIX1_IF" + std::to_string(port);
}

std::vector<std::string> receive_failed_lines(int port) {
    return {"Error:receive() failed!! Check messages log.",
            device_name(port) + ": RxThreadFunc() - end"};
}

// The behaviour of the call switch. Read a row as: in state `from`, event
// `event` from `port`, when `when` holds, go to `to` and send `ops` in order.
// Hook events store their value in the reporting port's hook state before
// the guard is looked at; a hook event that leaves both FXS ports on-hook
// (outside the line call) first returns the switch to reset and is then
// handled as in reset.
const table& switch_table() {
    using o = op;
    using g = guard;
    // Row order matters because the first match wins. In dialing, a ring trip from FXS0 or FXS1
    // must meet its own row, which stops the ringback and the ringing, before the any-port row,
    // which sends nothing and is left for the line ports. The table is a static built once, so the
    // row pointers that handle() returns from it stay valid.
    constexpr int any = any_port;
    const who self = who::self, other = who::other_fxs, fxs0 = who::fxs0, fxs1 = who::fxs1,
              fxo0 = who::fxo0;
    // clang-format off
    static const table t = {
        // from             event             port  when               to
        // Digits: only in reset.
        {sw::reset,        ev::dtmf3,        FXS0, g::other_fxs_on,     sw::dialing,
            {{self, o::dial_stop}, {self, o::ringback_start}, {fxs1, o::ring_start}}},
        {sw::reset,        ev::dtmf3,        FXS0, g::other_fxs_not_on, sw::reset,
            {{self, o::busy_start}}},
        {sw::reset,        ev::dtmf3,        FXS1, g::other_fxs_on,     sw::dialing,
            {{self, o::dial_stop}, {self, o::ringback_start}, {fxs0, o::ring_start}}},
        {sw::reset,        ev::dtmf3,        FXS1, g::other_fxs_not_on, sw::reset,
            {{self, o::busy_start}}},
        {sw::reset,        ev::dtmf9,        any,  g::none,             sw::on_line,
            {{fxo0, o::off_hook}, {fxs0, o::dial_stop}}},

        // Hook changes.
        {sw::reset,        ev::hook_off,     any,  g::none,             sw::reset,
            {{self, o::dial_start}}},
        {sw::reset,        ev::hook_on,      any,  g::none,             sw::reset,
            {{self, o::reset}}},
        {sw::dialing,      ev::hook_on,      any,  g::both_fxs_on,      sw::reset,
            {{self, o::reset}}},
        {sw::dialing,      ev::hook_off,     any,  g::both_fxs_off,     sw::connected, {}},
        {sw::dialing,      ev::hook_on,      any,  g::both_fxs_off,     sw::connected, {}},
        {sw::connected,    ev::hook_on,      any,  g::both_fxs_on,      sw::reset,
            {{self, o::reset}}},
        {sw::connected,    ev::hook_on,      any,  g::not_both_fxs_on,  sw::reset,
            {{self, o::reset}, {other, o::congestion_start}}},
        {sw::pstn_ringing, ev::hook_on,      any,  g::both_fxs_on,      sw::reset,
            {{self, o::reset}}},
        // Only a line port can report off-hook while both phones are on-hook.
        {sw::dialing,      ev::hook_off,     any,  g::both_fxs_on,      sw::reset,
            {{self, o::dial_start}}},
        {sw::connected,    ev::hook_off,     any,  g::both_fxs_on,      sw::reset,
            {{self, o::dial_start}}},
        {sw::pstn_ringing, ev::hook_off,     any,  g::both_fxs_on,      sw::reset,
            {{self, o::dial_start}}},
        {sw::on_line,      ev::hook_on,      FXS0, g::none,             sw::reset,
            {{fxo0, o::reset}}},

        // The line rings.
        {sw::reset,        ev::ring_present, FXO0, g::none,             sw::pstn_ringing,
            {{fxs0, o::ring_start}}},
        {sw::reset,        ev::ring_stop,    FXO0, g::none,             sw::reset,
            {{fxs0, o::ring_stop}}},

        // A rung phone answers.
        {sw::dialing,      ev::ring_trip,    FXS0, g::none,             sw::connected,
            {{fxs1, o::ringback_stop}, {fxs0, o::ring_stop}}},
        {sw::dialing,      ev::ring_trip,    FXS1, g::none,             sw::connected,
            {{fxs0, o::ringback_stop}, {fxs1, o::ring_stop}}},
        {sw::dialing,      ev::ring_trip,    any,  g::none,             sw::connected, {}},
        {sw::pstn_ringing, ev::ring_trip,    any,  g::none,             sw::on_line,
            {{fxs0, o::ring_stop}, {fxo0, o::off_hook}}},
    };
    // clang-format on
    return t;
}

// Indexed by the value of op, so the words must follow the enum's order. The trailing "+" or "-"
// carries meaning: the scenario writer reads it as start or stop and takes the rest as the tone or
// ring name.
std::string op_word(op what) {
    static const char* const words[] = {
        "dial+",       "dial-", "busy+", "busy-",   "ringback+", "ringback-", "congestion+",
        "congestion-", "ring+", "ring-", "offhook", "onhook",    "reset"};
    return words[static_cast<int>(what)];
}

namespace {

std::string hex(int v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%X", v);
    return buf;
}

// Only 1 and 2 have a text; a hook value of 3 prints as "Unknown! (0x3)", so the raw number still
// shows.
const char* value_text(std::uint8_t v, const char* one, const char* two) {
    return v == 1 ? one : v == 2 ? two : "Unknown";
}

// The line the event handler decodes the event into ("" for a type it does
// not know).
std::string decode_line(const event& e) {
    // Chosen by the raw type number, not by kind, while the table is matched by kind. An event
    // built by hand must keep the two in agreement, or the printed line and the row used will tell
    // different stories.
    switch (e.type) {
        case 1:
            return std::string("main::DTMF Event: Channel: 1, Digit: ") +
                   static_cast<char>(e.value) +
                   " (Port: SOUT, Type:" + (e.dtmf_type == 1 ? "PRESENT" : "STOP") + ")!";
        case 3:
            return std::string("main::RXHOOK Event: ") +
                   value_text(e.value, "Off-hook", "On-hook") + "! (" + hex(e.value) + ")";
        case 6:
            return std::string("main::RING Event: ") +
                   value_text(e.value, "Ring Present", "Ring Stop") + "! (" + hex(e.value) + ")";
        case 7:
            return std::string("main::RING TRIP Event: ") +
                   value_text(e.value, "RingTrip Present", "RingTrip Stop") + "! (" + hex(e.value) +
                   ")";
        default:
            return "";
    }
}

}  // namespace

int model::resolve(who w, int reporting) const {
    switch (w) {
        case who::self:
            return reporting;
        case who::other_fxs:
            // A line port is not FXS0, so it gets FXS0 as its "other" phone. For example, a
            // hook-on from port 2 in connected, with a phone still off-hook, sends the congestion
            // tone to FXS0.
            return reporting == FXS0 ? FXS1 : FXS0;
        case who::fxs0:
            return FXS0;
        case who::fxs1:
            return FXS1;
        case who::fxo0:
            return FXO0;
    }
    return reporting;
}

// Reads the stored hook states only, so its answer depends on handle() having stored the event's
// value first. A stored value other than 1 or 2 counts as neither on-hook nor off-hook.
bool model::holds(guard g, int reporting) const {
    const bool fxs0_on = hook_state[FXS0] == 2, fxs1_on = hook_state[FXS1] == 2;
    const bool fxs0_off = hook_state[FXS0] == 1, fxs1_off = hook_state[FXS1] == 1;
    // Same choice as who::other_fxs in resolve(): a reporter other than FXS0 looks at FXS0. Keep
    // the two alike, or a guard would test one phone and the operation go to another.
    const bool other_on = reporting == FXS0 ? fxs1_on : fxs0_on;
    switch (g) {
        case guard::none:
            return true;
        case guard::other_fxs_on:
            return other_on;
        case guard::other_fxs_not_on:
            return !other_on;
        case guard::both_fxs_on:
            return fxs0_on && fxs1_on;
        case guard::both_fxs_off:
            return fxs0_off && fxs1_off;
        case guard::not_both_fxs_on:
            return !(fxs0_on && fxs1_on);
    }
    return false;
}

const row* model::handle(const event& e) {
    console.push_back("main::TdmApiEventThreadFunc:: ifname: " + device_name(e.port));
    const std::string decoded = decode_line(e);
    // An unknown type ends here, before hook states or the table are touched, so it leaves two
    // console lines and no other trace.
    if (decoded.empty()) {
        console.push_back("Error:Unknown TDM API Event: " + std::to_string(e.type));
        return nullptr;
    }
    console.push_back(decoded);
    if (e.kind == ev::hook_off || e.kind == ev::hook_on) {
        // Must come before the row search. With both phones off-hook (1, 1) in connected, a
        // hook-on from FXS0 makes them (2, 1); both_fxs_on then fails, not_both_fxs_on holds, and
        // FXS1 gets congestion. Line ports store their value too, though the guards read only the
        // two phones.
        hook_state[static_cast<std::size_t>(e.port)] = e.value;
    }
    const sw before = state;
    const row* used = nullptr;
    for (const row& r : *table_) {
        if (r.from != state || r.event != e.kind || (r.port != any_port && r.port != e.port) ||
            !holds(r.when, e.port)) {
            continue;
        }
        // The state moves before the operations are sent and stays moved if they fail: a lost
        // command changes what the equipment shows, not where the switch stands.
        state = r.to;
        for (const port_op& o : r.ops) {
            send(resolve(o.target, e.port), o.what);
        }
        used = &r;
        // Needed because state has already changed: going on would match later rows against the
        // new state and handle one event twice.
        break;
    }
    // Rows that lead back to their own state, such as a hook-off in reset, send their operations
    // but print no change line.
    if (state != before) {
        console.push_back(std::string("Switch State Changed from '") + program_state_name(before) +
                          "' to '" + program_state_name(state) + "'.");
    }
    return used;
}

// Decides the fate of one command. Its word is logged if it reaches the card, even when it fails
// there, with " rc" or " fail" added; the return value tells send() whether to apply the effect.
bool model::command(int port, std::uint8_t code, const std::string& word) {
    port_model& p = ports[static_cast<std::size_t>(port)];
    const std::string sender = std::string("Error: ") +
                               (code == port_api_code ? "dravix_api_ioctl" : "tdmv_api_ioctl") +
                               "(): ";
    const std::string request_failed = sender + "DeviceIoControl failed!!";
    // With the connection gone nothing is logged for the port, only the console line appears, and
    // a pending fault stays armed.
    if (!p.mgmt_alive) {
        console.push_back(request_failed);
        return false;
    }
    // Commands of the other code pass by the fault. On a phone the fault waits for code 10, so the
    // disables that quit() sends with code 9 go through and leave it pending.
    const cmd_fault f = code == fault_code(port) ? p.pending : cmd_fault::none;
    if (f != cmd_fault::none) {
        // Cleared before use, so a fault hits one command only; a drop has its lasting effect
        // through mgmt_alive instead.
        p.pending = cmd_fault::none;
    }
    switch (f) {
        case cmd_fault::none:
            log(port, word);
            return true;
        case cmd_fault::return_code:
            log(port, word + " rc");
            console.push_back(sender + "command failed! Return code: 0x7F.");
            return false;
        case cmd_fault::fail:
            log(port, word + " fail");
            console.push_back(request_failed);
            return false;
        case cmd_fault::drop:
            // The card logs it as failed; the connection is gone afterwards.
            log(port, word + " fail");
            console.push_back(request_failed);
            p.mgmt_alive = false;
            return false;
    }
    return false;
}

void model::send(int port, op what) {
    if (what == op::reset) {
        if (is_fxs(port)) {
            // Each stop is a command of its own, sent in this order whatever is playing. A pending
            // fail on the phone therefore takes only "ringback-", and the other four go through; a
            // pending drop logs "ringback- fail" and the other four leave only error lines.
            for (op stop : {op::ringback_stop, op::congestion_stop, op::busy_stop, op::dial_stop,
                            op::ring_stop}) {
                send(port, stop);
            }
        } else {
            send(port, op::on_hook);
        }
        return;
    }
    port_model& p = ports[static_cast<std::size_t>(port)];
    const bool hook_op = what == op::off_hook || what == op::on_hook;
    if (hook_op && is_fxs(port)) {
        // Refused by the port class before anything is sent.
        console.push_back("Error:" + device_name(port) + ": The '" +
                          (what == op::off_hook ? "Go Off Hook" : "Go On Hook") +
                          "' command valid only for FXO!");
        return;
    }
    // Hook operations use the TDM code and the rest the port code. On failure the equipment keeps
    // its old state, so a tone whose stop failed goes on playing.
    if (!command(port, hook_op ? tdm_api_code : port_api_code, op_word(what))) {
        return;
    }
    // A port plays one tone at a time: a start replaces the current one, and a stop counts only
    // for the tone it names. With ringback playing, "dial-" is logged but the ringback stays.
    auto set_tone = [&](tone t, bool start) {
        if (start) {
            p.playing = t;
        } else if (p.playing == t) {
            p.playing = tone::none;
        }
    };
    switch (what) {
        case op::dial_start:
        case op::dial_stop:
            set_tone(tone::dial, what == op::dial_start);
            break;
        case op::busy_start:
        case op::busy_stop:
            set_tone(tone::busy, what == op::busy_start);
            break;
        case op::ringback_start:
        case op::ringback_stop:
            set_tone(tone::ringback, what == op::ringback_start);
            break;
        case op::congestion_start:
        case op::congestion_stop:
            set_tone(tone::congestion, what == op::congestion_start);
            break;
        case op::ring_start:
        case op::ring_stop:
            // A ring command to a line port is still logged, but its ringing flag stays as it was.
            if (is_fxs(port)) {
                p.ringing = what == op::ring_start;
            }
            break;
        case op::off_hook:
            // Seizing a line twice changes nothing the second time. A line whose far end has hung
            // up stays disconnected, so going off-hook does not make it look connected.
            if (!p.off_hook) {
                p.off_hook = true;
                if (p.ln != line::disconnected) {
                    p.ln = line::connected;
                }
                p.ring_phase_on = false;
            }
            break;
        case op::on_hook:
            // Only a seized line returns to idle; an on-hook sent to a line that is merely ringing
            // leaves it ringing.
            if (p.off_hook) {
                p.off_hook = false;
                p.ln = line::idle;
            }
            break;
        case op::reset:
            break;
    }
}

void model::quit() {
    // The order shows in both the console lines and the sent list, and the two loops share it. The
    // scenario writer expects the commands in the order of that list.
    static const int order[] = {FXO0, FXS0, FXO1, FXS1};
    for (int port : order) {
        port_model& p = ports[static_cast<std::size_t>(port)];
        console.push_back("Stopping.");
        // A receive thread that ended earlier gets no second end line here.
        if (p.rx_alive) {
            console.push_back(device_name(port) + ": RxThreadFunc() - end");
            p.rx_alive = false;
        }
        const std::vector<int> disables =
            is_fxs(port) ? std::vector<int>{27, 25, 31} : std::vector<int>{29};
        // The result is ignored, so one failed disable does not stop the rest. On a line port a
        // pending fault can still strike here, giving "tdm29 fail".
        for (int code : disables) {
            command(port, tdm_api_code, "tdm" + std::to_string(code));
        }
    }
    console.push_back("main::cleanup::");
    for (int port : order) {
        port_model& p = ports[static_cast<std::size_t>(port)];
        console.push_back("velkor_interface::cleanup()");
        if (p.mgmt_alive) {
            // Logged directly instead of through command(), so a pending fault neither fails this
            // request nor is used up by it.
            log(port, "mgmt11");
            // The management connection is open in this branch, so the count is 1, plus 1 if the
            // data connection is open too.
            console.push_back("There are " + std::to_string(p.tx_alive ? 2 : 1) +
                              " API Handles to be closed.");
        } else {
            console.push_back("Error:Error: command GET_OPEN_HANDLES_COUNTER failed!");
        }
        console.push_back("Closing hGeneralCommands.");
        console.push_back("Closing hRxTx.");
        // Cleared only after the count above has read them.
        p.mgmt_alive = p.tx_alive = false;
    }
}

// Keeps two records in step: the port's own list, and the list across ports, which alone preserves
// the order between ports.
void model::log(int port, const std::string& word) {
    ports[static_cast<std::size_t>(port)].commands.push_back(word);
    sent.emplace_back(port, word);
}

bool model::produces_voice(int port) const {
    const port_model& p = ports[static_cast<std::size_t>(port)];
    if (!p.rx_alive) {
        return false;
    }
    // An off-hook line whose far end hung up gives line-disconnected records.
    return is_fxs(port) || !(p.off_hook && p.ln == line::disconnected);
}

std::vector<std::pair<int, int>> model::voice_pairs() const {
    std::vector<std::pair<int, int>> pairs;
    // Each direction is checked by itself, so voice may cross one way only: if FXS1's receive
    // thread has ended but its data connection is open, just the pair (0, 1) remains.
    auto add = [&](int a, int b) {
        if (produces_voice(a) && ports[static_cast<std::size_t>(b)].tx_alive) {
            pairs.emplace_back(a, b);
        }
    };
    if (state == sw::connected) {
        add(FXS0, FXS1);
        add(FXS1, FXS0);
    } else if (state == sw::on_line) {
        add(FXS0, FXO0);
        add(FXO0, FXS0);
    }
    return pairs;
}

}  // namespace explore
