#include "sim/panel/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace sim::panel {

namespace {

class reader {
  public:
    reader(std::string_view t, std::string* error) : t_(t), error_(error) {}

    std::optional<json_object> object() {
        blanks();
        if (!eat('{')) {
            return fail("a JSON object expected");
        }
        json_object out;
        blanks();
        if (eat('}')) {
            return end(std::move(out));
        }
        for (;;) {
            blanks();
            std::optional<std::string> name = string();
            if (!name) {
                return fail("a member name (a string) expected");
            }
            blanks();
            if (!eat(':')) {
                return fail("':' expected");
            }
            blanks();
            std::optional<json_value> v = value();
            if (!v) {
                return std::nullopt;
            }
            if (!out.emplace(std::move(*name), std::move(*v)).second) {
                return fail("a member named twice");
            }
            blanks();
            if (eat('}')) {
                return end(std::move(out));
            }
            if (!eat(',')) {
                return fail("',' or '}' expected");
            }
        }
    }

  private:
    std::optional<json_object> end(json_object o) {
        blanks();
        if (at_ != t_.size()) {
            return fail("text after the object");
        }
        return o;
    }

    std::nullopt_t fail(const std::string& what) {
        if (error_ != nullptr && error_->empty()) {
            *error_ = what + " at byte " + std::to_string(at_);
        }
        return std::nullopt;
    }

    void blanks() {
        while (at_ < t_.size() &&
               (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) {
            ++at_;
        }
    }

    bool eat(char c) {
        if (at_ < t_.size() && t_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool word(std::string_view w) {
        if (t_.substr(at_, w.size()) == w) {
            at_ += w.size();
            return true;
        }
        return false;
    }

    std::optional<json_value> value() {
        if (at_ >= t_.size()) {
            return fail("a value expected");
        }
        const char c = t_[at_];
        if (c == '"') {
            std::optional<std::string> s = string();
            if (!s) {
                return std::nullopt;
            }
            return json_value(std::move(*s));
        }
        if (c == '{' || c == '[') {
            return fail("a nested object or array (the panel takes flat objects)");
        }
        if (word("true")) {
            return json_value(true);
        }
        if (word("false")) {
            return json_value(false);
        }
        if (word("null")) {
            return json_value(nullptr);
        }
        return number();
    }

    std::optional<json_value> number() {
        const std::size_t start = at_;
        eat('-');
        if (!eat('0') && !digits()) {
            return fail("a value expected");
        }
        if (eat('.') && !digits()) {
            return fail("digits expected after '.'");
        }
        if (eat('e') || eat('E')) {
            if (!eat('+')) {
                eat('-');
            }
            if (!digits()) {
                return fail("digits expected in the exponent");
            }
        }
        double v = 0;
        const auto r = std::from_chars(t_.data() + start, t_.data() + at_, v);
        if (r.ec != std::errc() || !std::isfinite(v)) {
            at_ = start;
            return fail("a number out of range");
        }
        return json_value(v);
    }

    bool digits() {
        const std::size_t start = at_;
        while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') {
            ++at_;
        }
        return at_ > start;
    }

    std::optional<unsigned> hex4() {
        if (t_.size() - at_ < 4) {
            return std::nullopt;
        }
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = t_[at_++];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return v;
    }

    static void put_utf8(std::string& s, unsigned cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::optional<std::string> string() {
        if (!eat('"')) {
            return std::nullopt;
        }
        std::string s;
        while (at_ < t_.size()) {
            const char c = t_[at_++];
            if (c == '"') {
                return s;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return fail("a control character in a string");
            }
            if (c != '\\') {
                s += c;  // UTF-8 passes as it is (the WebSocket checked it)
                continue;
            }
            if (at_ >= t_.size()) {
                break;
            }
            const char e = t_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    s += e;
                    break;
                case 'b':
                    s += '\b';
                    break;
                case 'f':
                    s += '\f';
                    break;
                case 'n':
                    s += '\n';
                    break;
                case 'r':
                    s += '\r';
                    break;
                case 't':
                    s += '\t';
                    break;
                case 'u': {
                    std::optional<unsigned> cp = hex4();
                    if (!cp) {
                        return fail("four hex digits expected after \\u");
                    }
                    if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
                        return fail("a lone low surrogate");
                    }
                    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                        std::optional<unsigned> low;
                        if (eat('\\') && eat('u')) {
                            low = hex4();
                        }
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                            return fail("a lone high surrogate");
                        }
                        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    put_utf8(s, *cp);
                    break;
                }
                default:
                    return fail("an unknown escape in a string");
            }
        }
        return fail("a string without its closing quote");
    }

    std::string_view t_;
    std::string* error_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<json_object> read_flat_object(std::string_view text, std::string* error) {
    if (error != nullptr) {
        error->clear();
    }
    return reader(text, error).object();
}

std::string json_text(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            char u[8];
            std::snprintf(u, sizeof(u), "\\u%04x", c);
            out += u;
        }
    }
    out += '"';
    return out;
}

}  // namespace sim::panel
