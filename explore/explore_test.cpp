// The explorer against a fault planted in a copy of the model: the switch
// does what it always did, so every difference is the planted row's. It must
// be found, shrunk to the few actions that reach the row, and written as a
// scenario that fails against the real k716 where the planted row is wrong,
// while the scenario written from the true model holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "explore/explorer.h"
#include "sim/scenario/scenario.h"
#include "support/duet.h"

namespace {

using namespace explore;

// The caller hangs up on a connected internal call: the other phone should
// get congestion tone. The planted copy forgets it.
table planted_table() {
    table t = switch_table();
    auto it = std::find_if(t.begin(), t.end(), [](const row& r) {
        return r.from == sw::connected && r.event == ev::hook_on &&
               r.when == guard::not_both_fxs_on;
    });
    EXPECT_NE(it, t.end());
    if (it != t.end()) {
        it->ops = {{who::self, op::reset}};
    }
    return t;
}

options bounded(std::uint64_t seed) {
    options o;
    o.seed = seed;
    o.actions = 4000;
    o.seconds = 240;
    o.shrink_runs = 300;
    o.max_divergences = 1;
    return o;
}

// Runs a scenario against the k716 binary on dravix-sim; 'q' once the
// scenario's verdict (`verdict`) is out.
test_support::duet_result against_k716(const std::string& scenario, const std::string& verdict) {
    test_support::duet_options d;
    d.script = scenario;
    d.timeout = std::chrono::seconds(150);
    d.steps.push_back({test_support::side::emulator, verdict, "q", false, true});
    return test_support::run_duet(K716_BINARY, DRAVIX_SIM_BINARY, d);
}

class PlantedFault : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        planted = new table(planted_table());
        // Seed 28's first episode reaches the planted row on its tenth action.
        found = new report(explore_switch(*planted, bounded(28)));
    }
    static void TearDownTestSuite() {
        delete found;
        delete planted;
    }
    static table* planted;
    static report* found;
};
table* PlantedFault::planted = nullptr;
report* PlantedFault::found = nullptr;

TEST_F(PlantedFault, IsCaughtAndShrunkToTheCallThatReachesIt) {
    ASSERT_EQ(found->fatal, "");
    ASSERT_FALSE(found->divergences.empty()) << "after " << found->actions << " actions";
    const divergence& d = found->divergences.front();
    // Shrunk: two phones lifted, a 3 dialled, one replaced; no more than a
    // couple of other actions kept.
    EXPECT_LE(d.actions.size(), 6u) << d.scenario;
    EXPECT_NE(d.what.find("congestion+"), std::string::npos) << d.what;
    ASSERT_FALSE(d.actions.empty());
    EXPECT_EQ(d.actions.back().what, act::replace) << d.scenario;
    // The scenario states the model's (planted) expectations: the other
    // phone's tone stays as it was.
    EXPECT_NE(d.scenario.find("\nreplace IF"), std::string::npos) << d.scenario;
    EXPECT_NE(d.scenario.find("dial IF"), std::string::npos) << d.scenario;
}

TEST_F(PlantedFault, ShrunkScenarioFailsAgainstK716AndTheTrueModelsHolds) {
    ASSERT_FALSE(found->divergences.empty());
    const divergence& d = found->divergences.front();

    auto planted_run = against_k716(d.scenario, "\nFAIL: ");
    EXPECT_EQ(planted_run.emulator.exit_status, 1) << planted_run.report();
    EXPECT_EQ(planted_run.program.exit_status, 0) << planted_run.report();
    // It fails where the planted row parts from the switch: after the hang-up.
    const auto& timeline = planted_run.emulator.output;
    const std::size_t fail = timeline.find("\nFAIL: ");
    ASSERT_NE(fail, std::string::npos) << planted_run.report();
    EXPECT_NE(timeline.find("congestion", fail), std::string::npos) << planted_run.report();

    const std::string truth = scenario_text(switch_table(), d.actions, d.seed, "(true model)");
    auto true_run = against_k716(truth, "\nPASS: ");
    EXPECT_EQ(true_run.emulator.exit_status, 0) << truth << true_run.report();
    EXPECT_EQ(true_run.program.exit_status, 0) << true_run.report();
}

// The real switch matches the true model through a short run of every kind
// of action, faults included, and the coverage count only holds combinations
// the model can reach.
TEST(TrueModel, ShortRunsMatchAndCoverOnlyReachableCombinations) {
    for (bool faults : {false, true}) {
        SCOPED_TRACE(faults ? "with faults" : "without faults");
        options o;
        o.seed = 5;
        o.actions = 200;
        o.seconds = 15;
        o.faults = faults;
        report r = explore_switch(switch_table(), o);
        EXPECT_EQ(r.fatal, "");
        EXPECT_TRUE(r.divergences.empty())
            << r.divergences.front().what << r.divergences.front().scenario;
        EXPECT_GT(r.actions, 0u);
        const auto reach = reachable(switch_table(), faults);
        for (const auto& c : r.covered) {
            EXPECT_TRUE(reach.count(c)) << combination_text(c);
        }
    }
}

// Every key is dialled as a key, '#' too: the scenario reads it back as a
// dial of that digit, not as the start of a comment.
TEST(ScenarioWriter, DialsEveryKey) {
    for (char key : std::string("0123456789*#ABCD")) {
        const std::vector<action> actions = {{act::lift, 0}, {act::dial, 0, key}};
        const std::string text = scenario_text(switch_table(), actions, 1, "(a key)");
        std::string error;
        const auto parsed = sim::scenario::parse(text, &error);
        ASSERT_TRUE(parsed.has_value()) << error << "\n" << text;
        std::string dialled;
        for (const auto& s : parsed->steps) {
            if (const auto* d = std::get_if<sim::scenario::dial>(&s.what)) {
                dialled += d->digits;
            }
        }
        EXPECT_EQ(dialled, std::string(1, key)) << text;
    }
}

}  // namespace
