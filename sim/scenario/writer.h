// A statement written as a line of the scenario language: the inverse of
// parse_line(), so that a tool (the explorer) builds statements and has them
// written instead of writing the language itself.
#pragma once

#include <cstdint>
#include <string>

#include "sim/scenario/scenario.h"

namespace sim::scenario {

// The line that parse_line() reads back as `s`, in one canonical form:
// keywords in lower case, ports as IFn, every expectation with its `within`
// (and a voice expectation with its count), durations as whole seconds
// ("30s") when they are, else milliseconds ("1500ms"). A `speak` has no
// line: its samples do not say the file they came from.
std::string to_text(const statement& s);

// A duration as the language writes it: "30s", "1500ms", "0ms".
std::string duration_text(std::uint64_t ms);

}  // namespace sim::scenario
