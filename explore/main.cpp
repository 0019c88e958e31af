// k716-explore: random exploration of the running switch against the model.
//
//   k716-explore --seed N [--seconds S] [--actions N] [--faults] [--pause MS]
//                [--episode N] [--scenarios DIR] [--verbose] [--replay EPISODE_SEED]
//                [--print-scenario EPISODE_SEED]
//
// Exit status: 0 when the switch matched the model throughout, 1 on a
// divergence, 2 for bad arguments or a switch that does not start, 3 when 'q'
// hangs.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "explore/explorer.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: k716-explore --seed N [--seconds S] [--actions N] [--faults]\n"
                 "                    [--pause MS] [--episode N] [--scenarios DIR] [--verbose]\n"
                 "                    [--replay EPISODE_SEED] [--print-scenario EPISODE_SEED]\n");
}

bool number(const char* text, double* out) {
    char* end = nullptr;
    *out = std::strtod(text, &end);
    return end != text && *end == '\0' && *out >= 0;
}

bool whole(const char* text, std::uint64_t* out) {
    char* end = nullptr;
    *out = std::strtoull(text, &end, 10);
    return end != text && *end == '\0' && text[0] != '-';
}

}  // namespace

int main(int argc, char** argv) {
    explore::options o;
    o.seconds = 60;
    bool seconds_given = false, actions_given = false;
    std::uint64_t print_scenario = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        double v = 0;
        std::uint64_t n = 0;
        auto value = [&] { return i + 1 < argc && number(argv[++i], &v); };
        auto integer = [&] { return i + 1 < argc && whole(argv[++i], &n); };
        if (a == "--faults") {
            o.faults = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--scenarios" && i + 1 < argc) {
            o.scenario_dir = argv[++i];
        } else if (a == "--seed" && integer()) {
            o.seed = n;
        } else if (a == "--seconds" && value()) {
            o.seconds = v;
            seconds_given = true;
        } else if (a == "--actions" && integer()) {
            o.actions = n;
            actions_given = true;
        } else if (a == "--replay" && integer()) {
            o.replay = n;
        } else if (a == "--print-scenario" && integer()) {
            print_scenario = n;
        } else if (a == "--pause" && value()) {
            o.pause_ms = static_cast<std::uint32_t>(v);
        } else if (a == "--episode" && value() && v >= 1) {
            o.episode_max = static_cast<int>(v);
        } else {
            usage();
            return 2;
        }
    }
    if (actions_given && !seconds_given) {
        o.seconds = 0;
    }
    if (print_scenario != 0) {
        // The episode of that seed as a scenario with the model's expectations,
        // without running it: to replay it against the k716 binary.
        const auto actions = explore::draw_episode(explore::switch_table(), print_scenario, o);
        std::fputs(explore::scenario_text(explore::switch_table(), actions, print_scenario,
                                          "(nothing: the episode as drawn)")
                       .c_str(),
                   stdout);
        return 0;
    }
    std::printf("k716-explore: seed %llu, %s, pause %u ms, bound %g s / %llu actions (0: none)\n",
                static_cast<unsigned long long>(o.seed), o.faults ? "with faults" : "no faults",
                o.pause_ms, o.seconds, static_cast<unsigned long long>(o.actions));
    std::fflush(stdout);

    const auto& t = explore::switch_table();
    explore::report r = explore::explore_switch(t, o);

    std::printf("\nactions run: %llu in %llu episodes, %llu events\n",
                static_cast<unsigned long long>(r.actions),
                static_cast<unsigned long long>(r.episodes),
                static_cast<unsigned long long>(r.events));
    const auto reach = explore::reachable(t, o.faults);
    std::printf("coverage: %zu of %zu reachable (state, event, port) combinations\n",
                r.covered.size(), reach.size());
    for (const auto& c : reach) {
        if (!r.covered.count(c)) {
            std::printf("  not reached: %s\n", explore::combination_text(c).c_str());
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
        std::printf("  episode seed %llu, %zu actions: %s", static_cast<unsigned long long>(d.seed),
                    d.actions.size(), d.what.c_str());
    }
    if (!r.fatal.empty()) {
        std::printf("fatal: %s\n", r.fatal.c_str());
        return 2;
    }
    return r.divergences.empty() ? 0 : 1;
}
