// One episode on the switch running in this process: the actions done on the
// card, and after each (once the switch is quiet) the switch held against the
// model; then 'q', once the switch is quiet or while it still handles the
// last action's events, and what it did at 'q' held against the model too.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "explore/checks.h"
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
