// Runs a program with its standard input fed from a string, and collects its
// standard output and exit status (POSIX test support; started by
// support/launcher.h, its standard error the test's own).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct process_result {
    int exit_status = -1;  // -1 when it did not exit normally (killed, timed out, not started)
    bool timed_out = false;
    std::string output;  // standard output
    std::string error;   // why it could not be started (then also on standard error); else empty
};

struct process_options {
    std::string input;                         // written to standard input, then closed
    std::map<std::string, std::string> env;    // added to the environment
    std::chrono::milliseconds timeout{60000};  // killed after this
    // Input written piece by piece, each after the output contains a marker:
    // {marker, text}. Standard input closes after the last piece.
    std::vector<std::pair<std::string, std::string>> input_after;
};

process_result run_process(const std::vector<std::string>& argv, const process_options& options);

}  // namespace test_support
