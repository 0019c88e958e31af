// The one reader of numbers and durations for the scenario language and
// dravix-sim's command line, so that a value means the same in a script and
// in an option. A number is decimal digits (a leading 0 is no octal mark:
// 010 is ten); a bit mask (alarm flags, a channel mask) may also be
// hexadecimal digits after 0x. No sign, no blanks, no exponent. A duration
// is decimal digits with an optional decimal fraction, then `ms` or `s`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sim::scenario {

enum class digits_of { decimal, decimal_or_hex };

// `s`, all of it, as a number no greater than `max`; nullopt otherwise.
std::optional<std::uint64_t> read_number(std::string_view s, std::uint64_t max,
                                         digits_of d = digits_of::decimal);

// `s`, all of it, as a duration such as 500ms, 2s or 1.5s, in milliseconds
// (rounded to the nearest); nullopt for anything else or beyond `max_ms`.
std::optional<std::uint64_t> read_duration_ms(std::string_view s, std::uint64_t max_ms);

}  // namespace sim::scenario
