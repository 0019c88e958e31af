// Random exploration of the running switch against the model: episodes of
// random actions from a seed, a comparison after every action once the switch
// is quiet, shrinking of a diverging episode to the shortest action sequence
// that still diverges, and coverage of (state, event, port).
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "explore/actions.h"
#include "explore/model.h"

namespace explore {

struct options {
    std::uint64_t seed = 1;
    double seconds = 0;         // 0: no time bound
    std::uint64_t actions = 0;  // 0: no bound on actions
    bool faults = false;
    std::uint32_t pause_ms = 0;  // replaces the one-second pause after each command
    int episode_max = 40;        // actions per episode at most (the switch restarts between)
    std::string scenario_dir;    // where shrunk scenarios are written (none when empty)
    bool verbose = false;
    int shrink_runs = 150;            // replays the shrinker may use per divergence
    std::uint64_t replay = 0;         // nonzero: run only the episode of this seed
    std::size_t max_divergences = 5;  // the run ends after this many
};

// (state before the event, event kind, port).
using combination = std::tuple<int, int, int>;

// The combinations the model can reach with the explorer's actions (faults
// included when `faults`: the commands they take leave the equipment as it was).
std::set<combination> reachable(const table& t, bool faults);

struct divergence {
    std::uint64_t seed = 0;       // the episode's seed
    std::string what;             // what differed, after which action
    std::vector<action> actions;  // shrunk
    std::string scenario;         // the dravix-sim scenario file
};

struct report {
    std::uint64_t actions = 0;
    std::uint64_t episodes = 0;
    std::uint64_t events = 0;
    std::set<combination> covered;
    std::size_t reachable = 0;
    std::vector<divergence> divergences;
    std::string fatal;  // the switch could not be started or stopped
};

// One episode: the actions in order (those the world can't do at that point
// are skipped), compared after each. Returns "" when everything matched, or
// what differed; `ran` receives the actions actually done.
std::string run_episode(const table& t, const std::vector<action>& actions, const options& o,
                        std::vector<action>* ran, std::set<combination>* covered,
                        std::uint64_t* events, std::string* fatal);

// Draws an episode from `seed` with the model alone.
std::vector<action> draw_episode(const table& t, std::uint64_t seed, const options& o);

// The shortest sequence of `actions` that still diverges (delta debugging).
std::vector<action> shrink(const table& t, const std::vector<action>& actions, const options& o,
                           std::string* what);

// The scenario that replays `actions` against the real program on dravix-sim,
// with the model's expectations after each action.
std::string scenario_text(const table& t, const std::vector<action>& actions, std::uint64_t seed,
                          const std::string& what);

// Runs episodes until the bounds; prints progress and divergences to stdout.
report explore_switch(const table& t, const options& o);

std::string combination_text(const combination& c);

}  // namespace explore
