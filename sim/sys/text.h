// The emulator's text helpers, said once for every floor above: outside text
// made safe for a log line, bytes in hex, lower case and trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// Outside text (a name a client sent, a path, a base name) made safe for one
// log line: every byte that is not printable ASCII becomes \xNN, and a
// backslash becomes two, so that it can neither end the line nor pass for
// another one.
// With backslashes::kept, a backslash stays one: for text shown a line to
// an element of its own (the panel's console), where it cannot pass for an
// escape, and a program's device names (\\.\DRAVIX1_IF0) read as written.
enum class backslashes { doubled, kept };
std::string printable(std::string_view text, backslashes b = backslashes::doubled);

// A byte as two hex digits, appended to `out`; and `n` bytes as 2n digits.
// Log lines of records read in lower case, the card's return codes in upper.
enum class hex_case { lower, upper };
void append_hex(std::string& out, std::uint8_t byte, hex_case c);
std::string hex_bytes(const unsigned char* p, std::size_t n, hex_case c = hex_case::lower);

// ASCII letters in lower case (the scenario's words, HTTP's header names).
std::string to_lower(std::string_view s);
// Without the white space (std::isspace) at either end.
std::string trim(std::string_view s);

}  // namespace sim
