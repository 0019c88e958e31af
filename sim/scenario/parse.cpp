// The scenario parser: a line is split into words, its first word picks the
// statement's parser from a table, and each statement's parser reads the rest
// into its own struct (statements.h: settings, actions, faults and
// expectations each have their file). The first error on a line is kept and ends the line;
// nothing is thrown.

#include <algorithm>

#include "sim/scenario/scenario.h"
#include "sim/scenario/statements.h"
#include "sim/scenario/words.h"

namespace sim::scenario {

namespace {

using namespace detail;

struct statement_entry {
    const char* verb;
    statement_parser parse;
};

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
    if (w.ok() && it == std::end(statements)) {
        w.fail("unknown statement '" + verb + "'");
    }
    if (w.ok()) {
        out->what = it->parse(w);
        w.end();
    }
    if (!w.ok()) {
        *error = w.error();
        return false;
    }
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
    static const std::size_t last_setting = statement(set_plot{}).index();
    return s.index() <= last_setting;
}

bool is_expectation(const statement& s) {
    static const std::size_t first_expectation = statement(expect_tone{}).index();
    return s.index() >= first_expectation;
}

std::optional<script> parse(std::string_view text, std::string* error) {
    script sc;
    int line_number = 0;
    std::size_t pos = 0;
    bool acted = false;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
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
            if (parse_statement(w, line_number, line, &s, &why) && is_setting(s.what) && acted) {
                why = "settings come before the first action or expectation";
            }
            if (!why.empty()) {
                if (error) {
                    *error = at_line(line_number, why);
                }
                return std::nullopt;
            }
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

}  // namespace sim::scenario
