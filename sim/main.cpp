// dravix-sim: serves a virtual card until SIGINT/SIGTERM, runs a scenario
// script against it (--script), or takes commands from a person (--interactive).
// Everything it reports goes to standard output, one line at a time.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/device_wire.h"
#include "sim/card/card.h"
#include "sim/scenario/scenario.h"
#include "sim/tcp_listener.h"

namespace {

std::mutex print_mutex;  // one whole line at a time on stdout

void print(const std::string& line) {
    std::lock_guard<std::mutex> lock(print_mutex);
    std::string l = line + "\n";
    const char* p = l.data();
    std::size_t n = l.size();
    while (n > 0) {
        ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w <= 0) {
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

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
    "  --interactive, -i    read scenario statements from standard input\n"
    "  --quiet, -q          timeline without the card's own lines\n"
    "  --tcp [127.0.0.1:]PORT  also serve the devices on loopback TCP (PORT 0: any)\n"
    "  --tcp-port-file FILE write the TCP port chosen to FILE\n"
    "  --help               this text\n"
    "  --version            the version\n"
    "Numbers are decimal (010 is ten); only --alarms also takes hexadecimal.\n"
    "Without --script it serves until SIGINT or SIGTERM, then removes its sockets.\n"
    "The scenario language: docs/scenario-language.md.\n";

std::atomic<bool> stop_requested{false};

// A number of the command line: decimal digits only (a leading 0 is no
// octal mark), or with `hex`, hexadecimal digits after 0x. No sign, no blanks.
bool parse_uint(const char* s, unsigned long max, unsigned long* out, bool hex = false) {
    std::string_view t = s;
    int radix = 10;
    if (hex && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t.remove_prefix(2);
        radix = 16;
    }
    unsigned long v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v, radix);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// ---- options -------------------------------------------------------------------

struct options {
    sim::card_config cfg;
    std::string dir;
    std::string script_file;
    bool interactive = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
    std::optional<std::uint16_t> tcp_port;  // --tcp
    std::string tcp_port_file;
    std::string error;  // why the option just read was refused, when it says more than `bad`
};

bool set_base(options& o, const char* v) {
    o.cfg.base = v;
    o.error = sim::base_name_problem(o.cfg.base);
    return o.error.empty();
}

bool set_ports(options& o, const char* v) {
    std::stringstream ss(v);
    std::string k;
    int p = 0;
    while (std::getline(ss, k, ',')) {
        for (char& c : k) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (p >= 4 || (k != "FXS" && k != "FXO")) {
            return false;
        }
        o.cfg.ports[static_cast<std::size_t>(p++)].kind =
            k == "FXS" ? sim::port_kind::fxs : sim::port_kind::fxo;
    }
    return p == 4;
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
    for (auto& p : o.cfg.ports) {
        p.front_end_type = static_cast<std::uint8_t>(n);
    }
    return true;
}

bool set_alarms(options& o, const char* v) {
    unsigned long n = 0;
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
    if (comma == std::string::npos || !parse_uint(v.substr(0, comma).c_str(), 600000, &on) ||
        !parse_uint(v.substr(comma + 1).c_str(), 600000, &off)) {
        return false;
    }
    o.cfg.ring_on_ms = static_cast<std::uint32_t>(on);
    o.cfg.ring_off_ms = static_cast<std::uint32_t>(off);
    return true;
}

bool set_law(options& o, const char* v) {
    const std::string law = v;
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
    bool (*apply)(options&, const char* value);
    const char* bad;
};

const option_entry option_table[] = {
    {"--help", "-h", false, [](options& o, const char*) { return o.help = true; }, nullptr},
    {"--version", nullptr, false, [](options& o, const char*) { return o.version = true; },
     nullptr},
    {"--dir", nullptr, true,
     [](options& o, const char* v) {
         o.dir = v;
         return true;
     },
     nullptr},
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
         return true;
     },
     nullptr},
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
         return o.tcp_port.has_value();
     },
     nullptr},  // says why in o.error
    {"--tcp-port-file", nullptr, true,
     [](options& o, const char* v) {
         o.tcp_port_file = v;
         return true;
     },
     nullptr},
};

// Reads the options in order into *o. Returns -1 to go on, or the exit
// status (0 after --help or --version, 2 for a bad argument, with the reason
// on stderr).
int parse_options(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const option_entry* opt = nullptr;
        for (const auto& e : option_table) {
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
            value = argv[++i];
        }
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
    return -1;
}

// Parses the whole script before anything runs and applies its settings.
// False (reported) when it cannot be read or has a syntax error.
bool load_script(const std::string& file, sim::scenario::script* script, sim::card_config* cfg) {
    std::string error;
    const auto text = sim::scenario::read_script(file, &error);
    if (!text) {
        print("dravix-sim: cannot read " + sim::printable(file) + ": " + sim::printable(error));
        std::fprintf(stderr, "dravix-sim: cannot read %s: %s\n", sim::printable(file).c_str(),
                     sim::printable(error).c_str());
        return false;
    }
    auto parsed = sim::scenario::parse(*text, &error);
    if (!parsed) {
        const std::string why = sim::printable(file) + ": " + sim::printable(error);
        print("dravix-sim: " + why);
        std::fprintf(stderr, "dravix-sim: %s\n", why.c_str());
        return false;
    }
    *script = std::move(*parsed);
    sim::scenario::apply_settings(*script, *cfg);
    return true;
}

// The picture is drawn when the card stops, into FILE.tmp and then renamed to
// FILE: whether that can be done is tried before anything runs, so that a
// path that cannot be written fails at once, not after the whole call.
bool plot_writable(const std::string& path, std::string* error) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        *error = path + ": a directory";
        return false;
    }
    const std::string tmp = path + ".tmp";
    const bool existed = std::filesystem::exists(tmp, ec);
    {
        std::ofstream probe(tmp, std::ios::binary | std::ios::app);
        if (!probe) {
            *error = path + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!existed) {
        std::filesystem::remove(tmp, ec);
    }
    return true;
}

// SIGINT/SIGTERM are taken by a thread of their own (it sets stop_requested);
// every other thread blocks them. Call before any other thread starts.
void take_stop_signals() {
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

void start_signal_thread() {
    std::thread([] {
        sigset_t sigs;
        sigemptyset(&sigs);
        sigaddset(&sigs, SIGINT);
        sigaddset(&sigs, SIGTERM);
        int sig = 0;
        sigwait(&sigs, &sig);
        if (sig != 0) {
            stop_requested = true;
        }
    }).detach();
}

// ---- running ---------------------------------------------------------------------

int run_script(const sim::scenario::script& script, sim::card& card) {
    auto res = sim::scenario::run(script.steps, card, print, &stop_requested);
    if (res.passed) {
        print("PASS: " + std::to_string(res.expectations) + " expectation(s) held");
        return 0;
    }
    print("FAIL: " + res.failure);
    return 1;
}

// The statements as the scenario language's table writes them (settings
// are taken only at start, so they are not listed).
void interactive_help() {
    const sim::scenario::statement_forms f = sim::scenario::forms();
    print("actions:");
    for (const std::string& form : f.actions) {
        print("  " + form);
    }
    print("expectations:");
    for (const std::string& form : f.expectations) {
        print("  " + form);
    }
    print("  MATCH: " + f.match);
    print("other: status (or show), help, quit (docs/scenario-language.md)");
}

std::string trimmed(std::string t) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) {
        t.pop_back();
    }
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) {
        t.erase(0, 1);
    }
    return t;
}

// One line typed by a person. False when it asks to quit.
bool interactive_line(const std::string& line, int line_number, sim::card& card,
                      sim::scenario::cursors* cursors) {
    std::string t = trimmed(line);
    if (t == "quit" || t == "exit" || t == "q") {
        return false;
    }
    if (t == "help" || t == "?") {
        interactive_help();
        return true;
    }
    if (t == "status") {
        t = "show";
    }
    std::string err;
    auto st = sim::scenario::parse_line(t, line_number, &err);
    if (!st) {
        if (!err.empty()) {
            print("error: " + err);
        }
        return true;
    }
    auto res = sim::scenario::run({*st}, card, print, &stop_requested, cursors);
    if (!res.passed) {
        print("not so: " + res.failure);
    }
    return true;
}

// Statements from standard input, line by line, until quit, end of input or a
// stop signal.
void run_interactive(sim::card& card) {
    print("dravix-sim: type statements of the scenario language; 'help' lists them, 'quit' ends");
    std::string buf;
    sim::scenario::cursors cursors;
    int line_number = 0;
    bool eof = false;
    while (!stop_requested && !eof) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) {
            continue;
        }
        char chunk[512];
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
        if (n <= 0) {
            eof = true;
            n = 0;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos || (eof && !buf.empty())) {
            if (nl == std::string::npos) {
                nl = buf.size();
            }
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1 > buf.size() ? buf.size() : nl + 1);
            if (!interactive_line(line, ++line_number, card, &cursors)) {
                eof = true;
                stop_requested = true;
                break;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (int status = parse_options(argc, argv, &o); status >= 0) {
        return status;
    }
    sim::scenario::script script;
    if (!o.script_file.empty() && !load_script(o.script_file, &script, &o.cfg)) {
        return 2;
    }
    if (std::string why;
        !o.cfg.audio.plot_path.empty() && !plot_writable(o.cfg.audio.plot_path, &why)) {
        print("dravix-sim: cannot draw the picture: " + why);
        return 2;
    }
    o.cfg.dir = o.dir.empty() ? platform::wire::device_dir() : o.dir;
    o.cfg.log = o.quiet ? std::function<void(const std::string&)>()
                        : std::function<void(const std::string&)>(print);

    take_stop_signals();
    sim::card card(o.cfg);
    std::string error;
    if (!card.start(&error)) {
        print("dravix-sim: cannot serve the card: " + sim::printable(error));
        return 2;
    }
    print("dravix-sim: serving \\\\.\\" + sim::printable(card.base()) + "_IF0 .. _IF3 at " +
          sim::printable(card.dir()));
    sim::tcp_listener tcp(
        card.base(), [&card](int port, int fd) { return card.serve_connection(port, fd); },
        [&card](int port) { return card.state(port).device_open; }, print);
    if (o.tcp_port && !sim::serve_tcp(tcp, *o.tcp_port, o.tcp_port_file, print)) {
        card.stop();
        return 2;
    }
    start_signal_thread();

    int status = 0;
    if (!o.script_file.empty()) {
        status = run_script(script, card);
    } else if (o.interactive) {
        run_interactive(card);
    } else {
        while (!stop_requested) {
            ::usleep(100 * 1000);
        }
    }
    card.stop();
    if (!o.cfg.audio.record_dir.empty()) {
        print("dravix-sim: recordings in " + sim::printable(o.cfg.audio.record_dir) +
              "/IF0-hears.wav .. IF3-says.wav");
        // How voice crossed the switch, pair by pair.
        for (const auto& pair : card.voice_report()) {
            print("dravix-sim: voice " + sim::audio::describe(pair));
        }
    }
    if (!o.cfg.audio.plot_path.empty()) {
        const std::string err = card.audio_error();
        print(err.empty()
                  ? "dravix-sim: picture of the call in " + sim::printable(o.cfg.audio.plot_path)
                  : "dravix-sim: no picture: " + sim::printable(err));
        if (!err.empty()) {
            status = 2;  // as a picture that cannot be written at start
        }
    }
    print(std::string("dravix-sim: stopped") + (status == 0 ? "" : " (failed)"));
    return status;
}
