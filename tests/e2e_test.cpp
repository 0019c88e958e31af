// The k716 binary against the dravix-sim binary: discovery, the console keys
// and whole calls, with the real one-second pauses. Every line k716 writes is
// compared, in order; two things vary from run to run and are normalised
// first: the number of dots after "Stopping." (none or more) and where the
// last receive thread's start line falls among the first prompts. The
// emulator's scenario checks what reached the card, and the card's command log
// is compared as a whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/duet.h"

namespace {

using test_support::duet_options;
using test_support::duet_result;
using test_support::duet_step;
using test_support::run_duet;
using test_support::side;

// ---------------------------------------------------------------------------
// What k716 writes.

const std::string prompts = "Press 'q' to quit the program.\nPress 's' to read switch state.\n";

const std::string reset = "SW_ST_RESET";
const std::string dialing = "SW_ST_FXS_PORT0_TO_FXS_PORT1_DIALING";
const std::string connected = "SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED";
const std::string pstn_ringing = "SW_ST_PSTN_IS_RINGING";
const std::string on_the_line = "SW_ST_FXS_PORT0_TO_FXO_PORT0";

const std::string off_hook = "RXHOOK Event: Off-hook! (0x1)";
const std::string on_hook = "RXHOOK Event: On-hook! (0x2)";
const std::string ring_present = "RING Event: Ring Present! (0x1)";
const std::string ring_stop = "RING Event: Ring Stop! (0x2)";
const std::string ring_trip = "RING TRIP Event: RingTrip Present! (0x1)";

std::string digit(char d, bool present) {
    return std::string("DTMF Event: Channel: 1, Digit: ") + d +
           " (Port: SOUT, Type:" + (present ? "PRESENT" : "STOP") + ")!";
}

std::string device(const std::string& base, int n) {
    return "\\\\.\\" + base + "_IF" + std::to_string(n);
}

std::string rx_start(const std::string& base, int n) {
    return "\n" + device(base, n) + ": RxThreadFunc() - start\n";
}

// A port as discovery prints it.
struct port_view {
    int n;
    std::string mode;  // operational mode
    int media_type = 8;
    int sub_type = 1;
};

port_view fxs(int n) {
    return {n, "Analog FXS", 8, 1};
}
port_view fxo(int n) {
    return {n, "Analog FXO", 8, 2};
}

std::string printout(const std::string& base, const port_view& p) {
    std::string s = "Using Device Name: " + device(base, p.n) + "\nDevice " + device(base, p.n) +
                    " running protocol: ZEPT Analog\nFront End Type: Aanalog\n"
                    "**** READ_CONFIGURATION ****\n"
                    "Operational Mode\t: " +
                    p.mode +
                    "\nActive Channels \t: 0x00000001\n"
                    "Interface Number\t: " +
                    std::to_string(p.n) + "\nMedia type\t\t: " + std::to_string(p.media_type) +
                    "\n";
    if (p.media_type == 8) {
        s += std::string("Media sub-type\t\t: ") +
             (p.sub_type == 1   ? "FXS"
              : p.sub_type == 2 ? "FXO"
                                : "Unknown!!") +
             "\n";
    }
    return s + "****************************\n";
}

std::string head(const std::string& base) {
    return "K716.EXE version 1.0\nUsing Dravix Name: " + base + "\nmain::init::\n";
}

const std::string port_cleanup =
    "velkor_interface::cleanup()\n"
    "There are 2 API Handles to be closed.\n"
    "Closing hGeneralCommands.\n"
    "Closing hRxTx.\n";

// Discovery of the default card, the ports started, the first prompts.
std::string startup(const std::string& base = "DRAVIX1") {
    return head(base) + printout(base, fxs(0)) + printout(base, fxs(1)) + printout(base, fxo(2)) +
           printout(base, fxo(3)) + "main::init:: init_status: 0\n" + rx_start(base, 2) +
           rx_start(base, 0) + rx_start(base, 3) + rx_start(base, 1) + prompts;
}

// One event handler's lines.
std::string handled(int n, const std::string& event, const std::string& from = "",
                    const std::string& to = "") {
    std::string s =
        "main::TdmApiEventThreadFunc:: ifname: " + device("DRAVIX1", n) + "\nmain::" + event + "\n";
    if (!from.empty()) {
        s += "Switch State Changed from '" + from + "' to '" + to + "'.\n";
    }
    return s;
}

std::string state_shown(const std::string& name, int value) {
    return "Current Switch State: " + name + " (" + std::to_string(value) + ")\n" + prompts;
}

// 'q': every port stopped (FXO0, FXS0, FXO1, FXS1), then destroyed.
std::string shutdown(const std::string& base = "DRAVIX1") {
    std::string s;
    for (int n : {2, 0, 3, 1}) {
        s += "Stopping.." + ("\n" + device(base, n) + ": RxThreadFunc() - end\n") + "\n";
    }
    s += "main::cleanup::\n";
    for (int i = 0; i < 4; ++i) {
        s += port_cleanup;
    }
    return s;
}

// The dots after "Stopping." become one. None becomes one too, unless
// `keep_none`: a receive thread that leaves its loop between the stop request
// and stop()'s first look (its next record was already there) is rightly not
// waited for, so it gets no dot; that happens on a loaded machine. Where every
// thread had ended before the stop, none must stay none.
// The last port's receive thread announces itself while the first prompts are
// written: its start line moves to just before them, if it was among them.
std::string normalised(std::string out, const std::string& base = "DRAVIX1",
                       bool keep_none = false) {
    for (std::size_t at = out.find("Stopping."); at != std::string::npos;
         at = out.find("Stopping.", at + 1)) {
        std::size_t dots = at + 9;
        std::size_t end = dots;
        while (end < out.size() && out[end] == '.') {
            ++end;
        }
        if (end > dots) {
            out.erase(dots + 1, end - dots - 1);
        } else if (!keep_none) {
            out.insert(dots, ".");
        }
    }
    const std::string line = rx_start(base, 1);
    std::size_t at = out.find(line);
    if (at != std::string::npos && out.find(line, at + 1) == std::string::npos) {
        std::string rest = out.substr(0, at) + out.substr(at + line.size());
        std::size_t first = rest.find("Press 'q' to quit the program.\n");
        if (first != std::string::npos && at >= first && at <= first + prompts.size()) {
            out = rest.insert(first, line);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// What reached the card: its command log, from the emulator's timeline, one
// entry per command ("IF0 tone start dial", "IF2 tdm 34", "IF1 mgmt 11"), a
// return code other than 0 appended. The go-ahead commands are left out.

// A command line of the timeline reads
//   [  12.345] IF0 #21 mgmt 10 PORT_API len 2044 port-api op 4 tone action 1 start tone 1 dial ->
//   rc 0x00 [  12.345] IF2 #25 mgmt 9 TDM_API len 144 tdm 34 off-hook -> rc 0x00
std::vector<std::string> card_commands(const std::string& timeline, const std::string& after = "") {
    std::vector<std::string> out;
    std::istringstream in(
        timeline.substr(after.empty() ? 0 : std::min(timeline.find(after), timeline.size())));
    std::string line;
    while (std::getline(in, line)) {
        std::size_t bracket = line.find("] ");
        std::size_t arrow = line.find(" -> ");
        if (line.empty() || line[0] != '[' || bracket == std::string::npos ||
            arrow == std::string::npos) {
            continue;
        }
        std::istringstream words(line.substr(bracket + 2, arrow - bracket - 2));
        std::vector<std::string> w;
        for (std::string t; words >> t;) {
            w.push_back(t);
        }
        // IFn #N mgmt CODE NAME len L [tdm CMD NAME] [port-api op O OP action A ACT [tone T TONE]]
        if (w.size() < 7 || w[0].rfind("IF", 0) != 0 || w[1][0] != '#' || w[2] != "mgmt") {
            continue;
        }
        if (w[3] == std::to_string(test_support::go_ahead_code)) {
            continue;
        }
        std::string e = w[0] + " ";
        if (w.size() >= 9 && w[7] == "tdm") {
            e += "tdm " + w[8];
        } else if (w.size() >= 14 && w[7] == "port-api") {
            e += w[10] + " " + w[13] + (w.size() >= 17 ? " " + w[16] : "");
        } else {
            e += "mgmt " + w[3];
        }
        const std::string answer = line.substr(arrow + 4);
        if (answer != "rc 0x00") {
            e += " -> " + answer;
        }
        out.push_back(e);
    }
    return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& what) {
    to.insert(to.end(), what.begin(), what.end());
}

std::vector<std::string> identified(int n) {
    const std::string p = "IF" + std::to_string(n);
    return {p + " mgmt 96", p + " mgmt 98", p + " mgmt 88"};
}

// Discovery of the default card and every port's events enabled.
std::vector<std::string> started_commands() {
    std::vector<std::string> c;
    for (int n = 0; n < 4; ++n) {
        auto id = identified(n);
        c.insert(c.end(), id.begin(), id.end());
    }
    append(c, {"IF2 tdm 28", "IF0 tdm 26", "IF0 tdm 24", "IF0 tdm 30", "IF3 tdm 28", "IF1 tdm 26",
               "IF1 tdm 24", "IF1 tdm 30"});
    return c;
}

// 'q': events disabled port by port, then each port's handles counted as it is closed.
std::vector<std::string> shutdown_commands() {
    return {"IF2 tdm 29", "IF0 tdm 27", "IF0 tdm 25",  "IF0 tdm 31",  "IF3 tdm 29",  "IF1 tdm 27",
            "IF1 tdm 25", "IF1 tdm 31", "IF2 mgmt 11", "IF0 mgmt 11", "IF3 mgmt 11", "IF1 mgmt 11"};
}

std::vector<std::string> reset_fxs(int n) {
    const std::string p = "IF" + std::to_string(n);
    return {p + " tone stop ringback", p + " tone stop congestion", p + " tone stop busy",
            p + " tone stop dial", p + " ring stop"};
}

// ---------------------------------------------------------------------------
// Running them.

std::string scenario(const std::string& name) {
    std::ifstream in(std::string(K716_E2E_DIR) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

duet_result run(duet_options o, const std::string& program = K716_BINARY) {
#ifdef K716_WINE_RUNNER
    // The Windows build under Wine, its devices carried to the emulator's TCP
    // port by the test driver; Wine's start adds a few seconds.
    o.program_args.insert(o.program_args.begin(), program);
    o.over_tcp = true;
    o.timeout += std::chrono::seconds(60);
    return run_duet(K716_WINE_RUNNER, DRAVIX_SIM_BINARY, o);
#else
    return run_duet(program, DRAVIX_SIM_BINARY, o);
#endif
}

duet_step on_program(const std::string& marker, const std::string& keys = "",
                     bool go_ahead = false) {
    return {side::program, marker, keys, go_ahead, false};
}

duet_step on_emulator(const std::string& marker, const std::string& keys = "") {
    return {side::emulator, marker, keys, false, false};
}

// The program waits for its first key: the prompts and the last receive
// thread's start line are out, in whichever order (the line may even come
// between the two prompts).
std::vector<duet_step> when_waiting(const std::string& base, const std::string& keys,
                                    bool go_ahead) {
    return {{side::program, rx_start(base, 1), "", false, true},
            {side::program, "Press 's' to read switch state.\n", keys, go_ahead, true}};
}

// Both programs ended as they should, nothing on standard error, and the
// scenario held.
void expect_clean_run(const duet_result& r, int program_status) {
    EXPECT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_EQ(r.program.exit_status, program_status);
    EXPECT_EQ(r.program_errors, "");
    EXPECT_EQ(r.emulator.exit_status, 0);
    EXPECT_NE(r.emulator.output.find("\nPASS: "), std::string::npos);
    EXPECT_EQ(r.emulator_errors, "");
}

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

// FXS0 calls FXS1: dial tone, ring-back and ringing, the answer, voice both
// ways (checked by the scenario), 's' during the call, the caller hangs up and
// the other phone hears congestion tone until it hangs up and is reset.
TEST(E2eCall, InternalCallWithTheStateShownAndBothHangingUp) {
    duet_options o;
    o.script = scenario("internal_call.dvs");
    o.steps = when_waiting("DRAVIX1", "", true);
    const std::string answered = handled(1, ring_trip, dialing, connected) + handled(1, off_hook);
    o.steps.push_back(on_program(handled(0, digit('3', false)), "", true));
    o.steps.push_back(on_program(answered));
    o.steps.push_back(on_emulator("in call", "s"));
    o.steps.push_back(on_program(state_shown(connected, 3), "", true));
    o.steps.push_back(on_emulator("call over"));
    o.steps.push_back(on_program(handled(1, on_hook), "q"));
    auto r = run(o);
    expect_clean_run(r, 0);

    EXPECT_EQ(normalised(r.program.output),
              startup() + handled(0, off_hook) + handled(0, digit('3', true), reset, dialing) +
                  handled(0, digit('3', false)) + answered + state_shown(connected, 3) +
                  handled(0, on_hook, connected, reset) + handled(1, on_hook) + shutdown())
        << r.report();

    auto commands = started_commands();
    append(commands, {"IF0 tone start dial", "IF0 tone stop dial", "IF0 tone start ringback",
                      "IF1 ring start", "IF0 tone stop ringback", "IF1 ring stop"});
    append(commands, reset_fxs(0));
    append(commands, {"IF1 tone start congestion"});
    append(commands, reset_fxs(1));
    append(commands, shutdown_commands());
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

// Dialling 3 while the other phone is off-hook: busy tone for the digit's
// present event and again for its stop event; the state stays at reset.
TEST(E2eCall, BusyWhenTheOtherPhoneIsOffHook) {
    duet_options o;
    o.script = scenario("busy.dvs");
    o.steps = when_waiting("DRAVIX1", "", true);
    o.steps.push_back(on_emulator("busy heard"));
    o.steps.push_back(on_program(handled(0, digit('3', false)), "q"));
    auto r = run(o);
    expect_clean_run(r, 0);

    EXPECT_EQ(normalised(r.program.output),
              startup() + handled(1, off_hook) + handled(0, off_hook) +
                  handled(0, digit('3', true)) + handled(0, digit('3', false)) + shutdown())
        << r.report();
    auto commands = started_commands();
    append(commands, {"IF1 tone start dial", "IF0 tone start dial", "IF0 tone start busy",
                      "IF0 tone start busy"});
    append(commands, shutdown_commands());
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

// Dialling 9 takes the line off-hook and bridges FXS0 with it (voice both
// ways, checked by the scenario); FXS0 hanging up puts the line back on-hook.
TEST(E2eCall, OutgoingCallOnTheLine) {
    duet_options o;
    o.script = scenario("outgoing_call.dvs");
    o.steps = when_waiting("DRAVIX1", "", true);
    o.steps.push_back(on_emulator("line released"));
    o.steps.push_back(on_program(handled(0, on_hook, on_the_line, reset), "q"));
    auto r = run(o);
    expect_clean_run(r, 0);

    EXPECT_EQ(normalised(r.program.output),
              startup() + handled(0, off_hook) + handled(0, digit('9', true), reset, on_the_line) +
                  handled(0, digit('9', false)) + handled(0, on_hook, on_the_line, reset) +
                  shutdown())
        << r.report();
    auto commands = started_commands();
    append(commands, {"IF0 tone start dial", "IF2 tdm 34", "IF0 tone stop dial", "IF2 tdm 35"});
    append(commands, shutdown_commands());
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

// A line call with events on every port all through it (the other phone
// lifted, dialling and replaced, digits through the call both ways, the other
// line ringing): the switch handles each and changes nothing, and the
// scenario holds the call lossless both ways, every frame once, in order, at
// one steady delay.
TEST(E2eCall, EventsDuringALineCallTakeNoVoiceFrame) {
    duet_options o;
    o.script = scenario("voice_call.dvs");
    o.timeout = std::chrono::seconds(180);
    o.steps = when_waiting("DRAVIX1", "", true);
    const std::string other_phone = handled(1, off_hook) + handled(1, digit('3', true)) +
                                    handled(1, digit('3', false)) + handled(1, on_hook);
    const std::string through = handled(0, digit('5', true)) + handled(0, digit('5', false)) +
                                handled(0, digit('#', true)) + handled(0, digit('#', false));
    const std::string far_end = handled(2, digit('7', true)) + handled(2, digit('7', false)) +
                                handled(2, digit('0', true)) + handled(2, digit('0', false));
    const std::string other_line = handled(3, ring_present) + handled(3, ring_stop);
    o.steps.push_back(on_program(handled(0, digit('9', false)), "", true));
    o.steps.push_back(on_program(other_phone, "", true));
    o.steps.push_back(on_program(through, "", true));
    o.steps.push_back(on_program(far_end, "", true));
    o.steps.push_back(on_program(other_line, "", true));
    o.steps.push_back(on_emulator("line released"));
    o.steps.push_back(on_program(handled(0, on_hook, on_the_line, reset), "q"));
    auto r = run(o);
    expect_clean_run(r, 0);

    EXPECT_EQ(normalised(r.program.output),
              startup() + handled(0, off_hook) + handled(0, digit('9', true), reset, on_the_line) +
                  handled(0, digit('9', false)) + other_phone + through + far_end + other_line +
                  handled(0, on_hook, on_the_line, reset) + shutdown())
        << r.report();
    auto commands = started_commands();
    append(commands, {"IF0 tone start dial", "IF2 tdm 34", "IF0 tone stop dial", "IF2 tdm 35"});
    append(commands, shutdown_commands());
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

// The line rings: FXS0 rings, through the line's silence too, and answers;
// the line is taken and bridged with FXS0. 'q' during the call stops and
// closes every port without a tone, ring or hook command, and the line stays
// off-hook.
TEST(E2eCall, IncomingCallThenQuitDuringIt) {
    duet_options o;
    o.script = scenario("incoming_call.dvs");
    o.steps = when_waiting("DRAVIX1", "", true);
    o.steps.push_back(on_program(handled(2, ring_stop), "", true));
    o.steps.push_back(on_emulator("in call"));
    o.steps.push_back(on_program(handled(0, off_hook), "q"));
    auto r = run(o);
    expect_clean_run(r, 0);

    EXPECT_EQ(normalised(r.program.output),
              startup() + handled(2, ring_present, reset, pstn_ringing) + handled(2, ring_stop) +
                  handled(0, ring_trip, pstn_ringing, on_the_line) + handled(0, off_hook) +
                  shutdown())
        << r.report();
    auto commands = started_commands();
    append(commands, {"IF0 ring start", "IF0 ring stop", "IF2 tdm 34"});
    append(commands, shutdown_commands());
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
    // From the key on: only the event disables and the handle counts.
    EXPECT_EQ(card_commands(r.emulator.output, ": in call\n"), shutdown_commands()) << r.report();
}

// The driver dies during a call (the emulator is killed): every port's
// receive fails with its message and its thread ends; the state stays as it
// was; 'q' then stops every port, whose event-disable commands fail with the
// sender's message and take no pause, and destroys them, each handle count
// failing; the program ends with status 0.
TEST(E2eFaults, EmulatorKilledDuringACall) {
    duet_options o;
    o.script = scenario("killed_in_call.dvs");
    o.timeout = std::chrono::seconds(120);
    o.steps = when_waiting("DRAVIX1", "", true);
    const std::string answered = handled(1, ring_trip, dialing, connected) + handled(1, off_hook);
    o.steps.push_back(on_program(handled(0, digit('3', false)), "", true));
    o.steps.push_back(on_program(answered));
    duet_step kill = on_emulator("in call");
    kill.kill_emulator = true;
    o.steps.push_back(kill);
    auto rx_end = [](int n) { return "\n" + device("DRAVIX1", n) + ": RxThreadFunc() - end\n"; };
    for (int n = 0; n < 4; ++n) {
        o.steps.push_back({side::program, rx_end(n), n == 3 ? "s" : "", false, true});
    }
    o.steps.push_back(on_program(state_shown(connected, 3), "q"));
    auto r = run(o);
    EXPECT_TRUE(r.failure.empty()) << r.failure << r.report();
    EXPECT_EQ(r.program.exit_status, 0) << r.report();
    EXPECT_EQ(r.program_errors, "");
    EXPECT_TRUE(r.emulator.timed_out);  // killed

    const std::string before = startup() + handled(0, off_hook) +
                               handled(0, digit('3', true), reset, dialing) +
                               handled(0, digit('3', false)) + answered;
    const std::string send_failed = "Error: tdmv_api_ioctl(): DeviceIoControl failed!!\n";
    std::string after = state_shown(connected, 3);
    for (int n : {2, 0, 3, 1}) {
        after += "Stopping.\n" + send_failed;
        if (n < 2) {
            after += send_failed + send_failed;
        }
    }
    after += "main::cleanup::\n";
    for (int i = 0; i < 4; ++i) {
        after +=
            "velkor_interface::cleanup()\n"
            "Error:Error: command GET_OPEN_HANDLES_COUNTER failed!\n"
            "Closing hGeneralCommands.\n"
            "Closing hRxTx.\n";
    }
    const std::string out = normalised(r.program.output, "DRAVIX1", true);
    ASSERT_GE(out.size(), before.size() + after.size()) << r.report();
    EXPECT_EQ(out.substr(0, before.size()), before) << r.report();
    EXPECT_EQ(out.substr(out.size() - after.size()), after) << r.report();
    // Between them, in whatever order the four threads got there: each
    // port's end line and four receive failures.
    std::string middle = out.substr(before.size(), out.size() - before.size() - after.size());
    for (int n = 0; n < 4; ++n) {
        const std::size_t at = middle.find(rx_end(n));
        ASSERT_NE(at, std::string::npos) << "IF" << n << "\n" << r.report();
        middle.erase(at, rx_end(n).size());
    }
    const std::string receive_failed = "Error:receive() failed!! Check messages log.\n";
    EXPECT_EQ(middle, receive_failed + receive_failed + receive_failed + receive_failed)
        << r.report();

    // The card saw the call's commands and nothing after its death.
    auto commands = started_commands();
    append(commands, {"IF0 tone start dial", "IF0 tone stop dial", "IF0 tone start ringback",
                      "IF1 ring start", "IF0 tone stop ringback", "IF1 ring stop"});
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

// k716-diag: one operation on one port, its whole output, and what reached
// the card.
TEST(E2eDiag, SetsTheRbsBitsOfAChannel) {
    duet_options o;
    o.program_args = {"DRAVIX1_IF0", "rbs", "set", "7", "0x0A"};
    o.script =
        "expect command IF0 mgmt 94 within 60s\n"
        "expect connections IF0 0 within 30s\n";
    o.timeout = std::chrono::seconds(60);
    auto r = run(o, K716_DIAG_BINARY);
    expect_clean_run(r, 0);

    EXPECT_EQ(r.program.output, printout("DRAVIX1", fxs(0)) +
                                    "**** WAN_SET_RBS_BITS OK ****\n"
                                    "Channel: 7, TX RBS: A:0 B:1 C:0 D:1\n" +
                                    port_cleanup)
        << r.report();
    auto commands = identified(0);
    append(commands, {"IF0 mgmt 94", "IF0 mgmt 11"});
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

#ifdef K716_WINE_RUNNER
// The test driver that carries the Windows build's devices under Wine
// (tests/wine/driver), seen from a Windows program with overlapped handles
// (tests/wine/driver_probe.cpp): cancelling a pending receive fails it, the
// request queued behind it and every later request on that handle, none of
// which reaches the card; on another handle a request queued behind a pending
// receive reaches the card only once the receive has completed.
TEST(E2eWineDriver, QueuedRequestsAndCancelling) {
    duet_options o;
    o.script =
        "expect connections IF0 1 within 60s\n"
        "voice IF0 pause\n"
        "voice IF1 pause\n"
        "say \"set\"\n"
        "expect command IF3 mgmt 87 within 60s   # go-ahead: IF1's requests wait\n"
        "say \"before\"\n"
        "inject IF1 event hook 1\n"
        "expect command IF1 mgmt 96 within 30s\n"
        "expect connections IF1 0 within 60s\n"
        "expect connections IF0 0 within 60s\n";
    o.steps = {on_emulator(": set\n", "g"),
               on_program("IF1: receive pending, management queued\n", "", true)};
    auto r = run(o, K716_DRIVER_PROBE);
    expect_clean_run(r, 0);

    EXPECT_EQ(r.program.output,
              "IF0 opened\n"
              "first handle: receive pending, management queued\n"
              "cancelled: receive cancelled, management failed, next request failed\n"
              "IF1: receive pending, management queued\n"
              "IF1: receive done, management done, protocol 132\n")
        << r.report();
    const std::vector<std::string> only_the_second{"IF1 mgmt 96"};
    EXPECT_EQ(card_commands(r.emulator.output), only_the_second) << r.report();
    EXPECT_EQ(card_commands(r.emulator.output, ": before\n"), only_the_second) << r.report();
}
#endif

}  // namespace

// ---------------------------------------------------------------------------
// The examples (examples/*.dvs) beside the real program: each call holds,
// what its phones hear included (tones by frequency and cadence, each side's
// voice at the other, silence). The demo's script gets its keys as the demo
// gives them.

struct example_case {
    const char* file;
    std::vector<duet_step> steps;
};

void PrintTo(const example_case& c, std::ostream* os) {
    *os << c.file;
}

class E2eExamples : public ::testing::TestWithParam<example_case> {};

TEST_P(E2eExamples, HoldsBesideTheProgram) {
    std::ifstream in(std::string(K716_EXAMPLES_DIR) + "/" + GetParam().file);
    std::stringstream text;
    text << in.rdbuf();
    duet_options o;
    o.script = text.str();
    ASSERT_FALSE(o.script.empty()) << GetParam().file;
    o.steps = GetParam().steps;
    auto r = run(o);
    EXPECT_TRUE(r.failure.empty()) << r.failure << r.report();
    EXPECT_EQ(r.emulator.exit_status, 0) << r.report();
    EXPECT_NE(r.emulator.output.find("\nPASS: "), std::string::npos) << r.report();
}

INSTANTIATE_TEST_SUITE_P(
    Examples, E2eExamples,
    ::testing::Values(example_case{"internal_call.dvs", {on_emulator("\nPASS: ", "q")}},
                      example_case{"outgoing_call.dvs", {on_emulator("\nPASS: ", "q")}},
                      example_case{"incoming_call.dvs", {on_emulator("\nPASS: ", "q")}},
                      example_case{"faults.dvs", {on_emulator("\nPASS: ", "q")}},
                      example_case{
                          "demo_call.dvs",
                          {on_emulator("show state", "s"), on_emulator("call over", "q")}}),
    [](const ::testing::TestParamInfo<example_case>& i) {
        std::string n = i.param.file;
        return n.substr(0, n.find('.'));
    });
