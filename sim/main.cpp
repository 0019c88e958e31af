// dravix-sim: serves a virtual card until SIGINT/SIGTERM, runs a scenario
// script against it (--script), or takes commands from a person
// (--interactive); beside any of them, the card's front panel in a browser
// (--panel). Everything it reports goes to standard output, one line at a
// time. The options are read in options.cpp.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/device_wire.h"
#include "sim/card/card.h"
#include "sim/card/sys.h"
#include "sim/options.h"
#include "sim/panel/panel.h"
#include "sim/scenario/front.h"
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

std::atomic<bool> stop_requested{false};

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

// One line typed by a person. False when it asks to quit.
bool interactive_line(const std::string& line, int line_number, sim::card& card,
                      sim::scenario::cursors* cursors) {
    using kind = sim::scenario::typed_line::kind;
    const sim::scenario::typed_line t = sim::scenario::read_typed(line, line_number, {});
    switch (t.is) {
        case kind::quit:
            return false;
        case kind::help:
            for (std::size_t from = 0; from <= t.text.size();) {
                const std::size_t end = std::min(t.text.find('\n', from), t.text.size());
                print(t.text.substr(from, end - from));
                from = end + 1;
            }
            return true;
        case kind::refused:
        case kind::own:  // the terminal refuses nothing and has no words of its own
        case kind::nothing:
            if (!t.text.empty()) {
                print("error: " + t.text);
            }
            return true;
        case kind::statement:
            break;
    }
    auto res = sim::scenario::run({*t.st}, card, print, &stop_requested, cursors);
    if (!res.passed) {
        print("not so: " + res.failure);
    }
    return true;
}

// Statements from standard input, line by line, until quit, end of input or a
// stop signal. A line longer than a script's line may be is reported as soon
// as it is that long and skipped to its end, so endless input without a line
// end (dravix-sim -i < /dev/zero) never grows the buffer past that bound.
void run_interactive(sim::card& card) {
    print("dravix-sim: type statements of the scenario language; 'help' lists them, 'quit' ends");
    std::string buf;
    sim::scenario::cursors cursors;
    int line_number = 0;
    bool eof = false;
    bool skipping = false;  // the rest of an over-long line, up to its line end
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
        for (;;) {
            std::size_t nl = buf.find('\n');
            if (nl == std::string::npos && buf.size() > sim::scenario::max_line_bytes) {
                if (!skipping) {
                    print("error: line " + std::to_string(++line_number) + ": longer than " +
                          std::to_string(sim::scenario::max_line_bytes) + " bytes; skipped");
                    skipping = true;
                }
                buf.clear();
            }
            if (nl == std::string::npos && (!eof || buf.empty())) {
                break;
            }
            if (nl == std::string::npos) {
                nl = buf.size();
            }
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1 > buf.size() ? buf.size() : nl + 1);
            if (skipping) {
                skipping = false;  // that was its end
                continue;
            }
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
    sim::frontend::options o;
    if (int status = sim::frontend::parse_options(argc, argv, &o); status >= 0) {
        return status;
    }
    sim::scenario::script script;
    if (!o.script_file.empty() && !load_script(o.script_file, &script, &o.cfg)) {
        return 2;
    }
    // The picture is drawn when the card stops; whether it can be written
    // there is tried before anything runs, not found out after the whole call.
    if (std::string why;
        !o.cfg.audio.plot_path.empty() && !sim::sys::check_output(o.cfg.audio.plot_path, &why)) {
        print("dravix-sim: cannot draw the picture: " + sim::printable(why));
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
        card.base(),
        [&card](int port, int fd, std::string_view answer) {
            return card.serve_connection(port, fd, answer);
        },
        [&card](int port) { return card.state(port).device_open; }, print);
    if (o.tcp_port && !sim::serve_tcp(tcp, *o.tcp_port, o.tcp_port_file, print)) {
        card.stop();
        return 2;
    }
    sim::panel::panel_config pc;
    if (o.panel) {
        pc.where = *o.panel;
        pc.console_path = o.panel_console;
        pc.record_dir = o.cfg.audio.record_dir;
        pc.print = print;
    }
    sim::panel::panel panel(card, pc);
    if (o.panel && !panel.start(&error)) {
        print("dravix-sim: cannot serve the panel: " + sim::printable(error));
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
    panel.stop();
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
