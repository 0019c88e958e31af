// The scenario parser: a line is split into words, its first word picks the
// statement's parser from a table, and each statement's parser reads the rest
// into its own struct. The first error on a line is kept and ends the line;
// nothing is thrown.

#include <algorithm>

#include "sim/audio/wav.h"
#include "sim/scenario.h"
#include "sim/scenario_words.h"

namespace sim::scenario {

namespace {

using namespace detail;

// ---- settings ------------------------------------------------------------------------

statement base_statement(words& w) {
    return set_base{w.next_text("base name")};
}

statement ports_statement(words& w) {
    constexpr named<port_kind> kinds[] = {{"fxs", port_kind::fxs}, {"fxo", port_kind::fxo}};
    set_ports s;
    // The words are taken in port order: in "ports fxs fxs fxo fxo" the first word is for port 0.
    // setting_applier later copies four of these kinds into the card's ports.
    for (auto& k : s.kinds) {
        const std::string t = w.next_lower("port kind");
        // Leaves before lookup works on a word that was not read; the kinds not reached keep their
        // defaults, and the line is refused anyway.
        if (!w.ok()) {
            break;
        }
        // t was read in lower case, so FXS and fxs both match the table, whose names must stay
        // lower case.
        k = lookup(w, t, kinds, "'" + t + "' is not a port kind (FXS or FXO)");
    }
    return s;
}

statement protocol_statement(words& w) {
    set_protocol s;
    s.port = port(w);
    // The bound is tighter than the 32-bit field it fills: 255 is accepted, 256 is not.
    s.number = number_as<std::uint32_t>(w, "protocol number", 0, 255);
    return s;
}

statement front_end_statement(words& w) {
    set_front_end s;
    s.port = port(w);
    s.type = number_as<std::uint8_t>(w, "front-end type", 0, 255);
    return s;
}

statement config_statement(words& w) {
    set_config s;
    s.port = port(w);
    bool any = false;
    // Reads field and value pairs in whatever order they come until the line is used up. A field
    // named twice keeps its last value; one not named stays unset, which setting_applier takes as
    // "leave the card's value".
    while (!w.done()) {
        const std::string f = w.next_lower("field");
        const std::string v = w.next("value");
        // A field without its value ends here, before any is set and before v is used.
        if (!w.ok()) {
            break;
        }
        any = true;
        if (f == "mode") {
            // A value that starts with a quote loses that one character, so "abc with its opening
            // quote becomes abc; nothing is cut from the end. An empty value is fine too, since
            // v[0] of an empty string is the null character.
            s.mode = v[0] == '"' ? v.substr(1) : v;
        } else if (f == "channels") {
            // The upper bound is the largest 32-bit value, so the cast loses nothing from a number
            // within range.
            s.channels = static_cast<std::uint32_t>(number(w, v, 0, 0xFFFFFFFF));
        } else if (f == "media") {
            s.media = static_cast<std::uint8_t>(number(w, v, 0, 255));
        } else if (f == "number") {
            s.number = number(w, v, 0, 0xFFFFFFFF);
        } else if (f == "subtype") {
            s.subtype = static_cast<std::uint32_t>(number(w, v, 0, 0xFFFFFFFF));
        } else {
            w.fail("'" + f + "' is not a config field (mode, channels, media, number, subtype)");
        }
    }
    // Reached with any still false when only the port was given: a config line that would change
    // nothing is refused.
    if (!any) {
        w.fail("config names no field");
    }
    return s;
}

statement ring_cadence_statement(words& w) {
    set_ring_cadence s;
    s.on_ms = duration(w, "ring on time");
    s.off_ms = duration(w, "ring off time");
    return s;
}

statement dtmf_timing_statement(words& w) {
    set_dtmf_timing s;
    s.on_ms = duration(w, "digit on time");
    s.gap_ms = duration(w, "digit gap");
    return s;
}

statement voice_interval_statement(words& w) {
    return set_voice_interval{duration(w, "interval")};
}

statement law_statement(words& w) {
    // either answers true for the first of its two words, so "alaw" has to stay ahead of "ulaw"
    // here, whatever order the message text names them in.
    return set_law{either(w, "ulaw or alaw", "alaw", "ulaw") ? audio::law::alaw : audio::law::ulaw};
}

statement tone_plan_statement(words& w) {
    // Only the name is kept. The plan is looked up here so that an unknown name is an error of
    // this line, and setting_applier can copy the name to the card as it stands.
    set_tone_plan s{w.next("tone plan")};
    if (w.ok() && audio::find_plan(s.name) == nullptr) {
        std::string names;
        for (const std::string& n : audio::plan_names()) {
            // The separator goes in front of each name but the first, so plans a and b give "a,
            // b".
            names += (names.empty() ? "" : ", ") + n;
        }
        w.fail("unknown tone plan '" + s.name + "' (" + names + ")");
    }
    return s;
}

// A WAV for `speak` is read here: a bad file is a syntax error, before the
// card exists.
statement speak_statement(words& w) {
    speak s;
    s.port = port(w);
    const std::string file = w.next_text("WAV file");
    // The file is touched only once the port and the file name have been read without error.
    if (w.ok()) {
        audio::wav_read r = audio::read_wav(file);
        if (!r.ok) {
            w.fail("speak: " + r.error);
        }
        // The samples are moved even after a failed read. That does no harm: the error recorded
        // above makes parse_statement return false, and its callers then drop the step.
        s.samples = std::move(r.samples);
    }
    return s;
}

// ---- actions ---------------------------------------------------------------------------

template <class T>
statement port_statement(words& w) {
    // Serves actions that carry nothing but a port; T must accept a lone port in braces.
    return T{port(w)};
}

template <class T>
statement digits_statement(words& w) {
    // T needs a port and a digits member; dial and far_dial share this parser and differ only in
    // the type that ends up in the variant.
    T s;
    s.port = port(w);
    s.digits = digits(w);
    return s;
}

statement talk_statement(words& w) {
    talk s;
    s.port = port(w);
    s.on = either(w, "on or off", "on", "off");
    return s;
}

statement wait_statement(words& w) {
    return wait{duration(w, "duration")};
}

statement inject_statement(words& w) {
    // Both forms, event and record, begin with the port, so it is read before the form is known.
    const int p = port(w);
    const std::string what = w.next_lower("event or record");
    if (what == "event") {
        return inject_event{p, parse_event(w)};
    }
    if (what != "record") {
        w.fail("'" + what + "': expected 'event' or 'record'");
        // A parser has to return some statement even after a failure. This empty record is not
        // used, because parse_statement sees the error and refuses the line.
        return inject_record{p, {}};
    }
    // The record starts at its full size and all zero, so bytes that no "at" clause names stay 0.
    inject_record s{p, std::vector<unsigned char>(rxtx::size, 0)};
    s.record[0] = number_as<unsigned char>(w, "status", 0, 255);
    // The clauses are applied in the order written, so a later one overwrites an earlier one where
    // they overlap. Status 5 followed by two bytes at offset 2 sets bytes 0, 2 and 3 and leaves
    // byte 1 at 0; a clause at offset 0 would replace the status.
    while (w.accept("at")) {
        auto off = number_as<std::size_t>(w, "offset", 0, rxtx::size - 1);
        auto b = hex_bytes_of(w, w.next("hex bytes"));
        // The offset alone is held inside the record, but its bytes may still reach past the end.
        // With the 8209 bytes the message gives, one byte at offset 8208 just fits and two do not.
        // The break must come before the copy, which does no checking of its own.
        if (off + b.size() > rxtx::size) {
            w.fail("bytes run past the record's 8209 bytes");
            break;
        }
        std::copy(b.begin(), b.end(), s.record.begin() + static_cast<std::ptrdiff_t>(off));
    }
    return s;
}

statement flood_statement(words& w) {
    flood s;
    s.port = port(w);
    s.count = number_as<int>(w, "count", 1, 1000000);
    w.expect("event");
    s.ev = parse_event(w);
    return s;
}

statement voice_statement(words& w) {
    voice_pause s;
    s.port = port(w);
    s.paused = either(w, "pause or resume", "pause", "resume");
    return s;
}

statement fault_statement(words& w) {
    constexpr named<std::uint32_t> requests[] = {{"command", control::management},
                                                 {"transmit", control::transmit},
                                                 {"receive", control::receive}};
    constexpr named<fault::effect> effects[] = {{"rc", fault::effect::return_code},
                                                {"fail", fault::effect::fail_request},
                                                {"drop", fault::effect::drop}};
    fault f;
    f.port = parse_port(w, w.next("port"), true);
    const std::string req = w.next_lower("command, transmit or receive");
    f.request =
        lookup(w, req, requests, "'" + req + "': expected 'command', 'transmit' or 'receive'");
    // Only a command has a management code and the tdm, op and action qualifiers. After transmit
    // or receive these words are not looked for, and the next word is read as the effect.
    if (w.ok() && req == "command") {
        f.mgmt_code = number_as<std::uint8_t>(w, "management code", 0, 255);
        // Qualifiers may come in any order and may be left out; a repeated one keeps its last
        // value. The first word that is none of the three ends the loop unread and is then taken
        // as the effect.
        for (;;) {
            if (w.accept("tdm")) {
                f.tdm_cmd = number_as<std::uint32_t>(w, "TDM command", 0, 0xFFFFFFFF);
            } else if (w.accept("op")) {
                f.port_api_op = number_as<std::uint8_t>(w, "op", 0, 255);
            } else if (w.accept("action")) {
                f.port_api_action = number_as<std::uint8_t>(w, "action", 0, 255);
            } else {
                break;
            }
        }
    }
    const std::string eff = w.next_lower("rc N, fail or drop");
    f.what = lookup(w, eff, effects, "'" + eff + "': expected 'rc N', 'fail' or 'drop'");
    if (w.ok() && f.what == fault::effect::return_code) {
        // The request is checked only now because the effect comes after it on the line. The fail
        // and drop effects are allowed for each of the three requests.
        if (f.request != control::management) {
            w.fail("only a command can get a return code");
        }
        // The range starts at 1, so "rc 0" is not accepted as a fault.
        f.return_code = number_as<std::uint8_t>(w, "return code", 1, 255);
    }
    // -1 marks a fault without a count. It stays when the line ends with "always" and also when it
    // says nothing, which is why the result of accepting "always" is ignored; "times N" replaces
    // it with 1 or more.
    f.times = -1;
    if (w.accept("times")) {
        f.times = number_as<int>(w, "times", 1, 1000000);
    } else {
        w.accept("always");
    }
    // The action in the variant is add_fault, which wraps the fault described by the line.
    return add_fault{f};
}

statement device_statement(words& w) {
    constexpr named<device_availability> table[] = {{"present", device_availability::present},
                                                    {"absent", device_availability::absent},
                                                    {"refusing", device_availability::refusing}};
    device s;
    s.port = port(w);
    const std::string a = w.next_lower("present, absent or refusing");
    s.availability = lookup(w, a, table, "'" + a + "': expected present, absent or refusing");
    return s;
}

statement alarms_statement(words& w) {
    alarms s;
    s.port = port(w);
    s.flags = number_as<std::uint32_t>(w, "alarm flags", 0, 0xFFFFFFFF);
    return s;
}

// ---- expectations ------------------------------------------------------------------------

statement expect_tone_statement(words& w) {
    expect_tone s;
    s.port = port(w);
    s.t = parse_tone(w);
    s.within_ms = within(w);
    return s;
}

statement expect_ringing_statement(words& w) {
    expect_ringing s;
    s.port = port(w);
    // "yes" or "no" may be left out, so the word is only looked at first. Calling either straight
    // away would refuse a line that goes on with its time limit. Without the word, s.ringing keeps
    // its default.
    const std::string p = w.peek();
    if (p == "yes" || p == "no") {
        s.ringing = either(w, "yes or no", "yes", "no");
    }
    s.within_ms = within(w);
    return s;
}

statement expect_hook_statement(words& w) {
    expect_hook s;
    s.port = port(w);
    // "off" is the true case: it means off hook, not that something is switched off.
    s.off_hook = either(w, "off or on", "off", "on");
    s.within_ms = within(w);
    return s;
}

statement expect_line_statement(words& w) {
    constexpr named<line_state> states[] = {{"idle", line_state::idle},
                                            {"ringing", line_state::ringing},
                                            {"connected", line_state::connected},
                                            {"disconnected", line_state::disconnected}};
    expect_line s;
    s.port = port(w);
    const std::string l = w.next_lower("line state");
    s.state = lookup(w, l, states,
                     "'" + l + "' is not a line state (idle, ringing, connected, disconnected)");
    s.within_ms = within(w);
    return s;
}

statement expect_events_statement(words& w) {
    constexpr named<unsigned> kinds[] = {{"hook", events::hook},
                                         {"dtmf", events::dtmf},
                                         {"ring-trip", events::ring_trip},
                                         {"line", events::line}};
    expect_events s;
    s.port = port(w);
    const std::string list = w.next_lower("event kinds");
    // "none" counts only as the whole list and adds no bits to the mask. In "hook,none" it is
    // looked up like another kind and refused, as the table does not hold it.
    if (w.ok() && list != "none") {
        // The test is <= so that a trailing comma is noticed: in "hook," the second round starts
        // at i = 5, the size of the list, and looks up an empty word, which is no kind. In
        // "hook,dtmf" i goes 0, 5, 10 and the loop ends after two kinds.
        for (std::size_t i = 0; i <= list.size() && w.ok();) {
            // With no further comma, find gives npos; min turns that into the end of the list, so
            // the last kind runs to there.
            std::size_t j = std::min(list.find(',', i), list.size());
            const std::string k = list.substr(i, j - i);
            s.mask |=
                lookup(w, k, kinds,
                       "'" + k + "' is not an event kind (hook, dtmf, ring-trip, line, none)");
            i = j + 1;
        }
    }
    s.within_ms = within(w);
    return s;
}

statement expect_connections_statement(words& w) {
    expect_connections s;
    s.port = port(w);
    // 0 is allowed, so a script can expect that there are no connections.
    s.count = number_as<int>(w, "count", 0, 1000);
    s.within_ms = within(w);
    return s;
}

// Reads the time a negated expectation watches. Both the word "for" and the duration are required
// here, unlike the optional "for" of "expect hears silence".
std::uint64_t watch_for(words& w) {
    w.expect("for");
    return duration(w, "duration");
}

statement expect_command_statement(words& w) {
    expect_command s;
    s.port = port(w);
    s.match = parse_match(w);
    // "anywhere" is accepted only between the match and the time limit; it is not looked for after
    // the limit.
    s.anywhere = w.accept("anywhere");
    s.within_ms = within(w);
    return s;
}

statement expect_no_command_statement(words& w) {
    expect_no_command s;
    s.port = port(w);
    s.match = parse_match(w);
    s.for_ms = watch_for(w);
    return s;
}

statement expect_voice_statement(words& w) {
    expect_voice s;
    s.from = port(w);
    w.expect("->");
    s.to = port(w);
    if (w.accept("count")) {
        // The count starts at 1; that no voice passes is said with "expect no voice", which has
        // its own parser and its own watching time.
        s.count = number_as<std::size_t>(w, "count", 1, 1000000);
    }
    s.within_ms = within(w);
    return s;
}

statement expect_hears_statement(words& w) {
    const int p = port(w);
    const std::string what = w.next_lower("tone, silence or voice-from");
    if (what == "tone") {
        expect_hears_tone s;
        s.port = p;
        s.t = parse_tone(w);
        // parse_tone can also give tone::none, which "expect tone" takes. Here it is refused,
        // since hearing nothing is written as "silence" and fills a different struct.
        if (w.ok() && s.t == tone::none) {
            w.fail("'expect hears' names a tone (dial, busy, ringback, congestion)");
        }
        s.within_ms = within(w);
        return s;
    }
    if (what == "silence") {
        expect_hears_silence s;
        s.port = p;
        if (w.accept("for")) {
            s.for_ms = duration(w, "duration");
        }
        s.within_ms = within(w);
        return s;
    }
    if (what == "voice-from") {
        expect_hears_voice s;
        s.port = p;
        s.from = port(w);
        s.within_ms = within(w);
        return s;
    }
    w.fail("'" + what + "' cannot be heard (tone, silence, voice-from)");
    // Only a value to return: the failure just recorded keeps this statement from being used.
    return say{};
}

statement expect_no_voice_statement(words& w) {
    expect_no_voice s;
    s.from = port(w);
    w.expect("->");
    s.to = port(w);
    s.for_ms = watch_for(w);
    return s;
}

using statement_parser = statement (*)(words&);

// One word that may follow "expect", with its parser. A null parse_negated means the word has no
// "expect no" form, and expect_statement must check that before calling it.
struct expectation_entry {
    const char* word;
    statement_parser parse;
    statement_parser parse_negated;  // "expect no ...", when there is one
};

// Words are matched against lower-case input, so they must be lower case here. A new entry also
// has to be added by hand to the list in expect_statement's error text.
constexpr expectation_entry expectations[] = {
    {"tone", expect_tone_statement, nullptr},
    {"ringing", expect_ringing_statement, nullptr},
    {"hook", expect_hook_statement, nullptr},
    {"line", expect_line_statement, nullptr},
    {"events", expect_events_statement, nullptr},
    {"connections", expect_connections_statement, nullptr},
    {"command", expect_command_statement, expect_no_command_statement},
    {"voice", expect_voice_statement, expect_no_voice_statement},
    {"hears", expect_hears_statement, nullptr},
};

statement expect_statement(words& w) {
    // "no" is taken off first, so the word looked up in the table is the same for both forms.
    const bool negate = w.accept("no");
    const std::string what = w.next_lower("what to expect");
    if (!w.ok()) {
        return say{};
    }
    const auto it = std::find_if(std::begin(expectations), std::end(expectations),
                                 [&](const expectation_entry& e) { return what == e.word; });
    // This comes before the test for an unknown word, so "expect no tone" and "expect no" with an
    // unknown word get the same message. It also keeps the call at the end from going through a
    // null parse_negated.
    if (negate && (it == std::end(expectations) || it->parse_negated == nullptr)) {
        w.fail("'expect no' is for 'command' and 'voice'");
        return say{};
    }
    if (it == std::end(expectations)) {
        w.fail("'" + what +
               "' cannot be expected (tone, ringing, hook, line, events, connections, command, "
               "voice, hears)");
        return say{};
    }
    return negate ? it->parse_negated(w) : it->parse(w);
}

struct statement_entry {
    const char* verb;
    statement_parser parse;
};

// Maps the first word of a line to its parser; verbs must be lower case, as the input is lowered
// before the search. Lambdas can stand beside functions because they capture nothing and so
// convert to statement_parser. "hangup" and "hang-up" give the same action.
constexpr statement_entry statements[] = {
    {"base", base_statement},
    {"ports", ports_statement},
    {"protocol", protocol_statement},
    {"front-end", front_end_statement},
    {"config", config_statement},
    {"ring-cadence", ring_cadence_statement},
    {"dtmf-timing", dtmf_timing_statement},
    {"voice-interval", voice_interval_statement},
    {"law", law_statement},
    {"tone-plan", tone_plan_statement},
    {"test-signal",
     [](words& w) -> statement { return set_test_signal{either(w, "on or off", "on", "off")}; }},
    {"record", [](words& w) -> statement { return set_record{w.next_text("directory")}; }},
    {"plot", [](words& w) -> statement { return set_plot{w.next_text("file")}; }},
    {"lift", port_statement<lift>},
    {"replace", port_statement<replace>},
    {"ring", port_statement<ring>},
    {"abandon", port_statement<abandon>},
    {"hangup", port_statement<hang_up>},
    {"hang-up", port_statement<hang_up>},
    {"dial", digits_statement<dial>},
    {"far-dial", digits_statement<far_dial>},
    {"speak", speak_statement},
    {"talk", talk_statement},
    {"wait", wait_statement},
    {"inject", inject_statement},
    {"flood", flood_statement},
    {"voice", voice_statement},
    {"fault", fault_statement},
    {"clear-faults", [](words&) -> statement { return clear_faults{}; }},
    {"device", device_statement},
    {"drop-all", [](words& w) -> statement { return drop_all{w.accept("gone")}; }},
    {"alarms", alarms_statement},
    {"say", [](words& w) -> statement { return say{w.next_text("text")}; }},
    {"show", [](words&) -> statement { return show{}; }},
    {"expect", expect_statement},
};

// One non-empty line into *out; false with *error naming what is wrong
// (without the line).
bool parse_statement(words& w, int line_number, std::string_view source, step* out,
                     std::string* error) {
    const std::string verb = w.next_lower("statement");
    const auto it = std::find_if(std::begin(statements), std::end(statements),
                                 [&](const statement_entry& e) { return verb == e.verb; });
    // A line whose first word could not be read keeps that error instead of being called an
    // unknown statement.
    if (w.ok() && it == std::end(statements)) {
        w.fail("unknown statement '" + verb + "'");
    }
    if (w.ok()) {
        out->what = it->parse(w);
        // Checks that the parser has used up the line. Parsers such as those of "show" and
        // "clear-faults" do not look at their words at all and rely on this to refuse extra ones.
        w.end();
    }
    if (!w.ok()) {
        *error = w.error();
        return false;
    }
    // The line number and text are filled in only on success. After a failure out->what may
    // already hold a half-read statement, so callers must not use the step.
    out->line = line_number;
    out->source = trim(source);
    return true;
}

std::string at_line(int line_number, const std::string& what) {
    return "line " + std::to_string(line_number) + ": " + what;
}

}  // namespace

// The statement variant lists settings first and expectations last.
bool is_setting(const statement& s) {
    // Works by position in the variant: set_plot has to remain the last setting there, and a new
    // setting must be listed before it, or it would pass for an action. The index is worked out
    // once, on the first call.
    static const std::size_t last_setting = statement(set_plot{}).index();
    return s.index() <= last_setting;
}

bool is_expectation(const statement& s) {
    // The counterpart of is_setting at the other end: expect_tone must stay the first expectation,
    // and actions belong between it and set_plot.
    static const std::size_t first_expectation = statement(expect_tone{}).index();
    return s.index() >= first_expectation;
}

std::optional<script> parse(std::string_view text, std::string* error) {
    script sc;
    int line_number = 0;
    std::size_t pos = 0;
    // Turns true at the first statement that is not a setting and stays so. From then on a setting
    // is an error: "law alaw" after a "wait" line fails at the "law" line.
    bool acted = false;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        // The last line may lack a newline; it then runs to the end of the text, and the test at
        // the foot of the loop stops there. Blank lines are counted too, so the numbers in
        // messages match the script.
        if (nl == std::string_view::npos) {
            nl = text.size();
        }
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_number;
        words w(line);
        if (!w.empty()) {
            step s;
            std::string why;
            // The order is checked only when the statement itself parsed, so a mistake inside a
            // late setting is reported ahead of its position. Either way why is filled, and an
            // empty why means the line is good.
            if (parse_statement(w, line_number, line, &s, &why) && is_setting(s.what) && acted) {
                why = "settings come before the first action or expectation";
            }
            if (!why.empty()) {
                if (error) {
                    *error = at_line(line_number, why);
                }
                // One bad line refuses the whole script: the settings and steps gathered so far
                // are dropped with sc.
                return std::nullopt;
            }
            // Must be done before the step is moved into its list, since it still reads s.what.
            acted = acted || !is_setting(s.what);
            (is_setting(s.what) ? sc.settings : sc.steps).push_back(std::move(s));
        }
        if (nl == text.size()) {
            break;
        }
    }
    return sc;
}

std::optional<step> parse_line(std::string_view line, int line_number, std::string* error) {
    words w(line);
    if (w.empty()) {
        // An empty line also gives no step, but with an empty error; a wrong line gives a message.
        // A caller that passes no error string cannot tell the two apart.
        if (error) {
            error->clear();
        }
        return std::nullopt;
    }
    step s;
    std::string why;  // parse_statement's errors are never empty
    if (parse_statement(w, line_number, line, &s, &why) && is_setting(s.what)) {
        why = "settings are taken only at start (script or options)";
    }
    if (why.empty()) {
        return s;
    }
    if (error) {
        *error = at_line(line_number, why);
    }
    return std::nullopt;
}

namespace {

// One setting applied to the card's configuration; actions and expectations
// have nothing to apply.
struct setting_applier {
    // A reference, so the short-lived applier that apply_settings makes for each step changes the
    // caller's configuration directly.
    card_config& c;
    // The port is not checked here. It must already be a valid index, as read by port() in the
    // setting's parser; a negative one would turn into a huge index in the cast.
    port_config& at(int p) { return c.ports[static_cast<std::size_t>(p)]; }

    void operator()(const set_base& s) { c.base = s.name; }
    void operator()(const set_ports& s) {
        for (std::size_t p = 0; p < 4; ++p) {
            c.ports[p].kind = s.kinds[p];
        }
    }
    void operator()(const set_protocol& s) { at(s.port).protocol = s.number; }
    void operator()(const set_front_end& s) { at(s.port).front_end_type = s.type; }
    void operator()(const set_config& s) {
        port_config& pc = at(s.port);
        // Each field is copied only when the line named it, so "config 0 channels 2" changes the
        // channels and leaves the other four as they were.
        if (s.mode) {
            pc.operational_mode = *s.mode;
        }
        if (s.channels) {
            pc.active_channels = *s.channels;
        }
        if (s.media) {
            pc.media_type = *s.media;
        }
        if (s.number) {
            pc.interface_number = *s.number;
        }
        if (s.subtype) {
            pc.media_sub_type = *s.subtype;
        }
    }
    void operator()(const set_ring_cadence& s) {
        c.ring_on_ms = static_cast<std::uint32_t>(s.on_ms);
        c.ring_off_ms = static_cast<std::uint32_t>(s.off_ms);
    }
    void operator()(const set_dtmf_timing& s) {
        c.dtmf_on_ms = static_cast<std::uint32_t>(s.on_ms);
        c.dtmf_off_ms = static_cast<std::uint32_t>(s.gap_ms);
    }
    void operator()(const set_voice_interval& s) {
        c.voice_interval_ms = static_cast<std::uint32_t>(s.ms);
    }
    void operator()(const set_law& s) { c.audio.law = s.law; }
    void operator()(const set_tone_plan& s) { c.audio.tone_plan = s.name; }
    void operator()(const set_test_signal& s) { c.audio.test_signal = s.on; }
    void operator()(const set_record& s) { c.audio.record_dir = s.dir; }
    void operator()(const set_plot& s) { c.audio.plot_path = s.file; }
    // The catch-all for std::visit, which needs a call for each type in the variant. The exact
    // overloads above win over it, but a new setting without one still compiles and is silently
    // ignored, so its overload must be added by hand.
    template <class T>
    void operator()(const T&) {}
};

}  // namespace

// Settings are applied in script order on top of what c already holds, so of two "law" lines the
// later one counts, and whatever no setting names keeps its value.
void apply_settings(const script& sc, card_config& c) {
    for (const step& s : sc.settings) {
        std::visit(setting_applier{c}, s.what);
    }
}

}  // namespace sim::scenario
