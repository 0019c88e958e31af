// The k716 binary against the dravix-sim binary: discovery and the console
// keys, with the real one-second pauses. Every line k716 writes is compared,
// in order (e2e_support.h); the emulator's scenario checks what reached the
// card, and the card's command log is compared as a whole. The calls are in
// e2e_call_test.cpp.

#include "e2e_support.h"

namespace {

using namespace test_support::e2e;

// ---------------------------------------------------------------------------

// Discovery refuses a card that is not two FXS and two FXO analog ports: the
// ports so far are printed, the errors follow, the ports filed are destroyed
// (FXO0, FXS0, FXO1, FXS1 as far as filed) and the rest are left as they are
// until the process ends.
TEST(E2eDiscovery, WrongPortMixesEndWithTheirStatusBeforeTheConsoleLoop) {
    struct mix_case {
        const char* what;
        std::vector<std::string> emulator_args;
        std::string settings;
        std::vector<port_view> printed;
        std::string errors;
        int status;
        std::vector<int> destroyed;
    };
    const std::string fxo_1 = "Error:Invalid number of FXO Ports: 1. Has to be exactly 2\n";
    const std::string fxo_0 = "Error:Invalid number of FXO Ports: 0. Has to be exactly 2\n";
    const std::string fxs_1 = "Error:Invalid number of FXS Ports: 1. Has to be exactly 2\n";
    const std::string bad_sub_type = "Error:Invalid Media sub-type\t\t: Unknown!!\n";
    const mix_case cases[] = {
        {"three FXS, one FXO: the third FXS is not filed",
         {"--ports", "FXS,FXS,FXS,FXO"},
         "",
         {fxs(0), fxs(1), fxs(2), fxo(3)},
         fxo_1,
         4,
         {3, 0, 1}},
        {"IF2 not analog: discovery stops there, then too few FXO",
         {},
         "config IF2 media 1\n",
         {fxs(0), fxs(1), {2, "Analog FXO", 1, 2}},
         fxo_0,
         4,
         {0, 1}},
        {"IF1 of sub-type 3: discovery stops there, then too few of both",
         {},
         "config IF1 subtype 3\n",
         {fxs(0), {1, "Analog FXS", 8, 3}},
         bad_sub_type + fxo_0 + fxs_1,
         5,
         {0}},
        {"IF3 of sub-type 3: too few FXO",
         {},
         "config IF3 subtype 3\n",
         {fxs(0), fxs(1), fxo(2), {3, "Analog FXO", 8, 3}},
         bad_sub_type + fxo_1,
         4,
         {2, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        duet_options o;
        o.emulator_args = c.emulator_args;
        o.script = c.settings +
                   "expect command IF0 mgmt 88 within 30s\n"
                   "expect connections IF0 0 within 30s\n"
                   "expect connections IF1 0 within 30s\n"
                   "expect connections IF2 0 within 30s\n"
                   "expect connections IF3 0 within 30s\n";
        o.timeout = std::chrono::seconds(60);
        auto r = run(o);
        expect_clean_run(r, c.status);

        std::string expected = head("DRAVIX1");
        std::vector<std::string> commands;
        for (const auto& p : c.printed) {
            expected += printout("DRAVIX1", p);
            auto id = identified(p.n);
            commands.insert(commands.end(), id.begin(), id.end());
        }
        expected += c.errors + "main::init:: init_status: " + std::to_string(c.status) +
                    "\nmain::cleanup::\n";
        for (int n : c.destroyed) {
            expected += port_cleanup;
            commands.push_back("IF" + std::to_string(n) + " mgmt 11");
        }
        EXPECT_EQ(r.program.output, expected) << r.report();
        EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
        // A port after the one that ended discovery is never opened.
        for (int n = static_cast<int>(c.printed.size()); n < 4; ++n) {
            EXPECT_EQ(r.emulator.output.find("] IF" + std::to_string(n) + " conn "),
                      std::string::npos);
        }
    }
}

// A card that is not served at all (the emulator serves another): the first
// port does not open, and discovery ends with no port of either kind. Under
// Wine the test driver asks the emulator for that card's devices and gets
// none.
TEST(E2eDiscovery, ACardThatIsNotServedIsMissing) {
    duet_options o;
    o.program_args = {"MYCARD"};
    o.program_env["K716_SIM_BASE"] = "MYCARD";
    o.script =
        "expect command IF3 mgmt 87 within 60s   # go-ahead: the program has ended\n"
        "expect connections IF3 0 within 30s     # the go-ahead has had its answer\n";
    o.steps = {on_program("main::cleanup::\n", "", true)};
    o.timeout = std::chrono::seconds(60);
    auto r = run(o);
    expect_clean_run(r, 5);

    EXPECT_EQ(r.program.output, head("MYCARD") +
                                    "Using Device Name: \\\\.\\MYCARD_IF0\n"
                                    "Error:Unable to open \\\\.\\MYCARD_IF0 for general commands!\n"
                                    "Error:Invalid number of FXO Ports: 0. Has to be exactly 2\n"
                                    "Error:Invalid number of FXS Ports: 0. Has to be exactly 2\n"
                                    "main::init:: init_status: 5\n"
                                    "main::cleanup::\n")
        << r.report();
    EXPECT_EQ(card_commands(r.emulator.output), std::vector<std::string>{}) << r.report();
    EXPECT_EQ(r.emulator.output.find("] IF0 conn "), std::string::npos) << r.report();
}

// The console with a card present under another base name: 's' and 'S' show
// the state, any other key is refused, both prompts come before every key,
// each character of a key that sends several is a key of its own, and the end
// of input ends the program as 'q' does.
TEST(E2eConsole, KeysAndEndOfInputWithACardPresent) {
    duet_options o;
    o.program_args = {"MYCARD"};
    o.base = "MYCARD";
    o.script = scenario("keys.dvs");
    o.steps = when_waiting("MYCARD", "sxS\x1b[A", false);
    auto r = run(o);
    expect_clean_run(r, 0);

    const std::string refused = "Invalid command.\n" + prompts;
    EXPECT_EQ(normalised(r.program.output, "MYCARD"),
              startup("MYCARD") + state_shown(reset, 1) + refused + state_shown(reset, 1) +
                  refused + refused + refused + shutdown("MYCARD"))
        << r.report();
    auto commands = started_commands();
    append(commands, shutdown_commands());
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

// Device names ignore case, as on Windows: the card named in other letters
// is found and runs as usual, its devices printed as the program was told.
TEST(E2eConsole, ACardNamedInOtherLettersIsFound) {
    duet_options o;
    o.program_args = {"mycard"};
    o.base = "MYCARD";
    o.script = scenario("keys.dvs");
    o.steps = when_waiting("mycard", "q", false);
    auto r = run(o);
    expect_clean_run(r, 0);

    EXPECT_EQ(normalised(r.program.output, "mycard"), startup("mycard") + shutdown("mycard"))
        << r.report();
    auto commands = started_commands();
    append(commands, shutdown_commands());
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

// Any base name the program can name its devices with runs the same on both
// builds: one longer than a hello once carried (64 bytes), as long as the
// test's socket directory lets it be, and names holding '%' and blanks, which
// the program prints as they are. (A double quote would not do: Windows
// refuses it in an object's name, so no device of such a name opens there.) The emulator takes the
// base from its command line; under Wine the test driver takes it from the registry, where it is
// written escaped.
std::string base_named(const std::string& which) {
    if (which == "long") {
        // The duet's sockets are <tmp>/k716-e2e-XXXXXX/dev/<base>_IFn, whose
        // path a Unix socket address must hold (107 bytes); the program forms
        // "\\.\<base>_IFn" whole in 99 bytes.
        const std::size_t dev =
            (std::filesystem::temp_directory_path() / "k716-e2e-XXXXXX" / "dev").string().size();
        const std::size_t room = std::min<std::size_t>(107 - dev - 1 - 4, 99 - 4 - 4);
        std::string base = "LONG";
        while (base.size() < room) {
            base += static_cast<char>('0' + base.size() % 10);
        }
        return base.substr(0, room);
    }
    return which == "percent" ? "CARD%d%s%n%" : "my card 5";
}

class E2eBaseNames : public ::testing::TestWithParam<std::string> {};

TEST_P(E2eBaseNames, ACardOfAnyNameTheProgramFormsIsFound) {
    const std::string base = base_named(GetParam());
    if (GetParam() == "long" && base.size() + 4 <= 64) {
        GTEST_SKIP() << "the temporary directory's path leaves no room for a long base name";
    }
    duet_options o;
    o.program_args = {base};
    o.emulator_args = {"--base", base};
    o.base = base;
    o.script = scenario("keys.dvs");
    const std::string named = "\nbase MYCARD\n";  // the base comes from the command line
    ASSERT_NE(o.script.find(named), std::string::npos);
    o.script.replace(o.script.find(named), named.size(), "\n");
    o.steps = when_waiting(base, "q", false);
    auto r = run(o);
    expect_clean_run(r, 0);

    EXPECT_EQ(normalised(r.program.output, base), startup(base) + shutdown(base)) << r.report();
    auto commands = started_commands();
    append(commands, shutdown_commands());
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

INSTANTIATE_TEST_SUITE_P(Names, E2eBaseNames, ::testing::Values("long", "percent", "blanks"),
                         [](const auto& info) { return info.param; });

// The reader of the program's output goes away: the program's writes fail and
// are dropped (no SIGPIPE), a key still works, and 'q' stops every port's
// events and closes the card as usual, with status 0.
TEST(E2eConsole, OutputReaderGoneThenQuit) {
    duet_options o;
    o.program_args = {"MYCARD"};
    o.base = "MYCARD";
    o.script = scenario("keys.dvs");
    o.steps = when_waiting("MYCARD", "", false);
    o.steps.back().close_output = true;
    o.steps.back().keys = "sq";
    auto r = run(o);
    expect_clean_run(r, 0);

    EXPECT_EQ(normalised(r.program.output, "MYCARD"), startup("MYCARD")) << r.report();
    auto commands = started_commands();
    append(commands, shutdown_commands());
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

}  // namespace
