// What the end-to-end tests share: what k716 writes (its transcripts, as the
// tests expect them), what reached the card (its command log from the
// emulator's timeline), and running k716 (or K716.EXE under Wine) beside
// dravix-sim. Every line k716 writes is compared, in order; two things vary
// from run to run and are normalised first: the number of dots after
// "Stopping." (none or more) and where the last receive thread's start line
// falls among the first prompts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/duet.h"

namespace test_support::e2e {

using test_support::duet_options;
using test_support::duet_result;
using test_support::duet_step;
using test_support::run_duet;
using test_support::side;

// ---------------------------------------------------------------------------
// What k716 writes.

inline const std::string prompts =
    "Press 'q' to quit the program.\nPress 's' to read switch state.\n";

inline const std::string reset = "SW_ST_RESET";
inline const std::string dialing = "SW_ST_FXS_PORT0_TO_FXS_PORT1_DIALING";
inline const std::string connected = "SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED";
inline const std::string pstn_ringing = "SW_ST_PSTN_IS_RINGING";
inline const std::string on_the_line = "SW_ST_FXS_PORT0_TO_FXO_PORT0";

inline const std::string off_hook = "RXHOOK Event: Off-hook! (0x1)";
inline const std::string on_hook = "RXHOOK Event: On-hook! (0x2)";
inline const std::string ring_present = "RING Event: Ring Present! (0x1)";
inline const std::string ring_stop = "RING Event: Ring Stop! (0x2)";
inline const std::string ring_trip = "RING TRIP Event: RingTrip Present! (0x1)";

inline std::string digit(char d, bool present) {
    return std::string("DTMF Event: Channel: 1, Digit: ") + d +
           " (Port: SOUT, Type:" + (present ? "PRESENT" : "STOP") + ")!";
}

inline std::string device(const std::string& base, int n) {
    return "\\\\.\\" + base + "_IF" + std::to_string(n);
}

inline std::string rx_start(const std::string& base, int n) {
    return "\n" + device(base, n) + ": RxThreadFunc() - start\n";
}

// A port as discovery prints it.
struct port_view {
    int n;
    std::string mode;  // operational mode
    int media_type = 8;
    int sub_type = 1;
};

inline port_view fxs(int n) {
    return {n, "Analog FXS", 8, 1};
}
inline port_view fxo(int n) {
    return {n, "Analog FXO", 8, 2};
}

inline std::string printout(const std::string& base, const port_view& p) {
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

inline std::string head(const std::string& base) {
    return "K716.EXE version 1.0\nUsing Dravix Name: " + base + "\nmain::init::\n";
}

inline const std::string port_cleanup =
    "velkor_interface::cleanup()\n"
    "There are 2 API Handles to be closed.\n"
    "Closing hGeneralCommands.\n"
    "Closing hRxTx.\n";

// Discovery of the default card, the ports started, the first prompts.
inline std::string startup(const std::string& base = "DRAVIX1") {
    return head(base) + printout(base, fxs(0)) + printout(base, fxs(1)) + printout(base, fxo(2)) +
           printout(base, fxo(3)) + "main::init:: init_status: 0\n" + rx_start(base, 2) +
           rx_start(base, 0) + rx_start(base, 3) + rx_start(base, 1) + prompts;
}

// One event handler's lines.
inline std::string handled(int n, const std::string& event, const std::string& from = "",
                           const std::string& to = "") {
    std::string s =
        "main::TdmApiEventThreadFunc:: ifname: " + device("DRAVIX1", n) + "\nmain::" + event + "\n";
    if (!from.empty()) {
        s += "Switch State Changed from '" + from + "' to '" + to + "'.\n";
    }
    return s;
}

inline std::string state_shown(const std::string& name, int value) {
    return "Current Switch State: " + name + " (" + std::to_string(value) + ")\n" + prompts;
}

// 'q': every port stopped (FXO0, FXS0, FXO1, FXS1), then destroyed.
inline std::string shutdown(const std::string& base = "DRAVIX1") {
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
inline std::string normalised(std::string out, const std::string& base = "DRAVIX1",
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
inline std::vector<std::string> card_commands(const std::string& timeline,
                                              const std::string& after = "") {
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

inline void append(std::vector<std::string>& to, const std::vector<std::string>& what) {
    to.insert(to.end(), what.begin(), what.end());
}

inline std::vector<std::string> identified(int n) {
    const std::string p = "IF" + std::to_string(n);
    return {p + " mgmt 96", p + " mgmt 98", p + " mgmt 88"};
}

// Discovery of the default card and every port's events enabled.
inline std::vector<std::string> started_commands() {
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
inline std::vector<std::string> shutdown_commands() {
    return {"IF2 tdm 29", "IF0 tdm 27", "IF0 tdm 25",  "IF0 tdm 31",  "IF3 tdm 29",  "IF1 tdm 27",
            "IF1 tdm 25", "IF1 tdm 31", "IF2 mgmt 11", "IF0 mgmt 11", "IF3 mgmt 11", "IF1 mgmt 11"};
}

inline std::vector<std::string> reset_fxs(int n) {
    const std::string p = "IF" + std::to_string(n);
    return {p + " tone stop ringback", p + " tone stop congestion", p + " tone stop busy",
            p + " tone stop dial", p + " ring stop"};
}

// ---------------------------------------------------------------------------
// Running them.

inline std::string scenario(const std::string& name) {
    std::ifstream in(std::string(K716_E2E_DIR) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline duet_result run(duet_options o, const std::string& program = K716_BINARY) {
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

inline duet_step on_program(const std::string& marker, const std::string& keys = "",
                            bool go_ahead = false) {
    return {side::program, marker, keys, go_ahead, false};
}

inline duet_step on_emulator(const std::string& marker, const std::string& keys = "") {
    return {side::emulator, marker, keys, false, false};
}

// The program waits for its first key: the prompts and the last receive
// thread's start line are out, in whichever order (the line may even come
// between the two prompts).
inline std::vector<duet_step> when_waiting(const std::string& base, const std::string& keys,
                                           bool go_ahead) {
    return {{side::program, rx_start(base, 1), "", false, true},
            {side::program, "Press 's' to read switch state.\n", keys, go_ahead, true}};
}

// Both programs ended as they should, nothing on standard error, and the
// scenario held.
inline void expect_clean_run(const duet_result& r, int program_status) {
    EXPECT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_EQ(r.program.exit_status, program_status);
    EXPECT_EQ(r.program_errors, "");
    EXPECT_EQ(r.emulator.exit_status, 0);
    EXPECT_NE(r.emulator.output.find("\nPASS: "), std::string::npos);
    EXPECT_EQ(r.emulator_errors, "");
}

}  // namespace test_support::e2e
