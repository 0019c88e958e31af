// The k716 binary against the dravix-sim binary: whole calls, faults during
// a call, line diagnostics, the Wine test driver and every example scenario,
// with the real one-second pauses (e2e_support.h).

#include "e2e_support.h"

namespace {

using namespace test_support::e2e;

// FXS0 calls FXS1: dial tone, ring-back and ringing, the answer, voice both
// ways (checked by the scenario), 's' during the call, the caller hangs up and
// the other phone hears congestion tone until it hangs up and is reset.
TEST(E2eCall, InternalCallWithTheStateShownAndBothHangingUp) {
    duet_options o;
    o.script = scenario("internal_call.dvs");
    o.steps = when_waiting("DRAVIX1", "", true);
    const std::string answered = handled(1, ring_trip, dialing, connected) + handled(1, off_hook);
    o.steps.push_back(on_program(handled(0, digit('3', false)), "", true));
    o.steps.push_back(on_program(answered));
    o.steps.push_back(on_emulator("in call", "s"));
    o.steps.push_back(on_program(state_shown(connected, 3), "", true));
    o.steps.push_back(on_emulator("call over"));
    o.steps.push_back(on_program(handled(1, on_hook), "q"));
    auto r = run(o);
    expect_clean_run(r, 0);

    EXPECT_EQ(normalised(r.program.output),
              startup() + handled(0, off_hook) + handled(0, digit('3', true), reset, dialing) +
                  handled(0, digit('3', false)) + answered + state_shown(connected, 3) +
                  handled(0, on_hook, connected, reset) + handled(1, on_hook) + shutdown())
        << r.report();

    auto commands = started_commands();
    append(commands, {"IF0 tone start dial", "IF0 tone stop dial", "IF0 tone start ringback",
                      "IF1 ring start", "IF0 tone stop ringback", "IF1 ring stop"});
    append(commands, reset_fxs(0));
    append(commands, {"IF1 tone start congestion"});
    append(commands, reset_fxs(1));
    append(commands, shutdown_commands());
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

// Dialling 3 while the other phone is off-hook: busy tone for the digit's
// present event and again for its stop event; the state stays at reset.
TEST(E2eCall, BusyWhenTheOtherPhoneIsOffHook) {
    duet_options o;
    o.script = scenario("busy.dvs");
    o.steps = when_waiting("DRAVIX1", "", true);
    o.steps.push_back(on_emulator("busy heard"));
    o.steps.push_back(on_program(handled(0, digit('3', false)), "q"));
    auto r = run(o);
    expect_clean_run(r, 0);

    EXPECT_EQ(normalised(r.program.output),
              startup() + handled(1, off_hook) + handled(0, off_hook) +
                  handled(0, digit('3', true)) + handled(0, digit('3', false)) + shutdown())
        << r.report();
    auto commands = started_commands();
    append(commands, {"IF1 tone start dial", "IF0 tone start dial", "IF0 tone start busy",
                      "IF0 tone start busy"});
    append(commands, shutdown_commands());
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

// Dialling 9 takes the line off-hook and bridges FXS0 with it (voice both
// ways, checked by the scenario); FXS0 hanging up puts the line back on-hook.
TEST(E2eCall, OutgoingCallOnTheLine) {
    duet_options o;
    o.script = scenario("outgoing_call.dvs");
    o.steps = when_waiting("DRAVIX1", "", true);
    o.steps.push_back(on_emulator("line released"));
    o.steps.push_back(on_program(handled(0, on_hook, on_the_line, reset), "q"));
    auto r = run(o);
    expect_clean_run(r, 0);

    EXPECT_EQ(normalised(r.program.output),
              startup() + handled(0, off_hook) + handled(0, digit('9', true), reset, on_the_line) +
                  handled(0, digit('9', false)) + handled(0, on_hook, on_the_line, reset) +
                  shutdown())
        << r.report();
    auto commands = started_commands();
    append(commands, {"IF0 tone start dial", "IF2 tdm 34", "IF0 tone stop dial", "IF2 tdm 35"});
    append(commands, shutdown_commands());
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

// A line call with events on every port all through it (the other phone
// lifted, dialling and replaced, digits through the call both ways, the other
// line ringing): the switch handles each and changes nothing, and the
// scenario holds the call intact both ways (every frame the program relayed
// heard once and in order) at a short delay.
TEST(E2eCall, EventsDuringALineCallTakeNoVoiceFrame) {
    duet_options o;
    o.script = scenario("voice_call.dvs");
    o.timeout = std::chrono::seconds(180);
    o.steps = when_waiting("DRAVIX1", "", true);
    const std::string other_phone = handled(1, off_hook) + handled(1, digit('3', true)) +
                                    handled(1, digit('3', false)) + handled(1, on_hook);
    const std::string through = handled(0, digit('5', true)) + handled(0, digit('5', false)) +
                                handled(0, digit('#', true)) + handled(0, digit('#', false));
    const std::string far_end = handled(2, digit('7', true)) + handled(2, digit('7', false)) +
                                handled(2, digit('0', true)) + handled(2, digit('0', false));
    const std::string other_line = handled(3, ring_present) + handled(3, ring_stop);
    o.steps.push_back(on_program(handled(0, digit('9', false)), "", true));
    o.steps.push_back(on_program(other_phone, "", true));
    o.steps.push_back(on_program(through, "", true));
    o.steps.push_back(on_program(far_end, "", true));
    o.steps.push_back(on_program(other_line, "", true));
    o.steps.push_back(on_emulator("line released"));
    o.steps.push_back(on_program(handled(0, on_hook, on_the_line, reset), "q"));
    auto r = run(o);
    expect_clean_run(r, 0);

    EXPECT_EQ(normalised(r.program.output),
              startup() + handled(0, off_hook) + handled(0, digit('9', true), reset, on_the_line) +
                  handled(0, digit('9', false)) + other_phone + through + far_end + other_line +
                  handled(0, on_hook, on_the_line, reset) + shutdown())
        << r.report();
    auto commands = started_commands();
    append(commands, {"IF0 tone start dial", "IF2 tdm 34", "IF0 tone stop dial", "IF2 tdm 35"});
    append(commands, shutdown_commands());
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

// The line rings: FXS0 rings, through the line's silence too, and answers;
// the line is taken and bridged with FXS0. 'q' during the call stops and
// closes every port without a tone, ring or hook command, and the line stays
// off-hook.
TEST(E2eCall, IncomingCallThenQuitDuringIt) {
    duet_options o;
    o.script = scenario("incoming_call.dvs");
    o.steps = when_waiting("DRAVIX1", "", true);
    o.steps.push_back(on_program(handled(2, ring_stop), "", true));
    o.steps.push_back(on_emulator("in call"));
    o.steps.push_back(on_program(handled(0, off_hook), "q"));
    auto r = run(o);
    expect_clean_run(r, 0);

    EXPECT_EQ(normalised(r.program.output),
              startup() + handled(2, ring_present, reset, pstn_ringing) + handled(2, ring_stop) +
                  handled(0, ring_trip, pstn_ringing, on_the_line) + handled(0, off_hook) +
                  shutdown())
        << r.report();
    auto commands = started_commands();
    append(commands, {"IF0 ring start", "IF0 ring stop", "IF2 tdm 34"});
    append(commands, shutdown_commands());
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
    // From the key on: only the event disables and the handle counts.
    EXPECT_EQ(card_commands(r.emulator.output, ": in call\n"), shutdown_commands()) << r.report();
}

// The driver dies during a call (the emulator is killed): every port's
// receive fails with its message and its thread ends; the state stays as it
// was; 'q' then stops every port, whose event-disable commands fail with the
// sender's message and take no pause, and destroys them, each handle count
// failing; the program ends with status 0.
TEST(E2eFaults, EmulatorKilledDuringACall) {
    duet_options o;
    o.script = scenario("killed_in_call.dvs");
    o.timeout = std::chrono::seconds(120);
    o.steps = when_waiting("DRAVIX1", "", true);
    const std::string answered = handled(1, ring_trip, dialing, connected) + handled(1, off_hook);
    o.steps.push_back(on_program(handled(0, digit('3', false)), "", true));
    o.steps.push_back(on_program(answered));
    duet_step kill = on_emulator("in call");
    kill.kill_emulator = true;
    o.steps.push_back(kill);
    auto rx_end = [](int n) { return "\n" + device("DRAVIX1", n) + ": RxThreadFunc() - end\n"; };
    for (int n = 0; n < 4; ++n) {
        o.steps.push_back({side::program, rx_end(n), n == 3 ? "s" : "", false, true});
    }
    o.steps.push_back(on_program(state_shown(connected, 3), "q"));
    auto r = run(o);
    EXPECT_TRUE(r.failure.empty()) << r.failure << r.report();
    EXPECT_EQ(r.program.exit_status, 0) << r.report();
    EXPECT_EQ(r.program_errors, "");
    EXPECT_TRUE(r.emulator.timed_out);  // killed

    const std::string before = startup() + handled(0, off_hook) +
                               handled(0, digit('3', true), reset, dialing) +
                               handled(0, digit('3', false)) + answered;
    const std::string send_failed = "Error: tdmv_api_ioctl(): DeviceIoControl failed!!\n";
    std::string after = state_shown(connected, 3);
    for (int n : {2, 0, 3, 1}) {
        after += "Stopping.\n" + send_failed;
        if (n < 2) {
            after += send_failed + send_failed;
        }
    }
    after += "main::cleanup::\n";
    for (int i = 0; i < 4; ++i) {
        after +=
            "velkor_interface::cleanup()\n"
            "Error:Error: command GET_OPEN_HANDLES_COUNTER failed!\n"
            "Closing hGeneralCommands.\n"
            "Closing hRxTx.\n";
    }
    const std::string out = normalised(r.program.output, "DRAVIX1", true);
    ASSERT_GE(out.size(), before.size() + after.size()) << r.report();
    EXPECT_EQ(out.substr(0, before.size()), before) << r.report();
    EXPECT_EQ(out.substr(out.size() - after.size()), after) << r.report();
    // Between them, in whatever order the four threads got there: each
    // port's end line and four receive failures.
    std::string middle = out.substr(before.size(), out.size() - before.size() - after.size());
    for (int n = 0; n < 4; ++n) {
        const std::size_t at = middle.find(rx_end(n));
        ASSERT_NE(at, std::string::npos) << "IF" << n << "\n" << r.report();
        middle.erase(at, rx_end(n).size());
    }
    const std::string receive_failed = "Error:receive() failed!! Check messages log.\n";
    EXPECT_EQ(middle, receive_failed + receive_failed + receive_failed + receive_failed)
        << r.report();

    // The card saw the call's commands and nothing after its death.
    auto commands = started_commands();
    append(commands, {"IF0 tone start dial", "IF0 tone stop dial", "IF0 tone start ringback",
                      "IF1 ring start", "IF0 tone stop ringback", "IF1 ring stop"});
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

// k716-diag: one operation on one port, its whole output, and what reached
// the card.
TEST(E2eDiag, SetsTheRbsBitsOfAChannel) {
    duet_options o;
    o.program_args = {"DRAVIX1_IF0", "rbs", "set", "7", "0x0A"};
    o.script =
        "expect command IF0 mgmt 94 within 60s\n"
        "expect connections IF0 0 within 30s\n";
    o.timeout = std::chrono::seconds(60);
    auto r = run(o, K716_DIAG_BINARY);
    expect_clean_run(r, 0);

    EXPECT_EQ(r.program.output, printout("DRAVIX1", fxs(0)) +
                                    "**** WAN_SET_RBS_BITS OK ****\n"
                                    "Channel: 7, TX RBS: A:0 B:1 C:0 D:1\n" +
                                    port_cleanup)
        << r.report();
    auto commands = identified(0);
    append(commands, {"IF0 mgmt 94", "IF0 mgmt 11"});
    EXPECT_EQ(card_commands(r.emulator.output), commands) << r.report();
}

#ifdef K716_WINE_RUNNER
// The test driver that carries the Windows build's devices under Wine
// (tests/wine/driver), seen from a Windows program with overlapped handles
// (tests/wine/driver_probe.cpp): cancelling a pending receive fails it, the
// request queued behind it and every later request on that handle, none of
// which reaches the card; on another handle a request queued behind a pending
// receive reaches the card only once the receive has completed.
TEST(E2eWineDriver, QueuedRequestsAndCancelling) {
    duet_options o;
    o.script =
        "expect connections IF0 1 within 60s\n"
        "voice IF0 pause\n"
        "voice IF1 pause\n"
        "say \"set\"\n"
        "expect command IF3 mgmt 87 within 60s   # go-ahead: IF1's requests wait\n"
        "say \"before\"\n"
        "inject IF1 event hook 1\n"
        "expect command IF1 mgmt 96 within 30s\n"
        "expect connections IF1 0 within 60s\n"
        "expect connections IF0 0 within 60s\n";
    o.steps = {on_emulator(": set\n", "g"),
               on_program("IF1: receive pending, management queued\n", "", true)};
    auto r = run(o, K716_DRIVER_PROBE);
    expect_clean_run(r, 0);

    EXPECT_EQ(r.program.output,
              "IF0 opened\n"
              "first handle: receive pending, management queued\n"
              "cancelled: receive cancelled, management failed, next request failed\n"
              "IF1: receive pending, management queued\n"
              "IF1: receive done, management done, protocol 132\n")
        << r.report();
    const std::vector<std::string> only_the_second{"IF1 mgmt 96"};
    EXPECT_EQ(card_commands(r.emulator.output), only_the_second) << r.report();
    EXPECT_EQ(card_commands(r.emulator.output, ": before\n"), only_the_second) << r.report();
}
#endif

}  // namespace

// ---------------------------------------------------------------------------
// The examples (examples/*.dvs) beside the real program: each call holds,
// what its phones hear included (tones by frequency and cadence, each side's
// voice at the other, silence). The demo's script gets its keys as the demo
// gives them.

using namespace test_support::e2e;

struct example_case {
    const char* file;
    std::vector<duet_step> steps;
};

void PrintTo(const example_case& c, std::ostream* os) {
    *os << c.file;
}

class E2eExamples : public ::testing::TestWithParam<example_case> {};

TEST_P(E2eExamples, HoldsBesideTheProgram) {
    std::ifstream in(std::string(K716_EXAMPLES_DIR) + "/" + GetParam().file);
    std::stringstream text;
    text << in.rdbuf();
    duet_options o;
    o.script = text.str();
    ASSERT_FALSE(o.script.empty()) << GetParam().file;
    o.steps = GetParam().steps;
    auto r = run(o);
    EXPECT_TRUE(r.failure.empty()) << r.failure << r.report();
    EXPECT_EQ(r.emulator.exit_status, 0) << r.report();
    EXPECT_NE(r.emulator.output.find("\nPASS: "), std::string::npos) << r.report();
}

INSTANTIATE_TEST_SUITE_P(
    Examples, E2eExamples,
    ::testing::Values(example_case{"internal_call.dvs", {on_emulator("\nPASS: ", "q")}},
                      example_case{"outgoing_call.dvs", {on_emulator("\nPASS: ", "q")}},
                      example_case{"incoming_call.dvs", {on_emulator("\nPASS: ", "q")}},
                      example_case{"faults.dvs", {on_emulator("\nPASS: ", "q")}},
                      example_case{
                          "demo_call.dvs",
                          {on_emulator("show state", "s"), on_emulator("call over", "q")}}),
    [](const ::testing::TestParamInfo<example_case>& i) {
        std::string n = i.param.file;
        return n.substr(0, n.find('.'));
    });
