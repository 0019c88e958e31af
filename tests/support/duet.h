// Runs the switch program and the card emulator side by side (POSIX test
// support): dravix-sim serves a card in a fresh directory, k716 runs against
// it, and keys reach k716's standard input only when markers have appeared in
// either program's output. Both outputs and exit statuses are collected; both
// processes are gone when run_duet returns.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace test_support {

enum class side { program, emulator };

// The go-ahead: a READ_OPERATIONAL_STATS command (management code 87, which the
// switch never sends) on IF3 of the emulated card. A scenario waits for it with
//   expect command IF3 mgmt 87 within 60s
// so that its next action comes only once the test has seen what it waits for.
inline constexpr int go_ahead_port = 3;
inline constexpr int go_ahead_code = 87;

// One step: wait until `marker` shows in that side's output, after the end of
// the previous match on the same side (anywhere in it when `anywhere`); then
// write `keys` to the program's standard input and, when `go_ahead` is set,
// give the scenario its go-ahead; when `kill_emulator` is set, kill the
// emulator (SIGKILL: the driver dies under the program); when `close_output`
// is set, stop reading the program's output first (its reader goes away).
struct duet_step {
    side watch = side::program;
    std::string marker;
    std::string keys;
    bool go_ahead = false;
    bool anywhere = false;
    bool kill_emulator = false;
    bool close_output = false;
};

struct duet_options {
    std::vector<std::string> program_args;   // after the k716 path
    std::vector<std::string> emulator_args;  // after the dravix-sim path
    std::map<std::string, std::string>
        program_env;               // the program's environment, over the harness's
    std::string script;            // scenario text, run with --script (none when empty)
    std::string base = "DRAVIX1";  // the card's base name, to find its sockets
    std::vector<duet_step> steps;
    // The program's standard input closes after the last step (end of input).
    std::chrono::milliseconds timeout{150000};  // both are killed after this
    // The emulator also serves on loopback TCP (--tcp 0), and the program
    // starts once the port is known, with the port in K716_SIM_TCP_PORT and
    // the base name in K716_SIM_BASE (K716.EXE under Wine, whose test driver
    // reaches the emulator that way).
    bool over_tcp = false;
};

struct duet_result {
    process_result program;       // k716: standard output, exit status
    process_result emulator;      // dravix-sim: its timeline (standard output)
    std::string program_errors;   // k716's standard error
    std::string emulator_errors;  // dravix-sim's standard error
    std::size_t steps_done = 0;
    std::string failure;  // what went wrong in the harness itself, if anything

    // Both outputs, told apart, for failure messages.
    std::string report() const;
};

duet_result run_duet(const std::string& program, const std::string& emulator,
                     const duet_options& options);

// Gives a scenario running on the card in `device_dir` its go-ahead (see above).
// Returns false when the card did not answer.
bool give_go_ahead(const std::string& device_dir, const std::string& base);

}  // namespace test_support
