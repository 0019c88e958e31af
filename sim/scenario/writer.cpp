// The scenario writer: each statement's struct back into its line, in the
// forms the parsers (actions.cpp, faults.cpp, expect.cpp, words.cpp) read.

#include "sim/scenario/writer.h"

#include <type_traits>

#include "sim/sys/text.h"

namespace sim::scenario {

namespace {

// Builds the text of one scenario line from a statement struct. to_text() visits the variant, and
// overload resolution picks the text_of() for the struct inside, which joins its keywords with the
// pieces made by the helpers for ports, events, records, faults, matches and durations. The
// keywords and their order have to stay in step with what the parsers accept, since a word changed
// on one side alone stops a written line from being read back. No state is kept between calls.
std::string port_text(int p) {
    // Mirrors parse_port(), which gives -1 for `any`.
    return p < 0 ? "any" : "IF" + std::to_string(p);
}

// Digits and text that hold a '#' or a blank are quoted: after a blank a
// '#' starts a comment.
std::string quoted_if_needed(const std::string& t) {
    // Quoting is broader than the parser needs: `8*#` would read back bare as well. That is
    // harmless for digits, as digits() reads them through next_text(), which drops the mark.
    return t.find_first_of("# \t") == std::string::npos ? t : "\"" + t + "\"";
}

std::string within_text(std::uint64_t ms) {
    return " within " + duration_text(ms);
}

std::string event_text(const event& e) {
    std::string type, value;
    switch (e.type) {
        case event_type::dtmf:
            type = "dtmf";
            // A printable code becomes a quoted character, so 53 is written '5'. A blank (0x20)
            // has to stay a number: between single quotes it would split the line into two words.
            // Codes from 0x7F up are written as numbers too.
            value = e.value > 0x20 && e.value < 0x7F
                        ? std::string("'") + static_cast<char>(e.value) + "'"
                        : std::to_string(e.value);
            break;
        case event_type::rxhook:
            type = "hook";
            // Only 1 and 2 have names; another value such as 3 is written as a number, which
            // parse_event() also takes.
            value = e.value == 1 ? "off-hook" : e.value == 2 ? "on-hook" : std::to_string(e.value);
            break;
        case event_type::ring:
        case event_type::ring_trip:
            type = e.type == event_type::ring ? "ring" : "ring-trip";
            value = e.value == 1 ? "present" : e.value == 2 ? "stop" : std::to_string(e.value);
            break;
        default:
            // A type without a name here goes out as its number, the fallback parse_event() has
            // for types.
            type = std::to_string(e.type);
            value = std::to_string(e.value);
    }
    std::string s = "event " + type + " " + value;
    // Channel 1 is left out, so the line gives the same event back only while a new event starts
    // on channel 1. The same holds for dtmf-port and 0.
    if (e.channel != 1) {
        s += " channel " + std::to_string(e.channel);
    }
    if (e.dtmf_port != 0) {
        s += " dtmf-port " + std::to_string(e.dtmf_port);
    }
    // Compared with the default parse_event() sets, which depends on the type: a dtmf event with 1
    // writes nothing, one with 0 writes `dtmf-type 0`.
    if (e.dtmf_type != (e.type == event_type::dtmf ? 1 : 0)) {
        s += " dtmf-type " + std::to_string(e.dtmf_type);
    }
    return s;
}

// The record's status, then each run of bytes that are not zero.
std::string record_text(const std::vector<unsigned char>& r) {
    // An empty record is written with status 0, which also avoids reading r[0] when there is none.
    std::string s = "record " + std::to_string(r.empty() ? 0 : r[0]);
    // The loop header has no step because both paths move i: a zero byte by one, a run to its end.
    // Offsets count from the record's start, status included, so 05 00 00 0A 0B gives status 5 and
    // one run `at 3` of two bytes.
    for (std::size_t i = 1; i < r.size();) {
        if (r[i] == 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < r.size() && r[j] != 0) {
            ++j;
        }
        // i becomes j, which is past i because r[i] was not zero, so the loop makes progress.
        s += " at " + std::to_string(i) + " " + hex_bytes(r.data() + i, j - i);
        i = j;
    }
    return s;
}

std::string fault_text(const fault& f) {
    std::string s = "fault " + port_text(f.port);
    if (f.request == control::management) {
        s += " command " + std::to_string(f.mgmt_code.value_or(0));
        // Tested for presence and not for value, so a selector set to 0 is still written.
        if (f.tdm_cmd) {
            s += " tdm " + std::to_string(*f.tdm_cmd);
        }
        if (f.port_api_op) {
            s += " op " + std::to_string(*f.port_api_op);
        }
        if (f.port_api_action) {
            s += " action " + std::to_string(*f.port_api_action);
        }
    } else {
        // A request that is neither management nor transmit is written as receive.
        s += f.request == control::transmit ? " transmit" : " receive";
    }
    // There is no default: an effect added without a case here would leave the line without its
    // effect word.
    switch (f.what) {
        case fault::effect::return_code:
            s += " rc " + std::to_string(f.return_code);
            break;
        case fault::effect::fail_request:
            s += " fail";
            break;
        case fault::effect::drop:
            s += " drop";
            break;
    }
    // A negative count adds nothing to the line, while 0 is written as `times 0`.
    if (f.times >= 0) {
        s += " times " + std::to_string(f.times);
    }
    return s;
}

std::string events_text(unsigned mask) {
    // The table's order is the order of the words, whatever the mask: hook and line set together
    // give `hook,line`. Bits outside the table are not written.
    const std::pair<unsigned, const char*> kinds[] = {{events::hook, "hook"},
                                                      {events::dtmf, "dtmf"},
                                                      {events::ring_trip, "ring-trip"},
                                                      {events::line, "line"}};
    std::string s;
    for (const auto& [bit, word] : kinds) {
        if ((mask & bit) != 0) {
            // Joined by a comma without a blank, so that the list stays one word when the line is
            // split.
            s += (s.empty() ? "" : ",") + std::string(word);
        }
    }
    return s.empty() ? "none" : s;
}

const char* availability_word(device_availability a) {
    switch (a) {
        case device_availability::present:
            return "present";
        case device_availability::absent:
            return "absent";
        case device_availability::refusing:
            return "refusing";
    }
    // Reached only for a value outside the enumerators above; it gives that path a return value.
    return "present";
}

// A match as the language writes it: the hook commands by their names.
std::string match_text(const command_match& m) {
    // The kind is compared along with the code, because the number alone does not say what sort of
    // command it belongs to.
    if (m.w == command_match::what::tdm && m.code == tdm::off_hook) {
        return "offhook";
    }
    if (m.w == command_match::what::tdm && m.code == tdm::on_hook) {
        return "onhook";
    }
    // The remaining matches depend on text() giving a form that parse_match() can read.
    return m.text();
}

std::string tone_text(tone t) {
    return tone_word(static_cast<int>(t));
}

// One function per statement: overloads, so that a statement without a
// writer does not compile.
std::string text_of(const lift& s) {
    return "lift " + port_text(s.port);
}
std::string text_of(const replace& s) {
    return "replace " + port_text(s.port);
}
std::string text_of(const dial& s) {
    return "dial " + port_text(s.port) + " " + quoted_if_needed(s.digits);
}
std::string text_of(const ring& s) {
    return "ring " + port_text(s.port);
}
std::string text_of(const abandon& s) {
    return "abandon " + port_text(s.port);
}
std::string text_of(const hang_up& s) {
    return "hangup " + port_text(s.port);
}
std::string text_of(const talk& s) {
    return "talk " + port_text(s.port) + (s.on ? " on" : " off");
}
std::string text_of(const far_dial& s) {
    return "far-dial " + port_text(s.port) + " " + quoted_if_needed(s.digits);
}
std::string text_of(const speak& s) {
    return "speak " + port_text(s.port);  // no file: see writer.h
}
std::string text_of(const wait& s) {
    return "wait " + duration_text(s.ms);
}
std::string text_of(const inject_event& s) {
    return "inject " + port_text(s.port) + " " + event_text(s.ev);
}
std::string text_of(const inject_record& s) {
    return "inject " + port_text(s.port) + " " + record_text(s.record);
}
std::string text_of(const flood& s) {
    // The count goes before the event, whose text varies in length with its options.
    return "flood " + port_text(s.port) + " " + std::to_string(s.count) + " " + event_text(s.ev);
}
std::string text_of(const voice_pause& s) {
    return "voice " + port_text(s.port) + (s.paused ? " pause" : " resume");
}
std::string text_of(const add_fault& s) {
    return fault_text(s.f);
}
std::string text_of(const clear_faults&) {
    return "clear-faults";
}
std::string text_of(const device& s) {
    return "device " + port_text(s.port) + " " + availability_word(s.availability);
}
std::string text_of(const drop_all& s) {
    return s.devices_gone ? "drop-all gone" : "drop-all";
}
std::string text_of(const alarms& s) {
    return "alarms " + port_text(s.port) + " " + std::to_string(s.flags);
}
std::string text_of(const say& s) {
    // Quoted whatever it holds, so runs of blanks and a '#' survive, and an empty text still makes
    // a word.
    return "say \"" + s.text + "\"";
}
std::string text_of(const show&) {
    return "show";
}
std::string text_of(const expect_tone& s) {
    return "expect tone " + port_text(s.port) + " " + tone_text(s.t) + within_text(s.within_ms);
}
std::string text_of(const expect_ringing& s) {
    return "expect ringing " + port_text(s.port) + (s.ringing ? " yes" : " no") +
           within_text(s.within_ms);
}
std::string text_of(const expect_hook& s) {
    return "expect hook " + port_text(s.port) + (s.off_hook ? " off" : " on") +
           within_text(s.within_ms);
}
std::string text_of(const expect_line& s) {
    return "expect line " + port_text(s.port) + " " + line_name(s.state) + within_text(s.within_ms);
}
std::string text_of(const expect_events& s) {
    return "expect events " + port_text(s.port) + " " + events_text(s.mask) +
           within_text(s.within_ms);
}
std::string text_of(const expect_connections& s) {
    return "expect connections " + port_text(s.port) + " " + std::to_string(s.count) +
           within_text(s.within_ms);
}
std::string text_of(const expect_command& s) {
    // `anywhere` is written between the match and the time limit, and only when set.
    return "expect command " + port_text(s.port) + " " + match_text(s.match) +
           (s.anywhere ? " anywhere" : "") + within_text(s.within_ms);
}
std::string text_of(const expect_no_command& s) {
    return "expect no command " + port_text(s.port) + " " + match_text(s.match) + " for " +
           duration_text(s.for_ms);
}
std::string text_of(const expect_voice& s) {
    // The arrow needs its blanks: words are split at blanks alone, so without them both ports and
    // the arrow would be one word.
    return "expect voice " + port_text(s.from) + " -> " + port_text(s.to) + " count " +
           std::to_string(s.count) + within_text(s.within_ms);
}
std::string text_of(const expect_no_voice& s) {
    return "expect no voice " + port_text(s.from) + " -> " + port_text(s.to) + " for " +
           duration_text(s.for_ms);
}
std::string text_of(const expect_hears_tone& s) {
    return "expect hears " + port_text(s.port) + " tone " + tone_text(s.t) +
           within_text(s.within_ms);
}
std::string text_of(const expect_hears_silence& s) {
    // Carries two times: the length of the silence after `for`, then the limit for hearing it
    // after `within`.
    return "expect hears " + port_text(s.port) + " silence for " + duration_text(s.for_ms) +
           within_text(s.within_ms);
}
std::string text_of(const expect_hears_voice& s) {
    std::string t = "expect hears " + port_text(s.port) + " voice-from " + port_text(s.from);
    // lossless is tested first, so a statement with both flags set is written with `lossless`
    // alone; with neither flag no word is added.
    t += s.lossless ? " lossless" : s.intact ? " intact" : "";
    // Written only when a limit is set, even if that limit is 0, which gives `delay below 0ms`.
    if (s.delay_below_ms) {
        t += " delay below " + duration_text(*s.delay_below_ms);
    }
    return t + within_text(s.within_ms);
}

}  // namespace

std::string duration_text(std::uint64_t ms) {
    // Zero would pass the remainder test, so it is ruled out first and gives 0ms and not 0s. 90000
    // becomes 90s, while 1500 leaves a remainder of 500 and stays 1500ms, so no precision is lost.
    return ms != 0 && ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

std::string to_text(const statement& s) {
    // The lambda is compiled for each type the variant can hold; the type held at run time selects
    // which text_of() is called.
    return std::visit([](const auto& x) { return text_of(x); }, s);
}

}  // namespace sim::scenario
