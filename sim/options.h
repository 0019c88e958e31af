// dravix-sim's command line: the options, read in order into one struct
// (options.cpp), and the usage text that names them (the manual page names
// the same options: a test holds them to it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/card/card.h"
#include "sim/panel/server.h"

namespace sim::frontend {

struct options {
    card_config cfg;
    std::string dir;
    std::string script_file;
    bool interactive = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
    std::optional<std::uint16_t> tcp_port;  // --tcp
    std::string tcp_port_file;
    std::optional<panel::listen_address> panel;  // --panel
    std::string panel_console;
    std::string error;  // why the option just read was refused, when it says more than `bad`
};

// Reads the options in order into *o. Returns -1 to go on, or the exit
// status (0 after --help or --version, 2 for a bad argument, with the reason
// on stderr).
int parse_options(int argc, char** argv, options* o);

}  // namespace sim::frontend
