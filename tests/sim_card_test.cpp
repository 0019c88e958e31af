// The card emulator through the real transport: given a card, a client that
// speaks the driver's records should get the layouts of the specification, the
// equipment's events only while enabled, and every fault asked for.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim/card.h"
#include "sim_client.h"

namespace {

using namespace std::chrono_literals;
using sim::card;
using sim_test::bytes;
using sim_test::client;
using sim_test::data_of;
using sim_test::rc_of;

sim::card_config fast_config() {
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
        if (!r) return e;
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

TEST_F(SimCard, IdentifiesEachPortAsTheSpecificationLaysOut) {
    for (int p = 0; p < 4; ++p) {
        client c(path(p));
        ASSERT_TRUE(c.ok()) << p;
        auto proto = c.mgmt(sim::cmd::get_protocol, 0);
        ASSERT_TRUE(proto);
        EXPECT_EQ(rc_of(*proto), 0);
        EXPECT_EQ(data_of(*proto)[0], 132);

        auto fe = c.mgmt(sim::cmd::get_media_type, 0);
        ASSERT_TRUE(fe);
        EXPECT_EQ(rc_of(*fe), 0);
        EXPECT_EQ((*fe)[34], 8);  // protocol 132: offset 0, record byte 34

        auto cfg = c.mgmt(sim::cmd::read_configuration, 144);
        ASSERT_TRUE(cfg);
        EXPECT_EQ(rc_of(*cfg), 0);
        const unsigned char* d = data_of(*cfg);
        EXPECT_STREQ(reinterpret_cast<const char*>(d), p < 2 ? "Analog FXS" : "Analog FXO");
        EXPECT_EQ(sim::get_u32(d + 128), 1u);
        EXPECT_EQ(d[132], 8);
        EXPECT_EQ(sim::get_u32(d + 136), static_cast<std::uint32_t>(p));
        EXPECT_EQ(sim::get_u32(d + 140), p < 2 ? 1u : 2u);
    }
}

TEST_F(SimCard, CountsOpenHandlesOfTheDevice) {
    client a(path(1));
    client b(path(1));
    client other(path(2));
    ASSERT_TRUE(card_.wait_for_connections(1, 2, 2s));
    auto r = a.mgmt(sim::cmd::get_open_handles, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(rc_of(*r), 0);
    EXPECT_EQ(sim::get_u32(data_of(*r)), 2u);
    b.close();
    ASSERT_TRUE(card_.wait_for_connections(1, 1, 2s));
    r = a.mgmt(sim::cmd::get_open_handles, 0);
    EXPECT_EQ(sim::get_u32(data_of(*r)), 1u);
}

TEST_F(SimCard, DeliversVoiceNamingThePortInSequence) {
    client c(path(2));
    std::uint64_t last = 0;
    for (int i = 0; i < 5; ++i) {
        auto r = c.receive();
        ASSERT_TRUE(r);
        auto v = sim::decode_voice(*r);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->port, 2);
        EXPECT_TRUE(v->intact);
        EXPECT_EQ(v->card_id, card_.card_id());
        EXPECT_GT(v->sequence, last);
        last = v->sequence;
    }
    auto r = c.receive();
    (*r)[100] ^= 1;
    auto v = sim::decode_voice(*r);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->intact);
}

TEST_F(SimCard, PhoneEventsArriveOnlyWhileEnabled) {
    client mg(path(0));
    client rx(path(0));
    card_.lift(0);  // hook events not enabled yet: nothing queued
    EXPECT_EQ(card_.state(0).pending_records, 0u);
    EXPECT_TRUE(card_.off_hook(0));
    card_.replace(0);

    auto r = mg.tdm(sim::tdm::hook_on);
    ASSERT_TRUE(r);
    EXPECT_EQ(rc_of(*r), 0);
    EXPECT_EQ(sim::get_u32(data_of(*r)), sim::tdm::hook_on);
    EXPECT_EQ(card_.events_enabled(0), sim::events::hook);

    ASSERT_TRUE(card_.lift(0));
    auto e = next_event(rx);
    EXPECT_EQ(e.type, 3);
    EXPECT_EQ(e.value, 1);

    // DTMF not enabled: the digits are not delivered.
    ASSERT_TRUE(card_.dial(0, "5"));
    EXPECT_EQ(card_.state(0).pending_records, 0u);

    ASSERT_TRUE(mg.tdm(sim::tdm::dtmf_on));
    ASSERT_TRUE(card_.dial(0, "3#"));
    for (char digit : std::string("3#")) {
        e = next_event(rx);
        EXPECT_EQ(e.type, 1);
        EXPECT_EQ(e.value, static_cast<unsigned char>(digit));
        EXPECT_EQ(e.dtmf_type, 1);
        EXPECT_EQ(e.dtmf_port, 0);
        e = next_event(rx);
        EXPECT_EQ(e.type, 1);
        EXPECT_EQ(e.value, static_cast<unsigned char>(digit));
        EXPECT_EQ(e.dtmf_type, 2);
    }
    ASSERT_TRUE(mg.tdm(sim::tdm::hook_off));
    card_.replace(0);
    EXPECT_EQ(card_.state(0).pending_records, 0u);
}

TEST_F(SimCard, LiftingARingingPhoneGivesRingTripThenHook) {
    client mg(path(1));
    client rx(path(1));
    ASSERT_TRUE(mg.tdm(sim::tdm::hook_on));
    ASSERT_TRUE(mg.tdm(sim::tdm::ring_trip_on));
    auto r = mg.port_api(3, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(rc_of(*r), 0);
    EXPECT_TRUE(card_.ringing(1));
    ASSERT_TRUE(card_.lift(1));
    EXPECT_FALSE(card_.ringing(1));
    auto e = next_event(rx);
    EXPECT_EQ(e.type, 7);
    EXPECT_EQ(e.value, 1);
    e = next_event(rx);
    EXPECT_EQ(e.type, 3);
    EXPECT_EQ(e.value, 1);
}

TEST_F(SimCard, TonesStartAndStopAndStoppingSilenceSucceeds) {
    client mg(path(0));
    for (std::uint8_t t = 1; t <= 4; ++t) {
        auto r = mg.port_api(4, 1, t);
        ASSERT_TRUE(r);
        EXPECT_EQ(rc_of(*r), 0);
        EXPECT_EQ(static_cast<int>(card_.playing(0)), t);
        EXPECT_EQ(data_of(*r)[12], t);
    }
    // Stopping a tone that is not playing succeeds and leaves the other.
    auto r = mg.port_api(4, 2, 1);
    EXPECT_EQ(rc_of(*r), 0);
    EXPECT_EQ(card_.playing(0), sim::tone::congestion);
    r = mg.port_api(4, 2, 4);
    EXPECT_EQ(rc_of(*r), 0);
    EXPECT_EQ(card_.playing(0), sim::tone::none);
    r = mg.port_api(3, 2);
    EXPECT_EQ(rc_of(*r), 0);

    // Tones on an FXO port are accepted; ringing is not.
    client fxo(path(2));
    r = fxo.port_api(4, 1, 2);
    EXPECT_EQ(rc_of(*r), 0);
    EXPECT_EQ(card_.playing(2), sim::tone::busy);
    r = fxo.port_api(3, 1);
    EXPECT_EQ(rc_of(*r), sim::rc::wrong_port_kind);
}

TEST_F(SimCard, CommandLogKeepsBytesAndDecodedFieldsInOrder) {
    client mg(path(0));
    mg.mgmt(sim::cmd::get_protocol, 0);
    mg.tdm(sim::tdm::hook_on);
    mg.port_api(4, 1, 1);
    auto log = card_.commands(0);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].code, 96);
    EXPECT_EQ(log[1].code, 9);
    EXPECT_EQ(log[1].tdm_cmd, 26u);
    EXPECT_EQ(log[1].data_len, 144);
    EXPECT_EQ(log[2].op, 4);
    EXPECT_EQ(log[2].action, 1);
    EXPECT_EQ(log[2].tone, 1);
    EXPECT_EQ(log[2].bytes.size(), 2066u);
    EXPECT_EQ(log[2].bytes[20], 0xAA);  // as received, before the reply
    EXPECT_LT(log[0].order, log[1].order);
    EXPECT_LT(log[1].order, log[2].order);
    EXPECT_TRUE(card_.wait_for_command(0, card::is_tone(sim::tone::dial, true), 1s).has_value());
}

}  // namespace
