// POSIX implementation of the platform layer's console: one key at a time
// without echo or Enter from a terminal (the terminal restored on every exit
// path), plain bytes from a pipe or file, and direct writes to standard output.

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "platform/platform.h"

namespace platform {

namespace {

// The terminal's settings before raw key reading began; restored at exit and
// on SIGINT/SIGTERM. Written once by the main thread before any signal
// handler that reads it is installed.
termios saved_termios;
std::atomic<bool> termios_saved{false};

void restore_terminal() {
    if (termios_saved.load()) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    }
}

void restore_terminal_on_signal(int sig) {
    restore_terminal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void enter_key_mode() {
    static bool tried = false;  // main thread only
    if (tried) {
        return;
    }
    tried = true;
    termios t{};
    if (::tcgetattr(STDIN_FILENO, &t) != 0) {
        return;
    }
    saved_termios = t;
    termios_saved.store(true);
    std::atexit(restore_terminal);
    struct sigaction sa {};
    sa.sa_handler = restore_terminal_on_signal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

}  // namespace

int console_read_key() {
    if (::isatty(STDIN_FILENO)) {
        enter_key_mode();
    }
    unsigned char c = 0;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            return c;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return -1;
    }
}

void write_stdout(const char* data, std::size_t len) {
    // A reader that has gone away makes the write fail (EPIPE) instead of
    // ending the process: the write is dropped and the program goes on.
    static const bool sigpipe_ignored = [] {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
    }();
    (void)sigpipe_ignored;
    while (len > 0) {
        ssize_t n = ::write(STDOUT_FILENO, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

}  // namespace platform
