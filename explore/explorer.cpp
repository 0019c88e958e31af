#include "explore/explorer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

namespace explore {

namespace {

using clock_type = std::chrono::steady_clock;

std::string port_text(int port) {
    static const char* const names[] = {"FXS0 (IF0)", "FXS1 (IF1)", "FXO0 (IF2)", "FXO1 (IF3)"};
    return names[port];
}

const std::set<combination>& reachable_once(const table& t, bool faults) {
    // The model's table is fixed for a run; the walk is done once per kind.
    static const table* walked[2] = {nullptr, nullptr};
    static std::set<combination> found[2];
    const int i = faults ? 1 : 0;
    if (walked[i] != &t) {
        found[i] = reachable(t, faults);
        walked[i] = &t;
    }
    return found[i];
}

// What the next plan aims at: the combinations no episode has reached yet;
// once there are none, those reached least often.
std::set<combination> targets(const std::set<combination>& reach, const coverage_counts& drawn) {
    std::set<combination> out;
    int least = -1;
    for (const combination& c : reach) {
        auto it = drawn.find(c);
        const int n = it == drawn.end() ? 0 : it->second;
        if (least < 0 || n < least) {
            out.clear();
            least = n;
        }
        if (n == least) {
            out.insert(c);
        }
    }
    return out;
}

// Past the hand-off's one-second wait for the event lock with two commands.
constexpr std::uint32_t slow_pause_ms = 700;
// Past that wait with a single command.
constexpr std::uint32_t wide_pause_ms = 1100;

bool same_kind(const outcome& r, const std::string& kind) {
    return !r.found.empty() && r.kind == kind;
}

}  // namespace

std::string combination_text(const combination& c) {
    return std::string(state_name(static_cast<sw>(std::get<0>(c)))) + " / " +
           event_name(static_cast<ev>(std::get<1>(c))) + " / " + port_text(std::get<2>(c));
}

episode draw_episode(const table& t, std::uint64_t seed, std::uint64_t number, const options& o,
                     coverage_counts* drawn) {
    std::mt19937_64 rng(seed);
    auto percent = [&] { return std::uniform_int_distribution<int>(0, 99)(rng); };
    episode ep;
    ep.number = number;
    // Mostly the shortest pause; now and then one long enough for events to
    // queue behind a handler that is still sending; and in a few short
    // episodes one long enough for a handler to outlast the hand-off's wait
    // for the event lock, as every handler of two commands does in the
    // program, so that the next event's handler starts while it runs.
    static const std::uint32_t long_pauses[] = {8, 25};
    const int pick = percent();
    ep.pause_ms = o.pause_ms != 0 ? o.pause_ms
                  : pick < 5      ? slow_pause_ms
                  : pick < 30     ? long_pauses[std::uniform_int_distribution<int>(0, 1)(rng)]
                                  : 1;
    const bool slow = ep.pause_ms >= slow_pause_ms;
    // 'q' while the last action's events may still be handled, now and then.
    if (percent() < 25) {
        ep.quit_ms = std::uniform_int_distribution<int>(0, 30)(rng);
    }
    const std::set<combination>& reach = reachable_once(t, o.faults);
    model m(t);
    generator_options g;
    g.faults = o.faults;
    const int length = std::uniform_int_distribution<int>(
        1, slow ? std::min(o.episode_max, 6) : o.episode_max)(rng);
    std::vector<action> plan;           // toward combinations not reached yet, in reverse
    const int overrun = slow ? 0 : 20;  // actions past `length` to finish a plan
    for (int i = 0; i < length || (!plan.empty() && i < length + overrun); ++i) {
        if (plan.empty()) {
            const std::set<combination> aim = targets(reach, *drawn);
            const bool uncovered = drawn->count(*aim.begin()) == 0;
            if (percent() < (uncovered ? 60 : 15)) {
                plan = path_to_any(m, aim, o.faults);
                std::reverse(plan.begin(), plan.end());
            }
        }
        action a = plan.empty() ? draw(rng, m, g) : plan.back();
        if (!plan.empty()) {
            plan.pop_back();
        }
        std::vector<event> events = world_events(m, a);
        const bool last = i + 1 >= length && (plan.empty() || i + 1 >= length + overrun);
        for (const event& e : events) {
            if (!m.ports[static_cast<std::size_t>(e.port)].rx_alive) {
                continue;
            }
            // Events 'q' may cut off are not counted.
            if (e.kind != ev::other_type && !(last && ep.quit_ms >= 0)) {
                ++(*drawn)[{static_cast<int>(m.state), static_cast<int>(e.kind), e.port}];
            }
            m.handle(e);
        }
        ep.actions.push_back(a);
        if (a.what == act::drop_all) {
            break;
        }
    }
    return ep;
}

episode episode_of_run(const table& t, const options& o, std::uint64_t number) {
    std::mt19937_64 seeds(o.seed);
    coverage_counts drawn;
    episode ep;
    for (std::uint64_t n = 1; n <= number; ++n) {
        ep = draw_episode(t, seeds(), n, o, &drawn);
    }
    return ep;
}

namespace {

// Delta debugging of a diverging episode: a candidate is kept only when
// every one of its o.replays runs diverges the same way, so that a divergence
// that comes and goes is not shrunk into one that rarely shows. At most
// o.shrink_runs candidates are tried.
struct shrinker {
    const table& t;
    const std::string& kind;
    const options& o;
    std::string what;  // the last divergence seen
    int tried = 0;

    shrinker(const table& tab, const std::string& want, const options& opts)
        : t(tab), kind(want), o(opts) {}

    bool fails(const episode& c, std::vector<action>* ran) {
        ++tried;
        std::string first;
        for (int k = 0; k < std::max(o.replays, 1); ++k) {
            outcome r = run_episode(t, c, o);
            if (!same_kind(r, kind)) {
                return false;
            }
            if (k == 0) {
                *ran = r.ran;
                first = r.found;
            }
        }
        what = first;
        return true;
    }

    // The first of `forms` that diverges every time; none when none does.
    const episode* first_failing(const std::vector<episode>& forms) {
        std::vector<action> ran;
        for (const episode& c : forms) {
            if (fails(c, &ran)) {
                return &c;
            }
        }
        return nullptr;
    }

    // The fewest actions of `best` that still diverge every time.
    episode shrink(episode best) {
        std::vector<action> ran;
        std::size_t chunk = std::max<std::size_t>(best.actions.size() / 2, 1);
        while (tried < o.shrink_runs) {
            bool removed = false;
            for (std::size_t at = 0; at < best.actions.size() && tried < o.shrink_runs;) {
                episode c = best;
                c.actions.erase(c.actions.begin() + static_cast<long>(at),
                                c.actions.begin() +
                                    static_cast<long>(std::min(at + chunk, best.actions.size())));
                if (!c.actions.empty() && fails(c, &ran)) {
                    // Only what was done, up to the divergence (where 'q' comes
                    // after the last action, that last action stays the last).
                    if (c.quit_ms < 0) {
                        c.actions = ran;
                    }
                    best = c;
                    removed = true;
                } else {
                    at += chunk;
                }
            }
            if (!removed) {
                if (chunk == 1) {
                    break;
                }
                chunk /= 2;
            }
        }
        return best;
    }
};

// Adds `e` with the pause and 'q' given to `forms`, unless that form is
// there already.
void add_form(std::vector<episode>* forms, const episode& e, std::uint32_t pause, int quit) {
    episode c = e;
    c.pause_ms = pause;
    c.quit_ms = quit;
    if (std::find_if(forms->begin(), forms->end(), [&](const episode& f) {
            return f.pause_ms == c.pause_ms && f.quit_ms == c.quit_ms && f.actions == c.actions;
        }) == forms->end()) {
        forms->push_back(c);
    }
}

// How many of `runs` replays of `e` diverge the same way.
int reproduced(const table& t, const episode& e, const std::string& kind, const options& o,
               int runs) {
    int n = 0;
    for (int k = 0; k < runs; ++k) {
        n += same_kind(run_episode(t, e, o), kind) ? 1 : 0;
    }
    return n;
}

}  // namespace

episode shrink(const table& t, const episode& e, const std::string& kind, const options& o,
               std::string* what) {
    // A form that diverges every time, fastest first: 'q' once the switch is
    // quiet, the shortest pause; else as it was; else with a pause that lets
    // the next event's handler start while one still runs.
    const auto pause = [&](std::uint32_t ms) { return o.pause_ms != 0 ? o.pause_ms : ms; };
    std::vector<episode> forms;
    add_form(&forms, e, pause(1), -1);
    add_form(&forms, e, pause(e.pause_ms), -1);
    add_form(&forms, e, pause(e.pause_ms), e.quit_ms);
    add_form(&forms, e, pause(slow_pause_ms), -1);
    add_form(&forms, e, pause(slow_pause_ms), e.quit_ms);
    shrinker k(t, kind, o);
    const episode* form = k.first_failing(forms);
    episode best = k.shrink(form != nullptr ? *form : e);
    if (!k.what.empty()) {
        *what = k.what;
    }
    return best;
}

namespace {

// A divergence the shrunk episode brings back only now and then is a race
// between handlers that the shortest pauses seldom let show. Its window
// widened: the shrunk episode, else the one found, with a command pause that
// keeps a handler sending past the hand-off's one-second wait for the event
// lock (with two commands, then with one), so that the next event's handler
// starts while the earlier one still runs, every time; shrunk again from the
// first such form that diverges in every replay. False when none does.
bool widen(const table& t, const episode& shrunk, const episode& found, const std::string& kind,
           const options& o, episode* wide, std::string* what) {
    std::vector<episode> forms;
    for (const episode* e : {&shrunk, &found}) {
        for (std::uint32_t pause : {slow_pause_ms, wide_pause_ms}) {
            add_form(&forms, *e, pause, -1);
            add_form(&forms, *e, pause, e->quit_ms);
        }
    }
    // Forms no slower than the one shrunk were tried by the shrinker.
    forms.erase(std::remove_if(forms.begin(), forms.end(),
                               [&](const episode& f) { return f.pause_ms <= shrunk.pause_ms; }),
                forms.end());
    if (forms.empty()) {
        return false;
    }
    shrinker k(t, kind, o);
    const episode* form = k.first_failing(forms);
    if (form == nullptr) {
        return false;
    }
    *wide = k.shrink(*form);
    *what = k.what;
    return true;
}

}  // namespace

report explore_switch(const table& t, const options& o) {
    report r;
    const std::set<combination>& reach = reachable_once(t, o.faults);
    r.reachable = reach.size();
    const auto started = clock_type::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(clock_type::now() - started).count();
    };
    auto covered_all = [&] {
        return std::includes(r.covered.begin(), r.covered.end(), reach.begin(), reach.end());
    };
    auto out_of_time = [&] {
        return (o.seconds > 0 && seconds() >= o.seconds) ||
               (o.actions > 0 && r.actions >= o.actions) || (o.until_covered && covered_all());
    };
    std::mt19937_64 seeds(o.seed);
    coverage_counts drawn;
    for (std::uint64_t number = 1; !out_of_time(); ++number) {
        const episode ep = draw_episode(t, seeds(), number, o, &drawn);
        if (o.replay != 0 && number != o.replay) {
            continue;  // drawn, so that the coverage leading the next ones is the run's
        }
        outcome res = run_episode(t, ep, o);
        ++r.episodes;
        r.actions += res.ran.size();
        r.events += res.events;
        r.covered.insert(res.covered.begin(), res.covered.end());
        if (r.full_coverage_seconds < 0 && covered_all()) {
            r.full_coverage_seconds = seconds();
            r.full_coverage_actions = r.actions;
        }
        if (!res.fatal.empty()) {
            r.fatal = res.fatal;
            break;
        }
        if (o.verbose) {
            std::printf(
                "episode %llu: %zu actions, pause %u ms, 'q' %s%s\n",
                static_cast<unsigned long long>(number), res.ran.size(), ep.pause_ms,
                ep.quit_ms < 0 ? "when quiet" : (std::to_string(ep.quit_ms) + " ms after").c_str(),
                res.found.empty() ? "" : ", diverged");
            std::fflush(stdout);
        }
        if (res.found.empty()) {
            if (o.replay != 0) {
                break;
            }
            continue;
        }
        divergence v;
        v.number = number;
        v.what = res.found;
        v.kind = res.kind;
        v.seconds = seconds();
        std::printf("DIVERGENCE (seed %llu, episode %llu, %zu actions, %.1f s into the run): %s",
                    static_cast<unsigned long long>(o.seed),
                    static_cast<unsigned long long>(number), res.ran.size(), v.seconds,
                    res.found.c_str());
        std::printf("kind: %s\n", res.kind.c_str());
        std::fflush(stdout);
        episode done = ep;
        done.actions = res.ran;
        v.shrunk = shrink(t, done, res.kind, o, &v.what);
        v.replayed = o.rate_runs;
        v.reproduced = reproduced(t, v.shrunk, v.kind, o, o.rate_runs);
        episode wide;
        std::string wide_what;
        if (v.reproduced < v.replayed && o.pause_ms == 0 &&
            widen(t, v.shrunk, done, v.kind, o, &wide, &wide_what)) {
            const int wide_reproduced = reproduced(t, wide, v.kind, o, o.rate_runs);
            std::printf(
                "widened to %zu actions (pause %u ms), diverging in %d of %d replays "
                "(at pause %u ms, %d of %d)%s\n",
                wide.actions.size(), wide.pause_ms, wide_reproduced, v.replayed, v.shrunk.pause_ms,
                v.reproduced, v.replayed, wide_reproduced > v.reproduced ? "" : ": kept as it was");
            if (wide_reproduced > v.reproduced) {
                v.shrunk = wide;
                v.what = wide_what;
                v.reproduced = wide_reproduced;
            }
        }
        v.reproduction = scenario_text(t, v.shrunk, v.what);
        std::printf(
            "shrunk to %zu actions (pause %u ms, 'q' %s), diverging in %d of %d replays: %s"
            "--- reproduction ---\n%s--- end of reproduction ---\n",
            v.shrunk.actions.size(), v.shrunk.pause_ms,
            v.shrunk.quit_ms < 0
                ? "when quiet"
                : (std::to_string(v.shrunk.quit_ms) + " ms after the last action").c_str(),
            v.reproduced, v.replayed, v.what.c_str(), v.reproduction.c_str());
        if (!o.scenario_dir.empty()) {
            const std::string path = o.scenario_dir + "/explore-" + std::to_string(o.seed) + "-" +
                                     std::to_string(number) + ".dvs";
            std::ofstream f(path, std::ios::binary);
            f << v.reproduction;
            f.close();
            if (!f) {
                r.write_error = "cannot write " + path;
                std::fprintf(stderr, "k716-explore: %s\n", r.write_error.c_str());
            } else {
                std::printf("written to %s\n", path.c_str());
            }
        }
        std::fflush(stdout);
        r.divergences.push_back(std::move(v));
        if (r.divergences.size() >= o.max_divergences || o.replay != 0 || !r.write_error.empty()) {
            break;
        }
    }
    return r;
}

}  // namespace explore
