// One episode on the switch running in this process: the actions done on the
// card, and after each (once the switch is quiet) the switch held against the
// model; then 'q', once the switch is quiet or while it still handles the
// last action's events, and what it did at 'q' held against the model too.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "explore/console.h"
#include "explore/explorer.h"
#include "explore/switch_host.h"

namespace explore {

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const std::chrono::milliseconds quiet_limit = 20s;
const std::chrono::milliseconds stop_limit = 30s;
const std::chrono::milliseconds key_limit = 2s;

std::string port_text(int port) {
    static const char* const names[] = {"FXS0 (IF0)", "FXS1 (IF1)", "FXO0 (IF2)", "FXO1 (IF3)"};
    return names[port];
}

std::string join(const std::vector<std::string>& words) {
    std::string s = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        s += (i ? ", " : "") + words[i];
    }
    return s + "]";
}

std::vector<std::string> port_words(const std::vector<std::pair<int, std::string>>& sent,
                                    int port) {
    std::vector<std::string> out;
    for (const auto& [p, w] : sent) {
        if (p == port) {
            out.push_back(w);
        }
    }
    return out;
}

std::vector<std::string> global_words(const std::vector<std::pair<int, std::string>>& sent) {
    std::vector<std::string> out;
    for (const auto& [p, w] : sent) {
        out.push_back("IF" + std::to_string(p) + " " + w);
    }
    return out;
}

sim::tone sim_tone(tone t) {
    return static_cast<sim::tone>(static_cast<int>(t));
}

sim::line_state sim_line(line l) {
    return static_cast<sim::line_state>(static_cast<int>(l));
}

// Does the action on the card. Returns "" or why it could not be done.
std::string act_on(switch_host& h, const action& a) {
    sim::card& c = h.card();
    const int p = a.port;
    auto need = [](bool ok, const char* what) { return ok ? std::string() : std::string(what); };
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
            if (!c.inject_record(p, {a.code})) {
                return "inject refused";
            }
            return need(
                c.wait_until([&] { return c.state(p).stats.rx_packets >= before + 3; }, 10s),
                "the receive thread did not take the record");
        }
        case act::odd_event:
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
    return "";
}

struct finding {
    std::string kind;
    std::string text;
};

// The state and every port's equipment, as the model has them.
finding compare_equipment(switch_host& h, const model& m) {
    if (h.state() != static_cast<int>(m.state)) {
        return {"state", "switch state " + std::to_string(h.state()) + ", model " +
                             std::to_string(static_cast<int>(m.state)) + " (" +
                             state_name(m.state) + ")\n"};
    }
    std::ostringstream d;
    for (int p = 0; p < port_count; ++p) {
        const port_model& want = m.ports[static_cast<std::size_t>(p)];
        const sim::port_state got = h.card().state(p);
        if (got.playing != sim_tone(want.playing)) {
            d << port_text(p) << " plays " << sim::tone_word(static_cast<int>(got.playing))
              << ", model " << tone_name(want.playing) << "\n";
        }
        if (is_fxs(p) && got.ringing != want.ringing) {
            d << port_text(p) << (got.ringing ? " rings" : " does not ring") << ", model "
              << (want.ringing ? "rings" : "silent") << "\n";
        }
        if (got.off_hook != want.off_hook) {
            d << port_text(p) << (got.off_hook ? " off-hook" : " on-hook") << ", model "
              << (want.off_hook ? "off-hook" : "on-hook") << "\n";
        }
        if (!is_fxs(p) && got.line != sim_line(want.ln)) {
            d << port_text(p) << " line " << sim::line_name(got.line) << ", model "
              << line_name(want.ln) << "\n";
        }
    }
    return {d.str().empty() ? "" : "equipment", d.str()};
}

// Every command the card got since the switch started, in the order it got
// them across ports, as the model has them.
finding compare_commands(const std::vector<std::pair<int, std::string>>& got,
                         const std::vector<std::pair<int, std::string>>& want,
                         const std::string& when) {
    if (got == want) {
        return {};
    }
    std::ostringstream d;
    for (int p = 0; p < port_count; ++p) {
        const auto g = port_words(got, p), w = port_words(want, p);
        if (g != w) {
            d << port_text(p) << " received " << join(g) << when << "\n   model " << join(w)
              << "\n";
        }
    }
    if (!d.str().empty()) {
        return {"commands", d.str()};
    }
    // From a little before the first difference.
    std::size_t first = 0;
    while (got[first] == want[first]) {
        ++first;
    }
    const std::size_t from = first > 2 ? first - 2 : 0;
    auto tail = [&](const std::vector<std::pair<int, std::string>>& sent) {
        std::vector<std::pair<int, std::string>> rest(sent.begin() + static_cast<long>(from),
                                                      sent.end());
        return (from > 0 ? "... " : "") + join(global_words(rest));
    };
    return {"command order", "the ports received their commands in another order across ports" +
                                 when + ":\n   card  " + tail(got) + "\n   model " + tail(want) +
                                 "\n"};
}

finding console_finding(const std::vector<std::string>& lines,
                        const std::vector<std::string>& ordered,
                        const std::vector<std::string>& receive, const std::set<int>& disconnected,
                        const std::string& when) {
    const std::string d = compare_console(lines, ordered, receive, disconnected);
    return {d.empty() ? "" : "console", d.empty() ? "" : "console" + when + ": " + d + "\n"};
}

std::set<int> disconnected_lines(const model& m) {
    std::set<int> out;
    for (int p : {FXO0, FXO1}) {
        const port_model& pm = m.ports[static_cast<std::size_t>(p)];
        if (pm.off_hook && pm.ln == line::disconnected && pm.rx_alive) {
            out.insert(p);
        }
    }
    return out;
}

std::string state_line(sw s) {
    return std::string("Current Switch State: ") + program_state_name(s) + " (" +
           std::to_string(static_cast<int>(s)) + ")";
}

// Which ports' voice crosses to which, from records made after this point;
// and only voice records cross.
finding compare_voice(switch_host& h, const model& m) {
    sim::card& c = h.card();
    std::array<std::uint64_t, port_count> from{};
    for (int p = 0; p < port_count; ++p) {
        from[static_cast<std::size_t>(p)] = c.state(p).voice_sequence;
    }
    const std::uint64_t after = c.last_transmit_order();
    const auto want = m.voice_pairs();
    std::string other;
    auto crossed = [&] {
        std::set<std::pair<int, int>> seen;
        for (int to = 0; to < port_count; ++to) {
            for (const auto& t : c.transmits(to)) {
                if (t.order <= after) {
                    continue;
                }
                if (!t.voice && t.status != 10) {
                    other = "a record of status " + std::to_string(t.status) + " went to IF" +
                            std::to_string(to) + "\n";
                }
                if (t.voice && t.voice->sequence > from[t.voice->port]) {
                    seen.emplace(t.voice->port, to);
                }
            }
        }
        return seen;
    };
    // Every port that gives voice has had two records through its receive
    // thread, and every pair the model bridges has carried one.
    c.wait_until(
        [&] {
            for (int p = 0; p < port_count; ++p) {
                if (m.produces_voice(p) && c.state(p).voice_sequence < from[p] + 3) {
                    return false;
                }
            }
            auto seen = crossed();
            for (const auto& w : want) {
                if (!seen.count(w)) {
                    return false;
                }
            }
            return true;
        },
        3s);
    auto seen = crossed();
    std::set<std::pair<int, int>> expected(want.begin(), want.end());
    if (seen == expected && other.empty()) {
        return {};
    }
    auto text = [](const std::set<std::pair<int, int>>& s) {
        std::string t = "{";
        for (const auto& [a, b] : s) {
            t += " IF" + std::to_string(a) + "->IF" + std::to_string(b);
        }
        return t + " }";
    };
    return {"voice", other + "voice crosses " + text(seen) + ", model " + text(expected) + "\n"};
}

bool is_stop_line(const std::string& l) {
    auto starts = [&](const char* head) { return l.rfind(head, 0) == 0; };
    return l == "Stopping." || l == "main::cleanup::" || l == "velkor_interface::cleanup()" ||
           starts("There are ") || starts("Closing h") ||
           l == "Error:Error: command GET_OPEN_HANDLES_COUNTER failed!" ||
           (l.size() > 22 && l.compare(l.size() - 22, 22, ": RxThreadFunc() - end") == 0);
}

bool is_stop_command(const std::string& w) {
    const std::string word = w.substr(0, w.find(' '));
    return word == "tdm27" || word == "tdm25" || word == "tdm31" || word == "tdm29" ||
           word == "mgmt11";
}

template <class T, class Pred>
std::vector<T> only(const std::vector<T>& v, Pred keep) {
    std::vector<T> out;
    std::copy_if(v.begin(), v.end(), std::back_inserter(out), keep);
    return out;
}

// Whether every port is as it was at start but for its equipment: no fault
// armed, every management connection open. Only then does 'q' while the
// handlers run give commands and lines the model can tell (which of two
// commands a fault takes, or which sender's error comes first, would be down
// to timing).
bool healthy(const model& m) {
    for (const port_model& p : m.ports) {
        if (p.pending != cmd_fault::none || !p.mgmt_alive) {
            return false;
        }
    }
    return true;
}

struct runner {
    const episode& ep;
    const options& o;
    const std::function<void(const std::string&)>& note;
    switch_host h;
    model m;
    outcome out;
    std::uint64_t delivered = 0;  // events given to the switch
    std::size_t console_seen = 0, rx_seen = 0;
    std::vector<std::pair<int, int>> voice_checked;  // the pairs at the last voice look
    sw state_checked = sw::reset;

    runner(const table& t, const episode& e, const options& opts,
           const std::function<void(const std::string&)>& n)
        : ep(e), o(opts), note(n), h(e.pause_ms), m(t) {}

    void found(const finding& f, const std::string& step) {
        out.kind = f.kind;
        out.found = step + f.text;
    }

    // After an action, the switch quiet: everything compared.
    finding compare_quiet(const action& a, const std::set<int>& disconnected_before) {
        // The state, then the commands (whose difference is what makes the
        // equipment differ), then the rest.
        finding f;
        if (h.state() != static_cast<int>(m.state)) {
            f = compare_equipment(h, m);
        }
        if (f.kind.empty()) {
            f = compare_commands(h.commands(), m.sent, "");
        }
        if (f.kind.empty()) {
            f = compare_equipment(h, m);
        }
        if (f.kind.empty()) {
            const std::string s = h.press_s(key_limit);
            if (s.empty()) {
                return {"s", "'s' did not answer within 2000 ms\n"};
            }
            std::vector<std::string> ordered(m.console.begin() + static_cast<long>(console_seen),
                                             m.console.end());
            ordered.push_back(state_line(m.state));
            std::vector<std::string> receive(m.rx_console.begin() + static_cast<long>(rx_seen),
                                             m.rx_console.end());
            std::set<int> disconnected = disconnected_lines(m);
            disconnected.insert(disconnected_before.begin(), disconnected_before.end());
            f = console_finding(console_split(h.take_output()), ordered, receive, disconnected, "");
            console_seen = m.console.size();
            rx_seen = m.rx_console.size();
        }
        const bool voice_matters = a.what == act::voice_gap || a.what == act::talk_on ||
                                   a.what == act::talk_off || a.what == act::rx_drop ||
                                   a.what == act::rx_fail || a.what == act::drop_all;
        if (f.kind.empty() &&
            (voice_matters || m.voice_pairs() != voice_checked || m.state != state_checked)) {
            f = compare_voice(h, m);
            voice_checked = m.voice_pairs();
            state_checked = m.state;
        }
        return f;
    }

    // 'q' once the switch is quiet: the stop's commands after everything
    // else, its lines in order.
    finding quit_quiet() {
        const std::set<int> disconnected = disconnected_lines(m);
        m.quit();
        std::string why;
        if (!h.stop(stop_limit, &why)) {
            return {"stop", "at 'q': " + why + "\n"};
        }
        finding f = compare_commands(h.commands(), m.sent, " by the end of 'q'");
        if (f.kind.empty()) {
            std::vector<std::string> ordered(m.console.begin() + static_cast<long>(console_seen),
                                             m.console.end());
            f = console_finding(console_split(h.take_output()), ordered, {}, disconnected,
                                " at 'q'");
        }
        return f;
    }

    // 'q' while the last action's events may still be handled: the events
    // handled by then are the first of them, the states 's' can show are
    // those they pass through, and the handlers' commands and lines, and the
    // stop's, each keep their order, however they interleave.
    finding quit_running(model base, const std::vector<event>& pending) {
        const std::uint64_t before = delivered - pending.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(ep.quit_ms));
        const std::string s = h.press_s(key_limit);
        const std::set<int> disconnected = disconnected_lines(base);
        std::string why;
        const bool stopped = h.stop(stop_limit, &why);
        const std::uint64_t handled = h.handled();
        if (!stopped) {
            return {"stop", "at 'q': " + why + "\n"};
        }
        if (handled < before || handled > delivered) {
            return {"stop", "at 'q': " + std::to_string(handled) + " events handled, " +
                                std::to_string(before) + " to " + std::to_string(delivered) +
                                " expected\n"};
        }
        std::set<std::string> states = {state_line(base.state)};
        for (std::uint64_t i = 0; i < handled - before; ++i) {
            const event& e = pending[i];
            if (e.kind != ev::other_type) {
                out.covered.emplace(static_cast<int>(base.state), static_cast<int>(e.kind), e.port);
            }
            base.handle(e);
            states.insert(state_line(base.state));
        }
        out.events += handled - before;
        base.quit();
        const auto got = h.commands();
        auto stop_cmd = [](const std::pair<int, std::string>& c) {
            return is_stop_command(c.second);
        };
        auto other_cmd = [&](const std::pair<int, std::string>& c) { return !stop_cmd(c); };
        finding f =
            compare_commands(only(got, other_cmd), only(base.sent, other_cmd), " while 'q' came");
        if (f.kind.empty()) {
            f = compare_commands(only(got, stop_cmd), only(base.sent, stop_cmd),
                                 " from 'q' itself");
        }
        if (f.kind.empty()) {
            for (std::size_t i = 0, last_other = 0; i < got.size(); ++i) {
                if (!stop_cmd(got[i])) {
                    last_other = i;
                } else if (got[i].second == "mgmt11" && i < last_other) {
                    f = {"command order", "a handle count came before a handler's command\n"};
                }
            }
        }
        if (f.kind.empty()) {
            if (s.empty()) {
                return {"s", "'s' while 'q' came did not answer within 2000 ms\n"};
            }
            if (!states.count(s)) {
                return {"s", "'s' while 'q' came printed '" + s + "'\n"};
            }
            std::vector<std::string> lines = console_split(h.take_output());
            lines.erase(std::remove(lines.begin(), lines.end(), s), lines.end());
            std::vector<std::string> want(base.console.begin() + static_cast<long>(console_seen),
                                          base.console.end());
            // The receive threads' lines of the last action (a receive fault's
            // end line among them) first, wherever they are.
            for (auto r = base.rx_console.begin() + static_cast<long>(rx_seen);
                 r != base.rx_console.end(); ++r) {
                auto at = std::find(lines.begin(), lines.end(), *r);
                if (at == lines.end()) {
                    return {"console", "console while 'q' came: missing line '" + *r + "'\n"};
                }
                lines.erase(at);
            }
            f = console_finding(only(lines, is_stop_line), only(want, is_stop_line), {},
                                disconnected, " of 'q' itself");
            if (f.kind.empty()) {
                auto not_stop = [](const std::string& l) { return !is_stop_line(l); };
                f = console_finding(only(lines, not_stop), only(want, not_stop), {}, disconnected,
                                    " while 'q' came");
            }
        }
        return f;
    }

    void run() {
        std::string why;
        if (!h.start(&why)) {
            out.fatal = "the switch did not start: " + why;
            return;
        }
        note("dir " + h.device_dir());
        const auto started = clock_type::now();
        for (std::size_t i = 0; i < ep.actions.size(); ++i) {
            const action& a = ep.actions[i];
            if (!applicable(m, a)) {
                continue;
            }
            note("action " + std::to_string(i));
            out.ran.push_back(a);
            const auto action_started = clock_type::now();
            const std::string step =
                "after action " + std::to_string(out.ran.size()) + " (" + statement(a) + "):\n";
            const std::set<int> disconnected_before = disconnected_lines(m);
            std::string refused = act_on(h, a);
            if (!refused.empty()) {
                found({"refused", refused + "\n"}, step);
                break;
            }
            std::vector<event> events;
            for (const event& e : world_events(m, a)) {
                if (m.ports[static_cast<std::size_t>(e.port)].rx_alive) {
                    events.push_back(e);
                }
            }
            delivered += events.size();
            if (i + 1 == ep.actions.size() && ep.quit_ms >= 0 && healthy(m)) {
                finding f = quit_running(m, events);
                if (!f.kind.empty()) {
                    found(f, "'q' " + std::to_string(ep.quit_ms) + " ms " + step);
                }
                return;
            }
            for (const event& e : events) {
                if (e.kind != ev::other_type) {
                    out.covered.emplace(static_cast<int>(m.state), static_cast<int>(e.kind),
                                        e.port);
                }
                ++out.events;
                m.handle(e);
            }
            if (!h.wait_quiet(delivered, quiet_limit)) {
                found({"hang", "the switch did not finish handling its events (" +
                                   std::to_string(h.handled()) + " of " +
                                   std::to_string(delivered) + " handled, " +
                                   std::to_string(h.outstanding()) + " outstanding)\n"},
                      step);
                break;
            }
            finding f = compare_quiet(a, disconnected_before);
            if (!f.kind.empty()) {
                found(f, step);
                break;
            }
            if (o.verbose) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    clock_type::now() - action_started)
                                    .count();
                std::printf("  %-40s %5lld ms  state %s\n", statement(a).c_str(),
                            static_cast<long long>(ms), state_name(m.state));
            }
        }
        if (out.found.empty()) {
            finding f = quit_quiet();
            if (!f.kind.empty()) {
                found(f, "at 'q' after " + std::to_string(out.ran.size()) + " action(s):\n");
            }
        } else {
            std::string ignored;
            h.stop(stop_limit, &ignored);
        }
        if (o.verbose) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started)
                    .count();
            std::printf("  (episode %lld ms)\n", static_cast<long long>(ms));
        }
    }
};

}  // namespace

outcome run_episode_here(const table& t, const episode& e, const options& o,
                         const std::function<void(const std::string&)>& note) {
    runner r(t, e, o, note);
    r.run();
    return std::move(r.out);
}

}  // namespace explore
