// k716-explore: random exploration of the running switch against the model.
//
//   k716-explore [--seed N] [--seconds S] [--actions N] [--faults] [--until-covered]
//                [--pause MS] [--episode N] [--replays N] [--rate-runs N] [--divergences N]
//                [--scenarios DIR] [--verbose] [--replay EPISODE] [--print-scenario EPISODE]
//   k716-explore --check FILE [--k716 PATH] [--dravix-sim PATH]
//
// Exit status: 0 when the switch matched the model throughout (or the
// reproduction held), 1 on a divergence (or a reproduction that failed, or
// --until-covered ending before every reachable combination was covered), 2
// for bad arguments, a switch that does not start or a reproduction that
// could not be written.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "explore/explorer.h"
#include "sim/card/card.h"
#include "sim/scenario/scenario.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: k716-explore [--seed N] [--seconds S] [--actions N] [--faults]\n"
                 "                    [--until-covered] [--pause MS] [--episode N] [--replays N]\n"
                 "                    [--rate-runs N] [--divergences N] [--scenarios DIR]\n"
                 "                    [--verbose] [--replay EPISODE] [--print-scenario EPISODE]\n"
                 "       k716-explore --check FILE [--k716 PATH] [--dravix-sim PATH]\n");
}

struct bad_argument {
    std::string what;
};

// A whole number from `low` to `high`, digits only.
std::uint64_t whole(const std::string& option, const char* text, std::uint64_t low,
                    std::uint64_t high, const char* unit) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    bool digits = *text != '\0';
    for (const char* p = text; *p != '\0'; ++p) {
        digits = digits && *p >= '0' && *p <= '9';
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = digits ? std::strtoull(text, &end, 10) : 0;
    if (!digits || errno == ERANGE || v < low || v > high) {
        throw bad_argument{option + ": '" + text + "' is not " + unit + " from " + range};
    }
    return v;
}

// A number of seconds, finite and from 0 to a day.
double seconds_of(const std::string& option, const char* text) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v < 0 || v > 86400) {
        throw bad_argument{option + ": '" + text + "' is not a number of seconds from 0 to 86400"};
    }
    return v;
}

// What the command line asks for.
struct settings {
    explore::options o;
    bool seconds_given = false, actions_given = false;
    std::uint64_t print_scenario = 0;
    std::optional<std::string> check;  // --check, even empty
    std::string k716 = K716_BINARY, dravix_sim = DRAVIX_SIM_BINARY;
};

constexpr std::uint64_t most = 1000000000000000ULL;

// One command-line option: `apply` takes its value (nullptr for a flag) and
// throws bad_argument, naming the option, for a bad one.
struct option_entry {
    const char* name;
    bool takes_value;
    void (*apply)(settings& s, const std::string& option, const char* value);
};

const option_entry option_table[] = {
    {"--faults", false, [](settings& s, const std::string&, const char*) { s.o.faults = true; }},
    {"--verbose", false, [](settings& s, const std::string&, const char*) { s.o.verbose = true; }},
    {"--until-covered", false,
     [](settings& s, const std::string&, const char*) { s.o.until_covered = true; }},
    {"--scenarios", true,
     [](settings& s, const std::string&, const char* v) { s.o.scenario_dir = v; }},
    {"--seed", true,
     [](settings& s, const std::string& a, const char* v) {
         s.o.seed = whole(a, v, 0, most, "a whole number");
     }},
    {"--seconds", true,
     [](settings& s, const std::string& a, const char* v) {
         s.o.seconds = seconds_of(a, v);
         s.seconds_given = true;
     }},
    {"--actions", true,
     [](settings& s, const std::string& a, const char* v) {
         s.o.actions = whole(a, v, 1, most, "a number of actions");
         s.actions_given = true;
     }},
    {"--replay", true,
     [](settings& s, const std::string& a, const char* v) {
         s.o.replay = whole(a, v, 1, 1000000, "an episode number");
     }},
    {"--print-scenario", true,
     [](settings& s, const std::string& a, const char* v) {
         s.print_scenario = whole(a, v, 1, 1000000, "an episode number");
     }},
    {"--pause", true,
     [](settings& s, const std::string& a, const char* v) {
         s.o.pause_ms =
             static_cast<std::uint32_t>(whole(a, v, 0, 60000, "a number of milliseconds"));
     }},
    {"--episode", true,
     [](settings& s, const std::string& a, const char* v) {
         s.o.episode_max = static_cast<int>(whole(a, v, 1, 1000, "a number of actions"));
     }},
    {"--divergences", true,
     [](settings& s, const std::string& a, const char* v) {
         s.o.max_divergences = whole(a, v, 1, 1000, "a number of divergences");
     }},
    {"--replays", true,
     [](settings& s, const std::string& a, const char* v) {
         s.o.replays = static_cast<int>(whole(a, v, 1, 100, "a number of replays"));
     }},
    {"--rate-runs", true,
     [](settings& s, const std::string& a, const char* v) {
         s.o.rate_runs = static_cast<int>(whole(a, v, 0, 1000, "a number of replays"));
     }},
    {"--check", true, [](settings& s, const std::string&, const char* v) { s.check = v; }},
    {"--k716", true, [](settings& s, const std::string&, const char* v) { s.k716 = v; }},
    {"--dravix-sim", true,
     [](settings& s, const std::string&, const char* v) { s.dravix_sim = v; }},
};

// The command line read through the table; throws bad_argument.
settings parse(int argc, char** argv) {
    settings s;
    s.o.seconds = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const option_entry* opt = nullptr;
        for (const option_entry& e : option_table) {
            if (a == e.name) {
                opt = &e;
            }
        }
        if (opt == nullptr) {
            throw bad_argument{"unknown option '" + a + "'"};
        }
        const char* value = nullptr;
        if (opt->takes_value) {
            if (i + 1 >= argc) {
                throw bad_argument{a + " needs a value"};
            }
            value = argv[++i];
        }
        opt->apply(s, a, value);
    }
    if (s.actions_given && !s.seconds_given) {
        s.o.seconds = 0;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    try {
        s = parse(argc, argv);
    } catch (const bad_argument& e) {
        std::fprintf(stderr, "k716-explore: %s\n", e.what.c_str());
        usage();
        return 2;
    }
    explore::options& o = s.o;
    const auto& t = explore::switch_table();
    if (s.check) {
        // Read as dravix-sim reads a --script: a file name, at most a
        // script's size, so a device that never ends is refused, not read.
        std::string error;
        const auto text = sim::scenario::read_script(*s.check, &error);
        if (!text || text->empty()) {
            std::fprintf(stderr, "k716-explore: --check: cannot read '%s': %s\n",
                         sim::printable(*s.check).c_str(),
                         text ? "empty" : sim::printable(error).c_str());
            return 2;
        }
        const std::string failed = explore::check_reproduction(*text, s.k716, s.dravix_sim);
        std::printf("%s: %s\n%s", sim::printable(*s.check).c_str(),
                    failed.empty() ? "holds" : "FAILS", failed.c_str());
        return failed.empty() ? 0 : 1;
    }
    if (s.print_scenario != 0) {
        // The run's episode as a reproduction with the model's expectations,
        // without running it.
        const auto ep = explore::episode_of_run(t, o, s.print_scenario);
        std::fputs(explore::scenario_text(t, ep, "(nothing: the episode as drawn)").c_str(),
                   stdout);
        return std::ferror(stdout) ? 2 : 0;
    }
    std::printf("k716-explore: seed %llu, %s, pause %s, bound %g s / %llu actions (0: none)%s\n",
                static_cast<unsigned long long>(o.seed), o.faults ? "with faults" : "no faults",
                o.pause_ms != 0 ? (std::to_string(o.pause_ms) + " ms").c_str() : "drawn", o.seconds,
                static_cast<unsigned long long>(o.actions),
                o.until_covered ? ", until every reachable combination is covered" : "");
    std::fflush(stdout);

    explore::report r = explore::explore_switch(t, o);

    std::printf("\nactions run: %llu in %llu episodes, %llu events\n",
                static_cast<unsigned long long>(r.actions),
                static_cast<unsigned long long>(r.episodes),
                static_cast<unsigned long long>(r.events));
    const auto reach = explore::reachable(t, o.faults);
    std::printf("coverage: %zu of %zu reachable (state, event, port) combinations\n",
                r.covered.size(), reach.size());
    if (r.full_coverage_seconds >= 0) {
        std::printf("full coverage after %.1f s, %llu actions\n", r.full_coverage_seconds,
                    static_cast<unsigned long long>(r.full_coverage_actions));
    }
    bool incomplete = false;
    for (const auto& c : reach) {
        if (!r.covered.count(c)) {
            std::printf("  not reached: %s\n", explore::combination_text(c).c_str());
            incomplete = true;
        }
    }
    for (const auto& c : r.covered) {
        if (!reach.count(c)) {
            std::printf("  reached, though the model can't: %s\n",
                        explore::combination_text(c).c_str());
        }
    }
    std::printf("divergences: %zu\n", r.divergences.size());
    for (const auto& d : r.divergences) {
        std::printf(
            "  episode %llu after %.1f s, shrunk to %zu actions, diverging in %d of %d "
            "replays: %s",
            static_cast<unsigned long long>(d.number), d.seconds, d.shrunk.actions.size(),
            d.reproduced, d.replayed, d.what.c_str());
    }
    if (!r.fatal.empty()) {
        std::printf("fatal: %s\n", r.fatal.c_str());
        return 2;
    }
    if (!r.write_error.empty()) {
        return 2;
    }
    if (o.until_covered && incomplete) {
        std::printf("coverage incomplete\n");
        return 1;
    }
    return r.divergences.empty() ? 0 : 1;
}
