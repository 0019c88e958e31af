// The voice bridge: which records cross, in each state, byte for byte.

#include <gtest/gtest.h>

#include "base/app.h"
#include "support/switch_fixture.h"

namespace {

using namespace test_support;
using namespace std::chrono_literals;

class VoiceBridge : public switch_fixture {};

TEST_F(VoiceBridge, ConnectedStatesCarryVoiceBothWaysUnchangedAndInOrder) {
    struct bridge_case {
        int state;
        int a, b;  // the two ports of the call
    };
    const bridge_case cases[] = {
        {SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED, FXS0, FXS1},
        {SW_ST_FXS_PORT0_TO_FXO_PORT0, FXS0, FXO0},
    };
    for (const auto& c : cases) {
        const std::uint64_t mark = card.last_transmit_order();
        switch_state.store(c.state);
        EXPECT_TRUE(card.wait_for_voice(c.a, c.b, 20, 10s, mark)) << "state " << c.state;
        EXPECT_TRUE(card.wait_for_voice(c.b, c.a, 20, 10s, mark)) << "state " << c.state;
        switch_state.store(SW_ST_RESET);
        // A record in flight across the bridge lands before its receive
        // thread asks for the next one: once both ports have handed a record
        // to a receive after the reset, nothing of this call is left to land.
        // (A record the card has only made may still wait behind one that a
        // slow receive thread is carrying across.)
        const std::uint32_t a_rx = card.state(c.a).stats.rx_packets;
        const std::uint32_t b_rx = card.state(c.b).stats.rx_packets;
        ASSERT_TRUE(card.wait_until(
            [&] {
                return card.state(c.a).stats.rx_packets > a_rx &&
                       card.state(c.b).stats.rx_packets > b_rx;
            },
            10s));
        // Nothing reached a port outside the call, and only voice of the other
        // party reached each port of it.
        for (int p = 0; p < 4; ++p) {
            for (const auto& t : card.transmits(p)) {
                if (t.order <= mark) {
                    continue;
                }
                ASSERT_TRUE(p == c.a || p == c.b) << "state " << c.state << " port " << p;
                ASSERT_TRUE(t.voice.has_value());
                EXPECT_EQ(t.voice->port, p == c.a ? c.b : c.a);
                EXPECT_TRUE(t.voice->intact);
            }
        }
    }
}

TEST_F(VoiceBridge, OtherStatesDropEveryRecord) {
    for (int s : {int{SW_ST_RESET}, int{SW_ST_FXS_PORT0_TO_FXS_PORT1_DIALING},
                  int{SW_ST_PSTN_IS_RINGING}, 0, 9}) {
        std::size_t before = 0;
        for (int p = 0; p < 4; ++p) {
            before += card.transmit_count(p);
        }
        switch_state.store(s);
        std::uint64_t voice_before = card.state(FXS0).voice_sequence;
        // Let a good number of records arrive on every port.
        ASSERT_TRUE(card.wait_until(
            [&] { return card.state(FXS0).voice_sequence >= voice_before + 10; }, 10s));
        std::size_t after = 0;
        for (int p = 0; p < 4; ++p) {
            after += card.transmit_count(p);
        }
        EXPECT_EQ(after, before) << "state " << s;
    }
    switch_state.store(SW_ST_RESET);
}

}  // namespace
