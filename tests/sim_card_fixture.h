// The fixture of the card emulator's tests: a started card with a fast
// cadence, whose devices the tests' clients open through the real transport.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "sim/card/card.h"
#include "support/sim_client.h"

namespace sim_card_tests {

using namespace std::chrono_literals;
using sim::card;
using test_support::bytes;
using test_support::client;
using test_support::data_of;
using test_support::rc_of;

inline sim::card_config fast_config() {
    sim::card_config c;
    c.ring_on_ms = 60;
    c.ring_off_ms = 120;
    c.dtmf_on_ms = 5;
    c.dtmf_off_ms = 5;
    return c;
}

class SimCard : public ::testing::Test {
  protected:
    explicit SimCard(sim::card_config c = fast_config()) : card_(std::move(c)) {}
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(card_.start(&err)) << err;
        card_.export_env();
    }
    std::string path(int p) const { return card_.device_path(p); }

    sim::event next_event(client& c) {
        auto r = c.receive_non_voice();
        EXPECT_TRUE(r.has_value());
        sim::event e;
        if (!r) {
            return e;
        }
        EXPECT_EQ((*r)[0], sim::rxtx::status_event);
        e.type = (*r)[21];
        e.channel = sim::get_u16(&(*r)[29]);
        e.value = (*r)[31];
        e.dtmf_port = (*r)[32];
        e.dtmf_type = (*r)[33];
        return e;
    }

    card card_;
};

}  // namespace sim_card_tests
