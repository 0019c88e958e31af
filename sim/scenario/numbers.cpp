/*
 * Reads text into numbers and times, taking the whole text or refusing it. Both readers leave the
 * conversion to std::from_chars and then check that it stopped at the very end, so "12x" is
 * refused rather than read as 12. Limits are checked last, on the finished value.
 */
#include "sim/scenario/numbers.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace sim::scenario {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> read_number(std::string_view s, std::uint64_t max, digits_of d) {
    int radix = 10;
    // A bare "0x" is too short to count as a prefix, so it is read as decimal and refused at the
    // 'x'.
    if (d == digits_of::decimal_or_hex && s.size() > 2 && s[0] == '0' &&
        (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    }
    // from_chars takes no sign, blank or prefix of its own; an empty or
    // partly read text is refused below.
    std::uint64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, radix);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v > max) {
        return std::nullopt;
    }
    return v;
}

std::optional<std::uint64_t> read_duration_ms(std::string_view s, std::uint64_t max_ms) {
    double scale = 1;
    // "ms" is tried before "s", as "500ms" ends in both.
    if (s.size() > 2 && (s.substr(s.size() - 2) == "ms" || s.substr(s.size() - 2) == "MS" ||
                         s.substr(s.size() - 2) == "Ms" || s.substr(s.size() - 2) == "mS")) {
        s.remove_suffix(2);
    } else if (s.size() > 1 && (s.back() == 's' || s.back() == 'S')) {
        s.remove_suffix(1);
        scale = 1000;
    } else {
        return std::nullopt;
    }
    const std::size_t dot = s.find('.');
    // Digits are needed on both sides of a dot, so ".5s" and "5.s" are refused, as are signs and
    // exponents.
    if (!all_digits(s.substr(0, dot)) ||
        (dot != std::string_view::npos && !all_digits(s.substr(dot + 1)))) {
        return std::nullopt;
    }
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    // The limit applies after rounding: with a limit of 1000, "1000.4ms" passes as 1000.
    const double ms = std::round(v * scale);
    if (!(ms <= static_cast<double>(max_ms))) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(ms);
}

}  // namespace sim::scenario
