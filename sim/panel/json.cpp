#include "sim/panel/json.h"

#include <nlohmann/json.hpp>

#include "sim/card/card.h"

namespace sim::panel {

namespace {

using nlohmann::json;

// The library's events for one text: a flat object of scalars is taken, the
// first thing else stops the reading with what is wrong in `error`.
class flat_reader {
  public:
    json_object object;
    std::string error;

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(json::number_integer_t v) { return value(static_cast<double>(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return value(static_cast<double>(v)); }
    bool number_float(json::number_float_t v, const json::string_t& /*text*/) {
        return value(static_cast<double>(v));
    }
    bool string(json::string_t& v) { return value(std::move(v)); }
    bool binary(json::binary_t& /*v*/) { return refuse("binary data"); }

    bool start_object(std::size_t /*size*/) {
        if (depth_++ > 0) {
            return refuse(
                "an object inside the message: its members are strings, numbers, "
                "true, false or null");
        }
        return true;
    }
    bool key(json::string_t& name) {
        if (object.count(name) != 0) {
            return refuse("a member named twice: " + json_text(name));
        }
        key_ = std::move(name);
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t /*size*/) {
        return refuse(depth_ == 0 ? std::string("an array: a message is one object")
                                  : "an array inside the message: its members are strings, "
                                    "numbers, true, false or null");
    }
    bool end_array() { return false; }  // never reached: arrays are refused at their start

    bool parse_error(std::size_t position, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& ex) {
        // The library's words without its own prefixes ("[json.exception...]",
        // "parse error at line 1, column 2: "), and where.
        std::string what = ex.what();
        if (what.size() > 0 && what[0] == '[') {
            const std::size_t end = what.find("] ");
            what = end == std::string::npos ? what : what.substr(end + 2);
        }
        if (what.rfind("parse error", 0) == 0) {
            const std::size_t colon = what.find(": ");
            what = colon == std::string::npos ? what : what.substr(colon + 2);
        }
        error = printable(what) + " (byte " + std::to_string(position) + ")";
        return false;
    }

  private:
    bool value(json_value v) {
        if (depth_ == 0) {
            return refuse("a lone value: a message is one object");
        }
        object[key_] = std::move(v);
        return true;
    }
    bool refuse(std::string why) {
        error = std::move(why);
        return false;
    }

    int depth_ = 0;
    std::string key_;
};

}  // namespace

std::optional<json_object> read_flat_object(std::string_view text, std::string* error) {
    flat_reader r;
    // Strict: the object and blanks around it, nothing after; no comments.
    // The reader reports every fault to the handler and throws none.
    const bool ok = json::sax_parse(text.begin(), text.end(), &r);
    if (!ok) {
        *error = r.error.empty() ? "not a JSON object" : r.error;
        return std::nullopt;
    }
    error->clear();
    return std::move(r.object);
}

std::string json_text(std::string_view s) {
    // ensure_ascii escapes every character past ASCII; the replacing handler
    // writes U+FFFD for bytes that are not UTF-8 instead of throwing.
    return json(std::string(s)).dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace sim::panel
