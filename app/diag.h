// k716-diag: runs one line-diagnostics operation of the port class on one card
// port from the command line. The switch's console offers only 'q' and 's', so
// this is how a person reads alarms and statistics, clears the statistics,
// switches line loopback and reads or sets RBS bits.
//
//   k716-diag PORT alarms|stats|flush|loopback TYPE MODE|rbs get CH|rbs set CH BITS
//   k716-diag --help | -h | --version
//
// PORT is a port name such as DRAVIX1_IF0 (the device "\\.\PORT"). It may run
// beside the switch: it opens handles of its own and never runs the port.
#pragma once

#include <cstdint>
#include <string>

#include "port/velkor_interface.h"

enum class diag_operation {
    alarms,
    stats,
    flush,
    loopback,
    rbs_get,
    rbs_set,
};

struct diag_request {
    diag_operation operation = diag_operation::alarms;
    std::string port;  // the port name, without the device prefix
    std::uint8_t loopback_type = 0;
    std::uint8_t loopback_mode = 0;
    rbs_record rbs{};  // channel (rbs get/set) and bits (rbs set)
};

enum class diag_parse_status {
    ok,       // *request holds what to run
    help,     // the usage was asked for
    version,  // the version was asked for
    bad,      // *error says what is wrong
};

// Reads argv[1..argc-1]. Numbers are decimal or hexadecimal with "0x": TYPE,
// MODE and BITS 0-255, CH 0-4294967295; no sign, no blanks, nothing after the
// digits. Touches nothing outside its arguments.
diag_parse_status parse_diag_args(int argc, const char* const* argv, diag_request* request,
                                  std::string* error);

// Runs the request's operation on an initialised port.
void run_diag_operation(velkor_interface& port, const diag_request& request);

// The whole tool: creates the three named locks, checks the arguments, opens
// and identifies the port, runs the operation. Returns the exit status: 0 when
// the operation ran (its own messages tell success or failure) or the usage
// or the version was asked for, 1 for a bad argument, a port that cannot be
// opened and identified, or a lock that cannot be created. `version` is what
// --version prints after the tool's name.
int k716_diag_main(int argc, const char* const* argv, const char* version);
