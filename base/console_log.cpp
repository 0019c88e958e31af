/*
 * Formats console output into a fixed buffer on the caller's stack and sends it through emit to
 * standard output or to an installed sink. console_log adds the level's prefix and works under
 * print_mutex; the other two writers take no lock.
 */
#include "base/console_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/app.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t line_size = 500;  // terminating NUL included

std::atomic<console_sink> sink{nullptr};  // set only by tests

void emit(const char* data, std::size_t len) {
    // The acquire load pairs with the release store of the setter; a null sink means standard
    // output.
    if (console_sink s = sink.load(std::memory_order_acquire)) {
        s(data, len);
    } else {
        platform::write_stdout(data, len);
    }
}

// Formats into `line` after `prefix_len` bytes already there; returns the
// length of the assembled line, cut to line_size - 1.
std::size_t format_line(char (&line)[line_size], std::size_t prefix_len, const char* format,
                        va_list args) {
    int n = std::vsnprintf(line + prefix_len, line_size - prefix_len, format, args);
    if (n < 0) {
        return prefix_len;
    }
    // vsnprintf returns the length the full text would have had, not what was stored: "Error:" (6)
    // and 600 characters give 606, which is cut to 499.
    std::size_t len = prefix_len + static_cast<std::size_t>(n);
    return len < line_size - 1 ? len : line_size - 1;
}

}  // namespace

void set_console_sink_for_testing(console_sink s) {
    sink.store(s, std::memory_order_release);
}

void console_write(std::string_view text) {
    emit(text.data(), text.size());
}

void console_printf(const char* format, ...) {
    char line[line_size];
    va_list args;
    va_start(args, format);
    std::size_t len = format_line(line, 0, format, args);
    va_end(args);
    emit(line, len);
}

void console_log(int level, const char* format, ...) {
    // Held to the end of the function, so formatting and writing both happen under it.
    platform::timed_lock lock(print_mutex, lock_wait_ms);
    if (level != log_nothing && level != log_port_trace) {
        const char* prefix = level == log_error ? "Error:" : level == log_app_trace ? "main::" : "";
        char line[line_size];
        std::size_t prefix_len = std::strlen(prefix);
        std::memcpy(line, prefix, prefix_len);
        va_list args;
        va_start(args, format);
        std::size_t len = format_line(line, prefix_len, format, args);
        va_end(args);
        emit(line, len);
    }
}
