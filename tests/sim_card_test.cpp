// The card emulator through the real transport: given a card, a client that
// speaks the driver's records should get the driver's record layouts, the
// equipment's events only while enabled, and every fault asked for (the
// device server's own boundaries are in sim_card_serving_test.cpp).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "sim/card/card.h"
#include "sim_card_fixture.h"
#include "support/sim_client.h"

namespace {

using namespace std::chrono_literals;
using sim::card;
using sim_card_tests::fast_config;
using sim_card_tests::SimCard;
using test_support::bytes;
using test_support::client;
using test_support::data_of;
using test_support::rc_of;

// Ports 0 and 1 are FXS and ports 2 and 3 are FXO in the fixture's configuration, hence the split
// at p < 2. All four use protocol 132, whose replies start at offset 0, so the fields can be read
// straight from the start of the data.
TEST_F(SimCard, IdentifiesEachPortByProtocolFrontEndAndConfiguration) {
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
        // Layout of the 144 data bytes: the name string comes first, active channels are at 128,
        // the media type byte is at 132, the interface number is at 136 and the media subtype is
        // at 140. The last field ends exactly at 144.
        EXPECT_EQ(sim::get_u32(d + 128), 1u);
        EXPECT_EQ(d[132], 8);
        EXPECT_EQ(sim::get_u32(d + 136), static_cast<std::uint32_t>(p));
        EXPECT_EQ(sim::get_u32(d + 140), p < 2 ? 1u : 2u);
    }
}

TEST_F(SimCard, CountsOpenHandlesOfTheDevice) {
    client a(path(1));
    client b(path(1));
    // A handle on another port, which must not show up in port 1's count.
    client other(path(2));
    ASSERT_TRUE(card_.wait_for_connections(1, 2, 2s));
    auto r = a.mgmt(sim::cmd::get_open_handles, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(rc_of(*r), 0);
    EXPECT_EQ(sim::get_u32(data_of(*r)), 2u);
    b.close();
    // The card learns of the close on its own side, some time after close() returns, so asking for
    // the count at once could still include b.
    ASSERT_TRUE(card_.wait_for_connections(1, 1, 2s));
    r = a.mgmt(sim::cmd::get_open_handles, 0);
    EXPECT_EQ(sim::get_u32(data_of(*r)), 1u);
}

// An open is done when the client's connect returns, which can be before the
// card has taken the connection from the listening socket (a busy machine
// does that). The count must still include it, as the driver's does.
TEST_F(SimCard, CountsEveryOpenThatHasReturnedEvenIfNotYetTaken) {
    client a(path(3));
    // The first connection must be taken before accepts are held, because it is the one that has
    // to carry the query below.
    ASSERT_TRUE(card_.wait_for_connections(3, 1, 2s));
    card_.hold_accepts_for_testing(true);
    client b(path(3));
    client c(path(3));
    ASSERT_TRUE(b.ok() && c.ok());
    EXPECT_EQ(card_.connections(3), 1);  // both still wait to be taken
    auto r = a.mgmt(sim::cmd::get_open_handles, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(rc_of(*r), 0);
    // One connection taken plus two still waiting in the listening socket gives 3, while
    // connections() reports only the one taken.
    EXPECT_EQ(sim::get_u32(data_of(*r)), 3u);
    card_.hold_accepts_for_testing(false);
}

TEST_F(SimCard, DeliversVoiceNamingThePortInSequence) {
    client c(path(2));
    // Starting at 0 means the first sequence number must be at least 1. After that the numbers
    // only have to rise, so a gap between received frames does not fail the test.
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
    // One flipped bit leaves the record decodable: decode_voice still returns a value and reports
    // the damage through the intact flag, so callers have to check both.
    auto r = c.receive();
    (*r)[100] ^= 1;
    auto v = sim::decode_voice(*r);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->intact);
}

TEST_F(SimCard, PhoneEventsArriveOnlyWhileEnabled) {
    // Commands go through one handle and receives through another. An event enabled on mg arrives
    // on rx, so enabling belongs to the port and not to the connection that asked for it.
    client mg(path(0));
    client rx(path(0));
    card_.lift(0);  // hook events not enabled yet: nothing queued
    EXPECT_EQ(card_.state(0).pending_records, 0u);
    // The phone's own state changes even when nobody is told about it. It is put back on hook next
    // because a second lift of a lifted phone is refused.
    EXPECT_TRUE(card_.off_hook(0));
    card_.replace(0);

    auto r = mg.tdm(sim::tdm::hook_on);
    ASSERT_TRUE(r);
    EXPECT_EQ(rc_of(*r), 0);
    // The reply repeats the TDM command number in its first word.
    EXPECT_EQ(sim::get_u32(data_of(*r)), sim::tdm::hook_on);
    EXPECT_EQ(card_.events_enabled(0), sim::events::hook);

    ASSERT_TRUE(card_.lift(0));
    auto e = next_event(rx);
    // Type 3 is the hook event, with value 1 for a lifted phone.
    EXPECT_EQ(e.type, 3);
    EXPECT_EQ(e.value, 1);

    // DTMF not enabled: the digits are not delivered.
    ASSERT_TRUE(card_.dial(0, "5"));
    // dial() comes back only after its digits have been heard, so looking at the queue right away
    // is enough to show that none was reported.
    EXPECT_EQ(card_.state(0).pending_records, 0u);

    ASSERT_TRUE(mg.tdm(sim::tdm::dtmf_on));
    ASSERT_TRUE(card_.dial(0, "3#"));
    // Each digit gives two records, first with dtmf_type 1 and then with 2. Dialling "3#"
    // therefore yields four events in the order 3, 3, #, #.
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
    // Switching hook events off leaves DTMF events enabled. Replacing the handset then queues
    // nothing, so the two kinds are switched independently.
    ASSERT_TRUE(mg.tdm(sim::tdm::hook_off));
    card_.replace(0);
    EXPECT_EQ(card_.state(0).pending_records, 0u);
}

TEST_F(SimCard, LiftingARingingPhoneGivesRingTripThenHook) {
    client mg(path(1));
    client rx(path(1));
    // Both kinds are enabled before the lift, since an event that happens while its kind is off is
    // not queued for later.
    ASSERT_TRUE(mg.tdm(sim::tdm::hook_on));
    ASSERT_TRUE(mg.tdm(sim::tdm::ring_trip_on));
    // Operation 3 is ringing and operation 4 is tones; action 1 starts and action 2 stops.
    auto r = mg.port_api(3, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(rc_of(*r), 0);
    EXPECT_TRUE(card_.ringing(1));
    ASSERT_TRUE(card_.lift(1));
    // Answering ends the ringing by itself, without a stop command from the client.
    EXPECT_FALSE(card_.ringing(1));
    // A single lift queues two records, and the order matters: ring trip (type 7) comes before the
    // hook event (type 3).
    auto e = next_event(rx);
    EXPECT_EQ(e.type, 7);
    EXPECT_EQ(e.value, 1);
    e = next_event(rx);
    EXPECT_EQ(e.type, 3);
    EXPECT_EQ(e.value, 1);
}

TEST_F(SimCard, TonesStartAndStopAndStoppingSilenceSucceeds) {
    client mg(path(0));
    // No stop is sent between the tones, so starting one replaces the one before. After the loop
    // tone 4, congestion, is left playing, and the stop checks below depend on that.
    for (std::uint8_t t = 1; t <= 4; ++t) {
        auto r = mg.port_api(4, 1, t);
        ASSERT_TRUE(r);
        EXPECT_EQ(rc_of(*r), 0);
        EXPECT_EQ(static_cast<int>(card_.playing(0)), t);
        // Byte 12 of the reply data carries the tone number back.
        EXPECT_EQ(data_of(*r)[12], t);
    }
    // Stopping a tone that is not playing succeeds and leaves the other.
    auto r = mg.port_api(4, 2, 1);
    EXPECT_EQ(rc_of(*r), 0);
    EXPECT_EQ(card_.playing(0), sim::tone::congestion);
    r = mg.port_api(4, 2, 4);
    EXPECT_EQ(rc_of(*r), 0);
    EXPECT_EQ(card_.playing(0), sim::tone::none);
    // Ringing was never started here, and stopping it still succeeds, just as for a silent tone.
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
    // Plain numbers pin the values on the wire: 96 is get_protocol, 9 is tdm_api and 26 is
    // hook_on. Renumbering one of those constants would fail here, even if client and card still
    // agreed with each other.
    EXPECT_EQ(log[0].code, 96);
    EXPECT_EQ(log[1].code, 9);
    EXPECT_EQ(log[1].tdm_cmd, 26u);
    EXPECT_EQ(log[1].data_len, 144);
    EXPECT_EQ(log[2].op, 4);
    EXPECT_EQ(log[2].action, 1);
    EXPECT_EQ(log[2].tone, 1);
    EXPECT_EQ(log[2].bytes.size(), 2066u);
    EXPECT_EQ(log[2].bytes[20], 0xAA);  // as received, before the reply
    // Order numbers rise with arrival, so entries can be compared by them and not just by their
    // place in the list.
    EXPECT_LT(log[0].order, log[1].order);
    EXPECT_LT(log[1].order, log[2].order);
    // The dial tone command was sent earlier and nothing follows it, so the wait has to match
    // entries already in the log. A test may therefore start waiting after the command has
    // arrived.
    EXPECT_TRUE(card_.wait_for_command(0, card::is_tone(sim::tone::dial, true), 1s).has_value());
}

TEST_F(SimCard, ProtocolOffsetsPlaceTheRepliesForProtocol104AndUnknownProtocols) {
    sim::card_config c = fast_config();
    c.ports[0].protocol = 104;  // chdlc: offset 2
    c.ports[1].protocol = 200;  // no row: offset 0
    c.ports[0].front_end_type = 1;
    // A second card runs beside the fixture's own, because these protocols have to be set before
    // the card is constructed.
    sim::card other(c);
    ASSERT_TRUE(other.start());
    other.export_env();
    client a(other.device_path(0));
    auto r = a.mgmt(sim::cmd::get_protocol, 0);
    // The protocol number sits at byte 0 even for protocol 104. A client needs it first, to work
    // out where the other replies begin.
    EXPECT_EQ(data_of(*r)[0], 104);
    r = a.mgmt(sim::cmd::get_media_type, 0);
    EXPECT_EQ(data_of(*r)[2], 1);
    // The front end type moved to byte 2, and the bytes ahead of the offset stay zero.
    EXPECT_EQ(data_of(*r)[0], 0);
    r = a.mgmt(sim::cmd::read_configuration, 144);
    // With offset 2 the media subtype moves from 140 to 142. Its value 1 is that of an FXS port.
    EXPECT_EQ(sim::get_u32(data_of(*r) + 2 + 140), 1u);
    client b(other.device_path(1));
    r = b.mgmt(sim::cmd::get_protocol, 0);
    EXPECT_EQ(data_of(*r)[0], 200);
    r = b.mgmt(sim::cmd::get_media_type, 0);
    // A protocol without a row falls back to offset 0, so the default front end type 8 is at the
    // first byte.
    EXPECT_EQ(data_of(*r)[0], 8);
}

TEST_F(SimCard, ConfiguredIfConfigFieldsAreReported) {
    sim::card_config c = fast_config();
    // Every value set here differs from what port 3 reports by default ("Analog FXO", 1, 8, 3 and
    // 2), so a field that ignored the configuration would be noticed. The channel mask has its top
    // and bottom bits set, which shows up truncation or a wrong byte order.
    c.ports[3].operational_mode = "Line 7";
    c.ports[3].active_channels = 0x80000001;
    c.ports[3].media_type = 1;
    c.ports[3].interface_number = 42;
    c.ports[3].media_sub_type = 3;
    sim::card other(c);
    ASSERT_TRUE(other.start());
    other.export_env();
    client a(other.device_path(3));
    auto r = a.mgmt(sim::cmd::read_configuration, 144);
    const unsigned char* d = data_of(*r);
    EXPECT_STREQ(reinterpret_cast<const char*>(d), "Line 7");
    EXPECT_EQ(sim::get_u32(d + 128), 0x80000001u);
    EXPECT_EQ(d[132], 1);
    EXPECT_EQ(sim::get_u32(d + 136), 42u);
    EXPECT_EQ(sim::get_u32(d + 140), 3u);
}

TEST_F(SimCard, RefusesWhatDoesNotFitThePortWithDocumentedCodes) {
    client fxs(path(0));
    client fxo(path(2));
    // The off-hook, on-hook and line event commands belong to an FXO port, hook events and ringing
    // to an FXS port. Each is sent here to the wrong kind.
    EXPECT_EQ(rc_of(*fxs.tdm(sim::tdm::off_hook)), sim::rc::wrong_port_kind);
    EXPECT_EQ(rc_of(*fxs.tdm(sim::tdm::on_hook)), sim::rc::wrong_port_kind);
    EXPECT_EQ(rc_of(*fxs.tdm(sim::tdm::line_on)), sim::rc::wrong_port_kind);
    EXPECT_EQ(rc_of(*fxo.tdm(sim::tdm::hook_on)), sim::rc::wrong_port_kind);
    EXPECT_EQ(rc_of(*fxo.port_api(3, 1)), sim::rc::wrong_port_kind);
    // Each of these requests has one bad value and is otherwise well formed: TDM command 99,
    // operation 5, action 3, then tone 9, where the tones run from 1 to 4.
    EXPECT_EQ(rc_of(*fxs.tdm(99)), sim::rc::unknown_operation);
    EXPECT_EQ(rc_of(*fxs.port_api(5, 1)), sim::rc::unknown_operation);
    EXPECT_EQ(rc_of(*fxs.port_api(4, 3, 1)), sim::rc::unknown_operation);
    EXPECT_EQ(rc_of(*fxs.port_api(4, 1, 9)), sim::rc::unknown_operation);
    EXPECT_EQ(rc_of(*fxs.mgmt(200, 0)), sim::rc::unknown_command);
    // A TDM command from the client helper carries 144 data bytes; 10 are too few, and that has a
    // code of its own.
    EXPECT_EQ(rc_of(*fxs.mgmt(sim::cmd::tdm_api, 10)), sim::rc::short_data);
    // Analog front end: no alarms, no loopback.
    EXPECT_EQ(rc_of(*fxs.mgmt(sim::cmd::read_alarms, 0)), sim::rc::wrong_port_kind);
    EXPECT_EQ(rc_of(*fxs.mgmt(sim::cmd::set_loopback, 2, {1, 1})), sim::rc::wrong_port_kind);
    // A refused command changes nothing.
    EXPECT_EQ(card_.events_enabled(2), 0u);
    EXPECT_FALSE(card_.ringing(2));
}

TEST_F(SimCard, DiagnosticsAlarmsLoopbackStatsAndRbs) {
    sim::card_config c = fast_config();
    // Front end types 1 and 3 have alarms and loopback, unlike the analog type 8 the fixture uses.
    c.ports[0].front_end_type = 1;  // T1
    c.ports[0].alarms = 0x412;
    c.ports[1].front_end_type = 3;  // 56K
    c.ports[1].protocol = 104;      // offset 2
    sim::card d(c);
    ASSERT_TRUE(d.start());
    d.export_env();
    client a(d.device_path(0));
    auto r = a.mgmt(sim::cmd::read_alarms, 0);
    EXPECT_EQ(rc_of(*r), 0);
    EXPECT_EQ(sim::get_u32(data_of(*r)), 0x412u);
    // Alarms can change while the card runs, and the next read sees the new value.
    d.set_alarms(0, 0x21);
    r = a.mgmt(sim::cmd::read_alarms, 0);
    EXPECT_EQ(sim::get_u32(data_of(*r)), 0x21u);

    client b(d.device_path(1));
    d.set_alarms(1, 0x0900);
    r = b.mgmt(sim::cmd::read_alarms, 0);
    EXPECT_EQ(sim::get_u32(data_of(*r) + 2), 0x0900u);
    // The data is the loopback type followed by its mode. The final argument places it at protocol
    // 104's offset, so the shift applies to request data as well as to replies.
    r = b.mgmt(sim::cmd::set_loopback, 2, {1, 1}, 2);
    EXPECT_EQ(rc_of(*r), 0);
    EXPECT_EQ(d.state(1).loopback_type, 1);
    EXPECT_EQ(d.state(1).loopback_mode, 1);
    b.mgmt(sim::cmd::set_loopback, 2, {1, 0}, 2);
    EXPECT_EQ(d.state(1).loopback_mode, 0);

    // Statistics count what really crossed: three receives, two transmits.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(a.receive());
    }
    bytes rec(sim::rxtx::size, 0);
    ASSERT_TRUE(a.transmit(rec));
    ASSERT_TRUE(a.transmit(rec));
    r = a.mgmt(sim::cmd::read_stats, 0);
    EXPECT_EQ(rc_of(*r), 0);
    const unsigned char* s = data_of(*r);
    // Transmits are counted at 4 and their bytes at 8, receives at 12 and their bytes at 16. Each
    // record counts as 8209 bytes, so two transmits make 16418 and three receives 24627. The other
    // words checked stay zero.
    EXPECT_EQ(sim::get_u32(s + 0), 0u);
    EXPECT_EQ(sim::get_u32(s + 4), 2u);
    EXPECT_EQ(sim::get_u32(s + 8), 2u * 8209);
    EXPECT_EQ(sim::get_u32(s + 12), 3u);
    EXPECT_EQ(sim::get_u32(s + 16), 3u * 8209);
    EXPECT_EQ(sim::get_u32(s + 20), 0u);
    EXPECT_EQ(sim::get_u32(s + 56), 0u);
    r = a.mgmt(sim::cmd::flush_stats, 0);
    EXPECT_EQ(rc_of(*r), 0);
    r = a.mgmt(sim::cmd::read_stats, 0);
    EXPECT_EQ(sim::get_u32(data_of(*r) + 4), 0u);
    EXPECT_EQ(sim::get_u32(data_of(*r) + 12), 0u);

    // RBS: set then get returns the bits, per channel.
    bytes rbs(8, 0);
    // The block is a 32-bit channel number followed by the bits in byte 4.
    sim::put_u32(rbs.data(), 3);
    rbs[4] = 0x05;
    r = a.mgmt(sim::cmd::set_rbs, 8, rbs);
    EXPECT_EQ(rc_of(*r), 0);
    EXPECT_EQ(d.rbs_bits(0, 3), 0x05);
    // Cleared before reading back, so that the 0x05 in the reply can only come from the card and
    // not from an echo of the request.
    rbs[4] = 0;
    r = a.mgmt(sim::cmd::get_rbs, 8, rbs);
    EXPECT_EQ(rc_of(*r), 0);
    EXPECT_EQ(sim::get_u32(data_of(*r)), 3u);
    EXPECT_EQ(data_of(*r)[4], 0x05);
    // Channel 4 was never set, so it reads zero: the bits of channel 3 do not spill over.
    sim::put_u32(rbs.data(), 4);
    r = a.mgmt(sim::cmd::get_rbs, 8, rbs);
    EXPECT_EQ(data_of(*r)[4], 0);
}

TEST_F(SimCard, TheLineRingsInCadenceUntilAnsweredByTheOffHookCommand) {
    client mg(path(2));
    client rx(path(2));
    ASSERT_TRUE(mg.tdm(sim::tdm::line_on));
    ASSERT_TRUE(card_.line_ring(2));
    EXPECT_EQ(card_.line(2), sim::line_state::ringing);
    // Type 6 is the line's ring event, with value 1 when a ring starts and 2 when it stops. Two
    // whole cycles show that the cadence repeats.
    for (int i = 0; i < 2; ++i) {
        auto e = next_event(rx);
        EXPECT_EQ(e.type, 6);
        EXPECT_EQ(e.value, 1);
        e = next_event(rx);
        EXPECT_EQ(e.type, 6);
        EXPECT_EQ(e.value, 2);
    }
    auto r = mg.tdm(sim::tdm::off_hook);
    EXPECT_EQ(rc_of(*r), 0);
    EXPECT_EQ(card_.line(2), sim::line_state::connected);
    EXPECT_TRUE(card_.off_hook(2));
    // Frames from this one on were said after the answer.
    const auto answered = static_cast<std::uint32_t>(card_.now_ms() / 20 + 1);
    // No more ringing once answered; the far end talks. Ring events the
    // cadence queued before the answer (a slow test thread lets some pile up)
    // are still delivered, but none may join them after it.
    const std::size_t before_answer = card_.state(2).pending_records;
    std::this_thread::sleep_for(300ms);  // more than a whole cadence: room for a stray ring
    // Voice goes on during the sleep but is not part of pending_records, so the count can stay
    // equal.
    EXPECT_EQ(card_.state(2).pending_records, before_answer);
    for (std::size_t i = 0; i < before_answer; ++i) {
        EXPECT_EQ(next_event(rx).type, 6);
    }
    // The voice queued while it rang is the ringing line's; what the line
    // says once answered is the far end talking.
    std::optional<sim::voice_info> v;
    // At most 500 receives, so the loop ends even if no late enough frame turns up. The check
    // after it tells which of the two ended it.
    for (int i = 0; i < 500 && !(v && v->frame >= answered); ++i) {
        v = sim::decode_voice(*rx.receive());
        ASSERT_TRUE(v);
    }
    ASSERT_GE(v->frame, answered);
    EXPECT_TRUE(v->talking);

    // Far end hangs up: line-disconnected records while off-hook.
    ASSERT_TRUE(card_.line_hang_up(2));
    // Voice queued before the hang-up may still come first, so this receive skips it. The plain
    // receive that follows must get the same status again: it is repeated in place of voice while
    // the port stays off hook.
    auto rec = rx.receive_non_voice();
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)[0], sim::rxtx::status_line_disconnected);
    rec = rx.receive();
    EXPECT_EQ((*rec)[0], sim::rxtx::status_line_disconnected);
    mg.tdm(sim::tdm::on_hook);
    EXPECT_EQ(card_.line(2), sim::line_state::idle);
    // Once the port is back on hook, the disconnected records end and ordinary voice returns.
    EXPECT_TRUE(sim::decode_voice(*rx.receive()));
}

TEST_F(SimCard, AnAbandonedCallStopsRingingAndLineEventsNeedEnabling) {
    client mg(path(3));
    client rx(path(3));
    ASSERT_TRUE(card_.line_ring(3));  // line events off: nothing delivered
    EXPECT_EQ(card_.state(3).pending_records, 0u);
    ASSERT_TRUE(mg.tdm(sim::tdm::line_on));
    // Nothing restarts the ring: the cadence was already running, and enabling line events lets
    // its next change through.
    ASSERT_TRUE(card_.wait_until([&] { return card_.state(3).pending_records > 0; }, 2s));
    auto e = next_event(rx);
    EXPECT_EQ(e.type, 6);
    ASSERT_TRUE(card_.line_abandon(3));
    EXPECT_EQ(card_.line(3), sim::line_state::idle);
    // Whatever phase it was in, nothing follows the abandon, and the events
    // queued up to it (a slow test thread lets the cadence queue several)
    // alternate present/stop and end with a stop: the abandon stops a ring
    // that was on.
    const std::size_t at_abandon = card_.state(3).pending_records;
    std::this_thread::sleep_for(300ms);  // more than a whole cadence: room for a stray ring
    EXPECT_EQ(card_.state(3).pending_records, at_abandon);
    // Events were enabled in the middle of the cadence, so the first one may be a start or a stop.
    // Alternation is checked from whichever it was.
    std::uint8_t last = e.value;
    for (std::size_t i = 0; i < at_abandon; ++i) {
        auto q = next_event(rx);
        EXPECT_EQ(q.type, 6);
        EXPECT_NE(q.value, last) << "ring events must alternate present/stop";
        last = q.value;
    }
    // If nothing was left in the queue at the abandon, this is the event already received above,
    // which must then itself have been a stop.
    EXPECT_EQ(last, 2) << "the last ring event before the abandon must be a stop";

    // Far-end DTMF on a connected line.
    ASSERT_TRUE(mg.tdm(sim::tdm::off_hook));
    // Leftover events would be read ahead of the digit. A receive may also return voice, so the
    // loop watches the pending count and does not count its receives.
    while (card_.state(3).pending_records > 0) {
        rx.receive();
    }
    ASSERT_TRUE(card_.line_dial(3, "7"));
    e = next_event(rx);
    EXPECT_EQ(e.type, 1);
    EXPECT_EQ(e.value, '7');
}

// More digits than the DTMF generator's queue holds (128) all sound, in
// order; a long dial ends soon after a cancel, or after stop(), and the keys
// it had left are forgotten.
TEST_F(SimCard, ALongDialSoundsEveryDigitAndEndsOnCancelOrStop) {
    // Counts the lines of the card's log that contain the given text.
    const auto heard = [&](const std::string& part) {
        std::size_t n = 0;
        for (const std::string& line : card_.log_lines()) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(card_.lift(0));
    std::string digits;
    while (digits.size() < 130) {
        digits += "0123456789*#ABCD";
    }
    // The loop adds 16 keys at a time and stops at 144, so the string is cut to 130, two more than
    // the queue holds.
    digits.resize(130);
    ASSERT_TRUE(card_.dial(0, digits));
    // Eight full rounds of 16 keys make 128, and the last two keys are 0 and 1, so D occurs 8
    // times.
    EXPECT_EQ(heard("DTMF D end heard"), 8u);
    EXPECT_EQ(heard("end heard"), 130u);

    // Declared before the future on purpose. The future is destroyed first and waits for its
    // thread, so the flag outlives the dial that reads it.
    std::atomic<bool> cancel{false};
    auto long_dial = std::async(std::launch::async,
                                [&] { return card_.dial(0, std::string(32700, '5'), &cancel); });
    ASSERT_TRUE(card_.wait_until([&] { return heard("DTMF 5 end heard") > 0; }, 20s));
    cancel = true;
    ASSERT_EQ(long_dial.wait_for(20s), std::future_status::ready);
    // The false result tells a dial that was cut short from one that sounded all its keys.
    EXPECT_FALSE(long_dial.get());
    EXPECT_TRUE(card_.dial(0, "7"));  // not behind the forgotten keys

    long_dial =
        std::async(std::launch::async, [&] { return card_.dial(0, std::string(32700, '9')); });
    ASSERT_TRUE(card_.wait_until([&] { return heard("DTMF 9 end heard") > 0; }, 20s));
    // stop() comes while another thread may still be inside dial(), and that call has to return
    // false and not hang.
    card_.stop();
    ASSERT_EQ(long_dial.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(long_dial.get());
}

TEST_F(SimCard, LiftReplaceAndDialRefuseWhatAPhoneCannotDo) {
    // The phone starts on hook, so it can be neither replaced nor dialled yet.
    EXPECT_FALSE(card_.replace(0));
    EXPECT_FALSE(card_.dial(0, "1"));
    EXPECT_TRUE(card_.lift(0));
    EXPECT_FALSE(card_.lift(0));
    // The handset is lifted by now, so only the key can be the reason for this refusal.
    EXPECT_FALSE(card_.dial(0, "x"));
    // Port 2 has a line and no phone, port 0 a phone and no line, and port 7 does not exist. All
    // are answered with false.
    EXPECT_FALSE(card_.lift(2));
    EXPECT_FALSE(card_.line_ring(0));
    EXPECT_FALSE(card_.lift(7));
}

TEST_F(SimCard, AFaultAnswersWithAChosenReturnCodeForItsTimes) {
    client mg(path(2));
    sim::fault f;
    // A request has to match every field that is set: the port, the command code and the TDM
    // command. That is why line_on passes below.
    f.port = 2;
    f.mgmt_code = sim::cmd::tdm_api;
    f.tdm_cmd = sim::tdm::off_hook;
    f.return_code = 5;
    f.times = 2;
    int id = card_.add_fault(f);
    EXPECT_EQ(rc_of(*mg.tdm(sim::tdm::line_on)), 0);  // another TDM command: untouched
    EXPECT_EQ(rc_of(*mg.tdm(sim::tdm::off_hook)), 5);
    EXPECT_FALSE(card_.off_hook(2));  // a refused command does nothing
    EXPECT_EQ(card_.fault_hits(id), 1);
    EXPECT_EQ(rc_of(*mg.tdm(sim::tdm::off_hook)), 5);
    // A used-up fault no longer has a hit count, so -1 is returned for its id in place of 2.
    EXPECT_EQ(card_.fault_hits(id), -1);  // used up
    EXPECT_EQ(rc_of(*mg.tdm(sim::tdm::off_hook)), 0);
    EXPECT_TRUE(card_.off_hook(2));
    auto log = card_.commands(2);
    // One line_on and three off_hook commands. Commands answered by a fault are logged too, with
    // the code that was sent back, and entry 1 is the first of those.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].return_code, 5);

    sim::fault tone_fault;
    tone_fault.mgmt_code = sim::cmd::port_api;
    // Only the operation is set, so starting and stopping a tone are both refused while ringing,
    // operation 3, goes through.
    tone_fault.port_api_op = 4;
    tone_fault.return_code = 0x11;
    card_.add_fault(tone_fault);  // any port, always
    client fxs(path(1));
    EXPECT_EQ(rc_of(*fxs.port_api(4, 1, 1)), 0x11);
    EXPECT_EQ(rc_of(*fxs.port_api(4, 2, 1)), 0x11);
    EXPECT_EQ(rc_of(*fxs.port_api(3, 1)), 0);
    card_.clear_faults();
    EXPECT_EQ(rc_of(*fxs.port_api(4, 1, 1)), 0);
}

TEST_F(SimCard, AFaultFailsTheRequestOutrightOrDropsTheConnection) {
    client mg(path(0));
    sim::fault f;
    f.mgmt_code = sim::cmd::get_protocol;
    f.what = sim::fault::effect::fail_request;
    f.times = 1;
    card_.add_fault(f);
    // A failed request gives the client no reply at all, unlike a return code, which arrives in an
    // ordinary reply.
    EXPECT_FALSE(mg.mgmt(sim::cmd::get_protocol, 0));
    EXPECT_TRUE(mg.mgmt(sim::cmd::get_protocol, 0));  // the connection serves on
    EXPECT_TRUE(card_.commands(0)[0].request_failed);

    f.what = sim::fault::effect::drop;
    // The same settings are reused with times still 1. The first request uses the fault up, so the
    // second failure comes from the closed connection.
    card_.add_fault(f);
    EXPECT_FALSE(mg.mgmt(sim::cmd::get_protocol, 0));
    EXPECT_FALSE(mg.mgmt(sim::cmd::get_protocol, 0));  // that connection is gone
    ASSERT_TRUE(card_.wait_for_connections(0, 0, 2s));

    // Receive and transmit faults.
    client d(path(1));
    sim::fault rf;
    // No port is set, but d is the only client left to receive, so its first receive is the one
    // that fails.
    rf.request = sim::control::receive;
    rf.what = sim::fault::effect::fail_request;
    rf.times = 1;
    card_.add_fault(rf);
    EXPECT_FALSE(d.receive());
    EXPECT_TRUE(d.receive());
    sim::fault tf;
    tf.port = 1;
    tf.request = sim::control::transmit;
    tf.what = sim::fault::effect::fail_request;
    tf.times = 1;
    card_.add_fault(tf);
    bytes rec(sim::rxtx::size, 0);
    EXPECT_FALSE(d.transmit(rec));
    // A transmit failed by a fault is counted as dropped in the port's statistics.
    EXPECT_EQ(card_.state(1).stats.tx_dropped, 1u);
    EXPECT_TRUE(d.transmit(rec));
}

TEST_F(SimCard, ADeviceCanBeAbsentOrRefusingAndComeBack) {
    ASSERT_TRUE(card_.set_device(1, sim::device_availability::absent));
    // To the client both kinds of unavailability look the same, an open that fails. Port 0 is
    // tried in between to show that only the chosen device is affected.
    EXPECT_FALSE(client(path(1)).ok());
    EXPECT_TRUE(client(path(0)).ok());
    ASSERT_TRUE(card_.set_device(1, sim::device_availability::refusing));
    EXPECT_FALSE(client(path(1)).ok());
    ASSERT_TRUE(card_.set_device(1, sim::device_availability::present));
    client c(path(1));
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c.mgmt(sim::cmd::get_protocol, 0));
}

TEST_F(SimCard, WhenTheDriverGoesAwayEveryConnectionDrops) {
    // With voice paused there is nothing to deliver, so the receive below stays blocked until the
    // drop. Otherwise it would return a voice record.
    card_.set_voice_paused(0, true);
    client rx(path(0));
    client mg(path(2));
    ASSERT_TRUE(card_.wait_for_connections(2, 1, 2s));
    auto pending = std::async(std::launch::async, [&] { return rx.receive().ok; });
    // Both connections must have been taken by the card before they are dropped, which is why each
    // port is waited for.
    ASSERT_TRUE(card_.wait_for_connections(0, 1, 2s));
    card_.drop_all_connections();
    EXPECT_FALSE(pending.get());
    EXPECT_FALSE(mg.mgmt(sim::cmd::get_protocol, 0));
    EXPECT_TRUE(client(path(0)).ok());  // devices still there: reopening works

    // With true the devices go away as well, so a new open fails. Port 3, which had no client, is
    // checked too, since devices without connections must also close.
    card_.drop_all_connections(true);
    EXPECT_FALSE(client(path(0)).ok());
    EXPECT_FALSE(card_.state(3).device_open);
}

}  // namespace
