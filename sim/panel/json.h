// The panel's JSON, read and written by nlohmann-json: what the page sends is
// one flat object per message ({"op":"run","text":"lift IF0","id":7}), read
// strictly through the library's event (SAX) reader, which never throws and
// never builds a tree; what the panel sends is built as the library's
// document (messages.cpp) and written as ASCII.
// A message is limited in size before it gets here, and nesting is refused.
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
// false, null; blanks around). Nothing, with what is wrong in *error
// (printable ASCII), for anything else: not JSON, a nested array or object,
// a duplicated member, text after the object, a lone surrogate, a control
// character in a string, a number out of range.
std::optional<json_object> read_flat_object(std::string_view text, std::string* error);

// `s` as a JSON string, quotes included, in ASCII alone: characters past
// ASCII as \u escapes, bytes that are not UTF-8 as U+FFFD, so the result is
// always valid JSON.
std::string json_text(std::string_view s);

}  // namespace sim::panel
