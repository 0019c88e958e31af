#include "explore/explorer.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "explore/switch_host.h"

namespace explore {

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const std::chrono::milliseconds quiet_limit = 20s;

std::string join(const std::vector<std::string>& words) {
    std::string s = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        s += (i ? ", " : "") + words[i];
    }
    return s + "]";
}

std::string port_text(int port) {
    static const char* const names[] = {"FXS0 (IF0)", "FXS1 (IF1)", "FXO0 (IF2)", "FXO1 (IF3)"};
    return names[port];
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

// The equipment, the state and the commands, as the model has them.
std::string compare_ports(switch_host& h, const model& m) {
    std::ostringstream d;
    if (h.state() != static_cast<int>(m.state)) {
        d << "switch state " << h.state() << ", model " << static_cast<int>(m.state) << " ("
          << state_name(m.state) << ")\n";
    }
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
        const auto words = h.commands(p);
        if (words != want.commands) {
            d << port_text(p) << " received " << join(words) << "\n   model " << join(want.commands)
              << "\n";
        }
    }
    return d.str();
}

// Which ports' voice crosses to which, from records made after this point.
std::string compare_voice(switch_host& h, const model& m) {
    sim::card& c = h.card();
    std::array<std::uint64_t, port_count> from{};
    for (int p = 0; p < port_count; ++p) {
        from[static_cast<std::size_t>(p)] = c.state(p).voice_sequence;
    }
    const std::uint64_t after = c.last_transmit_order();
    const auto want = m.voice_pairs();
    auto crossed = [&] {
        std::set<std::pair<int, int>> seen;
        for (int to = 0; to < port_count; ++to) {
            for (const auto& t : c.transmits(to)) {
                if (t.order > after && t.voice && t.voice->sequence > from[t.voice->port]) {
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
    if (seen == expected) {
        return "";
    }
    auto text = [](const std::set<std::pair<int, int>>& s) {
        std::string t = "{";
        for (const auto& [a, b] : s) {
            t += " IF" + std::to_string(a) + "->IF" + std::to_string(b);
        }
        return t + " }";
    };
    return "voice crosses " + text(seen) + ", model " + text(expected) + "\n";
}

}  // namespace

std::string combination_text(const combination& c) {
    return std::string(state_name(static_cast<sw>(std::get<0>(c)))) + " / " +
           event_name(static_cast<ev>(std::get<1>(c))) + " / " + port_text(std::get<2>(c));
}

std::vector<action> draw_episode(const table& t, std::uint64_t seed, const options& o) {
    std::mt19937_64 rng(seed);
    model m(t);
    generator_options g;
    g.faults = o.faults;
    const int length = std::uniform_int_distribution<int>(1, o.episode_max)(rng);
    std::vector<action> out;
    for (int i = 0; i < length; ++i) {
        action a = draw(rng, m, g);
        for (const event& e : world_events(m, a)) {
            if (m.ports[static_cast<std::size_t>(e.port)].rx_alive) {
                m.handle(e);
            }
        }
        out.push_back(a);
        if (a.what == act::drop_all) {
            break;
        }
    }
    return out;
}

std::string run_episode(const table& t, const std::vector<action>& actions, const options& o,
                        std::vector<action>* ran, std::set<combination>* covered,
                        std::uint64_t* events, std::string* fatal) {
    const auto episode_started = clock_type::now();
    auto ms_since = [](clock_type::time_point t) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
    };
    switch_host h(o.pause_ms);
    std::string why;
    const bool started = h.start(&why);
    if (o.verbose) {
        std::printf("  (switch started in %lld ms)\n", ms_since(episode_started));
    }
    if (!started) {
        *fatal = "the switch did not start: " + why;
        return "";
    }
    model m(t);
    std::vector<event> expected;  // delivered to the switch, in order
    std::string found;
    ran->clear();
    for (const action& a : actions) {
        if (!applicable(m, a)) {
            continue;
        }
        ran->push_back(a);
        const auto action_started = clock_type::now();
        const std::string step =
            "after action " + std::to_string(ran->size()) + " (" + statement(a) + "):\n";
        std::string refused = act_on(h, a);
        if (!refused.empty()) {
            found = step + refused + "\n";
            break;
        }
        for (const event& e : world_events(m, a)) {
            if (!m.ports[static_cast<std::size_t>(e.port)].rx_alive) {
                continue;  // lost with its receive thread
            }
            if (covered) {
                covered->emplace(static_cast<int>(m.state), static_cast<int>(e.kind), e.port);
            }
            if (events) {
                ++*events;
            }
            expected.push_back(e);
            m.handle(e);
        }
        if (!h.wait_quiet(expected.size(), quiet_limit)) {
            found = step + "the switch did not finish handling its events (" +
                    std::to_string(h.handled()) + " of " + std::to_string(expected.size()) +
                    " handled, " + std::to_string(h.outstanding()) + " outstanding)\n";
            break;
        }
        std::string d;
        const auto handled = h.handled_events();
        bool same = handled.size() == expected.size();
        for (std::size_t i = 0; same && i < handled.size(); ++i) {
            same = handled[i].port == expected[i].port && handled[i].type == expected[i].type &&
                   handled[i].value == expected[i].value;
        }
        if (!same) {
            d += "events handled out of order or lost: " + std::to_string(handled.size()) +
                 " logged, " + std::to_string(expected.size()) + " expected\n";
        }
        d += compare_ports(h, m);
        d += compare_voice(h, m);
        if (!h.console_answers(2s, &why)) {
            d += why + "\n";
        }
        if (!d.empty()) {
            found = step + d;
            break;
        }
        if (o.verbose) {
            std::printf("  %-40s %5lld ms  state %s\n", statement(a).c_str(),
                        ms_since(action_started), state_name(m.state));
        }
    }
    const auto stopping = clock_type::now();
    if (!h.stop(30s, &why) && found.empty()) {
        found = "at 'q': " + why + "\n";
    }
    if (o.verbose) {
        std::printf("  (switch stopped in %lld ms)\n", ms_since(stopping));
    }
    return found;
}

std::vector<action> shrink(const table& t, const std::vector<action>& actions, const options& o,
                           std::string* what) {
    std::vector<action> best = actions;
    int runs = 0;
    auto still_fails = [&](const std::vector<action>& candidate, std::vector<action>* ran,
                           std::string* w) {
        ++runs;
        std::string fatal;
        std::string d = run_episode(t, candidate, o, ran, nullptr, nullptr, &fatal);
        *w = d;
        return !d.empty();
    };
    std::size_t chunk = best.size() / 2;
    while (chunk >= 1 && runs < o.shrink_runs) {
        bool removed = false;
        for (std::size_t at = 0; at < best.size() && runs < o.shrink_runs;) {
            std::vector<action> candidate(best.begin(), best.begin() + static_cast<long>(at));
            candidate.insert(candidate.end(),
                             best.begin() + static_cast<long>(std::min(at + chunk, best.size())),
                             best.end());
            std::vector<action> ran;
            std::string w;
            if (!candidate.empty() && still_fails(candidate, &ran, &w)) {
                best = ran;  // only what was done, up to the divergence
                *what = w;
                removed = true;
            } else {
                at += chunk;
            }
        }
        if (!removed) {
            chunk /= 2;
        }
    }
    return best;
}

std::string scenario_text(const table& t, const std::vector<action>& actions, std::uint64_t seed,
                          const std::string& what);

report explore_switch(const table& t, const options& o) {
    report r;
    r.reachable = reachable(t, o.faults).size();
    const auto started = clock_type::now();
    auto out_of_time = [&] {
        return (o.seconds > 0 &&
                std::chrono::duration<double>(clock_type::now() - started).count() >= o.seconds) ||
               (o.actions > 0 && r.actions >= o.actions);
    };
    std::mt19937_64 seeds(o.seed);
    while (!out_of_time()) {
        const std::uint64_t episode_seed = o.replay != 0 ? o.replay : seeds();
        const auto actions = draw_episode(t, episode_seed, o);
        std::vector<action> ran;
        std::string fatal;
        std::string d = run_episode(t, actions, o, &ran, &r.covered, &r.events, &fatal);
        ++r.episodes;
        r.actions += ran.size();
        if (!fatal.empty()) {
            r.fatal = fatal;
            break;
        }
        if (o.verbose) {
            std::printf("episode %llu: seed %llu, %zu actions%s\n",
                        static_cast<unsigned long long>(r.episodes),
                        static_cast<unsigned long long>(episode_seed), ran.size(),
                        d.empty() ? "" : ", diverged");
            std::fflush(stdout);
        }
        if (d.empty()) {
            if (o.replay != 0) {
                break;
            }
            continue;
        }
        divergence v;
        v.seed = episode_seed;
        v.what = d;
        std::printf("DIVERGENCE (seed %llu, episode seed %llu, %zu actions): %s",
                    static_cast<unsigned long long>(o.seed),
                    static_cast<unsigned long long>(episode_seed), ran.size(), d.c_str());
        std::fflush(stdout);
        v.actions = shrink(t, ran, o, &v.what);
        v.scenario = scenario_text(t, v.actions, episode_seed, v.what);
        std::printf("shrunk to %zu actions: %s--- scenario ---\n%s--- end of scenario ---\n",
                    v.actions.size(), v.what.c_str(), v.scenario.c_str());
        if (!o.scenario_dir.empty()) {
            std::string path = o.scenario_dir + "/explore-" + std::to_string(episode_seed) + ".dvs";
            std::ofstream(path) << v.scenario;
            std::printf("written to %s\n", path.c_str());
        }
        std::fflush(stdout);
        r.divergences.push_back(std::move(v));
        if (r.divergences.size() >= o.max_divergences || o.replay != 0) {
            break;  // enough to go on with
        }
    }
    return r;
}

}  // namespace explore
