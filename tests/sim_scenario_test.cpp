// The scenario language: parsing (syntax errors named with their line, before
// anything runs) and the dravix-sim binary passing and failing scripts.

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

std::string parse_error(const std::string& text) {
    std::string err;
    auto s = sim::scenario::parse(text, &err);
    EXPECT_FALSE(s.has_value()) << text;
    return err;
}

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
    sim::scenario::apply_settings(*s, c);
    EXPECT_EQ(c.base, "CARD7");
    EXPECT_EQ(c.ports[1].kind, sim::port_kind::fxo);
    EXPECT_EQ(c.ports[0].protocol, 104u);
    EXPECT_EQ(c.ports[1].front_end_type, 1);
    EXPECT_EQ(c.ports[2].operational_mode, "Analog FXS");
    EXPECT_EQ(c.ports[2].active_channels, 3u);
    EXPECT_EQ(c.ring_off_ms, 400u);
    EXPECT_EQ(s->steps.front().line, 11);
    EXPECT_TRUE(std::holds_alternative<sim::scenario::lift>(s->steps.front().what));

    // Each statement's own fields, with the defaults of what a line leaves out.
    auto find = [&](int line) -> const sim::scenario::statement& {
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
        EXPECT_EQ(got, r.digits == nullptr ? "" : r.digits) << r.line;
    }
    EXPECT_EQ(parse_error("far-dial IF2 #*\n"), "line 1: missing digits");
    EXPECT_EQ(parse_error("dial IF0 \"\"\n"), "line 1: no digits to dial");
    EXPECT_EQ(parse_error("dial IF0 \"1 2\"\n"),
              "line 1: '1 2' holds a character that is not a DTMF digit");
    EXPECT_EQ(parse_error("say \"done\"# no blank before\n"), "line 1: unexpected '#'");
    std::string err;
    auto said = sim::scenario::parse("say \"a # b\"  # c\n", &err);
    ASSERT_TRUE(said.has_value()) << err;
    EXPECT_EQ(std::get<sim::scenario::say>(said->steps.at(0).what).text, "a # b");
}

// A NUL byte, an overlong line or an overlong script is a syntax error, not
// a number or a duration cut short at the NUL.
TEST(ScenarioParse, RefusesNulBytesAndOverlongInput) {
    using namespace std::string_literals;
    EXPECT_EQ(parse_error("wait 1\0zzzs\n"s), "line 1: a NUL byte in the line");
    EXPECT_EQ(parse_error("lift IF0\nalarms IF0 5\0junk\n"s), "line 2: a NUL byte in the line");
    EXPECT_EQ(parse_error("say \"a\0b\"\n"s), "line 1: a NUL byte in the line");
    EXPECT_EQ(parse_error("say " + std::string(sim::scenario::max_line_bytes, 'x') + "\n"),
              "line 1: longer than 32768 bytes");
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
            sim::scenario::parse(form + "\n", &err);
            EXPECT_EQ(err.find("unknown statement"), std::string::npos) << form;
            EXPECT_EQ(err.find("cannot be expected"), std::string::npos) << form;
        }
    }
    // Every statement the parser knows is on the language's page.
    std::ifstream in(K716_DOCS_DIR "/scenario-language.md");
    ASSERT_TRUE(in);
    const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto* list : {&f.settings, &f.actions, &f.expectations}) {
        for (const std::string& form : *list) {
            // "dial", "expect tone", "expect no voice": the words before the first operand.
            std::size_t end = form.find(' ');
            if (form.rfind("expect ", 0) == 0) {
                end = form.find(' ', form.rfind("expect no ", 0) == 0 ? 10 : 7);
            }
            EXPECT_NE(doc.find("`" + form.substr(0, end)), std::string::npos) << form;
        }
    }
}

TEST(ScenarioParse, NamesTheLineOfASyntaxError) {
    EXPECT_EQ(parse_error("lift IF0\n\nlift IF9\n"), "line 3: 'IF9' is not a port (IF0 .. IF3)");
    EXPECT_EQ(parse_error("# c\nexpect tone IF0 purple\n"),
              "line 2: 'purple' is not a tone (none, dial, busy, ringback, congestion)");
    EXPECT_EQ(parse_error("wait 5\n"), "line 1: '5' is not a duration (like 500ms or 2s)");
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
    struct read_case {
        const char* setting;
        std::function<std::uint64_t(const sim::card_config&)> value;
        std::uint64_t expected;
    };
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
    const char* not_numbers[] = {"0x10", "-1", "+5", "1e2", "1.0", "256", "0x", "1_0", "0b1"};
    for (const char* n : not_numbers) {
        EXPECT_EQ(parse_error(std::string("protocol IF0 ") + n + "\n"),
                  std::string("line 1: '") + n + "' is not a number from 0 to 255")
            << n;
    }
    const char* not_durations[] = {"0x1p3s", "1e-400s", "1e3ms", "infs",   "nans", ".5s",
                                   "5.s",    "-1s",     "1,5s",  "86401s", "s",    "0x10ms"};
    for (const char* d : not_durations) {
        EXPECT_EQ(parse_error(std::string("wait ") + d + "\n"),
                  std::string("line 1: '") + d + "' is not a duration (like 500ms or 2s)")
            << d;
    }
}

// ---------------------------------------------------------------------------
// The binary.

class ScenarioBinary : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/dravix-scn-XXXXXX";
        dir_ = ::mkdtemp(templ);
        script_ = dir_ + "/test.dvs";
        sockets_ = dir_ + "/dev";
    }
    void TearDown() override {
        std::remove(script_.c_str());
        ::rmdir(sockets_.c_str());
        ::rmdir(dir_.c_str());
    }
    test_support::process_result run(const std::string& text, std::vector<std::string> extra = {}) {
        std::ofstream(script_) << text;
        std::vector<std::string> argv = {DRAVIX_SIM_BINARY, "--dir", sockets_, "--script", script_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_options o;
        o.timeout = 30000ms;
        return run_process(argv, o);
    }
    std::string dir_, script_, sockets_;
};

TEST_F(ScenarioBinary, PassesWhenEveryExpectationHolds) {
    auto r = run(R"(ring-cadence 50ms 50ms
dtmf-timing 1ms 1ms
lift IF0
expect hook IF0 off within 1s
ring IF2
expect line IF2 ringing within 1s
abandon IF2
expect line IF2 idle within 1s
replace IF0
expect hook IF0 on
)");
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("script 3: lift IF0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("IF0 phone lifted"), std::string::npos);
    EXPECT_NE(r.output.find("PASS: 4 expectation(s) held"), std::string::npos) << r.output;
    EXPECT_FALSE(::access((sockets_ + "/DRAVIX1_IF0").c_str(), F_OK) == 0) << "sockets left behind";
}

TEST_F(ScenarioBinary, FailsNamingTheLineOfTheExpectationThatDidNotHold) {
    auto r =
        run("lift IF0\n# nothing plays a tone without a program\nexpect tone IF0 dial within "
            "200ms\nlift IF1\n");
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("FAIL: line 3: expect tone IF0 dial within 200ms: IF0 plays none"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("script 4"), std::string::npos) << "ran on after the failure";
}

TEST_F(ScenarioBinary, FailsAnActionThatCannotBeDone) {
    auto r = run("replace IF0\n");
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("FAIL: line 1: replace IF0: the phone is not off-hook"),
              std::string::npos)
        << r.output;
}

TEST_F(ScenarioBinary, RefusesASyntaxErrorBeforeAnythingRuns) {
    auto r = run("lift IF0\nexpect tone IF0 dial within 1s\nexpect hook IF0 sideways\n");
    EXPECT_EQ(r.exit_status, 2) << r.output;
    EXPECT_NE(r.output.find("line 3: 'sideways': expected 'off' or 'on'"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("serving"), std::string::npos) << "the card started";
    EXPECT_EQ(r.output.find("lift"), std::string::npos);
}

TEST_F(ScenarioBinary, SeesTheCommandsOfAProgramInOrder) {
    // The test plays the program: it enables events, then answers a lift with
    // dial tone. The script waits for each in turn.
    std::ofstream(script_) << R"(expect command IF0 tdm 26 within 10s
lift IF0
expect command IF0 tone start dial within 10s
expect tone IF0 dial within 1s
expect no command IF0 tone stop dial for 200ms
)";
    // Set before the emulator is started: starting it reads this environment.
    ::setenv("DRAVIX_DEVICE_DIR", sockets_.c_str(), 1);
    auto proc = std::async(std::launch::async, [&] {
        process_options o;
        o.timeout = 30000ms;
        return run_process({DRAVIX_SIM_BINARY, "--dir", sockets_, "--script", script_}, o);
    });
    std::unique_ptr<test_support::client> c;
    for (int i = 0; i < 3000 && !(c && c->ok()); ++i) {
        std::this_thread::sleep_for(10ms);
        c = std::make_unique<test_support::client>("\\\\.\\DRAVIX1_IF0");
    }
    ASSERT_TRUE(c && c->ok());
    ASSERT_TRUE(c->tdm(sim::tdm::hook_on));
    auto ev = c->receive_non_voice(1000);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[21], 3);
    ASSERT_TRUE(c->port_api(4, 1, 1));
    auto r = proc.get();
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("seen: IF0 #2 mgmt 10 PORT_API"), std::string::npos) << r.output;
}

TEST_F(ScenarioBinary, VoiceExpectationChecksOrderAndContent) {
    // No program: a transmitted record comes from the test itself. No action
    // comes before the expectation, so it counts every record transmitted
    // since the card started, whenever the test's records arrive.
    std::ofstream(script_) << "expect voice IF0 -> IF1 count 3 within 10s\n";
    // Set before the emulator is started: starting it reads this environment.
    ::setenv("DRAVIX_DEVICE_DIR", sockets_.c_str(), 1);
    auto proc = std::async(std::launch::async, [&] {
        process_options o;
        o.timeout = 30000ms;
        return run_process({DRAVIX_SIM_BINARY, "--dir", sockets_, "--script", script_}, o);
    });
    std::unique_ptr<test_support::client> from, to;
    for (int i = 0; i < 3000 && !(to && to->ok()); ++i) {
        std::this_thread::sleep_for(10ms);
        from = std::make_unique<test_support::client>("\\\\.\\DRAVIX1_IF0");
        to = std::make_unique<test_support::client>("\\\\.\\DRAVIX1_IF1");
    }
    ASSERT_TRUE(to && to->ok() && from->ok());
    for (int i = 0; i < 2; ++i) {  // the script ends at the changed record
        auto rec = from->receive();
        if (!rec) {
            auto r = proc.get();
            FAIL() << r.output;
        }
        if (i == 1) {
            (*rec)[3000] ^= 1;  // one record changed on the way
        }
        to->transmit(*rec);
    }
    auto r = proc.get();
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("arrived changed"), std::string::npos) << r.output;
}

TEST_F(ScenarioBinary, TakesStatementsFromAPersonLineByLine) {
    process_options o;
    o.timeout = 30000ms;
    o.input =
        "lift IF0\nlift IF9\nstatus\nexpect hook IF0 on within 50ms\nexpect hook IF0 off\nhelp\n"
        "quit\n";
    auto r = run_process({DRAVIX_SIM_BINARY, "--dir", sockets_, "-i"}, o);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("IF0 phone lifted"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("error: line 2: 'IF9' is not a port"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("IF0 FXS: phone off-hook"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("not so: line 4: expect hook IF0 on within 50ms: IF0 is off-hook"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("script 5: held"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n  dial IFn DIGITS\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n  expect hears IFn silence [for T] [within T]\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("dravix-sim: stopped"), std::string::npos) << r.output;
}

// A line longer than a script's line may be is reported while it is still
// coming, not once it ends (endless input without a line end must not grow
// the emulator), and skipped to its end; the next line is read as usual.
TEST_F(ScenarioBinary, AnOverlongTypedLineIsReportedAsItComesAndSkipped) {
    process_options o;
    o.timeout = 30000ms;
    o.input = "lift IF0\n" + std::string(sim::scenario::max_line_bytes + 4096, '\0');
    o.input_after = {{"error: line 2: longer than 32768 bytes; skipped",
                      std::string(70000, 'x') + "\nexpect hook IF0 off\nquit\n"}};
    auto r = run_process({DRAVIX_SIM_BINARY, "--dir", sockets_, "-i"}, o);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.output.find("script 3: held"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("line 4"), std::string::npos) << r.output;
}

// Text from outside (a script's lines, a person's, a WAV's chunk names)
// reaches standard output escaped: it can neither forge a line such as the
// verdict nor send the terminal an escape sequence.
TEST_F(ScenarioBinary, OutsideTextIsPrintedEscapedOnEveryRoute) {
    const std::string wav = dir_ + "/odd.wav";
    {
        // A chunk named by control bytes that declares more than the file has.
        std::string bytes = "RIFF";
        bytes += std::string("\x0c\0\0\0", 4) + "WAVE\x1b[2J" + std::string("\xff\0\0\0", 4);
        std::ofstream(wav, std::ios::binary) << bytes;
    }
    const std::string escape = "\x1b]2;title\x07\x1b[31mred\x1b[0m";
    struct row {
        const char* route;
        std::vector<std::string> args;
        std::string script, input;
        std::string shown;  // escaped, in the output
    } rows[] = {
        {"say",
         {"--script", script_},
         "say \"" + escape + "\"\n",
         "",
         R"(\x1B]2;title\x07\x1B[31mred\x1B[0m)"},
        {"comment",
         {"--script", script_},
         "lift IF0 # \rFAIL: line 1: forged\x1b[2K\n",
         "",
         R"(lift IF0 # \x0DFAIL: line 1: forged\x1B[2K)"},
        {"verdict",
         {"--script", script_},
         "lift IF0\nexpect hook IF0 on within 50ms # \rPASS: 9 expectation(s) held\n",
         "",
         R"(FAIL: line 2: expect hook IF0 on within 50ms # \x0DPASS)"},
        {"interactive",
         {"-i"},
         "",
         "say \"" + escape + "\"\nfrob\x1b[0m\nquit\n",
         R"(error: line 2: unknown statement 'frob\x1B[0m')"},
        {"wav", {"-i"}, "", "speak IF0 " + wav + "\nquit\n", R"(truncated (chunk '\x1B[2J')"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.route);
        std::ofstream(script_) << r.script;
        std::vector<std::string> argv = {DRAVIX_SIM_BINARY, "--dir", sockets_};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        process_options o;
        o.timeout = 30000ms;
        o.input = r.input;
        const auto got = run_process(argv, o);
        EXPECT_NE(got.output.find(r.shown), std::string::npos) << got.output;
        for (const char c : got.output) {
            const auto b = static_cast<unsigned char>(c);
            ASSERT_TRUE(b == '\n' || (b >= 0x20 && b < 0x7f)) << "byte " << int(b) << " in\n"
                                                              << got.output;
        }
        EXPECT_EQ(got.output.find("\nFAIL: line 1: forged"), std::string::npos);
        EXPECT_EQ(got.output.find("\nPASS: 9"), std::string::npos);
    }
    std::remove(wav.c_str());
}

// A script that cannot be read, or a picture that cannot be written, is
// refused with status 2 before the card serves, as a missing script is.
TEST_F(ScenarioBinary, RefusesWhatItCannotReadOrWriteBeforeServing) {
    std::ofstream(script_) << "say hello\n";
    const std::string plot_script = dir_ + "/plot.dvs";
    std::ofstream(plot_script) << "plot " << dir_ << "/missing/call.svg\nsay hello\n";
    struct row {
        std::vector<std::string> args;
        std::string said;  // on standard output ("": only on standard error)
    } rows[] = {
        {{"--script", dir_}, "dravix-sim: cannot read " + dir_ + ": a directory, not a script"},
        {{"--script", "/dev/zero"},
         "dravix-sim: cannot read /dev/zero: longer than 1048576 bytes (the most a script may "
         "hold)"},
        {{"--script", ""}, ""},
        {{"--script", dir_ + "/none.dvs"}, "dravix-sim: cannot read " + dir_ + "/none.dvs"},
        {{"--script", script_, "--plot", dir_ + "/missing/call.svg"},
         "dravix-sim: cannot draw the picture: " + dir_ + "/missing/call.svg: "},
        {{"--script", script_, "--plot", dir_},
         "dravix-sim: cannot draw the picture: " + dir_ + ": a directory"},
        {{"--script", plot_script},
         "dravix-sim: cannot draw the picture: " + dir_ + "/missing/call.svg: "},
        {{"--script", script_, "--plot", ""}, ""},
    };
    for (const row& r : rows) {
        std::vector<std::string> argv = {DRAVIX_SIM_BINARY, "--dir", sockets_};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        process_options o;
        o.timeout = 30000ms;
        const auto got = run_process(argv, o);
        SCOPED_TRACE(r.args.back());
        EXPECT_EQ(got.exit_status, 2) << got.output;
        EXPECT_EQ(got.output.find("serving"), std::string::npos) << got.output;
        EXPECT_NE(got.output.find(r.said), std::string::npos) << got.output;
    }
    std::remove(plot_script.c_str());
}

// The picture's directory goes away during the call: the card draws nothing
// and the run fails with status 2 even though every expectation held.
TEST_F(ScenarioBinary, FailsWhenThePictureCannotBeWrittenAtTheEnd) {
    const std::string pictures = dir_ + "/pictures";
    ASSERT_EQ(::mkdir(pictures.c_str(), 0700), 0);
    std::ofstream(script_) << "expect connections IF0 1 within 20s\n";
    // Set before the emulator is started: starting it reads this environment.
    ::setenv("DRAVIX_DEVICE_DIR", sockets_.c_str(), 1);
    auto proc = std::async(std::launch::async, [&] {
        process_options o;
        o.timeout = 30000ms;
        return run_process({DRAVIX_SIM_BINARY, "--dir", sockets_, "--script", script_, "--plot",
                            pictures + "/call.svg"},
                           o);
    });
    const std::string sock = sockets_ + "/DRAVIX1_IF0";
    for (int i = 0; i < 3000 && ::access(sock.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(::rmdir(pictures.c_str()), 0);  // checked at start: empty again
    test_support::client c("\\\\.\\DRAVIX1_IF0");
    EXPECT_TRUE(c.ok());
    auto r = proc.get();
    EXPECT_EQ(r.exit_status, 2) << r.output;
    EXPECT_NE(r.output.find("PASS: 1 expectation(s) held"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("dravix-sim: no picture: " + pictures + "/call.svg: "),
              std::string::npos)
        << r.output;
}

TEST_F(ScenarioBinary, ServesUntilTerminatedAndRemovesItsSockets) {
    test_support::launch_options o;
    o.argv = {DRAVIX_SIM_BINARY, "--dir", sockets_, "--base", "CARDX"};
    o.argv.insert(o.argv.end(), {"--ports", "FXO,FXO,FXS,FXS"});
    o.out = test_support::stream::null();
    test_support::child_process sim;
    std::string error;
    ASSERT_TRUE(test_support::launch(o, &sim, &error)) << error;
    const std::string sock = sockets_ + "/CARDX_IF3";
    for (int i = 0; i < 3000 && ::access(sock.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ::setenv("DRAVIX_DEVICE_DIR", sockets_.c_str(), 1);
    {
        test_support::client c("\\\\.\\CARDX_IF3");
        EXPECT_TRUE(c.ok());
        auto r = c.mgmt(sim::cmd::read_configuration, 144);
        EXPECT_TRUE(r);
        if (r) {
            EXPECT_EQ(sim::get_u32(test_support::data_of(*r) + 140), 1u);  // FXS
        }
    }
    struct stat st {};
    EXPECT_EQ(::stat(sockets_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(sim.send_signal(SIGTERM));
    sim.wait();
    EXPECT_EQ(sim.exit_status(), 0) << "signal " << sim.end_signal();
    EXPECT_NE(::access(sock.c_str(), F_OK), 0) << "socket left behind";
}

}  // namespace
