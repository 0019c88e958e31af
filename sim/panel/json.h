// The panel's JSON: what the page sends is one flat object per message
// ({"op":"run","text":"lift IF0","id":7}), read strictly; what the panel
// sends is written with json_text. Nothing here allocates without bound: a
// message is limited before it gets here, and nesting is refused.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sim::panel {

// A value of a flat object: no arrays or objects inside.
using json_value = std::variant<std::nullptr_t, bool, double, std::string>;
using json_object = std::map<std::string, json_value>;

// Reads a text that is exactly one JSON object of scalar members (RFC 8259:
// strings with every escape, \u surrogate pairs made UTF-8, numbers, true,
// false, null; blanks around). Nothing, with what is wrong and where in
// *error, for anything else: not JSON, a nested array or object, a
// duplicated member, text after the object, a lone surrogate, a control
// character in a string.
std::optional<json_object> read_flat_object(std::string_view text, std::string* error);

// `s` as a JSON string, quotes included. Bytes that are not printable ASCII
// are written as \u escapes of the byte's value (the texts the panel sends
// are ASCII; anything else from outside arrives here already made
// printable), so the result is always valid UTF-8.
std::string json_text(std::string_view s);

}  // namespace sim::panel
