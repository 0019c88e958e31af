// The scenario parser: a line is split into words, its first word picks the
// statement's parser from a table, and each statement's parser reads the rest
// into its own struct (statements.h: settings, actions, faults and
// expectations each have their file). The first error on a line is kept and
// ends the line; nothing is thrown. The table also writes each statement's
// forms, for help.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <type_traits>

#include "sim/scenario/scenario.h"
#include "sim/scenario/statements.h"
#include "sim/scenario/words.h"

namespace sim::scenario {

namespace {

using namespace detail;

struct statement_entry {
    const char* verb;
    // What follows the verb, one form a line ('\n' between them); nullptr
    // for an alias of the entry before it, and for "expect": the
    // expectations write theirs in their own table (expect.cpp).
    const char* forms;
    // Which alternative is held tells a setting from a statement: it decides the type
    // parse_statement() produces and the list forms() writes to.
    std::variant<setting_parser, statement_parser> parse;
};

// Searched from the top, and help lists the forms in this order. An inline parser spells out its
// return type, `setting` or `statement`, because that picks the alternative of `parse` it is
// stored as.
const statement_entry statements[] = {
    {"base", "NAME", base_statement},
    {"ports", "K K K K", ports_statement},
    {"protocol", "IFn N", protocol_statement},
    {"front-end", "IFn N", front_end_statement},
    {"config", "IFn FIELD VALUE ...", config_statement},
    {"ring-cadence", "ON OFF", ring_cadence_statement},
    {"dtmf-timing", "ON GAP", dtmf_timing_statement},
    {"voice-interval", "T", voice_interval_statement},
    {"voice-queue", "N", voice_queue_statement},
    {"law", "ulaw|alaw", law_statement},
    {"tone-plan", "NAME", tone_plan_statement},
    {"test-signal", "on|off",
     [](words& w) -> setting { return set_test_signal{either(w, "on or off", "on", "off")}; }},
    {"record", "DIR", record_statement},
    {"plot", "FILE", plot_statement},
    {"lift", "IFn", port_statement<lift>},
    {"replace", "IFn", port_statement<replace>},
    {"dial", "IFn DIGITS", digits_statement<dial>},
    {"ring", "IFn", port_statement<ring>},
    {"abandon", "IFn", port_statement<abandon>},
    {"hangup", "IFn", port_statement<hang_up>},
    {"hang-up", nullptr, port_statement<hang_up>},
    {"talk", "IFn on|off", talk_statement},
    {"far-dial", "IFn DIGITS", digits_statement<far_dial>},
    {"speak", "IFn FILE.wav", speak_statement},
    {"wait", "T", wait_statement},
    {"inject",
     "IFn event TYPE VALUE [channel N] [dtmf-port N] [dtmf-type N]\n"
     "IFn record STATUS [at OFFSET HEX] ...",
     inject_statement},
    {"flood", "IFn N event TYPE VALUE ...", flood_statement},
    {"voice", "IFn pause|resume", voice_statement},
    {"fault",
     "IFn|any command CODE [tdm N] [op N] [action N] rc N|fail|drop [times N|always]\n"
     "IFn|any transmit|receive fail|drop [times N|always]",
     fault_statement},
    {"clear-faults", "", [](words&) -> statement { return clear_faults{}; }},
    {"device", "IFn present|absent|refusing", device_statement},
    {"drop-all", "[gone]", [](words& w) -> statement { return drop_all{w.accept("gone")}; }},
    {"alarms", "IFn FLAGS", alarms_statement},
    {"say", "\"text\"", [](words& w) -> statement { return say{w.next_text("text")}; }},
    {"show", "", [](words&) -> statement { return show{}; }},
    {"expect", nullptr, expect_statement},
};

// A line's statement: a setting or a step.
using parsed = std::variant<setting, statement>;

// One non-empty line into *out; false with *error naming what is wrong
// (without the line).
bool parse_statement(words& w, parsed* out, std::string* error) {
    const std::string verb = w.next_lower("statement");
    const auto it = std::find_if(std::begin(statements), std::end(statements),
                                 [&](const statement_entry& e) { return verb == e.verb; });
    // An unknown verb becomes an error here, so past this point ok() also means that `it` points
    // at an entry.
    if (w.ok() && it == std::end(statements)) {
        w.fail("unknown statement '" + verb + "'");
    }
    if (w.ok()) {
        *out = std::visit([&](auto parse) -> parsed { return parse(w); }, it->parse);
        // Comes after the statement's parser has taken its words, and an error from it refuses the
        // line like any other. By then *out is already written, so callers must not use it when
        // the result is false.
        w.end();
    }
    if (!w.ok()) {
        *error = w.error();
        return false;
    }
    return true;
}

std::string at_line(int line_number, const std::string& what) {
    return "line " + std::to_string(line_number) + ": " + what;
}

template <class What>
line_of<What> line_with(int line_number, std::string_view source, What what) {
    // Keeps the line's number and trimmed text beside the parsed value; the runner prints them in
    // the timeline and in failures.
    return {line_number, trim(source), std::move(what)};
}

}  // namespace

bool is_expectation(const statement& s) {
    // Goes by the base class, so a new expectation struct must derive from `expectation`.
    // Otherwise run() would treat it as an action and move the cursors before performing it,
    // hiding the very commands it is meant to find.
    return std::visit(
        [](const auto& x) { return std::is_base_of_v<expectation, std::decay_t<decltype(x)>>; }, s);
}

std::optional<script> parse(std::string_view text, std::string* error) {
    // A text of exactly `max_script_bytes` is still taken.
    if (text.size() > max_script_bytes) {
        if (error) {
            *error = "longer than " + std::to_string(max_script_bytes) +
                     " bytes (the most a script may hold)";
        }
        return std::nullopt;
    }
    script sc;
    audio::wav_library wavs;  // the WAVs the script speaks, one copy each
    int line_number = 0;
    std::size_t pos = 0;
    // `pos` may equal the size: an empty text, or one ending in '\n', has one last empty line. The
    // break at the bottom ends the loop once a line reached the end of the text.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            nl = text.size();
        }
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        // Counted before blank lines are skipped, so the number matches the line in the script.
        ++line_number;
        words w(line, wavs);
        if (!w.empty()) {
            parsed p;
            std::string why;
            // A failed parse leaves its message in `why` and skips the rest of the condition, so a
            // malformed setting reports its own error and not its position. From here on an empty
            // `why` means the line is good.
            if (parse_statement(w, &p, &why) && std::holds_alternative<setting>(p) &&
                !sc.steps.empty()) {
                why = "settings come before the first action or expectation";
            }
            if (!why.empty()) {
                if (error) {
                    *error = at_line(line_number, why);
                }
                return std::nullopt;
            }
            // The two kinds go to separate lists, each in script order. Since `steps` must be
            // empty when a setting comes, no setting can follow a step.
            if (auto* s = std::get_if<setting>(&p)) {
                sc.settings.push_back(line_with(line_number, line, std::move(*s)));
            } else {
                sc.steps.push_back(line_with(line_number, line, std::move(std::get<statement>(p))));
            }
        }
        if (nl == text.size()) {
            break;
        }
    }
    return sc;
}

std::optional<std::string> read_script(const std::string& file, std::string* error) {
    // Every failure leaves through here: `error` may be null, and the message does not name the
    // file.
    auto fail = [&](const std::string& why) -> std::optional<std::string> {
        if (error) {
            *error = why;
        }
        return std::nullopt;
    };
    if (file.empty()) {
        return fail("no file name");
    }
    std::error_code ec;
    // Checked first because some systems let a directory be opened and fail only at the read. The
    // error_code form does not throw; a missing file gives false and is reported by the open
    // below.
    if (std::filesystem::is_directory(file, ec)) {
        return fail("a directory, not a script");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return fail(std::strerror(errno));
    }
    // One byte past the most a script may hold tells a script that is too long.
    std::string text(max_script_bytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Tests just bad(), since a file shorter than the buffer also sets the end and fail flags,
    // which is the normal case here.
    if (in.bad()) {
        return fail("read failed");
    }
    // Cuts the buffer to what was read. If the extra byte was filled too, the size is now above
    // the limit and the script is refused.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > max_script_bytes) {
        return fail("longer than " + std::to_string(max_script_bytes) +
                    " bytes (the most a script may hold)");
    }
    return text;
}

// Has three outcomes: a step; nullopt with `error` cleared for a line without words; nullopt with
// a message for a bad one. read_typed() tells the last two apart by whether the message is empty.
std::optional<step> parse_line(std::string_view line, int line_number, std::string* error) {
    words w(line);
    if (w.empty()) {
        if (error) {
            error->clear();
        }
        return std::nullopt;
    }
    parsed p;
    std::string why;  // parse_statement's errors are never empty
    // A setting that parsed well still fills `why`, so the std::get below finds a statement.
    if (parse_statement(w, &p, &why) && std::holds_alternative<setting>(p)) {
        why = "settings are taken only at start (script or options)";
    }
    if (why.empty()) {
        return line_with(line_number, line, std::move(std::get<statement>(p)));
    }
    if (error) {
        *error = at_line(line_number, why);
    }
    return std::nullopt;
}

statement_forms forms() {
    statement_forms f;
    f.match = match_forms;
    for (const statement_entry& e : statements) {
        const std::string verb = e.verb;
        // Must come before the test for nullptr: "expect" has no forms in this table either and
        // would be skipped as an alias.
        if (verb == "expect") {
            f.expectations = expectation_forms();
            continue;
        }
        if (e.forms == nullptr) {
            continue;  // an alias
        }
        // A reference, so the forms go straight into the list of settings or of actions.
        auto& list = std::holds_alternative<setting_parser>(e.parse) ? f.settings : f.actions;
        std::string_view rest = e.forms;
        for (;;) {
            const std::size_t nl = std::min(rest.find('\n'), rest.size());
            // An empty form gives the verb alone, with no blank after it, as for "clear-faults".
            // "inject", with a '\n' in its forms, gives two entries that each start with the verb.
            list.push_back(verb + (nl == 0 ? "" : " " + std::string(rest.substr(0, nl))));
            if (nl == rest.size()) {
                break;
            }
            rest.remove_prefix(nl + 1);
        }
    }
    return f;
}

}  // namespace sim::scenario
