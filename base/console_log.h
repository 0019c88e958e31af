// The console log: one line per call, decorated by level, written whole while
// holding print_mutex so that lines from different threads never mix.
#pragma once

#include <cstddef>
#include <string_view>

// The levels. Any other value acts as log_info.
inline constexpr int log_nothing = 0;     // nothing is written
inline constexpr int log_info = 1;        // the text as it is
inline constexpr int log_error = 2;       // "Error:" prefix
inline constexpr int log_port_trace = 3;  // discarded
inline constexpr int log_app_trace = 4;   // "main::" prefix

// At most 499 characters per call, prefix included; the caller supplies any
// line end.
void console_log(int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Writes text straight to standard output, without level, prefix or lock (the
// start-up lines and the command senders' errors).
void console_write(std::string_view text);

// Direct, formatted: at most 499 characters.
void console_printf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Every piece of output passes through here on its way to standard output.
// Tests install a sink to see the output; the program never does.
using console_sink = void (*)(const char* data, std::size_t len);
void set_console_sink_for_testing(console_sink sink);
