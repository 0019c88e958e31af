// The k716 binary's start-up lines and console loop, driven through a pipe.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/process.h"

namespace {

using test_support::process_options;
using test_support::run_process;

const std::string banner = "K716.EXE version 1.0\n";
const std::string prompts = "Press 'q' to quit the program.\nPress 's' to read switch state.\n";

std::string name_line(const std::string& name) {
    return "Using Dravix Name: " + name + "\n";
}

process_options keys(const std::string& input) {
    process_options o;
    o.input = input;
    o.env["DRAVIX_DEVICE_DIR"] = "/nonexistent-k716-test-dir";
    return o;
}

TEST(Entry, KeysOnAPipe) {
    auto r = run_process({K716_BINARY, "MYCARD"}, keys("sxSq"));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, banner + name_line("MYCARD") + prompts +
                            "Current Switch State: SW_ST_RESET (1)\n" + prompts +
                            "Invalid command.\n" + prompts +
                            "Current Switch State: SW_ST_RESET (1)\n" + prompts);
}

TEST(Entry, BaseNameFromTheCommandLine) {
    struct name_case {
        std::vector<std::string> args;
        std::string expected_name;
    };
    const std::string long_name(150, 'N');
    const name_case cases[] = {
        {{}, "DRAVIX1"},
        {{"CARD2"}, "CARD2"},
        {{"ONE", "TWO"}, "DRAVIX1"},
        {{long_name}, long_name.substr(0, 99)},
        {{"%s%n%d"}, "%s%n%d"},
        {{""}, ""},
        {{"\xc3\xa9t\xc3\xa9"}, "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{K716_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run_process(argv, keys("q"));
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.output, banner + name_line(c.expected_name) + prompts);
    }
}

TEST(Entry, EndOfInputActsAsQuit) {
    auto r = run_process({K716_BINARY}, keys(""));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, banner + name_line("DRAVIX1") + prompts);

    auto after_keys = run_process({K716_BINARY}, keys("x"));
    EXPECT_EQ(after_keys.exit_status, 0);
    EXPECT_EQ(after_keys.output,
              banner + name_line("DRAVIX1") + prompts + "Invalid command.\n" + prompts);
}

TEST(Entry, EveryCharacterOfAMultiCharacterKeyIsOnePass) {
    // An arrow key delivers ESC [ A.
    auto r = run_process({K716_BINARY}, keys("\x1b[Aq"));
    EXPECT_EQ(r.exit_status, 0);
    std::string invalid = prompts + "Invalid command.\n";
    EXPECT_EQ(r.output, banner + name_line("DRAVIX1") + invalid + invalid + invalid + prompts);
}

}  // namespace
