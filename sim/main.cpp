// dravix-sim: serves a virtual card until SIGINT/SIGTERM, runs a scenario
// script against it (--script), or takes commands from a person (--interactive).
// Everything it reports goes to standard output, one line at a time.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/device_wire.h"
#include "sim/card.h"
#include "sim/scenario.h"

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
    "                       else $XDG_RUNTIME_DIR/dravix, else /tmp/dravix-<uid>)\n"
    "  --base NAME          device base name (default DRAVIX1): NAME_IF0 .. NAME_IF3\n"
    "  --ports K,K,K,K      port kinds, FXS or FXO (default FXS,FXS,FXO,FXO)\n"
    "  --protocol N         protocol number of every port (default 132)\n"
    "  --front-end N        front-end type of every port (default 8)\n"
    "  --ring-cadence ON,OFF  FXO ring cadence in ms (default 2000,4000)\n"
    "  --alarms FLAGS       alarm flags of every port (command 176; front ends 1, 2, 3)\n"
    "  --script FILE        run the scenario in FILE, then exit: 0 when every\n"
    "                       expectation held, 1 when one failed, 2 on a bad script\n"
    "  --interactive, -i    read scenario statements from standard input\n"
    "  --quiet, -q          timeline without the card's own lines\n"
    "  --help               this text\n"
    "Without --script it serves until SIGINT or SIGTERM, then removes its sockets.\n"
    "The scenario language: docs/scenario-language.md.\n";

std::atomic<bool> stop_requested{false};

bool parse_uint(const char* s, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 0);
    if (*s == '\0' || *end != '\0' || errno != 0 || v > max) {
        return false;
    }
    *out = v;
    return true;
}

void interactive_help() {
    print(
        "statements: lift IFn | replace IFn | dial IFn DIGITS | ring IFn | abandon IFn | hangup "
        "IFn");
    print(
        "            talk IFn on|off | far-dial IFn DIGITS | inject IFn event T V | inject IFn "
        "record S [at OFF HEX]");
    print(
        "            flood IFn N event T V | fault ... | clear-faults | device IFn "
        "present|absent|refusing");
    print(
        "            drop-all [gone] | alarms IFn FLAGS | voice IFn pause|resume | wait T | expect "
        "...");
    print("other:      status (or show), help, quit");
}

}  // namespace

int main(int argc, char** argv) {
    sim::card_config cfg;
    std::string script_file;
    bool interactive = false;
    bool quiet = false;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "dravix-sim: %s needs a value\n%s", name, usage);
                std::exit(2);
            }
            return argv[++i];
        };
        unsigned long n = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--dir") {
            dir = value("--dir");
        } else if (a == "--base") {
            cfg.base = value("--base");
            if (cfg.base.empty() || cfg.base.find('/') != std::string::npos) {
                std::fprintf(stderr, "dravix-sim: bad base name\n");
                return 2;
            }
        } else if (a == "--ports") {
            std::string v = value("--ports");
            std::stringstream ss(v);
            std::string k;
            int p = 0;
            while (std::getline(ss, k, ',')) {
                for (char& c : k) {
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                }
                if (p >= 4 || (k != "FXS" && k != "FXO")) {
                    std::fprintf(
                        stderr,
                        "dravix-sim: --ports wants four of FXS/FXO, e.g. FXS,FXS,FXO,FXO\n");
                    return 2;
                }
                cfg.ports[static_cast<std::size_t>(p++)].kind =
                    k == "FXS" ? sim::port_kind::fxs : sim::port_kind::fxo;
            }
            if (p != 4) {
                std::fprintf(stderr,
                             "dravix-sim: --ports wants four of FXS/FXO, e.g. FXS,FXS,FXO,FXO\n");
                return 2;
            }
        } else if (a == "--protocol") {
            if (!parse_uint(value("--protocol"), 255, &n)) {
                std::fprintf(stderr, "dravix-sim: --protocol wants 0..255\n");
                return 2;
            }
            for (auto& p : cfg.ports) {
                p.protocol = static_cast<std::uint32_t>(n);
            }
        } else if (a == "--front-end") {
            if (!parse_uint(value("--front-end"), 255, &n)) {
                std::fprintf(stderr, "dravix-sim: --front-end wants 0..255\n");
                return 2;
            }
            for (auto& p : cfg.ports) {
                p.front_end_type = static_cast<std::uint8_t>(n);
            }
        } else if (a == "--alarms") {
            if (!parse_uint(value("--alarms"), 0xFFFFFFFFul, &n)) {
                std::fprintf(stderr, "dravix-sim: --alarms wants a 32-bit number\n");
                return 2;
            }
            for (auto& p : cfg.ports) {
                p.alarms = static_cast<std::uint32_t>(n);
            }
        } else if (a == "--ring-cadence") {
            std::string v = value("--ring-cadence");
            auto comma = v.find(',');
            unsigned long on = 0, off = 0;
            if (comma == std::string::npos ||
                !parse_uint(v.substr(0, comma).c_str(), 600000, &on) ||
                !parse_uint(v.substr(comma + 1).c_str(), 600000, &off)) {
                std::fprintf(stderr, "dravix-sim: --ring-cadence wants ON,OFF in ms\n");
                return 2;
            }
            cfg.ring_on_ms = static_cast<std::uint32_t>(on);
            cfg.ring_off_ms = static_cast<std::uint32_t>(off);
        } else if (a == "--script") {
            script_file = value("--script");
        } else if (a == "--interactive" || a == "-i") {
            interactive = true;
        } else if (a == "--quiet" || a == "-q") {
            quiet = true;
        } else {
            std::fprintf(stderr, "dravix-sim: unknown argument '%s'\n%s", a.c_str(), usage);
            return 2;
        }
    }

    // Parse the whole script before anything runs.
    sim::scenario::script script;
    if (!script_file.empty()) {
        std::ifstream in(script_file);
        if (!in) {
            std::fprintf(stderr, "dravix-sim: cannot read %s\n", script_file.c_str());
            return 2;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        std::string error;
        auto parsed = sim::scenario::parse(ss.str(), &error);
        if (!parsed) {
            print("dravix-sim: " + script_file + ": " + error);
            std::fprintf(stderr, "dravix-sim: %s: %s\n", script_file.c_str(), error.c_str());
            return 2;
        }
        script = std::move(*parsed);
        sim::scenario::apply_settings(script, cfg);
    }

    cfg.dir = dir.empty() ? platform::wire::device_dir() : dir;
    cfg.log = quiet ? std::function<void(const std::string&)>()
                    : std::function<void(const std::string&)>(print);

    // SIGINT/SIGTERM are taken by a thread of their own; every other thread blocks them.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    sim::card card(cfg);
    std::string error;
    if (!card.start(&error)) {
        print("dravix-sim: cannot serve the card: " + error);
        return 2;
    }
    print("dravix-sim: serving " + card.device_path(0) + " .. _IF3 at " + card.dir());

    std::thread signals([&sigs] {
        int sig = 0;
        sigwait(&sigs, &sig);
        if (sig != 0) {
            stop_requested = true;
        }
    });
    signals.detach();

    int status = 0;
    if (!script_file.empty()) {
        auto res = sim::scenario::run(script.steps, card, print, &stop_requested);
        if (res.passed) {
            print("PASS: " + std::to_string(res.expectations) + " expectation(s) held");
        } else {
            print("FAIL: " + res.failure);
            status = 1;
        }
    } else if (interactive) {
        print(
            "dravix-sim: type statements of the scenario language; 'help' lists them, 'quit' ends");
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
                ++line_number;
                std::string t = line;
                while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) {
                    t.pop_back();
                }
                while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) {
                    t.erase(0, 1);
                }
                if (t == "quit" || t == "exit" || t == "q") {
                    eof = true;
                    stop_requested = true;
                    break;
                }
                if (t == "help" || t == "?") {
                    interactive_help();
                    continue;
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
                    continue;
                }
                auto res = sim::scenario::run({*st}, card, print, &stop_requested, &cursors);
                if (!res.passed) {
                    print("not so: " + res.failure);
                }
            }
        }
    } else {
        while (!stop_requested) {
            ::usleep(100 * 1000);
        }
    }
    card.stop();
    print(std::string("dravix-sim: stopped") + (status == 0 ? "" : " (failed)"));
    return status;
}
