// The k716 binary without a card: start-up lines, discovery failure, exit status.

#include <gtest/gtest.h>

#include <string>

#include "support/process.h"

namespace {

using test_support::process_options;
using test_support::run_process;

// The device directory is set to a path that should not exist, so opening the first port fails and
// discovery files no port of either kind.
process_options no_card() {
    process_options o;
    o.env["DRAVIX_DEVICE_DIR"] = "/nonexistent-k716-test-dir";
    return o;
}

// For a 99-character name the first cut drops the whole "_IF0" suffix, and the second, after the
// four-character prefix is added, leaves 95 characters of the name.
std::string no_card_transcript(const std::string& name) {
    // The port name and the device name are each cut at 99 characters.
    std::string device = ("\\\\.\\" + (name + "_IF0").substr(0, 99)).substr(0, 99);
    return "K716.EXE version 1.0\n"
           "Using Dravix Name: " +
           name + "\nmain::init::\nUsing Device Name: " + device + "\nError:Unable to open " +
           device +
           " for general commands!\n"
           "Error:Invalid number of FXO Ports: 0. Has to be exactly 2\n"
           "Error:Invalid number of FXS Ports: 0. Has to be exactly 2\n"
           "main::init:: init_status: 5\n"
           "main::cleanup::\n";
}

TEST(EntryWithoutCard, DiscoveryFailsWithStatus5BeforeTheConsoleLoop) {
    struct name_case {
        std::vector<std::string> args;
        std::string expected_name;
    };
    const std::string long_name(150, 'N');
    // Two arguments give the default name, just as none do; the '%' name would come out altered if
    // it were ever used as a format string.
    const name_case cases[] = {
        {{}, "DRAVIX1"},
        {{"MYCARD"}, "MYCARD"},
        {{"ONE", "TWO"}, "DRAVIX1"},
        {{long_name}, long_name.substr(0, 99)},
        {{"%s%n%d"}, "%s%n%d"},
        {{"\xc3\xa9t\xc3\xa9"}, "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{K716_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run_process(argv, no_card());
        EXPECT_EQ(r.exit_status, 5) << c.expected_name;
        // The whole output must match, so a console prompt after the cleanup line would fail here.
        EXPECT_EQ(r.output, no_card_transcript(c.expected_name));
    }
}

}  // namespace
