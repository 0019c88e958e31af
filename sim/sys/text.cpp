/*
 * Helpers that turn raw text and bytes into forms fit for log lines and comparisons, each
 * returning a new string or appending to the caller's.
 */
#include "sim/sys/text.h"

#include <cctype>

namespace sim {

// For example, a tab after "a" gives a\x09, and a byte of 0x80 or above is escaped too, so UTF-8
// text comes out as hex.
std::string printable(std::string_view text, backslashes b) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += b == backslashes::doubled ? "\\\\" : "\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            out += "\\x";
            append_hex(out, c, hex_case::upper);
        }
    }
    return out;
}

// The high digit goes first: 0xAF gives index 10, then 15.
void append_hex(std::string& out, std::uint8_t byte, hex_case c) {
    const char* digits = c == hex_case::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

std::string hex_bytes(const unsigned char* p, std::size_t n, hex_case c) {
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        append_hex(s, p[i], c);
    }
    return s;
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // std::tolower is undefined for negative values other than EOF, hence the unsigned cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Text of nothing but white space ends with a equal to b, giving an empty string.
std::string trim(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) {
        ++a;
    }
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) {
        --b;
    }
    return std::string(s.substr(a, b - a));
}

}  // namespace sim
