/*
 * Reads the scenario language and plays it against a simulated card. Text is cut into lines, lines
 * into words, and parse_words makes one step of each statement; the helpers report bad input by
 * throwing syntax_error, which parse and parse_line turn into a message with the line number.
 * Settings are kept apart from the steps and must be written into a card_config by apply_settings,
 * while run takes the steps in order and stops at the first failure. Two cursors, for commands and
 * for transmits, pass from step to step and decide what still counts for an expectation.
 */
#include "sim/scenario.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace sim::scenario {

namespace {

// Not derived from std::exception, so a handler must name this type. The text carries no line
// number, because the helpers that throw it do not know theirs; parse and parse_line add it.
struct syntax_error {
    std::string what;
};

std::string lower(std::string s) {
    for (char& c : s) {
        // tolower is undefined for negative values other than EOF, which a plain char above 127
        // may be; hence the cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Splits on blanks; "double quotes" keep blanks; '#' outside quotes starts a comment.
std::vector<std::string> tokenize(std::string_view line) {
    // Stays empty for a blank line or one that holds just a comment; parse and parse_line test for
    // that before they call parse_words.
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == '#') {
            break;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        std::string tok;
        if (c == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') {
                tok.push_back(line[i++]);
            }
            if (i >= line.size()) {
                throw syntax_error{"unterminated quoted text"};
            }
            ++i;
            // The leading quote stays on as a mark, and the statements that take free text strip
            // it. It also means that no token is ever empty: "" arrives as a single quote
            // character, so callers may look at a token's first character without a test.
            out.push_back("\"" + tok);  // marked as quoted
            continue;
        }
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) &&
               line[i] != '#') {
            tok.push_back(line[i++]);
        }
        out.push_back(tok);
    }
    return out;
}

// A forward-only reader over one statement's words. Keywords are compared in lower case, while
// next() returns the word as written, so names and texts keep their capitals. The `what` arguments
// serve just the error message.
class words {
  public:
    explicit words(std::vector<std::string> w) : w_(std::move(w)) {}
    bool done() const { return i_ >= w_.size(); }
    std::string peek() const { return done() ? std::string() : lower(w_[i_]); }
    std::string next(const char* what) {
        if (done()) {
            throw syntax_error{std::string("missing ") + what};
        }
        return w_[i_++];
    }
    std::string next_lower(const char* what) { return lower(next(what)); }
    // Moves on only when the word matches, so optional words can be tried one after another.
    // `word` itself must be given in lower case, as only the token is lowered.
    bool accept(const char* word) {
        if (!done() && lower(w_[i_]) == word) {
            ++i_;
            return true;
        }
        return false;
    }
    void expect(const char* word) {
        if (!accept(word)) {
            throw syntax_error{std::string("expected '") + word + "'"};
        }
    }
    // Called after a statement is read, so that surplus words are an error instead of being
    // ignored.
    void end() {
        if (!done()) {
            throw syntax_error{"unexpected '" + w_[i_] + "'"};
        }
    }

  private:
    std::vector<std::string> w_;
    std::size_t i_ = 0;
};

// Gives 0 to 3, or -1 for "any" where the caller allows it. "if2" and "IF2" both give 2.
int parse_port(const std::string& s, bool allow_any) {
    std::string l = lower(s);
    if (allow_any && l == "any") {
        return -1;
    }
    if (l.size() == 3 && l[0] == 'i' && l[1] == 'f' && l[2] >= '0' && l[2] <= '3') {
        return l[2] - '0';
    }
    throw syntax_error{"'" + s + "' is not a port (IF0 .. IF3" +
                       std::string(allow_any ? " or any" : "") + ")"};
}

// Both limits are inclusive. Base 0 lets strtoll take decimal, 0x for hex and a leading 0 for
// octal: 16, 0x10 and 020 are the same number.
std::int64_t parse_number(const std::string& s, std::int64_t lo, std::int64_t hi) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 0);
    // An empty string needs its own test, since strtoll then leaves end at the terminator, just as
    // after a full match. The test of *end refuses trailing text such as "12x".
    if (s.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
        throw syntax_error{"'" + s + "' is not a number from " + std::to_string(lo) + " to " +
                           std::to_string(hi)};
    }
    return v;
}

// Gives milliseconds, and the unit is required: "1.5s" gives 1500, a bare "500" is refused.
std::uint64_t parse_duration(const std::string& s) {
    std::string l = lower(s);
    double scale;
    std::string num;
    // Must be tested before the plain "s", because "500ms" ends in s too and would leave "500m" as
    // the number.
    if (l.size() > 2 && l.substr(l.size() - 2) == "ms") {
        scale = 1;
        num = l.substr(0, l.size() - 2);
    } else if (l.size() > 1 && l.back() == 's') {
        scale = 1000;
        num = l.substr(0, l.size() - 1);
    } else {
        throw syntax_error{"'" + s + "' is not a duration (like 500ms or 2s)"};
    }
    char* end = nullptr;
    double v = std::strtod(num.c_str(), &end);
    // !(v >= 0) refuses NaN as well as negatives, which v < 0 would let through. The upper limit
    // is one day in either unit: 86400 for s, 86400000 for ms, so the result also fits in 32 bits.
    if (num.empty() || *end != '\0' || !(v >= 0) || v > 86400.0 * 1000 / scale) {
        throw syntax_error{"'" + s + "' is not a duration (like 500ms or 2s)"};
    }
    // Adding 0.5 rounds to the nearest millisecond: "1.6ms" gives 2 where a bare cast would give
    // 1.
    return static_cast<std::uint64_t>(v * scale + 0.5);
}

tone parse_tone(const std::string& s) {
    std::string l = lower(s);
    if (l == "none") {
        return tone::none;
    }
    if (l == "dial") {
        return tone::dial;
    }
    if (l == "busy") {
        return tone::busy;
    }
    if (l == "ringback" || l == "ring-back") {
        return tone::ringback;
    }
    if (l == "congestion") {
        return tone::congestion;
    }
    throw syntax_error{"'" + s + "' is not a tone (none, dial, busy, ringback, congestion)"};
}

// True stands for the first of the two words, which is not always the "on" one: "expect hook"
// passes "off" first, so its flag means off-hook. Both words must be given in lower case.
bool parse_switch(const std::string& s, const char* yes, const char* no) {
    std::string l = lower(s);
    if (l == yes) {
        return true;
    }
    if (l == no) {
        return false;
    }
    throw syntax_error{"'" + s + "': expected '" + yes + "' or '" + no + "'"};
}

// A check, not a conversion: the digits come back as written. Letters must be capitals, so "A"
// passes and "a" is refused.
std::string digits_of(const std::string& s) {
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D'))) {
            throw syntax_error{"'" + s + "' holds a character that is not a DTMF digit"};
        }
    }
    return s;
}

std::vector<unsigned char> parse_hex(const std::string& s) {
    std::vector<unsigned char> out;
    std::string h;
    for (char c : s) {
        // Separators are skipped wherever they stand, so "0a:ff", "0A_FF" and "0aff" all give the
        // bytes 10 and 255.
        if (c == '_' || c == ':') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw syntax_error{"'" + s + "' is not hex bytes"};
        }
        h.push_back(c);
    }
    // Counted after the separators are gone. Without this test a last single digit would become a
    // byte of its own.
    if (h.size() % 2 != 0) {
        throw syntax_error{"'" + s + "' has an odd number of hex digits"};
    }
    for (std::size_t i = 0; i < h.size(); i += 2) {
        out.push_back(
            static_cast<unsigned char>(std::strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

// [channel N] [dtmf-port N] [dtmf-type N] after "event TYPE VALUE"
event parse_event(words& w) {
    event e;
    std::string t = w.next_lower("event type");
    if (t == "dtmf") {
        e.type = event_type::dtmf;
    } else if (t == "hook") {
        e.type = event_type::rxhook;
    } else if (t == "ring") {
        e.type = event_type::ring;
    } else if (t == "ring-trip") {
        e.type = event_type::ring_trip;
    } else {
        // Any other word must be the type's number, so event types without a name here can still
        // be written.
        e.type = static_cast<std::uint8_t>(parse_number(t, 0, 255));
    }
    std::string v = w.next("event value");
    // A character between single quotes stands for its code: '5' gives 0x35. The word was read
    // with next(), not next_lower(), because 'A' would otherwise arrive as 'a'.
    if (v.size() == 3 && v[0] == '\'' && v[2] == '\'') {
        e.value = static_cast<std::uint8_t>(v[1]);
    } else if (lower(v) == "off-hook" || lower(v) == "present") {
        e.value = 1;
    } else if (lower(v) == "on-hook" || lower(v) == "stop") {
        e.value = 2;
    } else {
        e.value = static_cast<std::uint8_t>(parse_number(v, 0, 255));
    }
    // The default goes in before the options are read, so that a written dtmf-type wins over it.
    // It looks at the type's value, so a DTMF event given by number gets it too.
    e.dtmf_type = e.type == event_type::dtmf ? 1 : 0;
    // The options may come in any order, and of a repeated one the last counts. The first word
    // that is none of them ends the loop and stays for the caller, who may expect more or refuse
    // it.
    for (;;) {
        if (w.accept("channel")) {
            e.channel = static_cast<std::uint16_t>(parse_number(w.next("channel"), 0, 65535));
        } else if (w.accept("dtmf-port")) {
            e.dtmf_port = static_cast<std::uint8_t>(parse_number(w.next("dtmf-port"), 0, 255));
        } else if (w.accept("dtmf-type")) {
            e.dtmf_type = static_cast<std::uint8_t>(parse_number(w.next("dtmf-type"), 0, 255));
        } else {
            break;
        }
    }
    return e;
}

// Reads a pattern that command_match::matches() later holds against the card's logged commands.
// The hook words are short forms of "tdm" with a fixed code, so nothing after this point can tell
// the two spellings apart.
command_match parse_match(words& w) {
    command_match m;
    std::string what = w.next_lower("command kind (mgmt, tdm, tone, ring, offhook, onhook)");
    if (what == "mgmt") {
        m.w = command_match::what::mgmt;
        m.code = static_cast<std::uint32_t>(parse_number(w.next("management code"), 0, 255));
    } else if (what == "tdm") {
        m.w = command_match::what::tdm;
        m.code = static_cast<std::uint32_t>(parse_number(w.next("TDM command"), 0, 0xFFFFFFFF));
    } else if (what == "offhook" || what == "off-hook") {
        m.w = command_match::what::tdm;
        m.code = tdm::off_hook;
    } else if (what == "onhook" || what == "on-hook") {
        m.w = command_match::what::tdm;
        m.code = tdm::on_hook;
    } else if (what == "tone") {
        m.w = command_match::what::tone;
        m.start = parse_switch(w.next("start or stop"), "start", "stop");
        m.t = parse_tone(w.next("tone"));
        // parse_tone accepts "none", as "expect tone" needs it for silence; a start or stop
        // command has to name a real tone.
        if (m.t == tone::none) {
            throw syntax_error{"a tone command names a tone"};
        }
    } else if (what == "ring") {
        m.w = command_match::what::ring;
        m.start = parse_switch(w.next("start or stop"), "start", "stop");
    } else {
        throw syntax_error{"'" + what +
                           "' is not a command kind (mgmt, tdm, tone, ring, offhook, onhook)"};
    }
    return m;
}

std::uint64_t within(words& w) {
    if (w.accept("within")) {
        return parse_duration(w.next("duration"));
    }
    // Five seconds when the statement gives no time of its own.
    return 5000;
}

// Relies on the order of the enum: the settings come first and set_voice_interval is the last of
// them. A setting declared after it would be treated as a step, and never reach apply_settings.
bool is_setting(kind k) {
    return k <= kind::set_voice_interval;
}

// Each branch takes the words its statement needs, in order, and fills just the step fields that
// this kind uses. Numbers are held to their range here, which is why apply_settings and
// runner::act can narrow them with plain casts.
step parse_words(std::vector<std::string> toks, int line_number, std::string_view source) {
    step s;
    s.line = line_number;
    s.source = std::string(source);
    words w(std::move(toks));
    std::string verb = w.next_lower("statement");
    // Takes one of the four ports and refuses "any", which only "fault" allows through its own
    // call.
    auto port = [&] { return parse_port(w.next("port"), false); };
    if (verb == "base") {
        s.k = kind::set_base;
        s.text = w.next("base name");
        if (s.text[0] == '"') {
            s.text.erase(0, 1);
        }
    } else if (verb == "ports") {
        s.k = kind::set_ports;
        // Wants one word for each port, in port order, as in "ports FXS FXS FXO FXO"; a shorter
        // list ends in a "missing port kind" error.
        for (auto& k : s.kinds) {
            std::string t = w.next_lower("port kind");
            if (t == "fxs") {
                k = port_kind::fxs;
            } else if (t == "fxo") {
                k = port_kind::fxo;
            } else {
                throw syntax_error{"'" + t + "' is not a port kind (FXS or FXO)"};
            }
        }
    } else if (verb == "protocol") {
        s.k = kind::set_protocol;
        s.port = port();
        s.n = parse_number(w.next("protocol number"), 0, 255);
    } else if (verb == "front-end") {
        s.k = kind::set_front_end;
        s.port = port();
        s.n = parse_number(w.next("front-end type"), 0, 255);
    } else if (verb == "config") {
        s.k = kind::set_config;
        s.port = port();
        // Field and value pairs in any order. Each field named sets its bit in mask, and
        // apply_settings copies just the fields whose bit is set: "config IF1 channels 24 media 1"
        // gives 2 | 4 = 6 and leaves mode, number and subtype as they were.
        while (!w.done()) {
            std::string f = w.next_lower("field");
            std::string v = w.next("value");
            if (f == "mode") {
                s.cfg_fields.operational_mode = v[0] == '"' ? v.substr(1) : v;
                s.mask |= 1;
            } else if (f == "channels") {
                s.cfg_fields.active_channels =
                    static_cast<std::uint32_t>(parse_number(v, 0, 0xFFFFFFFF));
                s.mask |= 2;
            } else if (f == "media") {
                s.cfg_fields.media_type = static_cast<std::uint8_t>(parse_number(v, 0, 255));
                s.mask |= 4;
            } else if (f == "number") {
                s.cfg_fields.interface_number = parse_number(v, 0, 0xFFFFFFFF);
                s.mask |= 8;
            } else if (f == "subtype") {
                s.cfg_fields.media_sub_type =
                    static_cast<std::uint32_t>(parse_number(v, 0, 0xFFFFFFFF));
                s.mask |= 16;
            } else {
                throw syntax_error{
                    "'" + f + "' is not a config field (mode, channels, media, number, subtype)"};
            }
        }
        // Happens when nothing follows the port, since an unknown field has already thrown.
        if (s.mask == 0) {
            throw syntax_error{"config names no field"};
        }
    } else if (verb == "ring-cadence") {
        s.k = kind::set_ring_cadence;
        s.ms = parse_duration(w.next("ring on time"));
        s.ms2 = parse_duration(w.next("ring off time"));
    } else if (verb == "dtmf-timing") {
        s.k = kind::set_dtmf_timing;
        s.ms = parse_duration(w.next("digit on time"));
        s.ms2 = parse_duration(w.next("digit gap"));
    } else if (verb == "voice-interval") {
        s.k = kind::set_voice_interval;
        s.ms = parse_duration(w.next("interval"));
    } else if (verb == "lift" || verb == "replace" || verb == "ring" || verb == "abandon" ||
               verb == "hangup" || verb == "hang-up") {
        // The last branch stands for both spellings of hang-up. A verb added to the condition
        // above but not to this chain would silently become a hang-up too.
        s.k = verb == "lift"      ? kind::lift
              : verb == "replace" ? kind::replace
              : verb == "ring"    ? kind::ring
              : verb == "abandon" ? kind::abandon
                                  : kind::hang_up;
        s.port = port();
    } else if (verb == "dial" || verb == "far-dial") {
        s.k = verb == "dial" ? kind::dial : kind::far_dial;
        s.port = port();
        s.text = digits_of(w.next("digits"));
    } else if (verb == "talk") {
        s.k = kind::talk;
        s.port = port();
        s.flag = parse_switch(w.next("on or off"), "on", "off");
    } else if (verb == "wait") {
        s.k = kind::wait;
        s.ms = parse_duration(w.next("duration"));
    } else if (verb == "inject") {
        s.port = port();
        std::string what = w.next_lower("event or record");
        if (what == "event") {
            s.k = kind::inject_event;
            s.ev = parse_event(w);
        } else if (what == "record") {
            s.k = kind::inject_record;
            // The record begins as zeros with the status in its first byte; each "at OFFSET HEX"
            // then overwrites a part. The parts apply in the order written, so a later one wins
            // where they overlap, and one at offset 0 replaces the status.
            s.record.assign(rxtx::size, 0);
            s.record[0] = static_cast<unsigned char>(parse_number(w.next("status"), 0, 255));
            while (w.accept("at")) {
                auto off =
                    static_cast<std::size_t>(parse_number(w.next("offset"), 0, rxtx::size - 1));
                auto b = parse_hex(w.next("hex bytes"));
                // The offset alone is in range already, but the bytes may reach past the end, and
                // the copy below does not check. At the last offset one byte fits and two are
                // refused.
                if (off + b.size() > rxtx::size) {
                    throw syntax_error{"bytes run past the record's 8209 bytes"};
                }
                std::copy(b.begin(), b.end(), s.record.begin() + static_cast<std::ptrdiff_t>(off));
            }
        } else {
            throw syntax_error{"'" + what + "': expected 'event' or 'record'"};
        }
    } else if (verb == "flood") {
        s.k = kind::flood;
        s.port = port();
        s.n = parse_number(w.next("count"), 1, 1000000);
        w.expect("event");
        s.ev = parse_event(w);
    } else if (verb == "voice") {
        s.k = kind::voice_pause;
        s.port = port();
        s.flag = parse_switch(w.next("pause or resume"), "pause", "resume");
    } else if (verb == "fault") {
        s.k = kind::fault_add;
        // -1 here means a fault on any port; it goes into the fault as well as the step.
        s.port = parse_port(w.next("port"), true);
        s.f.port = s.port;
        std::string req = w.next_lower("command, transmit or receive");
        if (req == "command") {
            s.f.request = 0x22000C;
            s.f.mgmt_code =
                static_cast<std::uint8_t>(parse_number(w.next("management code"), 0, 255));
            // Optional details that narrow the fault to certain commands, in any order. Those not
            // written keep the fault's defaults.
            for (;;) {
                if (w.accept("tdm")) {
                    s.f.tdm_cmd = static_cast<std::uint32_t>(
                        parse_number(w.next("TDM command"), 0, 0xFFFFFFFF));
                } else if (w.accept("op")) {
                    s.f.port_api_op = static_cast<std::uint8_t>(parse_number(w.next("op"), 0, 255));
                } else if (w.accept("action")) {
                    s.f.port_api_action =
                        static_cast<std::uint8_t>(parse_number(w.next("action"), 0, 255));
                } else {
                    break;
                }
            }
        } else if (req == "transmit") {
            s.f.request = 0x220006;
        } else if (req == "receive") {
            s.f.request = 0x220009;
        } else {
            throw syntax_error{"'" + req + "': expected 'command', 'transmit' or 'receive'"};
        }
        std::string eff = w.next_lower("rc N, fail or drop");
        if (eff == "rc") {
            // A return code belongs to an answered command, so transmit and receive faults are
            // left with "fail" and "drop".
            if (s.f.request != 0x22000C) {
                throw syntax_error{"only a command can get a return code"};
            }
            s.f.what = fault::effect::return_code;
            // Starts at 1, so a fault cannot be given the return code 0.
            s.f.return_code =
                static_cast<std::uint8_t>(parse_number(w.next("return code"), 1, 255));
        } else if (eff == "fail") {
            s.f.what = fault::effect::fail_request;
        } else if (eff == "drop") {
            s.f.what = fault::effect::drop;
        } else {
            throw syntax_error{"'" + eff + "': expected 'rc N', 'fail' or 'drop'"};
        }
        // -1 stands for no limit and cannot clash with a written count, which starts at 1.
        // "always" merely spells out this default, so it does not matter whether accept() finds
        // it.
        s.f.times = -1;
        if (w.accept("times")) {
            s.f.times = static_cast<int>(parse_number(w.next("times"), 1, 1000000));
        } else {
            w.accept("always");
        }
    } else if (verb == "clear-faults") {
        s.k = kind::faults_clear;
    } else if (verb == "device") {
        s.k = kind::device;
        s.port = port();
        std::string a = w.next_lower("present, absent or refusing");
        if (a == "present") {
            s.avail = device_availability::present;
        } else if (a == "absent") {
            s.avail = device_availability::absent;
        } else if (a == "refusing") {
            s.avail = device_availability::refusing;
        } else {
            throw syntax_error{"'" + a + "': expected present, absent or refusing"};
        }
    } else if (verb == "drop-all") {
        s.k = kind::drop_all;
        s.flag = w.accept("gone");
    } else if (verb == "alarms") {
        s.k = kind::alarms;
        s.port = port();
        s.n = parse_number(w.next("alarm flags"), 0, 0xFFFFFFFF);
    } else if (verb == "say") {
        s.k = kind::say;
        // Takes a single word, so a text with blanks has to be quoted; otherwise its second word
        // is refused as unexpected.
        std::string t = w.next("text");
        s.text = t[0] == '"' ? t.substr(1) : t;
    } else if (verb == "show") {
        s.k = kind::show;
    } else if (verb == "expect") {
        // "no" comes before the subject, so it is read first and held against the subject once
        // that is known. "expect no tone" is refused; "expect tone IF0 none" says the same.
        bool negate = w.accept("no");
        std::string what = w.next_lower("what to expect");
        if (negate && what != "command" && what != "voice") {
            throw syntax_error{"'expect no' is for 'command' and 'voice'"};
        }
        if (what == "tone") {
            s.k = kind::expect_tone;
            s.port = port();
            s.t = parse_tone(w.next("tone"));
        } else if (what == "ringing") {
            s.k = kind::expect_ringing;
            s.port = port();
            s.flag = true;
            // Looks without taking, because the next word may be "within" instead: "expect ringing
            // IF0 within 2s" means yes.
            std::string p = w.peek();
            if (p == "yes" || p == "no") {
                s.flag = parse_switch(w.next("yes or no"), "yes", "no");
            }
        } else if (what == "hook") {
            s.k = kind::expect_hook;
            s.port = port();
            s.flag = parse_switch(w.next("off or on"), "off", "on");
        } else if (what == "line") {
            s.k = kind::expect_line;
            s.port = port();
            std::string l = w.next_lower("line state");
            if (l == "idle") {
                s.ls = line_state::idle;
            } else if (l == "ringing") {
                s.ls = line_state::ringing;
            } else if (l == "connected") {
                s.ls = line_state::connected;
            } else if (l == "disconnected") {
                s.ls = line_state::disconnected;
            } else {
                throw syntax_error{
                    "'" + l + "' is not a line state (idle, ringing, connected, disconnected)"};
            }
        } else if (what == "events") {
            s.k = kind::expect_events;
            s.port = port();
            std::string list = w.next_lower("event kinds");
            if (list != "none") {
                std::size_t i = 0;
                // The <= gives a trailing comma one more round, in which the empty name is
                // refused. For "hook,dtmf" the rounds cut out 0 to 4 and 5 to 9, then i becomes 10
                // and passes the size of 9. The list must be a single word without blanks, and
                // "none" is valid only alone.
                while (i <= list.size()) {
                    std::size_t j = list.find(',', i);
                    if (j == std::string::npos) {
                        j = list.size();
                    }
                    std::string k = list.substr(i, j - i);
                    if (k == "hook") {
                        s.mask |= events::hook;
                    } else if (k == "dtmf") {
                        s.mask |= events::dtmf;
                    } else if (k == "ring-trip") {
                        s.mask |= events::ring_trip;
                    } else if (k == "line") {
                        s.mask |= events::line;
                    } else {
                        throw syntax_error{
                            "'" + k + "' is not an event kind (hook, dtmf, ring-trip, line, none)"};
                    }
                    i = j + 1;
                }
            }
        } else if (what == "connections") {
            s.k = kind::expect_connections;
            s.port = port();
            s.n = parse_number(w.next("count"), 0, 1000);
        } else if (what == "command") {
            s.k = negate ? kind::expect_no_command : kind::expect_command;
            s.port = port();
            s.match = parse_match(w);
            // "anywhere" has to stand before "within", which is read at the end of the statement.
            // With "no" it is not taken and ends in an error.
            if (!negate) {
                s.anywhere = w.accept("anywhere");
            }
        } else if (what == "voice") {
            s.k = negate ? kind::expect_no_voice : kind::expect_voice;
            s.port = port();
            // The arrow must be a word of its own: "IF0 -> IF1" is read as three words, while
            // "IF0->IF1" would be one and is no port.
            w.expect("->");
            s.port2 = port();
            // The number of records wanted when no count is written. The "no" form takes no count,
            // as a single record already breaks it.
            s.n = 20;
            if (!negate && w.accept("count")) {
                s.n = parse_number(w.next("count"), 1, 1000000);
            }
        } else {
            throw syntax_error{"'" + what +
                               "' cannot be expected (tone, ringing, hook, line, events, "
                               "connections, command, voice)"};
        }
        // An expectation of absence must say how long to watch, so "for" is required; the others
        // end as soon as they hold and can do with the default limit.
        if (negate) {
            w.expect("for");
            s.ms = parse_duration(w.next("duration"));
        } else {
            s.ms = within(w);
        }
    } else {
        throw syntax_error{"unknown statement '" + verb + "'"};
    }
    w.end();
    return s;
}

// Returns a copy, so a step's source text does not depend on the script text staying alive.
// Carriage returns count as blanks here and in tokenize, so lines ending in CR LF read like those
// ending in LF.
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

}  // namespace

// The first test in each case keeps the optional from being read while empty. For tone and ring
// only op is tested, so this relies on an entry with one of these ops having its action set, and
// for a tone its tone too.
bool command_match::matches(const command_entry& e) const {
    switch (w) {
        case what::mgmt:
            return e.code == code;
        case what::tdm:
            return e.tdm_cmd && *e.tdm_cmd == code;
        case what::tone:
            return e.op && *e.op == port_api::op_tone && *e.tone == static_cast<std::uint8_t>(t) &&
                   *e.action == (start ? port_api::action_start : port_api::action_stop);
        case what::ring:
            return e.op && *e.op == port_api::op_ring &&
                   *e.action == (start ? port_api::action_start : port_api::action_stop);
    }
    return false;
}

// Words the pattern as the script would, except that "offhook" and "onhook" show as "tdm" and a
// number, since parse_match kept just the code.
std::string command_match::text() const {
    switch (w) {
        case what::mgmt:
            return "mgmt " + std::to_string(code);
        case what::tdm:
            return "tdm " + std::to_string(code);
        case what::tone:
            return std::string("tone ") + (start ? "start " : "stop ") +
                   tone_word(static_cast<int>(t));
        case what::ring:
            return std::string("ring ") + (start ? "start" : "stop");
    }
    return "?";
}

// Gives the whole script or nothing: the first bad line ends the reading with nullopt and its
// message in *error, which may be null.
std::optional<script> parse(std::string_view text, std::string* error) {
    script sc;
    int line_number = 0;
    std::size_t pos = 0;
    // Set by the first step. Settings are taken out of the sequence and kept in a list of their
    // own, so one written further down could not act at its place and is refused instead.
    bool acted = false;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            nl = text.size();
        }
        std::string_view line = text.substr(pos, nl - pos);
        // Moved on before the line is parsed, because a blank line leaves through `continue` and
        // skips the test at the loop's end. For "a\n", of size 2, the second round sees the empty
        // rest, sets pos to 3 and so ends the loop.
        pos = nl + 1;
        ++line_number;
        try {
            auto toks = tokenize(line);
            if (toks.empty()) {
                continue;
            }
            step s = parse_words(std::move(toks), line_number, trim(line));
            if (is_setting(s.k)) {
                if (acted) {
                    throw syntax_error{"settings come before the first action or expectation"};
                }
                sc.settings.push_back(std::move(s));
            } else {
                acted = true;
                sc.steps.push_back(std::move(s));
            }
        } catch (const syntax_error& e) {
            if (error) {
                *error = "line " + std::to_string(line_number) + ": " + e.what;
            }
            return std::nullopt;
        }
        if (nl == text.size()) {
            break;
        }
    }
    return sc;
}

// For one statement at a time. nullopt has two meanings, told apart by *error: empty for a blank
// line or a comment, a message for a mistake.
std::optional<step> parse_line(std::string_view line, int line_number, std::string* error) {
    try {
        auto toks = tokenize(line);
        if (toks.empty()) {
            if (error) {
                *error = "";
            }
            return std::nullopt;
        }
        step s = parse_words(std::move(toks), line_number, trim(line));
        if (is_setting(s.k)) {
            throw syntax_error{"settings are taken only at start (script or options)"};
        }
        return s;
    } catch (const syntax_error& e) {
        if (error) {
            *error = "line " + std::to_string(line_number) + ": " + e.what;
        }
        return std::nullopt;
    }
}

// Writes the settings in script order, so of two that set the same value the later one stands.
// What no setting names keeps the value the caller put into c.
void apply_settings(const script& sc, card_config& c) {
    for (const step& s : sc.settings) {
        // Set up for every kind, though some settings belong to the whole card and do not use it.
        // The test keeps a port of -1 from becoming a huge index.
        auto& pc = c.ports[static_cast<std::size_t>(s.port < 0 ? 0 : s.port)];
        switch (s.k) {
            case kind::set_base:
                c.base = s.text;
                break;
            case kind::set_ports:
                for (std::size_t p = 0; p < 4; ++p) {
                    c.ports[p].kind = s.kinds[p];
                }
                break;
            case kind::set_protocol:
                pc.protocol = static_cast<std::uint32_t>(s.n);
                break;
            case kind::set_front_end:
                pc.front_end_type = static_cast<std::uint8_t>(s.n);
                break;
            case kind::set_config:
                if (s.mask & 1) {
                    pc.operational_mode = s.cfg_fields.operational_mode;
                }
                if (s.mask & 2) {
                    pc.active_channels = s.cfg_fields.active_channels;
                }
                if (s.mask & 4) {
                    pc.media_type = s.cfg_fields.media_type;
                }
                if (s.mask & 8) {
                    pc.interface_number = s.cfg_fields.interface_number;
                }
                if (s.mask & 16) {
                    pc.media_sub_type = s.cfg_fields.media_sub_type;
                }
                break;
            case kind::set_alarms_initial:
                pc.alarms = static_cast<std::uint32_t>(s.n);
                break;
            case kind::set_ring_cadence:
                c.ring_on_ms = static_cast<std::uint32_t>(s.ms);
                c.ring_off_ms = static_cast<std::uint32_t>(s.ms2);
                break;
            case kind::set_dtmf_timing:
                c.dtmf_on_ms = static_cast<std::uint32_t>(s.ms);
                c.dtmf_off_ms = static_cast<std::uint32_t>(s.ms2);
                break;
            case kind::set_voice_interval:
                c.voice_interval_ms = static_cast<std::uint32_t>(s.ms);
                break;
            default:
                break;
        }
    }
}

// One line for each port, in the order IF0 to IF3. An FXS port shows its phone and whether it
// rings, an FXO port its hook and the state of its line.
std::vector<std::string> describe(const card& c) {
    std::vector<std::string> out;
    for (int p = 0; p < 4; ++p) {
        port_state s = c.state(p);
        char buf[400];
        std::string ev;
        if (s.events_enabled & events::hook) {
            ev += "hook,";
        }
        if (s.events_enabled & events::dtmf) {
            ev += "dtmf,";
        }
        if (s.events_enabled & events::ring_trip) {
            ev += "ring-trip,";
        }
        if (s.events_enabled & events::line) {
            ev += "line,";
        }
        // Each name was added with a comma, so the last one is cut off: "hook,dtmf," becomes
        // "hook,dtmf", the form that "expect events" reads. An empty list has no comma to cut and
        // would make pop_back undefined.
        if (ev.empty()) {
            ev = "none";
        } else {
            ev.pop_back();
        }
        if (s.kind == port_kind::fxs) {
            std::snprintf(buf, sizeof(buf),
                          "IF%d FXS: phone %s, %s, tone %s, events %s, %d connection(s), commands "
                          "%zu, rx %u tx %u",
                          p, s.off_hook ? "off-hook" : "on-hook",
                          s.ringing ? "ringing" : "not ringing",
                          tone_word(static_cast<int>(s.playing)), ev.c_str(), s.connections,
                          c.command_count(p), s.stats.rx_packets, s.stats.tx_packets);
        } else {
            std::snprintf(buf, sizeof(buf),
                          "IF%d FXO: port %s, line %s, tone %s, events %s, %d connection(s), "
                          "commands %zu, rx %u tx %u",
                          p, s.off_hook ? "off-hook" : "on-hook", line_name(s.line),
                          tone_word(static_cast<int>(s.playing)), ev.c_str(), s.connections,
                          c.command_count(p), s.stats.rx_packets, s.stats.tx_packets);
        }
        out.emplace_back(buf);
    }
    return out;
}

namespace {

// The state of one run. It holds references, so the card and the output function must outlive it;
// cancel may be null for a run that cannot be interrupted. run() fills the first three members by
// position, so their order matters.
struct runner {
    card& c;
    const std::function<void(const std::string&)>& out;
    const std::atomic<bool>* cancel;
    std::uint64_t command_cursor = 0;   // commands after this order count for "expect command"
    std::uint64_t transmit_cursor = 0;  // transmits after this order count for "expect voice"

    bool cancelled() const { return cancel != nullptr && cancel->load(); }

    // Puts the card's time and the script line before the text: at 12345 ms the time reads 12.345.
    void say(const step& s, const std::string& what) {
        std::uint64_t t = c.now_ms();
        char head[64];
        std::snprintf(head, sizeof(head),
                      "[%6llu.%03llu] script %d: ", static_cast<unsigned long long>(t / 1000),
                      static_cast<unsigned long long>(t % 1000), s.line);
        out(head + what);
    }

    // Every action moves the cursors to "now": expectations look at what came after it.
    void mark_action() {
        // Taking the larger value means a cursor never moves back. There is one cursor for
        // commands and one for transmits, shared by the four ports.
        command_cursor = std::max(command_cursor, c.last_command_order());
        transmit_cursor = std::max(transmit_cursor, c.last_transmit_order());
    }

    // True only when pred held and nobody cancelled. Cancelling makes the inner condition true so
    // that the wait can end early, and the second test then turns that into false. A false result
    // can thus mean time ran out or an interruption, which callers have to tell apart themselves.
    bool wait(const std::function<bool()>& pred, std::uint64_t ms) {
        return c.wait_until([&] { return cancelled() || pred(); }, milliseconds(ms)) &&
               !cancelled();
    }

    // Returns "" when it held, else what was found.
    std::string expect(const step& s) {
        const int p = s.port;
        switch (s.k) {
            case kind::expect_tone:
                // This and the other checks of a port's state hold as soon as the state is seen
                // once within the time, even if it was so beforehand; the cursors play no part. On
                // failure the state is read again for the message.
                if (wait([&] { return c.playing(p) == s.t; }, s.ms)) {
                    return "";
                }
                return std::string("IF") + std::to_string(p) + " plays " +
                       tone_word(static_cast<int>(c.playing(p)));
            case kind::expect_ringing:
                if (wait([&] { return c.ringing(p) == s.flag; }, s.ms)) {
                    return "";
                }
                return std::string("IF") + std::to_string(p) +
                       (c.ringing(p) ? " rings" : " does not ring");
            case kind::expect_hook:
                if (wait([&] { return c.off_hook(p) == s.flag; }, s.ms)) {
                    return "";
                }
                return std::string("IF") + std::to_string(p) +
                       (c.off_hook(p) ? " is off-hook" : " is on-hook");
            case kind::expect_line:
                if (wait([&] { return c.line(p) == s.ls; }, s.ms)) {
                    return "";
                }
                return std::string("IF") + std::to_string(p) + " line is " + line_name(c.line(p));
            case kind::expect_events:
                // An exact match: with hook and dtmf enabled, "expect events IF0 hook" does not
                // hold.
                if (wait([&] { return c.events_enabled(p) == s.mask; }, s.ms)) {
                    return "";
                }
                return "events enabled mask is " + std::to_string(c.events_enabled(p));
            case kind::expect_connections:
                if (wait([&] { return c.connections(p) == s.n; }, s.ms)) {
                    return "";
                }
                return std::to_string(c.connections(p)) + " connection(s) open";
            case kind::expect_command: {
                // Only commands with a higher order number count. "anywhere" sets the limit to 0
                // and so also takes those that came before the last action.
                const std::uint64_t after = s.anywhere ? 0 : command_cursor;
                std::optional<command_entry> got;
                wait(
                    [&] {
                        // Called with no waiting time, as a mere look at the log; the waiting is
                        // left to wait(), which can be cancelled.
                        got = c.wait_for_command(
                            p, [&](const command_entry& e) { return s.match.matches(e); },
                            milliseconds(0), after);
                        return got.has_value();
                    },
                    s.ms);
                if (got && !cancelled()) {
                    // Uses up the match, so a second identical expectation needs a second command.
                    // Commands before it are passed over too: if #5 stops a tone and #6 starts a
                    // ring, expecting the ring first moves the cursor to 6 and #5 no longer
                    // counts. An "anywhere" match leaves the cursor alone.
                    if (!s.anywhere) {
                        command_cursor = std::max(command_cursor, got->order);
                    }
                    say(s, "  seen: " + got->text());
                    return "";
                }
                // Lists what did arrive on this port within the same limit, so that a near miss
                // shows in the failure text.
                std::string seen;
                for (const auto& e : c.commands(p)) {
                    if (e.order > after) {
                        seen += "\n    " + e.text();
                    }
                }
                return "no such command on IF" + std::to_string(p) +
                       (s.anywhere ? "" : " after #" + std::to_string(after)) +
                       (seen.empty() ? " (none at all)" : "; received instead:" + seen);
            }
            case kind::expect_no_command: {
                const std::uint64_t after = command_cursor;
                std::optional<command_entry> got;
                // Here running out of time is the good outcome, so a pass takes the full duration
                // and a matching command ends it early. The cursor stays where it is.
                wait(
                    [&] {
                        got = c.wait_for_command(
                            p, [&](const command_entry& e) { return s.match.matches(e); },
                            milliseconds(0), after);
                        return got.has_value();
                    },
                    s.ms);
                // Must come before the test of got: an interrupted watch has found nothing either
                // and would pass as if the time had run out.
                if (cancelled()) {
                    return "cancelled";
                }
                if (!got) {
                    return "";
                }
                return "it came: " + got->text();
            }
            case kind::expect_voice:
            case kind::expect_no_voice: {
                std::size_t good = 0;
                std::string problem;
                // Walks the whole transmit log again at each call, so the count and the last
                // sequence start afresh instead of adding up. Only voice that this card made for
                // port p and that was sent after the cursor counts. Sequence numbers must rise
                // from above 0, but gaps are allowed: 5, 6, 9 counts three, while 5, 6, 6 is a
                // problem.
                auto check = [&] {
                    good = 0;
                    std::uint64_t last = 0;
                    for (const auto& e : c.transmits(s.port2)) {
                        if (e.order <= transmit_cursor || !e.voice || e.voice->port != p ||
                            e.voice->card_id != c.card_id()) {
                            continue;
                        }
                        if (!e.voice->intact) {
                            problem = "record seq " + std::to_string(e.voice->sequence) +
                                      " arrived changed";
                            // True here means that the outcome is settled, not that it is good:
                            // waiting longer cannot mend a changed record. The caller looks at
                            // `problem` to tell.
                            return true;
                        }
                        if (e.voice->sequence <= last) {
                            problem = "seq " + std::to_string(e.voice->sequence) +
                                      " arrived after seq " + std::to_string(last);
                            return true;
                        }
                        last = e.voice->sequence;
                        ++good;
                    }
                    return s.k == kind::expect_voice ? good >= static_cast<std::size_t>(s.n)
                                                     : good > 0;
                };
                wait(check, s.ms);
                if (cancelled()) {
                    return "cancelled";
                }
                if (s.k == kind::expect_no_voice) {
                    // A changed or misplaced record has arrived all the same, so it breaks "no
                    // voice" even while good is 0.
                    if (good == 0 && problem.empty()) {
                        return "";
                    }
                    return problem.empty() ? std::to_string(good) + " voice record(s) arrived"
                                           : problem;
                }
                // Comes before the count, so a bad record fails the step even when enough good
                // ones were found ahead of it.
                if (!problem.empty()) {
                    return problem;
                }
                if (good >= static_cast<std::size_t>(s.n)) {
                    // The transmit cursor is not moved, unlike the command cursor after a match:
                    // another voice expectation counts the same records again until an action
                    // comes between.
                    say(s, "  " + std::to_string(good) + " records from IF" + std::to_string(p) +
                               " at IF" + std::to_string(s.port2) + ", in order and unchanged");
                    return "";
                }
                return std::to_string(good) + " of " + std::to_string(s.n) +
                       " voice records arrived";
            }
            default:
                return "not an expectation";
        }
    }

    // Returns "" on success, else why the action could not be done.
    std::string act(const step& s) {
        const int p = s.port;
        // Stays true for actions whose card call returns nothing, so those cannot fail.
        bool ok = true;
        switch (s.k) {
            case kind::lift:
                ok = c.lift(p);
                break;
            case kind::replace:
                ok = c.replace(p);
                break;
            case kind::dial:
                ok = c.dial(p, s.text);
                break;
            case kind::ring:
                ok = c.line_ring(p);
                break;
            case kind::abandon:
                ok = c.line_abandon(p);
                break;
            case kind::hang_up:
                ok = c.line_hang_up(p);
                break;
            case kind::talk:
                ok = c.line_talk(p, s.flag);
                break;
            case kind::far_dial:
                ok = c.line_dial(p, s.text);
                break;
            case kind::wait: {
                // Measured on the card's clock. The limit is 50 ms longer than asked, so that
                // normally the clock test ends the wait and not the limit. An interruption ends it
                // too and is not reported as a failure here; run() looks for it before the next
                // step.
                auto until = c.now_ms() + s.ms;
                c.wait_until([&] { return cancelled() || c.now_ms() >= until; },
                             milliseconds(s.ms + 50));
                break;
            }
            case kind::inject_event:
                ok = c.inject_event(p, s.ev);
                break;
            case kind::inject_record:
                ok = c.inject_record(p, s.record);
                break;
            case kind::flood:
                ok = c.flood_events(p, s.ev, static_cast<int>(s.n));
                break;
            case kind::voice_pause:
                ok = c.set_voice_paused(p, s.flag);
                break;
            case kind::fault_add:
                c.add_fault(s.f);
                break;
            case kind::faults_clear:
                c.clear_faults();
                break;
            case kind::device:
                ok = c.set_device(p, s.avail);
                break;
            case kind::drop_all:
                c.drop_all_connections(s.flag);
                break;
            case kind::alarms:
                ok = c.set_alarms(p, static_cast<std::uint32_t>(s.n));
                break;
            // Nothing to do: run() has already printed the text in place of the statement.
            case kind::say:
                break;
            case kind::show:
                for (const auto& l : describe(c)) {
                    say(s, "  " + l);
                }
                break;
            default:
                break;
        }
        if (ok) {
            return "";
        }
        // The card answers just yes or no, so the reason is worded from the rule each action has.
        // An action added above without a text here gets the general one.
        switch (s.k) {
            case kind::lift:
                return "the phone is not on-hook (or the port is not FXS)";
            case kind::replace:
                return "the phone is not off-hook (or the port is not FXS)";
            case kind::dial:
                return "the phone is not off-hook (or the port is not FXS)";
            case kind::ring:
                return "the line is not idle (or the port is not FXO)";
            case kind::abandon:
                return "the line is not ringing (or the port is not FXO)";
            case kind::hang_up:
                return "no call on the line (or the port is not FXO)";
            case kind::far_dial:
                return "the line is not connected (or the port is not FXO)";
            case kind::flood:
                return "the receive queue overflowed (records discarded)";
            default:
                return "it could not be done";
        }
    }
};

// Relies on the order of the enum like is_setting: the expectations come last, starting with
// expect_tone. An action declared after it would go to expect() and fail as "not an expectation".
bool is_expectation(kind k) {
    return k >= kind::expect_tone;
}

}  // namespace

// Without `keep` the cursors start at 0, so an expectation before the first action also counts
// what the card logged earlier. With it they carry over from one call to the next, so steps run in
// separate calls behave like one script.
result run(const std::vector<step>& steps, card& c,
           const std::function<void(const std::string&)>& out, const std::atomic<bool>* cancel,
           cursors* keep) {
    runner r{c, out, cancel};
    if (keep != nullptr) {
        r.command_cursor = keep->command;
        r.transmit_cursor = keep->transmit;
    }
    // Hands the cursors back from its destructor, which covers each of the returns below, failures
    // included. It is declared after r and therefore destroyed before it, while the cursors can
    // still be read.
    struct save_cursors {
        runner& r;
        cursors* keep;
        ~save_cursors() {
            if (keep != nullptr) {
                *keep = cursors{r.command_cursor, r.transmit_cursor};
            }
        }
    } saver{r, keep};
    result res;
    for (const step& s : steps) {
        // Tested ahead of each step, so after an interruption no further action reaches the card.
        if (r.cancelled()) {
            res.passed = false;
            res.failed_line = s.line;
            res.failure = "line " + std::to_string(s.line) + ": interrupted";
            return res;
        }
        if (is_expectation(s.k)) {
            // Counted before the outcome is known, so a failed expectation is included.
            ++res.expectations;
            r.say(s, s.source);
            std::uint64_t t0 = c.now_ms();
            std::string why = r.expect(s);
            // Replaces whatever expect() returned: a wait cut short reads like a timeout there,
            // and its text would blame the card.
            if (r.cancelled()) {
                why = "interrupted";
            }
            if (!why.empty()) {
                res.passed = false;
                res.failed_line = s.line;
                res.failure = "line " + std::to_string(s.line) + ": " + s.source + ": " + why;
                r.say(s, "FAILED: " + why);
                return res;
            }
            char buf[64];
            std::snprintf(buf, sizeof(buf), "held (%.3f s)",
                          static_cast<double>(c.now_ms() - t0) / 1000.0);
            r.say(s, buf);
        } else {
            r.say(s, s.k == kind::say ? s.text : s.source);
            // Must happen before act(), so that the commands an action provokes get numbers above
            // the cursor. "say", "show" and "wait" leave the cursors alone: in "lift", "wait 1s",
            // "expect command" a command that came during the wait still counts.
            if (s.k != kind::say && s.k != kind::show && s.k != kind::wait) {
                r.mark_action();
            }
            std::string why = r.act(s);
            if (!why.empty()) {
                res.passed = false;
                res.failed_line = s.line;
                res.failure = "line " + std::to_string(s.line) + ": " + s.source + ": " + why;
                r.say(s, "FAILED: " + why);
                return res;
            }
        }
    }
    return res;
}

}  // namespace sim::scenario
