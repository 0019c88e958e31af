// The explorer against faults planted in copies of the model: the switch does
// what it always did, so every difference is the planted row's. Each must be
// found, named as what it is, shrunk to the few actions that reach the row,
// and written as a reproduction that fails against the real k716 where the
// planted row is wrong, while the reproduction written from the true model
// holds. And what the explorer reads and writes on the way.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "explore/console.h"
#include "explore/explorer.h"
#include "sim/scenario/scenario.h"
#include "support/forked.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace explore;

// The caller hangs up on a connected internal call: the other phone should
// get congestion tone. The planted copy forgets it: a difference on the card.
table forgets_congestion() {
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

// A rung phone answers: the switch connects the call on the ring trip. The
// planted copy connects it only on the hook event that follows, which sends
// the same commands and ends in the same state: a difference on the console
// alone (where the state-change line falls).
table connects_on_hook() {
    table t = switch_table();
    for (row& r : t) {
        if (r.from == sw::dialing && r.event == ev::ring_trip) {
            r.to = sw::dialing;
        }
    }
    return t;
}

// Dialling 9: the line goes off-hook, then FXS0's dial tone stops. The planted
// copy stops the tone first: each port's own commands stay as they were, only
// their order across ports differs.
table tone_before_line() {
    table t = switch_table();
    for (row& r : t) {
        if (r.from == sw::reset && r.event == ev::dtmf9) {
            std::reverse(r.ops.begin(), r.ops.end());
        }
    }
    return t;
}

options bounded(std::uint64_t seed) {
    options o;
    o.seed = seed;
    o.actions = 3000;
    o.shrink_runs = 120;
    o.replays = 2;
    o.rate_runs = 3;
    o.max_divergences = 1;
    return o;
}

struct planted_case {
    const char* what;
    table (*planted)();
    const char* kind;     // the divergence as the explorer names it
    const char* mention;  // in what it saw
};

class PlantedFault : public ::testing::TestWithParam<planted_case> {};

TEST_P(PlantedFault, IsCaughtNamedAndShrunk) {
    const table planted = GetParam().planted();
    const report r = explore_switch(planted, bounded(3));
    ASSERT_EQ(r.fatal, "");
    ASSERT_FALSE(r.divergences.empty()) << "after " << r.actions << " actions";
    const divergence& d = r.divergences.front();
    EXPECT_EQ(d.kind, GetParam().kind) << d.what;
    EXPECT_NE(d.what.find(GetParam().mention), std::string::npos) << d.what;
    // Shrunk to the call that reaches the row, which fails every time.
    EXPECT_LE(d.shrunk.actions.size(), 6u) << d.reproduction;
    EXPECT_EQ(d.reproduced, d.replayed);
}

INSTANTIATE_TEST_SUITE_P(
    Explore, PlantedFault,
    ::testing::Values(
        planted_case{"forgets_congestion", forgets_congestion, "commands", "congestion+"},
        planted_case{"connects_on_hook", connects_on_hook, "console",
                     "Switch State Changed from 'SW_ST_FXS_PORT0_TO_FXS_PORT1_DIALING'"},
        planted_case{"tone_before_line", tone_before_line, "command order",
                     "in another order across ports"}),
    [](const ::testing::TestParamInfo<planted_case>& i) { return std::string(i.param.what); });

// The reproductions against the k716 binary: the planted model's fail where
// it parts from the switch, on the card (a scenario expectation) or on the
// console alone; the true model's, for the same actions, holds.
TEST(Reproduction, FailsAgainstK716WhereThePlantedModelIsWrongAndHoldsForTheTrueOne) {
    const table card_fault = forgets_congestion();
    const report on_card = explore_switch(card_fault, bounded(3));
    ASSERT_FALSE(on_card.divergences.empty());
    const std::string card_failure = check_reproduction(on_card.divergences.front().reproduction,
                                                        K716_BINARY, DRAVIX_SIM_BINARY);
    EXPECT_NE(card_failure.find("the scenario failed"), std::string::npos) << card_failure;
    EXPECT_NE(card_failure.find("congestion"), std::string::npos) << card_failure;

    const table console_fault = connects_on_hook();
    const report on_console = explore_switch(console_fault, bounded(3));
    ASSERT_FALSE(on_console.divergences.empty());
    const divergence& d = on_console.divergences.front();
    const std::string console_failure =
        check_reproduction(d.reproduction, K716_BINARY, DRAVIX_SIM_BINARY);
    EXPECT_NE(console_failure.find("k716's console: "), std::string::npos) << console_failure;

    const std::string truth = scenario_text(switch_table(), d.shrunk, "(true model)");
    EXPECT_EQ(check_reproduction(truth, K716_BINARY, DRAVIX_SIM_BINARY), "");
}

// The real switch matches the true model through runs of every kind of
// action, faults included, 'q' at any moment; the coverage count holds only
// combinations the model can reach, and reaches all of them.
TEST(TrueModel, MatchesAndCoversEveryReachableCombination) {
    for (bool faults : {false, true}) {
        SCOPED_TRACE(faults ? "with faults" : "without faults");
        options o;
        o.seed = 5;
        o.actions = 2000;
        o.faults = faults;
        o.until_covered = true;
        report r = explore_switch(switch_table(), o);
        EXPECT_EQ(r.fatal, "");
        EXPECT_TRUE(r.divergences.empty())
            << r.divergences.front().what << r.divergences.front().reproduction;
        const auto reach = reachable(switch_table(), faults);
        EXPECT_EQ(r.covered, reach) << r.actions << " actions";
    }
}

// A reproduction that cannot be written is an error of the run.
TEST(Reproduction, AnUnwritableDirectoryIsAnError) {
    test_support::temp_dir dir("k716-explore-test");
    const std::string file = dir.file("not-a-directory");
    std::ofstream(file) << "x";
    const table planted = forgets_congestion();
    options o = bounded(3);
    o.shrink_runs = 0;  // the episode as found is enough to be written
    o.rate_runs = 1;
    o.scenario_dir = file;
    const report r = explore_switch(planted, o);
    ASSERT_FALSE(r.divergences.empty());
    EXPECT_NE(r.write_error.find("cannot write " + file + "/explore-3-"), std::string::npos)
        << r.write_error;
}

// An episode's process that crashes or hangs is seen as such, with what it
// reported before.
TEST(Child, ACrashOrAHangIsSeenWithItsReport) {
    using namespace std::chrono_literals;
    const auto crashed = test_support::run_forked(
        [](int fd) {
            test_support::write_report(fd, "action 3\n");
            std::abort();
            return 0;
        },
        10s);
    EXPECT_TRUE(crashed.started);
    EXPECT_EQ(crashed.signal, SIGABRT);
    EXPECT_EQ(crashed.report, "action 3\n");
    const auto hung = test_support::run_forked(
        [](int fd) {
            test_support::write_report(fd, "action 1\n");
            for (;;) {
                std::this_thread::sleep_for(1s);
            }
            return 0;
        },
        200ms);
    EXPECT_TRUE(hung.timed_out);
    EXPECT_EQ(hung.report, "action 1\n");
    const auto ended = test_support::run_forked([](int) { return 7; }, 10s);
    EXPECT_EQ(ended.exit_status, 7);
    EXPECT_FALSE(ended.timed_out);
}

// The console as the explorer reads it: "Stopping." and its dots make one
// line wherever other threads' lines fell among them; prompts and empty lines
// go.
TEST(Console, LinesAsTheExplorerComparesThem) {
    struct split_case {
        const char* text;
        std::vector<std::string> lines;
    };
    const split_case cases[] = {
        {"Stopping...\n\\\\.\\DRAVIX1_IF2: RxThreadFunc() - end\n\n",
         {"Stopping.", "\\\\.\\DRAVIX1_IF2: RxThreadFunc() - end"}},
        {"Stopping.\nError: tdmv_api_ioctl(): DeviceIoControl failed!!\n",
         {"Stopping.", "Error: tdmv_api_ioctl(): DeviceIoControl failed!!"}},
        {"Stopping.main::RXHOOK Event: On-hook! (0x2)\n..\n\\\\.\\DRAVIX1_IF0: RxThreadFunc() - "
         "end\n",
         {"Stopping.", "main::RXHOOK Event: On-hook! (0x2)",
          "\\\\.\\DRAVIX1_IF0: RxThreadFunc() - end"}},
        {"Stopping..main::cleanup::\n", {"Stopping.", "main::cleanup::"}},
        {"Press 'q' to quit the program.\nPress 's' to read switch state.\nCurrent Switch State: "
         "SW_ST_RESET (1)\n",
         {"Current Switch State: SW_ST_RESET (1)"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(console_split(c.text), c.lines) << c.text;
    }
}

TEST(Console, DifferencesAreNamedAsWhatTheyAre) {
    const std::vector<std::string> want = {"a", "b", "c"};
    struct diff_case {
        std::vector<std::string> got;
        std::string named;
    };
    const diff_case cases[] = {
        {{"a", "b", "c"}, ""},
        {{"a", "c"}, "missing line 'b' before 'c'"},
        {{"a", "x", "b", "c"}, "unexpected line 'x' before 'b'"},
        {{"a", "x", "c"}, "line 'x' where the model has 'b'"},
        {{"a", "b"}, "missing line 'c'"},
        {{"a", "b", "c", "d"}, "unexpected line 'd'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_in_order(c.got, want), c.named);
    }
    // Receive-thread lines anywhere; line-disconnected lines only from a
    // disconnected line, however many.
    const std::string end2 = "\\\\.\\DRAVIX1_IF2: RxThreadFunc() - end";
    const std::string disc2 = "\\\\.\\DRAVIX1_IF2: VELKOR_STATUS_LINE_DISCONNECTED";
    EXPECT_EQ(compare_console({end2, "a", disc2, disc2, "b"}, {"a", "b"}, {end2}, {2}), "");
    EXPECT_EQ(compare_console({"a", disc2, "b"}, {"a", "b"}, {}, {3}),
              "unexpected line '" + disc2 + "'");
    EXPECT_EQ(compare_console({"a", "b"}, {"a", "b"}, {end2}, {}), "missing line '" + end2 + "'");
}

// Bad values are refused with the option named, status 2; a reproduction
// that cannot be printed is an error too.
TEST(CommandLine, BadValuesAreRefusedByName) {
    struct arg_case {
        std::string args;
        std::string message;
    };
    const arg_case cases[] = {
        {"--pause 1e12", "--pause: '1e12' is not a number of milliseconds from 0 to 60000"},
        {"--pause 60001", "--pause: '60001' is not a number of milliseconds"},
        {"--episode 1e12", "--episode: '1e12' is not a number of actions from 1 to 1000"},
        {"--episode 0", "--episode: '0' is not a number of actions"},
        {"--seconds nan", "--seconds: 'nan' is not a number of seconds"},
        {"--seconds 1e400", "--seconds: '1e400' is not a number of seconds"},
        {"--seed -1", "--seed: '-1' is not a whole number"},
        {"--seed 99999999999999999999999", "--seed: '99999999999999999999999' is not a whole"},
        {"--replay", "--replay needs a value"},
        {"--frobnicate", "unknown option '--frobnicate'"},
    };
    // A reproduction is read as a script is: a file name, at most a script's size.
    test_support::temp_dir dir("k716-check");
    std::ofstream(dir.file("huge.dvs")) << std::string(sim::scenario::max_script_bytes + 1, '#');
    const std::string huge = dir.file("huge.dvs");
    const arg_case checks[] = {
        {"--check ''", "--check: cannot read '': no file name"},
        {"--check " + huge, "--check: cannot read '" + huge + "': longer than 1048576 bytes"},
    };
    std::vector<arg_case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(checks), std::end(checks));
    for (const auto& c : all) {
        auto r = test_support::run_process(
            {"/bin/sh", "-c", std::string(K716_EXPLORE_BINARY) + " " + c.args + " 2>&1"}, {});
        EXPECT_EQ(r.exit_status, 2) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find("k716-explore: " + c.message), std::string::npos) << c.args << "\n"
                                                                                  << r.output;
    }
    auto full = test_support::run_process(
        {"/bin/sh", "-c", std::string(K716_EXPLORE_BINARY) + " --print-scenario 1 >/dev/full"}, {});
    EXPECT_EQ(full.exit_status, 2);
}

// Every key is dialled as a key, '#' too: the scenario reads it back as a
// dial of that digit, not as the start of a comment.
TEST(ScenarioWriter, DialsEveryKey) {
    for (char key : std::string("0123456789*#ABCD")) {
        episode e;
        e.actions = {{act::lift, 0}, {act::dial, 0, key}};
        const std::string text = scenario_text(switch_table(), e, "(a key)");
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
