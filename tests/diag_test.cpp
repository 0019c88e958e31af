// Line diagnostics of the port class against the card emulator over the real
// device transport (the k716-diag tool's own tests: diag_tool_test.cpp).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/diag.h"
#include "base/app.h"
#include "diag_support.h"
#include "port/velkor_interface.h"
#include "sim/card/card.h"
#include "support/console_capture.h"

namespace {

using namespace std::chrono_literals;
using diag_support::chdlc;
using diag_support::data_offset;
using diag_support::dds_header;
using diag_support::device;
using diag_support::no_offset;
using diag_support::port0;
using diag_support::zept_analog;

// Takes the place of the port's sleep and returns at once, so waits inside the port cost no test
// time.
void no_pause(std::uint32_t) {}

// Runs one port object against an emulated card. A test calls start(), performs an operation on
// port_, then checks the printed text with capture_.take() and the commands that reached the card
// with sent() or sent_one(). Tables call stop() at the end of a row, because front end, protocol
// and initial alarms are chosen when the card is built.
class DiagPort : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(create_named_locks());
        // The diagnostics never pause; anything else the port sends must not
        // slow the tests either.
        set_port_sleep_for_testing(no_pause);
    }
    static void TearDownTestSuite() { set_port_sleep_for_testing(nullptr); }

    void TearDown() override { stop(); }

    // Ends the port, then the card: lets a table of cases start afresh.
    void stop() {
        // The port goes first, so that its cleanup still finds a running card. A second call does
        // nothing, which lets TearDown() follow a row that has already stopped.
        port_.reset();
        card_.reset();
    }

    // Starts the card and opens and identifies port 0 on it; `init_ok` says
    // whether identification should succeed. Forgets the output so far.
    void start(sim::card_config config, bool init_ok = true) {
        // The order matters: the card runs and its environment is exported before the port opens
        // its device.
        card_ = std::make_unique<sim::card>(std::move(config));
        std::string error;
        ASSERT_TRUE(card_->start(&error)) << error;
        card_->export_env();
        port_ = std::make_unique<velkor_interface>("DRAVIX1_IF0");
        ASSERT_EQ(port_->init(port_callbacks{}), init_ok ? 0 : 1) << capture_.text();
        // Identification prints text and sends commands of its own. Dropping the text and noting
        // the command count here leaves later checks with the operation under test alone.
        capture_.take();
        mark_ = card_->command_count(0);
    }

    // The management commands port 0 received since start().
    std::vector<sim::command_entry> sent() const {
        auto all = card_->commands(0);
        return {all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end()};
    }

    // Asserts that exactly one command went out, with this code and length,
    // and returns it.
    sim::command_entry sent_one(std::uint8_t code, std::uint16_t data_len) const {
        auto cmds = sent();
        // EXPECT is used because ASSERT cannot appear in a function that returns a value. If
        // nothing was sent, a default entry is returned instead of touching cmds[0]; callers that
        // index its bytes check their size first.
        EXPECT_EQ(cmds.size(), 1u);
        if (cmds.empty()) {
            return {};
        }
        EXPECT_EQ(cmds[0].code, code);
        EXPECT_EQ(cmds[0].data_len, data_len);
        return cmds[0];
    }

    test_support::console_capture capture_;
    // Declared before port_, so that default destruction, which runs in reverse order, also ends
    // the port before the card.
    std::unique_ptr<sim::card> card_;
    std::unique_ptr<velkor_interface> port_;
    // Length of port 0's command log from which sent() starts. start() sets it, and a test may
    // move it forward before a further command so that sent_one() still finds a single entry.
    std::size_t mark_ = 0;
};

// ---------------------------------------------------------------------------
// Alarms.

const std::string t1_header = "***** " + device + ": T1 Alarms *****\n\n";
const std::string e1_header = "***** " + device + ": E1 Alarms *****\n\n";

TEST_F(DiagPort, AlarmsArePrintedInTheLayoutOfTheFrontEnd) {
    struct alarm_case {
        const char* what;
        std::uint8_t front_end;
        std::uint32_t protocol;
        std::uint32_t flags;
        std::string expected;
    };
    // The flag word is read by front end. For T1, 0x411 is 0x400 + 0x010 + 0x001 and turns three
    // alarms ON. For E1, 0x408 also holds 0x400 but prints nothing for it, and 0x008 turns OOF ON.
    // For 56K, bits 8-11 hold the in-service value: 0x0900 gives 9 and GREEN, 0x0800 gives 8 and
    // RED, 0x8FFE gives 15 and GREEN.
    const alarm_case cases[] = {
        {"T1 ALOS RED YEL", 1, zept_analog, 0x411,
         t1_header + "ALOS:\tON\t| LOS:\tOFF\nRED:\tON\t| AIS:\tOFF\nYEL:\tON\t| OOF:\tOFF\n"},
        {"T1 LOS AIS OOF at data offset 2", 1, chdlc, 0x02A,
         t1_header + "ALOS:\tOFF\t| LOS:\tON\nRED:\tOFF\t| AIS:\tON\nYEL:\tOFF\t| OOF:\tON\n"},
        {"E1 has no YEL", 2, zept_analog, 0x408,
         e1_header + "ALOS:\tOFF\t| LOS:\tOFF\nRED:\tOFF\t| AIS:\tOFF\nOOF:\tON\n"},
        {"E1 ALOS LOS RED AIS", 2, zept_analog, 0x033,
         e1_header + "ALOS:\tON\t| LOS:\tON\nRED:\tON\t| AIS:\tON\nOOF:\tOFF\n"},
        {"56K in service 9", 3, zept_analog, 0x0900,
         dds_header + "In Service:\t\tGREEN\tData mode idle:\t\tOFF\n"
                      "Zero supp. code:\tOFF\tCtrl mode idle:\t\tOFF\n"
                      "Out of service code:\tOFF\tOut of frame code:\tOFF\n"
                      "Valid DSU NL loopback:\tOFF\tUnsigned mux code:\tOFF\n"
                      "Rx loss of signal:\tOFF\t\n"},
        {"56K in service 8", 3, zept_analog, 0x0800,
         dds_header + "In Service:\t\tRED\tData mode idle:\t\tOFF\n"
                      "Zero supp. code:\tOFF\tCtrl mode idle:\t\tOFF\n"
                      "Out of service code:\tOFF\tOut of frame code:\tOFF\n"
                      "Valid DSU NL loopback:\tOFF\tUnsigned mux code:\tOFF\n"
                      "Rx loss of signal:\tOFF\t\n"},
        {"56K every alarm, in service 15", 3, chdlc, 0x8FFE,
         dds_header + "In Service:\t\tGREEN\tData mode idle:\t\tRED\n"
                      "Zero supp. code:\tRED\tCtrl mode idle:\t\tRED\n"
                      "Out of service code:\tRED\tOut of frame code:\tRED\n"
                      "Valid DSU NL loopback:\tRED\tUnsigned mux code:\tRED\n"
                      "Rx loss of signal:\tRED\t\n"},
        {"56K alternate alarms, in service 0", 3, zept_analog, 0x00D5,
         dds_header + "In Service:\t\tRED\tData mode idle:\t\tRED\n"
                      "Zero supp. code:\tRED\tCtrl mode idle:\t\tOFF\n"
                      "Out of service code:\tRED\tOut of frame code:\tOFF\n"
                      "Valid DSU NL loopback:\tRED\tUnsigned mux code:\tOFF\n"
                      "Rx loss of signal:\tOFF\t\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(port0(c.front_end, c.protocol, c.flags));
        port_->read_te1_56k_alarms();
        EXPECT_EQ(capture_.take(), c.expected);
        sent_one(READ_ALARMS, 0);
        stop();
    }
}

TEST_F(DiagPort, AlarmsFollowTheCardWhenTheyChange) {
    // The alarm word changes on the running card between two reads, with no new init(). The second
    // read has to ask the card again; a value kept from the first would still print RED.
    start(port0(3, zept_analog, 0x0800));
    port_->read_te1_56k_alarms();
    EXPECT_NE(capture_.take().find("In Service:\t\tRED\t"), std::string::npos);
    ASSERT_TRUE(card_->set_alarms(0, 0x0900));
    port_->read_te1_56k_alarms();
    EXPECT_NE(capture_.take().find("In Service:\t\tGREEN\t"), std::string::npos);
}

// Alarms and loopback belong to T1, E1 and 56K ports only.
TEST_F(DiagPort, OtherFrontEndsAreRefusedWithNothingSent) {
    struct refusal_case {
        const char* what;
        std::uint8_t front_end;
        std::function<void(velkor_interface&)> run;
    };
    auto alarms = [](velkor_interface& p) { p.read_te1_56k_alarms(); };
    auto loopback = [](velkor_interface& p) { p.set_lb_modes(1, 1); };
    // Front ends 0 and 8 lie outside the accepted 1, 2 and 3. The refusal names the number, as in
    // "Adapter Type 8", and must come before anything is sent, which the empty command list shows.
    const refusal_case cases[] = {
        {"alarms, analog", 8, alarms},
        {"alarms, serial", 0, alarms},
        {"loopback, analog", 8, loopback},
        {"loopback, serial", 0, loopback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(port0(c.front_end));
        c.run(*port_);
        EXPECT_EQ(capture_.take(),
                  "Error:Command invalid for Adapter Type " + std::to_string(c.front_end) + ".\n");
        EXPECT_TRUE(sent().empty());
        stop();
    }
}

// ---------------------------------------------------------------------------
// Line loopback.

TEST_F(DiagPort, LoopbackSendsTypeAndModeAtTheDataOffset) {
    struct loopback_case {
        std::uint8_t front_end;
        std::uint32_t protocol;
        std::uint8_t type;
        std::uint8_t mode;
        const char* expected;
    };
    const loopback_case cases[] = {
        {1, zept_analog, 3, 1, "Line loopback mode is activated!\n"},
        {2, zept_analog, 2, 0, "Line loopback mode is deactivated!\n"},
        {3, chdlc, 0xFF, 1, "Line loopback mode is activated!\n"},
        // Only 1 activates; the mode still reaches the driver unchanged.
        {1, chdlc, 1, 2, "Line loopback mode is deactivated!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " mode " << int(c.mode)
                                        << " protocol " << c.protocol);
        start(port0(c.front_end, c.protocol));
        port_->set_lb_modes(c.type, c.mode);
        EXPECT_EQ(capture_.take(), c.expected);
        auto cmd = sent_one(SET_LINE_LOOPBACK, 2);
        ASSERT_EQ(cmd.bytes.size(), sizeof(mgmt_cmd));
        // With chdlc the offset is 2, so the type sits in data[2] and the mode in data[3]; with
        // zept_analog they sit in data[0] and data[1]. The length sent is 2 in both cases.
        std::size_t at = offsetof(mgmt_cmd, data) + data_offset(c.protocol);
        EXPECT_EQ(cmd.bytes[at], c.type);
        EXPECT_EQ(cmd.bytes[at + 1], c.mode);
        auto state = card_->state(0);
        EXPECT_EQ(state.loopback_type, c.type);
        EXPECT_EQ(state.loopback_mode, c.mode);
        stop();
    }
}

// ---------------------------------------------------------------------------
// Operational statistics.

std::string stats_text(const std::vector<unsigned long>& v) {
    // v holds, in order, tx_dropped, tx packets and bytes, rx packets and bytes, rx errors, rx
    // frame errors and records discarded on a full queue. All eight must be present, as the
    // indexing is unchecked. The remaining counters are expected to be 0.
    return "**** OPERATIONAL_STATS ****\n"
           "\ttx_dropped\t: " +
           std::to_string(v[0]) + "\n\ttx_packets\t: " + std::to_string(v[1]) +
           "\n\ttx_bytes\t: " + std::to_string(v[2]) +
           "\n\n\trx_packets\t: " + std::to_string(v[3]) +
           "\n\trx_bytes\t: " + std::to_string(v[4]) + "\n\trx_errors\t: " + std::to_string(v[5]) +
           "\n\trx_frame_errors\t: " + std::to_string(v[6]) +
           "\n\trx_packets_discarded_rx_q_full\t: " + std::to_string(v[7]) +
           "\n\trx_packets_discarded_excessive_length\t: 0"
           "\n\trx_packets_discarded_too_short\t: 0\n"
           "\n\trx_fifo_errors\t: 0"
           "\n\ttx_fifo_errors\t: 0"
           "\n\tnumber_of_times_rx_buffers_out_of_synch_with_card\t: 0"
           "\n\ttx_idle_data\t: 0\n";
}

// Traffic on port 0's data handle: `sent` records transmitted and one more
// refused by the card, `received` records received, and `discarded` events
// the card could not queue (its queue holds 4).
void make_traffic(sim::card& card, velkor_interface& port, int sent, int received, int discarded) {
    auto record = std::make_unique<rxtx_record>();
    std::memset(record.get(), 0, sizeof(rxtx_record));
    for (int i = 0; i < sent; ++i) {
        ASSERT_TRUE(port.transmit(record.get()));
    }
    // With times at 1 the fault is spent on the next transmit, which then returns false. It is
    // added after the good transmits, so those are untouched, and it is what makes tx_dropped 1.
    sim::fault refuse;
    refuse.port = 0;
    refuse.request = ioctl_transmit;
    refuse.what = sim::fault::effect::fail_request;
    refuse.times = 1;
    card.add_fault(refuse);
    ASSERT_FALSE(port.transmit(record.get()));
    for (int i = 0; i < received; ++i) {
        ASSERT_TRUE(port.receive(record.get()));
    }
    // The queue takes 4 events, so sending 4 + discarded overflows it by that number: for 5, nine
    // are sent and five lost; for 0, the queue is just filled and the call returns true.
    sim::event e{};
    // False when the queue overflowed.
    EXPECT_EQ(card.flood_events(0, e, 4 + discarded), discarded == 0);
}

TEST_F(DiagPort, StatisticsPrintWhatTheCardCounted) {
    for (std::uint32_t protocol : {zept_analog, chdlc}) {
        SCOPED_TRACE(protocol);
        start(port0(1, protocol));
        make_traffic(*card_, *port_, 3, 2, 5);
        // The refused record adds to tx_dropped but not to packets or bytes: 3 * 8209 = 24627
        // transmitted and 2 * 8209 = 16418 received. Both protocols must give the same text
        // although their reply data starts at different offsets.
        port_->read_operational_stats();
        // tx_dropped 1, 3 records of 8209 bytes transmitted, 2 received, 5
        // events discarded.
        EXPECT_EQ(capture_.take(), stats_text({1, 3, 24627, 2, 16418, 0, 0, 5}));
        sent_one(READ_OPERATIONAL_STATS, 0);
        stop();
    }
}

TEST_F(DiagPort, FlushClearsTheStatistics) {
    start(port0(1));
    // Gives the counters values first (2 transmitted, 1 refused, 1 received), so that the zeros
    // read at the end show the effect of the flush.
    make_traffic(*card_, *port_, 2, 1, 0);
    port_->flush_operational_stats();
    EXPECT_EQ(capture_.take(), "Command FLUSH_OPERATIONAL_STATS was successful.\n");
    // Checked before the next read, since sent() counts from start() and would then hold two
    // commands.
    sent_one(FLUSH_OPERATIONAL_STATS, 0);
    port_->read_operational_stats();
    EXPECT_EQ(capture_.take(), stats_text({0, 0, 0, 0, 0, 0, 0, 0}));
}

// A protocol without a data offset: identification fails at the configuration
// read, but the handles stay open. The statistics are asked for, and the
// not-compiled-in message is all that is printed.
TEST_F(DiagPort, StatisticsWithoutADataOffsetPrintOnlyTheProtocolMessage) {
    start(port0(1, no_offset), false);
    port_->read_operational_stats();
    EXPECT_EQ(capture_.take(), "Error:\nProtocol: 'Unknown' support not compiled in!\n\n");
    sent_one(READ_OPERATIONAL_STATS, 0);
}

// ---------------------------------------------------------------------------
// Failures: one error line each, nothing else printed.

TEST_F(DiagPort, AFailedCommandPrintsOnlyItsErrorLine) {
    // effect chooses between a reply with a failing return code and a request that fails outright.
    // reports_failure is what run must return; it is true for the RBS operations, which have a
    // result to report.
    struct failure_case {
        const char* what;
        std::uint8_t code;
        sim::fault::effect effect;
        std::function<bool(velkor_interface&)> run;  // true: the operation reported failure
        std::string expected;
        bool reports_failure;
    };
    using effect = sim::fault::effect;
    // The alarm, statistics, flush and loopback calls give no result to check, so the comma
    // operator runs them and hands back false. The RBS lambdas return the call's own bool, where
    // true means failure.
    auto alarms = [](velkor_interface& p) { return p.read_te1_56k_alarms(), false; };
    auto stats = [](velkor_interface& p) { return p.read_operational_stats(), false; };
    auto flush = [](velkor_interface& p) { return p.flush_operational_stats(), false; };
    auto loop_on = [](velkor_interface& p) { return p.set_lb_modes(1, 1), false; };
    auto loop_off = [](velkor_interface& p) { return p.set_lb_modes(1, 0), false; };
    auto get = [](velkor_interface& p) { return p.get_rbs(rbs_record{3, 0, {}}); };
    auto set = [](velkor_interface& p) { return p.set_rbs(rbs_record{3, 5, {}}); };
    const failure_case cases[] = {
        {"alarms", READ_ALARMS, effect::return_code, alarms,
         "Error:Failed to read T1/E1/56K statistics.\n", false},
        {"stats", READ_OPERATIONAL_STATS, effect::return_code, stats,
         "Error:Error: command READ_OPERATIONAL_STATS failed!\n", false},
        {"stats, request failed", READ_OPERATIONAL_STATS, effect::fail_request, stats,
         "Error:Error: command READ_OPERATIONAL_STATS failed!\n", false},
        {"flush", FLUSH_OPERATIONAL_STATS, effect::return_code, flush,
         "Error:Error: command FLUSH_OPERATIONAL_STATS failed!\n", false},
        {"flush, request failed", FLUSH_OPERATIONAL_STATS, effect::fail_request, flush,
         "Error:Error: command FLUSH_OPERATIONAL_STATS failed!\n", false},
        {"loopback on", SET_LINE_LOOPBACK, effect::return_code, loop_on,
         "Error:Failed to activate line loopback mode. rc: 0x7F\n", false},
        {"loopback off", SET_LINE_LOOPBACK, effect::return_code, loop_off,
         "Error:Failed to deactivate line loopback mode. rc: 0x7F\n", false},
        // A request that fails outright leaves the preset return code.
        {"loopback on, request failed", SET_LINE_LOOPBACK, effect::fail_request, loop_on,
         "Error:Failed to activate line loopback mode. rc: 0xAA\n", false},
        {"rbs get", WAN_GET_RBS_BITS, effect::return_code, get,
         "Error:Error: command WAN_GET_RBS_BITS failed!\n", true},
        {"rbs set", WAN_SET_RBS_BITS, effect::return_code, set,
         "Error:Error: command WAN_SET_RBS_BITS failed!\n", true},
        {"rbs set, request failed", WAN_SET_RBS_BITS, effect::fail_request, set,
         "Error:Error: command WAN_SET_RBS_BITS failed!\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(port0(3, zept_analog, 0x0900));
        // Added after start(), so identification is over before the fault exists. mgmt_code limits
        // it to one command. The 0x7F shows up as "rc: 0x7F" in the loopback rows that fail by
        // return code.
        sim::fault f;
        f.port = 0;
        f.mgmt_code = c.code;
        f.what = c.effect;
        f.return_code = 0x7F;
        int id = card_->add_fault(f);
        EXPECT_EQ(c.run(*port_), c.reports_failure);
        EXPECT_EQ(capture_.take(), c.expected);
        // One hit shows that the command did meet the fault and that the port did not repeat it
        // after the failure.
        EXPECT_EQ(card_->fault_hits(id), 1);
        stop();
    }
}

TEST_F(DiagPort, AFailedFlushKeepsTheCounters) {
    start(port0(1));
    make_traffic(*card_, *port_, 2, 0, 0);
    sim::fault f;
    f.port = 0;
    f.mgmt_code = FLUSH_OPERATIONAL_STATS;
    card_->add_fault(f);
    port_->flush_operational_stats();
    EXPECT_EQ(capture_.take(), "Error:Error: command FLUSH_OPERATIONAL_STATS failed!\n");
    // Read from the card itself, not through the port, so the check does not depend on the
    // statistics command. The refused record is not counted, hence 2.
    EXPECT_EQ(card_->state(0).stats.tx_packets, 2u);
}

// ---------------------------------------------------------------------------
// Robbed-bit signalling.

TEST_F(DiagPort, RbsBitsSetAreReadBack) {
    struct rbs_case {
        std::uint32_t protocol;
        std::uint32_t channel;
        std::uint8_t bits;
        const char* abcd;
    };
    // A is bit 0 and D is bit 3: 0x05 is 0101, giving A and C; 0x0A is 1010, giving B and D; the
    // low half of 0xF3 is 0011, giving A and B. Channel 0x10000 does not fit in 16 bits, so a
    // narrowed channel number would fail.
    const rbs_case cases[] = {
        {zept_analog, 3, 0x05, "A:1 B:0 C:1 D:0"},
        // The record travels at the start of the data, whatever the protocol.
        {chdlc, 7, 0x0A, "A:0 B:1 C:0 D:1"},
        // Only bits 0-3 are printed; the card keeps the whole byte.
        {zept_analog, 0x10000, 0xF3, "A:1 B:1 C:0 D:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel << " protocol " << c.protocol);
        start(port0(1, c.protocol));
        const std::string channel = "Channel: " + std::to_string(c.channel);

        EXPECT_FALSE(port_->set_rbs(rbs_record{c.channel, c.bits, {}}));
        EXPECT_EQ(capture_.take(),
                  "**** WAN_SET_RBS_BITS OK ****\n" + channel + ", TX RBS: " + c.abcd + "\n");
        auto cmd = sent_one(WAN_SET_RBS_BITS, 8);
        ASSERT_EQ(cmd.bytes.size(), sizeof(mgmt_cmd));
        rbs_record on_wire;
        // Copied from data[0] without data_offset(): even for chdlc, where the loopback bytes
        // start at 2, the record starts at 0.
        std::memcpy(&on_wire, cmd.bytes.data() + offsetof(mgmt_cmd, data), sizeof(on_wire));
        EXPECT_EQ(std::uint32_t{on_wire.channel}, c.channel);
        EXPECT_EQ(std::uint8_t{on_wire.bits}, c.bits);
        EXPECT_EQ(card_->rbs_bits(0, c.channel), c.bits);

        // Moves the mark past the set, so that the next sent_one() counts the get alone.
        mark_ = card_->command_count(0);
        const rbs_record query{c.channel, 0, {}};
        EXPECT_FALSE(port_->get_rbs(query));
        EXPECT_EQ(capture_.take(),
                  "**** WAN_GET_RBS_BITS OK ****\n" + channel + ", RX RBS: " + c.abcd + "\n");
        sent_one(WAN_GET_RBS_BITS, 8);
        stop();
    }
}

TEST_F(DiagPort, RbsOfAChannelNeverSetReadsZero) {
    start(port0(1));
    ASSERT_FALSE(port_->set_rbs(rbs_record{3, 0x0F, {}}));
    capture_.take();
    // Channel 3 holds 0x0F and the query itself carries 0x0F, so the zeros printed for channel 9
    // show two things: the card keeps channels apart, and the printed bits come from the reply,
    // not from the request.
    EXPECT_FALSE(port_->get_rbs(rbs_record{9, 0x0F, {}}));
    EXPECT_EQ(capture_.take(),
              "**** WAN_GET_RBS_BITS OK ****\nChannel: 9, RX RBS: A:0 B:0 C:0 D:0\n");
}

}  // namespace
