// Random exploration of the running switch against the model: episodes of
// actions drawn from a seed, led toward the (state, event, port) combinations
// not yet covered; a comparison after every action once the switch is quiet
// (state, equipment, commands in their order across ports, console lines,
// what 's' prints, voice), and at 'q', which comes once the switch is quiet
// or while its handlers still run; each episode in a child process of its
// own, so that a crash or a hang is a finding too; shrinking of a diverging
// episode, every candidate replayed several times, to the fewest actions that
// still diverge every time, its window widened by a longer command pause when
// it comes back only now and then; and its reproduction against the k716
// binary.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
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
    std::uint32_t pause_ms = 0;  // nonzero: every episode's command pause (else drawn)
    int episode_max = 40;        // actions per episode at most (the switch restarts between)
    std::string scenario_dir;    // where reproductions are written (none when empty)
    bool verbose = false;
    int shrink_runs = 150;            // candidates the shrinker may try per divergence
    int replays = 3;                  // runs of each shrinking candidate, all of which must diverge
    int rate_runs = 10;               // replays of the shrunk episode for its reproduction rate
    std::uint64_t replay = 0;         // nonzero: run only this episode (its number in the run)
    std::size_t max_divergences = 5;  // the run ends after this many
    bool until_covered = false;       // the run ends once every reachable combination is covered
};

// (state before the event, event kind, port).
using combination = std::tuple<int, int, int>;

// The combinations the model can reach with the explorer's actions (faults
// included when `faults`: the commands they take leave the equipment as it was).
std::set<combination> reachable(const table& t, bool faults);

// How often the drawn episodes have reached each combination so far.
using coverage_counts = std::map<combination, int>;

// The shortest run of actions from `m` whose last action gives the switch an
// event of a combination in `targets` (faults used only where no plain run
// reaches one); empty when none can be reached within a few actions.
std::vector<action> path_to_any(const model& m, const std::set<combination>& targets, bool faults);

// One episode: the switch started, the actions done in order (those the world
// can't do at that point are skipped), compared after each, then 'q'.
struct episode {
    std::vector<action> actions;
    std::uint32_t pause_ms = 1;  // the switch's command pause
    int quit_ms = -1;          // >= 0: 'q' this long after the last action, handlers maybe running
    std::uint64_t number = 0;  // in the run (0: not drawn by a run)
};

struct outcome {
    std::string found;  // "" or what differed, and where
    std::string kind;   // what kind of difference ("commands", "console", "crash", ...)
    std::vector<action> ran;
    std::set<combination> covered;
    std::uint64_t events = 0;
    std::string fatal;  // the switch could not be started
};

// Runs the episode in this process (one switch per process at a time);
// `note` hears of its progress ("dir PATH", "action N").
outcome run_episode_here(const table& t, const episode& e, const options& o,
                         const std::function<void(const std::string&)>& note);
// Runs it in a child process: a crash, a sanitizer's report or a hang there is
// the episode's divergence.
outcome run_episode(const table& t, const episode& e, const options& o);

// Draws the run's episode `number` from `seed` with the model alone, led by
// (and adding to) the coverage of the episodes drawn before it.
episode draw_episode(const table& t, std::uint64_t seed, std::uint64_t number, const options& o,
                     coverage_counts* drawn);
// The run's episode `number` (the episodes before it drawn again).
episode episode_of_run(const table& t, const options& o, std::uint64_t number);

struct divergence {
    std::uint64_t number = 0;  // its episode's number in the run
    std::string what;          // what differed, after which action
    std::string kind;
    episode shrunk;                    // widened when that came back more often
    int reproduced = 0, replayed = 0;  // the shrunk episode's reproduction rate
    std::string reproduction;          // scenario and transcript for the k716 binary
    double seconds = 0;                // into the run when it was found
};

// The fewest actions of `e` that still diverge (of the same kind) in every
// one of o.replays runs (delta debugging); *what receives the last
// divergence seen.
episode shrink(const table& t, const episode& e, const std::string& kind, const options& o,
               std::string* what);

struct report {
    std::uint64_t actions = 0;
    std::uint64_t episodes = 0;
    std::uint64_t events = 0;
    std::set<combination> covered;
    std::size_t reachable = 0;
    double full_coverage_seconds = -1;  // when every reachable combination was covered
    std::uint64_t full_coverage_actions = 0;
    std::vector<divergence> divergences;
    std::string fatal;        // the switch could not be started
    std::string write_error;  // a reproduction could not be written to scenario_dir
};

// Runs episodes until the bounds; prints progress and divergences to stdout.
report explore_switch(const table& t, const options& o);

// Where a reproduction has 's' and 'q' pressed: a line it says in the
// emulator's timeline.
inline constexpr const char* quit_marker = "explorer: press s and q";

// The reproduction of `e` for the k716 binary on dravix-sim: a dravix-sim
// scenario with the model's expectations after each action and at 'q' (the
// commands in the order the card must get them, the equipment, the voice),
// and, as "#>" and "#~" comment lines, the console lines k716 must write.
std::string scenario_text(const table& t, const episode& e, const std::string& what);

// Runs a reproduction against the k716 binary on dravix-sim: "" when the
// scenario passes and k716's console matches, else what failed.
std::string check_reproduction(const std::string& text, const std::string& k716,
                               const std::string& dravix_sim);

std::string combination_text(const combination& c);

}  // namespace explore
