// The words of a scenario line and the readers of the language's values.

#include "sim/scenario/words.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "sim/audio/dtmf.h"

namespace sim::scenario::detail {

// Splits a scenario line into words and turns those words into ports, numbers, durations, tones,
// digits, bytes, events and command matches. The constructor fills the word list in one pass; the
// readers then take words in order through next() and accept(), which move one shared cursor.
// Errors travel in the `words` object and not in the results: the first one stays, done() turns
// true, and a reader hands back a placeholder such as 0 or its lower limit. A placeholder can look
// like a real value, so callers have to ask ok() before using a result.
words::words(std::string_view line) {
    if (line.size() > max_line_bytes) {
        fail("longer than " + std::to_string(max_line_bytes) + " bytes");
        return;
    }
    if (line.find('\0') != std::string_view::npos) {
        fail("a NUL byte in the line");
        return;
    }
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        // The test for i == 0 guards the look at the character before. A '#' right after a closing
        // quote follows no blank, so `"a"#b` gives two words and no comment. The casts are needed
        // because isspace() is undefined for negative char values.
        if (c == '#' && (i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1])))) {
            break;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        std::string tok;
        if (c == '"') {
            ++i;
            // There is no escape character: the next double quote ends the text, whatever stands
            // before it.
            while (i < line.size() && line[i] != '"') {
                tok.push_back(line[i++]);
            }
            if (i >= line.size()) {
                fail("unterminated quoted text");
                return;
            }
            ++i;
            // With the mark kept, a quoted "within" does not compare equal to the keyword within,
            // so quoted text is not taken for an option.
            w_.push_back("\"" + tok);
            continue;
        }
        // A double quote inside a bare word is an ordinary character: `ab"c d"` splits at the
        // blank into `ab"c` and `d"`.
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
            tok.push_back(line[i++]);
        }
        w_.push_back(tok);
    }
}

int parse_port(words& w, const std::string& s, bool allow_any) {
    std::string l = to_lower(s);
    if (allow_any && l == "any") {
        return -1;
    }
    // The length test keeps out IF10; for if2 the digit gives '2' - '0' = 2.
    if (l.size() == 3 && l[0] == 'i' && l[1] == 'f' && l[2] >= '0' && l[2] <= '3') {
        return l[2] - '0';
    }
    w.fail("'" + s + "' is not a port (IF0 .. IF3" + std::string(allow_any ? " or any" : "") + ")");
    return 0;
}

int port(words& w) {
    return parse_port(w, w.next("port"), false);
}

std::int64_t number(words& w, const std::string& s, std::int64_t lo, std::int64_t hi, digits_of d) {
    // After an earlier error s is usually an empty word, so it is not parsed.
    if (!w.ok()) {
        return lo;
    }
    const auto v = read_number(s, static_cast<std::uint64_t>(hi), d);
    // read_number() is given the upper limit only, so the lower one is checked here: 0 for a range
    // of 1 to 1000 parses and is then refused.
    if (!v || static_cast<std::int64_t>(*v) < lo) {
        w.fail("'" + s + "' is not a number from " + std::to_string(lo) + " to " +
               std::to_string(hi) + (d == digits_of::decimal ? "" : " (decimal, or hex after 0x)"));
        return lo;
    }
    return static_cast<std::int64_t>(*v);
}

std::uint64_t duration(words& w, const char* what) {
    const std::string s = w.next(what);
    if (!w.ok()) {
        return 0;
    }
    // The upper limit is one day, 86400000 ms.
    const auto ms = read_duration_ms(s, 86400ull * 1000);
    if (!ms) {
        w.fail("'" + s + "' is not a duration (like 500ms or 2s)");
        return 0;
    }
    return *ms;
}

std::uint64_t within(words& w) {
    return w.accept("within") ? duration(w, "duration") : 5000;
}

// The first entry is also what lookup() returns for an unknown word, so a failed parse_tone()
// gives none.
constexpr named<tone> tones[] = {{"none", tone::none},          {"dial", tone::dial},
                                 {"busy", tone::busy},          {"ringback", tone::ringback},
                                 {"ring-back", tone::ringback}, {"congestion", tone::congestion}};

tone parse_tone(words& w) {
    const std::string s = w.next("tone");
    return lookup(w, s, tones,
                  "'" + s + "' is not a tone (none, dial, busy, ringback, congestion)");
}

bool either(words& w, const char* what, const char* yes, const char* no) {
    const std::string s = w.next(what);
    const named<bool> table[] = {{yes, true}, {no, false}};
    return lookup(w, s, table, "'" + s + "': expected '" + yes + "' or '" + no + "'");
}

std::string digits(words& w) {
    const std::string s = w.next_text("digits");
    if (w.ok() && s.empty()) {
        w.fail("no digits to dial");
    }
    // all_of() is true for empty text, so a missing word does not reach this error.
    if (!std::all_of(s.begin(), s.end(), audio::is_dtmf_digit)) {
        w.fail("'" + s + "' holds a character that is not a DTMF digit");
    }
    return s;
}

std::vector<unsigned char> hex_bytes_of(words& w, const std::string& s) {
    std::vector<unsigned char> out;
    std::string h;
    for (char c : s) {
        // Separators are dropped wherever they stand, even inside a byte: `0a:1_b` becomes 0a1b
        // and gives the bytes 0x0A and 0x1B.
        if (c == '_' || c == ':') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            w.fail("'" + s + "' is not hex bytes");
            return out;
        }
        h.push_back(c);
    }
    // Counted without the separators, so `a:bc` is refused with three digits. Text with no digits
    // at all passes and gives no bytes.
    if (h.size() % 2 != 0) {
        w.fail("'" + s + "' has an odd number of hex digits");
        return out;
    }
    for (std::size_t i = 0; i < h.size(); i += 2) {
        out.push_back(
            static_cast<unsigned char>(std::strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

event parse_event(words& w) {
    constexpr named<std::uint8_t> types[] = {{"dtmf", event_type::dtmf},
                                             {"hook", event_type::rxhook},
                                             {"ring", event_type::ring},
                                             {"ring-trip", event_type::ring_trip}};
    // The names are not tied to an event type: off-hook and present both read as 1, on-hook and
    // stop as 2.
    constexpr named<std::uint8_t> values[] = {
        {"off-hook", 1}, {"present", 1}, {"on-hook", 2}, {"stop", 2}};
    event e;
    const std::string t = w.next_lower("event type");
    const auto type = std::find_if(std::begin(types), std::end(types),
                                   [&](const auto& n) { return t == n.word; });
    // A word that is not a known name has to be the type's number. If the word was missing,
    // number() sees the earlier error and returns 0.
    e.type =
        type != std::end(types) ? type->value : static_cast<std::uint8_t>(number(w, t, 0, 255));
    const std::string v = w.next("event value");
    const std::string lv = to_lower(v);
    const auto named_value = std::find_if(std::begin(values), std::end(values),
                                          [&](const auto& n) { return lv == n.word; });
    // Tested before names and numbers, and on the word as written: '5' gives the character code 53
    // while a bare 5 gives 5, and 'A' stays 65 because v was not lowered.
    if (v.size() == 3 && v[0] == '\'' && v[2] == '\'') {
        e.value = static_cast<std::uint8_t>(v[1]);
    } else if (named_value != std::end(values)) {
        e.value = named_value->value;
    } else {
        e.value = static_cast<std::uint8_t>(number(w, v, 0, 255));
    }
    // Set before the options are read, so that an explicit dtmf-type overrides it.
    e.dtmf_type = e.type == event_type::dtmf ? 1 : 0;
    // Options come in any order and a repeated one keeps its last value. accept() is false after
    // an error, which ends the loop; a word that is no option stays unread for the caller.
    for (;;) {
        if (w.accept("channel")) {
            e.channel = number_as<std::uint16_t>(w, "channel", 0, 65535);
        } else if (w.accept("dtmf-port")) {
            e.dtmf_port = number_as<std::uint8_t>(w, "dtmf-port", 0, 255);
        } else if (w.accept("dtmf-type")) {
            e.dtmf_type = number_as<std::uint8_t>(w, "dtmf-type", 0, 255);
        } else {
            break;
        }
    }
    return e;
}

command_match parse_match(words& w) {
    command_match m;
    const std::string what = w.next_lower("command kind (mgmt, tdm, tone, ring, offhook, onhook)");
    if (!w.ok()) {
        return m;
    }
    if (what == "mgmt") {
        // Sets no m.w, so this branch relies on the kind a new command_match starts with.
        m.code = number_as<std::uint32_t>(w, "management code", 0, 255);
    } else if (what == "tdm") {
        m.w = command_match::what::tdm;
        m.code = number_as<std::uint32_t>(w, "TDM command", 0, 0xFFFFFFFF);
    } else if (what == "offhook" || what == "off-hook") {
        m.w = command_match::what::tdm;
        m.code = tdm::off_hook;
    } else if (what == "onhook" || what == "on-hook") {
        m.w = command_match::what::tdm;
        m.code = tdm::on_hook;
    } else if (what == "tone") {
        m.w = command_match::what::tone;
        m.start = either(w, "start or stop", "start", "stop");
        m.t = parse_tone(w);
        // parse_tone() takes `none` as a valid word, so it has to be refused here, where a tone
        // must be named.
        if (w.ok() && m.t == tone::none) {
            w.fail("a tone command names a tone");
        }
    } else if (what == "ring") {
        m.w = command_match::what::ring;
        m.start = either(w, "start or stop", "start", "stop");
    } else {
        w.fail("'" + what + "' is not a command kind (mgmt, tdm, tone, ring, offhook, onhook)");
    }
    return m;
}

}  // namespace sim::scenario::detail
