/*
 * Turns the command line into the settings that main runs the simulator with. parse_options walks
 * the arguments from left to right, finds each in option_table and hands its value to that entry's
 * function, which checks it and stores it in the options struct or the card configuration inside
 * it. A bad option ends the walk with a message on standard error and status 2. Once the walk is
 * done, combinations in which one option would be ignored are refused. Nothing is opened or
 * started here, so an option given twice simply keeps its last value.
 */
#include "sim/options.h"

#include <cctype>
#include <cstdio>
#include <sstream>
#include <string_view>

#include "sim/scenario/numbers.h"
#include "sim/tcp_listener.h"

namespace sim::frontend {

namespace {

// Printed on standard output for --help, and on standard error after an unknown argument or a
// missing value. A bad value gets only its own short message. The pieces join into one string, so
// each needs its own line end.
const char usage[] =
    "usage: dravix-sim [options]\n"
    "  --dir DIR            directory of the device sockets (default: $DRAVIX_DEVICE_DIR,\n"
    "                       else $XDG_RUNTIME_DIR/dravix, else /tmp/dravix-<uid>); made\n"
    "                       0700 when missing, refused when it is a symbolic link, not\n"
    "                       the user's own or writable by others\n"
    "  --base NAME          device base name (default DRAVIX1): NAME_IF0 .. NAME_IF3;\n"
    "                       one file name of at most 99 bytes\n"
    "  --ports K,K,K,K      port kinds, FXS or FXO (default FXS,FXS,FXO,FXO)\n"
    "  --protocol N         protocol number of every port (default 132)\n"
    "  --front-end N        front-end type of every port (default 8)\n"
    "  --ring-cadence ON,OFF  FXO ring cadence in ms (default 2000,4000)\n"
    "  --alarms FLAGS       alarm flags of every port (command 176; front ends 1, 2, 3),\n"
    "                       decimal or hexadecimal after 0x\n"
    "  --law ulaw|alaw      G.711 coding of the voice records (default ulaw)\n"
    "  --tone-plan NAME     tones the card plays: north-american (default) or europe-425\n"
    "  --no-test-signal     off-hook phones and talking far ends say silence, not their\n"
    "                       test signal\n"
    "  --record DIR         record what every port hears and says: DIR/IFn-hears.wav,\n"
    "                       DIR/IFn-says.wav (8 kHz 16-bit mono, one timeline)\n"
    "  --plot FILE.svg      draw the call as an SVG picture when the card stops\n"
    "  --script FILE        run the scenario in FILE, then exit: 0 when every\n"
    "                       expectation held, 1 when one failed, 2 on a bad script\n"
    "  --interactive, -i    read scenario statements from standard input (not with\n"
    "                       --script)\n"
    "  --quiet, -q          timeline without the card's own lines\n"
    "  --tcp [127.0.0.1:]PORT  also serve the devices on loopback TCP (PORT 0: any)\n"
    "  --tcp-port-file FILE with --tcp: write the TCP port chosen to FILE\n"
    "  --panel [ADDRESS:]PORT  serve the card's front panel, a page for a browser, and\n"
    "                       print its URL (with its secret token); on 127.0.0.1 unless\n"
    "                       ADDRESS is given (PORT 0: any)\n"
    "  --panel-console FIFO show the lines written into FIFO (the switch's console) on\n"
    "                       the panel; a FIFO of the user's own that only they may write\n"
    "  --help               this text\n"
    "  --version            the version\n"
    "Numbers are decimal (010 is ten); only --alarms also takes hexadecimal.\n"
    "Without --script it serves until SIGINT or SIGTERM, then removes its sockets.\n"
    "The scenario language: docs/scenario-language.md.\n";

// A number of the command line, read as the scenario language reads one
// (numbers.h): decimal digits, or with `hex` (a bit mask) also hexadecimal
// digits after 0x.
bool parse_uint(const char* s, unsigned long max, unsigned long* out, bool hex = false) {
    const auto v = sim::scenario::read_number(
        s, max, hex ? sim::scenario::digits_of::decimal_or_hex : sim::scenario::digits_of::decimal);
    // On failure *out keeps what the caller put there.
    if (!v) {
        return false;
    }
    *out = static_cast<unsigned long>(*v);
    return true;
}

// A refusal's reason goes into o.error, where an empty string means the name is good; that is why
// the table has no message for --base.
bool set_base(options& o, const char* v) {
    o.cfg.base = v;
    o.error = sim::base_name_problem(o.cfg.base);
    return o.error.empty();
}

// Fills the ports in order, in either letter case: "fxs,FXS,fxo,FXO" makes ports 0 and 1 FXS and 2
// and 3 FXO. Ports named before a bad kind are already changed when this returns false, which does
// no harm because parse_options then ends the run.
bool set_ports(options& o, const char* v) {
    std::stringstream ss(v);
    std::string k;
    int p = 0;
    while (std::getline(ss, k, ',')) {
        for (char& c : k) {
            // toupper is undefined for negative values other than EOF, and a plain char may be
            // negative, hence the cast to unsigned char first.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // The count is tested before the array is indexed, so one name too many is refused instead
        // of being written past the last port. An empty name, as in "FXS,,FXO,FXO", fails the
        // comparison.
        if (p >= sim::port_count || (k != "FXS" && k != "FXO")) {
            return false;
        }
        o.cfg.ports[static_cast<std::size_t>(p++)].kind =
            k == "FXS" ? sim::port_kind::fxs : sim::port_kind::fxo;
    }
    // Too few names, or an empty value, end the loop early and are refused here.
    return p == sim::port_count;
}

bool set_protocol(options& o, const char* v) {
    unsigned long n = 0;
    if (!parse_uint(v, 255, &n)) {
        return false;
    }
    for (auto& p : o.cfg.ports) {
        p.protocol = static_cast<std::uint32_t>(n);
    }
    return true;
}

bool set_front_end(options& o, const char* v) {
    unsigned long n = 0;
    if (!parse_uint(v, 255, &n)) {
        return false;
    }
    // The field is eight bits wide; the limit of 255 above keeps this cast from losing anything.
    for (auto& p : o.cfg.ports) {
        p.front_end_type = static_cast<std::uint8_t>(n);
    }
    return true;
}

bool set_alarms(options& o, const char* v) {
    unsigned long n = 0;
    // The one caller that allows hexadecimal, so 0x10 and 16 give the same flags. The limit keeps
    // the cast to 32 bits exact where unsigned long is wider.
    if (!parse_uint(v, 0xFFFFFFFFul, &n, true)) {
        return false;
    }
    for (auto& p : o.cfg.ports) {
        p.alarms = static_cast<std::uint32_t>(n);
    }
    return true;
}

bool set_ring_cadence(options& o, const char* value) {
    std::string v = value;
    auto comma = v.find(',');
    unsigned long on = 0, off = 0;
    // The missing comma has to be tested first: npos + 1 wraps to 0, so "2000" alone would
    // otherwise be read as both ON and OFF. Each part may go up to 600000 ms, ten minutes.
    if (comma == std::string::npos || !parse_uint(v.substr(0, comma).c_str(), 600000, &on) ||
        !parse_uint(v.substr(comma + 1).c_str(), 600000, &off)) {
        return false;
    }
    // Stored only after both parts were read, so a bad OFF does not leave a new ON behind.
    o.cfg.ring_on_ms = static_cast<std::uint32_t>(on);
    o.cfg.ring_off_ms = static_cast<std::uint32_t>(off);
    return true;
}

bool set_law(options& o, const char* v) {
    const std::string law = v;
    // Unlike the port kinds, the name must be in lower case. The choice below relies on only these
    // two names getting through.
    if (law != "ulaw" && law != "alaw") {
        return false;
    }
    o.cfg.audio.law = law == "alaw" ? sim::audio::law::alaw : sim::audio::law::ulaw;
    return true;
}

bool set_tone_plan(options& o, const char* v) {
    o.cfg.audio.tone_plan = v;
    return sim::audio::find_plan(v) != nullptr;
}

// One command-line option: `apply` takes the value (nullptr for a flag) and
// returns false for a bad one, which `bad` then names.
struct option_entry {
    const char* name;
    const char* alias;  // short form, or nullptr
    bool takes_value;
    // A plain function pointer, so a lambda in the table can capture nothing and reaches the
    // settings only through its options argument.
    bool (*apply)(options&, const char* value);
    // May be nullptr when apply cannot fail or leaves its own reason in options::error.
    const char* bad;
};

// A new option needs a row here and its lines in the usage text. The flag rows return the value of
// their assignment, which is true, so they count as accepted.
const option_entry option_table[] = {
    {"--help", "-h", false, [](options& o, const char*) { return o.help = true; }, nullptr},
    {"--version", nullptr, false, [](options& o, const char*) { return o.version = true; },
     nullptr},
    {"--dir", nullptr, true,
     [](options& o, const char* v) {
         o.dir = v;
         // main takes an empty dir to mean the default directory, so an explicit empty value is
         // refused rather than passing for an option not given. The file and directory options
         // below do the same.
         return !o.dir.empty();
     },
     "--dir wants a directory name"},
    {"--base", nullptr, true, set_base, nullptr},  // says why in o.error
    {"--ports", nullptr, true, set_ports, "--ports wants four of FXS/FXO, e.g. FXS,FXS,FXO,FXO"},
    {"--protocol", nullptr, true, set_protocol, "--protocol wants 0..255"},
    {"--front-end", nullptr, true, set_front_end, "--front-end wants 0..255"},
    {"--alarms", nullptr, true, set_alarms,
     "--alarms wants a 32-bit number, decimal or hexadecimal after 0x"},
    {"--ring-cadence", nullptr, true, set_ring_cadence, "--ring-cadence wants ON,OFF in ms"},
    {"--law", nullptr, true, set_law, "--law wants ulaw or alaw"},
    {"--tone-plan", nullptr, true, set_tone_plan, "--tone-plan wants north-american or europe-425"},
    {"--no-test-signal", nullptr, false,
     [](options& o, const char*) {
         o.cfg.audio.test_signal = false;
         return true;
     },
     nullptr},
    {"--record", nullptr, true,
     [](options& o, const char* v) {
         o.cfg.audio.record_dir = v;
         return !o.cfg.audio.record_dir.empty();
     },
     "--record wants a directory name"},
    {"--plot", nullptr, true,
     [](options& o, const char* v) {
         o.cfg.audio.plot_path = v;
         return !o.cfg.audio.plot_path.empty();
     },
     "--plot wants a file name"},
    {"--script", nullptr, true,
     [](options& o, const char* v) {
         o.script_file = v;
         return !o.script_file.empty();
     },
     "--script wants a file name"},
    {"--interactive", "-i", false, [](options& o, const char*) { return o.interactive = true; },
     nullptr},
    {"--quiet", "-q", false, [](options& o, const char*) { return o.quiet = true; }, nullptr},
    {"--tcp", nullptr, true,
     [](options& o, const char* v) {
         o.tcp_port = sim::parse_tcp_address(v, &o.error);
         // Tests whether there is a port, not its value: port 0 is a valid request for any free
         // one.
         return o.tcp_port.has_value();
     },
     nullptr},  // says why in o.error
    {"--tcp-port-file", nullptr, true,
     [](options& o, const char* v) {
         o.tcp_port_file = v;
         return !o.tcp_port_file.empty();
     },
     "--tcp-port-file wants a file name"},
    {"--panel", nullptr, true,
     [](options& o, const char* v) {
         o.panel = sim::panel::parse_listen_address(v, &o.error);
         return o.panel.has_value();
     },
     nullptr},  // says why in o.error
    {"--panel-console", nullptr, true,
     [](options& o, const char* v) {
         o.panel_console = v;
         return !o.panel_console.empty();
     },
     "--panel-console wants the path of a FIFO"},
};

}  // namespace

// Returns -1 when the program should go on, otherwise the exit status: 0 after --help or
// --version, 2 after an error. main tests for status >= 0.
int parse_options(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const option_entry* opt = nullptr;
        for (const auto& e : option_table) {
            // The whole argument must match, so "--dir=/tmp/x" or a combined "-iq" is unknown.
            if (a == e.name || (e.alias != nullptr && a == e.alias)) {
                opt = &e;
            }
        }
        if (opt == nullptr) {
            std::fprintf(stderr, "dravix-sim: unknown argument '%s'\n%s", sim::printable(a).c_str(),
                         usage);
            return 2;
        }
        const char* value = nullptr;
        if (opt->takes_value) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "dravix-sim: %s needs a value\n%s", opt->name, usage);
                return 2;
            }
            // Takes the next argument whatever it looks like, and the extra step of i keeps it
            // from being read as an option itself.
            value = argv[++i];
        }
        // Cleared so that any text found after apply belongs to this option.
        o->error.clear();
        if (!opt->apply(*o, value)) {
            if (o->error.empty()) {
                std::fprintf(stderr, "dravix-sim: %s\n", opt->bad ? opt->bad : "bad value");
            } else {
                std::fprintf(stderr, "dravix-sim: %s: %s\n", opt->name,
                             sim::printable(o->error).c_str());
            }
            return 2;
        }
        // Acts as soon as it is reached: "--help --law x" prints the usage, while "--law x --help"
        // fails on the law first.
        if (o->help) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (o->version) {
            // K716_VERSION: the project's version, set by the build.
            std::fputs("dravix-sim " K716_VERSION "\n", stdout);
            return 0;
        }
    }
    // An option that would be ignored is refused: the person meant something.
    const char* ignored = nullptr;
    // Checked after the loop, so the two options of a pair may come in either order. Only the
    // first problem found is reported.
    if (!o->panel_console.empty() && !o->panel) {
        ignored = "--panel-console needs --panel";
    } else if (!o->tcp_port_file.empty() && !o->tcp_port) {
        ignored = "--tcp-port-file needs --tcp";
    } else if (!o->script_file.empty() && o->interactive) {
        ignored = "--script and --interactive are two ways to run: give one";
    }
    if (ignored != nullptr) {
        std::fprintf(stderr, "dravix-sim: %s\n", ignored);
        return 2;
    }
    return -1;
}

}  // namespace sim::frontend
