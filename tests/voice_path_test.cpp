// The voice path through the running switch on the emulated card, judged by
// what the ports hear: every frame one side says reaches the other side once,
// in order, at one steady delay, and DTMF dialled through a line call (by the
// phone, and by the line's far end) is heard whole on the other side, digit
// for digit, by the card's own detector.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "base/app.h"
#include "sim/scenario/scenario.h"
#include "support/console_capture.h"
#include "support/keys_heard.h"
#include "support/running_switch.h"

namespace {

using namespace std::chrono_literals;
using test_support::FXO0;
using test_support::FXS0;
using test_support::FXS1;
using test_support::keys_heard;

class VoicePath : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sw_.start(&error)) << error;
        sim::card::listener heard;
        heard.frame = [this](const sim::audio::frame_audio& f) {
            at_line_.frame(f);
            at_phone_.frame(f);
        };
        listener_ = card().listen(std::move(heard));
    }
    void TearDown() override {
        card().unlisten(listener_);
        sw_.stop();
    }
    sim::card& card() { return sw_.card(); }

    // FXS0 lifts and dials 9: on the line of FXO0.
    void call_out() {
        ASSERT_TRUE(sw_.lift(FXS0));
        ASSERT_TRUE(card().wait_for_tone(FXS0, sim::tone::dial, 10s));
        ASSERT_TRUE(sw_.dial(FXS0, "9"));
        ASSERT_TRUE(card().wait_until(
            [&] {
                return switch_state.load() == SW_ST_FXS_PORT0_TO_FXO_PORT0 &&
                       card().line(FXO0) == sim::line_state::connected;
            },
            10s));
        ASSERT_TRUE(sw_.settle(10s));
    }

    test_support::console_capture console_;  // the switch's output, out of the way
    test_support::running_switch sw_;
    keys_heard at_line_{FXO0};  // what the line's far end hears
    keys_heard at_phone_{FXS0};
    int listener_ = 0;
};

TEST_F(VoicePath, DigitsDialledThroughALineCallAreHeardWholeOnTheOtherSide) {
    call_out();
    const std::string keypad = "0123456789*#ABCD";
    const std::string before_line = at_line_.keys();
    ASSERT_TRUE(sw_.dial(FXS0, keypad));  // 40 ms on, 40 ms off each
    EXPECT_TRUE(card().wait_until([&] { return at_line_.keys() == before_line + keypad; }, 10s))
        << "the far end heard " << at_line_.keys().substr(before_line.size());

    const std::string before_phone = at_phone_.keys();
    sw_.expect_events(2 * keypad.size());
    ASSERT_TRUE(card().line_dial(FXO0, keypad));
    EXPECT_TRUE(card().wait_until([&] { return at_phone_.keys() == before_phone + keypad; }, 10s))
        << "the phone heard " << at_phone_.keys().substr(before_phone.size());
}

// A call with events all through it on every port (the other phone lifted,
// dialling and replaced, the other line ringing, digits on both sides of the
// call): voice crosses both ways without a frame lost, repeated or out of
// order, and reaches no other port. (Whether the delay stays one figure
// depends on the program keeping up in time, which a loaded machine does not
// promise: k716_voice_call measures that.)
TEST_F(VoicePath, EventsDuringACallTakeNoVoiceFrame) {
    call_out();
    // Three seconds of call at least, whatever the machine's speed.
    auto heard = [&] {
        std::uint64_t least = 0;
        for (const auto& s : card().voice_report()) {
            least = least == 0 ? s.heard : std::min(least, s.heard);
        }
        return least;
    };
    for (int round = 0; round < 3 || heard() < 150; ++round) {
        ASSERT_TRUE(sw_.lift(FXS1));
        ASSERT_TRUE(sw_.dial(FXS1, "3"));
        ASSERT_TRUE(sw_.replace(FXS1));
        ASSERT_TRUE(sw_.dial(FXS0, "5#"));
        sw_.expect_events(2);
        ASSERT_TRUE(card().line_dial(FXO0, "7"));
        ASSERT_TRUE(card().line_ring(3));
        ASSERT_TRUE(card().line_abandon(3));
        ASSERT_TRUE(sw_.settle(10s));
    }
    ASSERT_EQ(switch_state.load(), SW_ST_FXS_PORT0_TO_FXO_PORT0);
    for (const auto& s : card().voice_report()) {
        SCOPED_TRACE(sim::audio::describe(s));
        ASSERT_TRUE((s.from == FXS0 && s.to == FXO0) || (s.from == FXO0 && s.to == FXS0));
        EXPECT_TRUE(s.clean());
        EXPECT_GE(s.heard, 150u);
        EXPECT_EQ(s.stretches, 1u);
    }
    EXPECT_EQ(card().voice_report().size(), 2u);
}

// The scenario's `lossless` holds a clean call, and fails one whose talker
// went silent for a moment (its frames never queued: lost on the way).
TEST_F(VoicePath, LosslessHoldsACleanCallAndFailsOneThatLostFrames) {
    call_out();
    auto run = [&](const std::string& text) {
        std::string error;
        auto script = sim::scenario::parse(text, &error);
        EXPECT_TRUE(script) << error;
        return script ? sim::scenario::run(script->steps, card(), [](const std::string&) {})
                      : sim::scenario::result{false, 0, error, 0};
    };
    auto clean =
        run("expect hears IF2 voice-from IF0 lossless within 10s\n"
            "expect hears IF0 voice-from IF2 lossless within 10s\n");
    EXPECT_TRUE(clean.passed) << clean.failure;

    auto lossy =
        run("voice IF0 pause\nwait 200ms\nvoice IF0 resume\nwait 1s\n"
            "expect hears IF2 voice-from IF0 lossless within 10s\n");
    EXPECT_FALSE(lossy.passed);
    EXPECT_NE(lossy.failure.find("IF0 -> IF2: said"), std::string::npos) << lossy.failure;
    EXPECT_EQ(lossy.failure.find(", lost 0,"), std::string::npos) << lossy.failure;
}

}  // namespace
