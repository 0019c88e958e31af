// The scenario language's parser: every statement, syntax errors named with
// their line before anything runs, and one number reader. The binary running
// scripts is in sim_scenario_binary_test.cpp.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <variant>

#include "sim/card/card.h"
#include "sim/scenario/scenario.h"
#include "support/launcher.h"
#include "support/process.h"
#include "support/sim_client.h"

namespace {

using namespace std::chrono_literals;
using test_support::process_options;
using test_support::run_process;

// Parses text that must be refused and returns the message for the caller to compare. The check
// inside is EXPECT, not ASSERT, because gtest's ASSERT macros cannot be used in a function that
// returns a value; an accepted script is therefore reported with its text and the caller's
// comparison still runs.
std::string parse_error(const std::string& text) {
    std::string err;
    auto s = sim::scenario::parse(text, &err);
    EXPECT_FALSE(s.has_value()) << text;
    return err;
}

// One script goes through parse, then its settings through apply_settings, and its steps are
// looked up by line number. A statement the parser stops accepting fails the ASSERT on the parse
// result, with the parser's message naming the line.
TEST(ScenarioParse, AcceptsEveryStatement) {
    const char* text = R"(# settings
base CARD7
ports FXS FXO FXS FXO
protocol IF0 104
front-end IF1 1
config IF2 mode "Analog FXS" channels 0x3 media 8 number 2 subtype 1
ring-cadence 200ms 0.4s
dtmf-timing 10ms 10ms
voice-interval 20ms
# actions
lift IF0
replace IF0
dial IF0 39*#
ring IF1
abandon IF1
hangup IF1
talk IF1 off
far-dial IF1 12
wait 100ms
inject IF0 event hook off-hook
inject IF0 event dtmf '5' channel 2 dtmf-port 3 dtmf-type 2
inject IF0 event 2 7
inject IF0 record 9
inject IF0 record 27 at 21 0300 at 31 01
flood IF0 50 event ring present
voice IF0 pause
fault IF0 command 9 tdm 34 rc 5 times 2
fault any command 10 op 4 action 1 fail
fault IF2 transmit drop always
fault IF3 receive fail times 1
clear-faults
device IF1 absent
device IF1 refusing
device IF1 present
drop-all
drop-all gone
alarms IF1 0x900
say "hello there"
show
expect tone IF0 dial within 2s
expect tone IF0 none
expect ringing IF1
expect ringing IF1 no within 1s
expect hook IF2 off within 1s
expect line IF1 disconnected within 1s
expect events IF0 hook,dtmf,ring-trip within 20s
expect events IF1 none
expect connections IF0 2
expect command IF1 tdm 30 within 20s
expect command IF0 tone start ringback
expect command IF0 ring stop anywhere within 1s
expect command IF2 offhook
expect command IF2 mgmt 96
expect no command IF0 tone start dial for 1s
expect voice IF0 -> IF1 count 10 within 5s
expect no voice IF1 -> IF0 for 500ms
)";
    std::string err;
    auto s = sim::scenario::parse(text, &err);
    ASSERT_TRUE(s.has_value()) << err;
    EXPECT_EQ(s->settings.size(), 8u);
    sim::card_config c;
    // Parsing alone touches no card configuration; the settings take effect when they are applied
    // to one, here a default-constructed one.
    sim::scenario::apply_settings(*s, c);
    EXPECT_EQ(c.base, "CARD7");
    EXPECT_EQ(c.ports[1].kind, sim::port_kind::fxo);
    EXPECT_EQ(c.ports[0].protocol, 104u);
    EXPECT_EQ(c.ports[1].front_end_type, 1);
    EXPECT_EQ(c.ports[2].operational_mode, "Analog FXS");
    EXPECT_EQ(c.ports[2].active_channels, 3u);
    // The second duration of "ring-cadence 200ms 0.4s" is the off time, and seconds are stored as
    // milliseconds: 0.4 s gives 400.
    EXPECT_EQ(c.ring_off_ms, 400u);
    EXPECT_EQ(s->steps.front().line, 11);
    EXPECT_TRUE(std::holds_alternative<sim::scenario::lift>(s->steps.front().what));

    // Each statement's own fields, with the defaults of what a line leaves out.
    auto find = [&](int line) -> const sim::scenario::statement& {
        // Returns a reference into s->steps, so the pointers that get_if takes from it stay valid
        // as long as s is unchanged. With no step on the line it records a failure and falls back
        // to the first step, a lift; get_if for another type then yields nullptr and the caller's
        // ASSERT_NE ends the test.
        for (const auto& st : s->steps) {
            if (st.line == line) {
                return st.what;
            }
        }
        ADD_FAILURE() << "no step on line " << line;
        return s->steps.front().what;
    };
    auto fault = std::get_if<sim::scenario::add_fault>(&find(27));
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->f.port, 0);
    EXPECT_EQ(fault->f.mgmt_code, 9);
    EXPECT_EQ(fault->f.tdm_cmd, 34u);
    EXPECT_EQ(fault->f.return_code, 5);
    EXPECT_EQ(fault->f.times, 2);
    auto any = std::get_if<sim::scenario::add_fault>(&find(28));
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->f.port, -1);
    EXPECT_EQ(any->f.what, sim::fault::effect::fail_request);
    EXPECT_EQ(any->f.times, -1);
    auto ringing = std::get_if<sim::scenario::expect_ringing>(&find(42));
    ASSERT_NE(ringing, nullptr);
    EXPECT_TRUE(ringing->ringing);
    EXPECT_EQ(ringing->within_ms, 5000u);
    auto events = std::get_if<sim::scenario::expect_events>(&find(46));
    ASSERT_NE(events, nullptr);
    // The comma-separated names "hook,dtmf,ring-trip" become one mask with the events' bits
    // combined by OR.
    EXPECT_EQ(events->mask, sim::events::hook | sim::events::dtmf | sim::events::ring_trip);
    EXPECT_EQ(events->within_ms, 20000u);
    auto voice = std::get_if<sim::scenario::expect_voice>(&find(55));
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(voice->from, 0);
    EXPECT_EQ(voice->to, 1);
    EXPECT_EQ(voice->count, 10u);
    auto no_voice = std::get_if<sim::scenario::expect_no_voice>(&find(56));
    ASSERT_NE(no_voice, nullptr);
    EXPECT_EQ(no_voice->for_ms, 500u);
    auto dialled = std::get_if<sim::scenario::dial>(&find(13));
    ASSERT_NE(dialled, nullptr);
    EXPECT_EQ(dialled->digits, "39*#");

    // Actions and expectations, told apart whatever their place in the variant.
    for (const auto& st : s->steps) {
        // rfind with position 0 tests for a prefix, so the right side is true exactly when the
        // source line begins with "expect "; "expect no ..." lines count as well. Comparing both
        // sides for each step catches an action taken for an expectation and the reverse.
        EXPECT_EQ(sim::scenario::is_expectation(st.what), st.source.rfind("expect ", 0) == 0)
            << st.source;
    }
}

// Every keypad key can be dialled: '#' starts a comment only at the line's
// start or after a blank, and digits may be quoted.
TEST(ScenarioParse, DialsEveryKeyAndKnowsAComment) {
    struct row {
        const char* line;
        const char* digits;  // nullptr: no step
    } rows[] = {
        {"dial IF0 8*#ABCD", "8*#ABCD"},
        {"dial IF0 \"8*#ABCD\"", "8*#ABCD"},
        {"dial IF0 \"#\"   # the hash key", "#"},
        {"dial IF0 12 # then a comment", "12"},
        {"dial IF0 12\t#tab before", "12"},
        {"far-dial IF2 \"#1\"", "#1"},
        {"far-dial IF2 #*", nullptr},  // a comment: the digits are missing
        {"# dial IF0 1", nullptr},
        {"#dial IF0 1", nullptr},
    };
    // Each line goes to parse_line alone. It gives no statement both for a line that is all
    // comment and for one with an error, so the rows with nullptr cannot tell the two apart; the
    // parse_error check after the loop pins the message for "far-dial IF2 #*".
    for (const row& r : rows) {
        std::string err;
        auto st = sim::scenario::parse_line(r.line, 1, &err);
        std::string got;
        if (st) {
            if (const auto* d = std::get_if<sim::scenario::dial>(&st->what)) {
                got = d->digits;
            } else if (const auto* f = std::get_if<sim::scenario::far_dial>(&st->what)) {
                got = f->digits;
            }
        }
        EXPECT_EQ(st.has_value(), r.digits != nullptr) << r.line << ": " << err;
        // A nullptr row is compared as empty text, because comparing a std::string with a null
        // pointer is undefined.
        EXPECT_EQ(got, r.digits == nullptr ? "" : r.digits) << r.line;
    }
    EXPECT_EQ(parse_error("far-dial IF2 #*\n"), "line 1: missing digits");
    EXPECT_EQ(parse_error("dial IF0 \"\"\n"), "line 1: no digits to dial");
    EXPECT_EQ(parse_error("dial IF0 \"1 2\"\n"),
              "line 1: '1 2' holds a character that is not a DTMF digit");
    // A '#' straight after a closing quote has no blank before it, so it is read as a stray word
    // rather than as a comment.
    EXPECT_EQ(parse_error("say \"done\"# no blank before\n"), "line 1: unexpected '#'");
    std::string err;
    auto said = sim::scenario::parse("say \"a # b\"  # c\n", &err);
    ASSERT_TRUE(said.has_value()) << err;
    // Inside quotes a '#' after a blank is still text, while the one after the closing quote and
    // two blanks starts a comment.
    EXPECT_EQ(std::get<sim::scenario::say>(said->steps.at(0).what).text, "a # b");
}

// A NUL byte, an overlong line or an overlong script is a syntax error, not
// a number or a duration cut short at the NUL.
TEST(ScenarioParse, RefusesNulBytesAndOverlongInput) {
    using namespace std::string_literals;
    // The s suffix keeps the literal's full length. Without it the conversion to std::string would
    // stop at the NUL and the parser would see just "wait 1". The character after \0 must not be
    // an octal digit, or it would become part of the escape.
    EXPECT_EQ(parse_error("wait 1\0zzzs\n"s), "line 1: a NUL byte in the line");
    EXPECT_EQ(parse_error("lift IF0\nalarms IF0 5\0junk\n"s), "line 2: a NUL byte in the line");
    EXPECT_EQ(parse_error("say \"a\0b\"\n"s), "line 1: a NUL byte in the line");
    // With "say " in front, the line is four bytes over the limit.
    EXPECT_EQ(parse_error("say " + std::string(sim::scenario::max_line_bytes, 'x') + "\n"),
              "line 1: longer than 32768 bytes");
    // One byte too many is refused for the script as a whole, so the message has no line number.
    // The check below it shows that exactly the maximum is still accepted, even as nothing but
    // empty lines.
    const std::string many(sim::scenario::max_script_bytes + 1, '\n');
    EXPECT_EQ(parse_error(many), "longer than 1048576 bytes (the most a script may hold)");
    std::string err;
    EXPECT_TRUE(sim::scenario::parse(std::string(sim::scenario::max_script_bytes, '\n'), &err))
        << err;
    // A whole raw record in hex fits a line.
    const std::string record = "inject IF0 record 10 at 0 " + std::string(2 * 8209, '0') + "\n";
    EXPECT_TRUE(sim::scenario::parse(record, &err)) << err;
}

// The help lists every statement's forms as the statement table writes them;
// each form's first words are a statement the parser knows.
TEST(ScenarioParse, FormsNameEveryStatement) {
    const auto f = sim::scenario::forms();
    EXPECT_EQ(f.settings.front(), "base NAME");
    EXPECT_NE(std::find(f.actions.begin(), f.actions.end(), "dial IFn DIGITS"), f.actions.end());
    EXPECT_NE(
        std::find(f.expectations.begin(), f.expectations.end(),
                  "expect hears IFn voice-from IFm [lossless|intact] [delay below T] [within T]"),
        f.expectations.end());
    EXPECT_NE(
        std::find(f.expectations.begin(), f.expectations.end(), "expect no voice IFa -> IFb for T"),
        f.expectations.end());
    for (const auto* list : {&f.settings, &f.actions, &f.expectations}) {
        for (const std::string& form : *list) {
            std::string err;
            // The form is parsed with its placeholders, such as IFn, still in it, so an error is
            // no surprise and the result is ignored. What matters is that the message is not one
            // of the two that mean the leading words are unknown.
            sim::scenario::parse(form + "\n", &err);
            EXPECT_EQ(err.find("unknown statement"), std::string::npos) << form;
            EXPECT_EQ(err.find("cannot be expected"), std::string::npos) << form;
        }
    }
    // Every statement the parser knows is on the language's page.
    std::ifstream in(K716_DOCS_DIR "/scenario-language.md");
    ASSERT_TRUE(in);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto* list : {&f.settings, &f.actions, &f.expectations}) {
        for (const std::string& form : *list) {
            // "dial", "expect tone", "expect no voice": the words before the first operand.
            std::size_t end = form.find(' ');
            // The search for the blank starts after "expect " (7 characters) or "expect no " (10),
            // so "expect no voice IFa -> IFb for T" ends at 15 and gives "expect no voice". A form
            // of a single word has no blank: end is npos and substr takes it whole.
            if (form.rfind("expect ", 0) == 0) {
                end = form.find(' ', form.rfind("expect no ", 0) == 0 ? 10 : 7);
            }
            // The backtick ties the match to the start of a code span on the page; no closing one
            // is sought, since operands may follow the words.
            EXPECT_NE(doc.find("`" + form.substr(0, end)), std::string::npos) << form;
        }
    }
}

TEST(ScenarioParse, NamesTheLineOfASyntaxError) {
    // The empty line counts, as does the comment line in the next check, so the number is the one
    // an editor shows.
    EXPECT_EQ(parse_error("lift IF0\n\nlift IF9\n"), "line 3: 'IF9' is not a port (IF0 .. IF3)");
    EXPECT_EQ(parse_error("# c\nexpect tone IF0 purple\n"),
              "line 2: 'purple' is not a tone (none, dial, busy, ringback, congestion)");
    EXPECT_EQ(parse_error("wait 5\n"), "line 1: '5' is not a duration (like 500ms or 2s)");
    // This ports line is well formed; it is refused for standing after an action.
    EXPECT_EQ(parse_error("lift IF0\nports FXS FXS FXO FXO\n"),
              "line 2: settings come before the first action or expectation");
    EXPECT_EQ(parse_error("jump IF0\n"), "line 1: unknown statement 'jump'");
    EXPECT_EQ(parse_error("lift IF0 now\n"), "line 1: unexpected 'now'");
    EXPECT_EQ(parse_error("dial IF0 12x\n"),
              "line 1: '12x' holds a character that is not a DTMF digit");
    EXPECT_EQ(parse_error("say \"open\n"), "line 1: unterminated quoted text");
    EXPECT_EQ(parse_error("fault IF0 transmit rc 4\n"),
              "line 1: only a command can get a return code");
    EXPECT_EQ(parse_error("expect voice IF0 IF1\n"), "line 1: expected '->'");
    EXPECT_EQ(parse_error("flood IF3 10000 event ring present\n"),
              "line 1: '10000' is not a number from 1 to 4096");
    EXPECT_EQ(parse_error("expect no tone IF0 dial for 1s\n"),
              "line 1: 'expect no' is for 'command' and 'voice'");
}

// One number reader for scripts and options: decimal digits (010 is ten, as
// --protocol 010 is), hex after 0x only for a bit mask; a duration is a
// plain decimal with ms or s, nothing that strtod would also take.
TEST(ScenarioParse, NumbersAreDecimalAndDurationsPlainDecimals) {
    // The getter returns a 64-bit value, so configuration fields of different integer types share
    // one table.
    struct read_case {
        const char* setting;
        std::function<std::uint64_t(const sim::card_config&)> value;
        std::uint64_t expected;
    };
    // The leading zeros would show an octal reader: it would make 010 eight and 0255 173. In the
    // last row 0.0004 s is 0.4 ms, which comes out as 0 whole milliseconds, and the unit is
    // accepted in upper case.
    const read_case read[] = {
        {"protocol IF0 010", [](const auto& c) { return c.ports[0].protocol; }, 10},
        {"protocol IF0 0255", [](const auto& c) { return c.ports[0].protocol; }, 255},
        {"config IF2 channels 0x30", [](const auto& c) { return c.ports[2].active_channels; },
         0x30},
        {"config IF2 channels 010", [](const auto& c) { return c.ports[2].active_channels; }, 10},
        {"config IF2 number 010", [](const auto& c) { return c.ports[2].interface_number; }, 10},
        {"ring-cadence 1.5s 0250ms", [](const auto& c) { return c.ring_on_ms; }, 1500},
        {"ring-cadence 1.5s 0250ms", [](const auto& c) { return c.ring_off_ms; }, 250},
        {"ring-cadence 0.0004s 2S", [](const auto& c) { return c.ring_on_ms; }, 0},
    };
    for (const auto& c : read) {
        SCOPED_TRACE(c.setting);
        std::string err;
        auto s = sim::scenario::parse(std::string(c.setting) + "\n", &err);
        ASSERT_TRUE(s.has_value()) << err;
        sim::card_config cfg;
        sim::scenario::apply_settings(*s, cfg);
        EXPECT_EQ(c.value(cfg), c.expected);
    }
    // 0x10 is refused here though channels, a bit mask, takes hex. 256 is plain decimal and fails
    // on range alone, one above the 0255 accepted earlier.
    const char* not_numbers[] = {"0x10", "-1", "+5", "1e2", "1.0", "256", "0x", "1_0", "0b1"};
    for (const char* n : not_numbers) {
        EXPECT_EQ(parse_error(std::string("protocol IF0 ") + n + "\n"),
                  std::string("line 1: '") + n + "' is not a number from 0 to 255")
            << n;
    }
    // strtod would read 0x1p3 as 8 and also take inf, nan, .5 and 5., so a reader built on it
    // would let these through. 86401s is plain in form and is refused for its size, one second
    // more than a day.
    const char* not_durations[] = {"0x1p3s", "1e-400s", "1e3ms", "infs",   "nans", ".5s",
                                   "5.s",    "-1s",     "1,5s",  "86401s", "s",    "0x10ms"};
    for (const char* d : not_durations) {
        EXPECT_EQ(parse_error(std::string("wait ") + d + "\n"),
                  std::string("line 1: '") + d + "' is not a duration (like 500ms or 2s)")
            << d;
    }
}

}  // namespace
