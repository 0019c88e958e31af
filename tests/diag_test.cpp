// Line diagnostics of the port class, and the k716-diag tool, against the card
// emulator over the real device transport.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/diag.h"
#include "port/velkor_interface.h"
#include "sim/card/card.h"
#include "support/console_capture.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

const std::string device = "\\\\.\\DRAVIX1_IF0";

constexpr std::uint32_t zept_analog = 132;  // data offset 0
constexpr std::uint32_t chdlc = 104;        // data offset 2
constexpr std::uint32_t no_offset = 200;    // not in the protocol table

std::size_t data_offset(std::uint32_t protocol) {
    return protocol == chdlc ? 2 : 0;
}

void no_pause(std::uint32_t) {}

// Port 0 of a card with the given front end and protocol; the other three
// ports keep the emulator's defaults.
sim::card_config port0(std::uint8_t front_end_type, std::uint32_t protocol = zept_analog,
                       std::uint32_t alarms = 0) {
    sim::card_config c;
    c.ports[0].front_end_type = front_end_type;
    c.ports[0].protocol = protocol;
    c.ports[0].alarms = alarms;
    c.event_queue_limit = 4;  // see make_traffic()
    return c;
}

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
        port_.reset();
        card_.reset();
    }

    // Starts the card and opens and identifies port 0 on it; `init_ok` says
    // whether identification should succeed. Forgets the output so far.
    void start(sim::card_config config, bool init_ok = true) {
        card_ = std::make_unique<sim::card>(std::move(config));
        std::string error;
        ASSERT_TRUE(card_->start(&error)) << error;
        card_->export_env();
        port_ = std::make_unique<velkor_interface>("DRAVIX1_IF0");
        ASSERT_EQ(port_->init(port_callbacks{}), init_ok ? 0 : 1) << capture_.text();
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
        EXPECT_EQ(cmds.size(), 1u);
        if (cmds.empty()) {
            return {};
        }
        EXPECT_EQ(cmds[0].code, code);
        EXPECT_EQ(cmds[0].data_len, data_len);
        return cmds[0];
    }

    test_support::console_capture capture_;
    std::unique_ptr<sim::card> card_;
    std::unique_ptr<velkor_interface> port_;
    std::size_t mark_ = 0;
};

// ---------------------------------------------------------------------------
// Alarms.

const std::string t1_header = "***** " + device + ": T1 Alarms *****\n\n";
const std::string e1_header = "***** " + device + ": E1 Alarms *****\n\n";
const std::string dds_header = "***** " + device + ": 56K CSU/DSU Alarms *****\n\n\n";

TEST_F(DiagPort, AlarmsArePrintedInTheLayoutOfTheFrontEnd) {
    struct alarm_case {
        const char* what;
        std::uint8_t front_end;
        std::uint32_t protocol;
        std::uint32_t flags;
        std::string expected;
    };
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
    sim::event e{};
    // False when the queue overflowed.
    EXPECT_EQ(card.flood_events(0, e, 4 + discarded), discarded == 0);
}

TEST_F(DiagPort, StatisticsPrintWhatTheCardCounted) {
    for (std::uint32_t protocol : {zept_analog, chdlc}) {
        SCOPED_TRACE(protocol);
        start(port0(1, protocol));
        make_traffic(*card_, *port_, 3, 2, 5);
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
    make_traffic(*card_, *port_, 2, 1, 0);
    port_->flush_operational_stats();
    EXPECT_EQ(capture_.take(), "Command FLUSH_OPERATIONAL_STATS was successful.\n");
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
    struct failure_case {
        const char* what;
        std::uint8_t code;
        sim::fault::effect effect;
        std::function<bool(velkor_interface&)> run;  // true: the operation reported failure
        std::string expected;
        bool reports_failure;
    };
    using effect = sim::fault::effect;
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
        sim::fault f;
        f.port = 0;
        f.mgmt_code = c.code;
        f.what = c.effect;
        f.return_code = 0x7F;
        int id = card_->add_fault(f);
        EXPECT_EQ(c.run(*port_), c.reports_failure);
        EXPECT_EQ(capture_.take(), c.expected);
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
        std::memcpy(&on_wire, cmd.bytes.data() + offsetof(mgmt_cmd, data), sizeof(on_wire));
        EXPECT_EQ(std::uint32_t{on_wire.channel}, c.channel);
        EXPECT_EQ(std::uint8_t{on_wire.bits}, c.bits);
        EXPECT_EQ(card_->rbs_bits(0, c.channel), c.bits);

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
    EXPECT_FALSE(port_->get_rbs(rbs_record{9, 0x0F, {}}));
    EXPECT_EQ(capture_.take(),
              "**** WAN_GET_RBS_BITS OK ****\nChannel: 9, RX RBS: A:0 B:0 C:0 D:0\n");
}

// ---------------------------------------------------------------------------
// Argument parsing of k716-diag.

TEST(DiagArgs, NumbersAreDecimalOrHexadecimal) {
    struct args_case {
        std::vector<const char*> args;
        diag_operation operation;
        std::uint8_t type, mode;
        std::uint32_t channel;
        std::uint8_t bits;
    };
    const args_case cases[] = {
        {{"P", "alarms"}, diag_operation::alarms, 0, 0, 0, 0},
        {{"P", "stats"}, diag_operation::stats, 0, 0, 0, 0},
        {{"P", "flush"}, diag_operation::flush, 0, 0, 0, 0},
        {{"P", "loopback", "0xff", "1"}, diag_operation::loopback, 255, 1, 0, 0},
        {{"P", "loopback", "0", "0X0A"}, diag_operation::loopback, 0, 10, 0, 0},
        {{"P", "rbs", "get", "4294967295"}, diag_operation::rbs_get, 0, 0, 4294967295u, 0},
        {{"P", "rbs", "set", "0x10", "255"}, diag_operation::rbs_set, 0, 0, 16, 255},
        {{"P", "rbs", "set", "007", "0x5"}, diag_operation::rbs_set, 0, 0, 7, 5},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"k716-diag"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.back());
        diag_request r;
        std::string error;
        ASSERT_EQ(parse_diag_args(static_cast<int>(argv.size()), argv.data(), &r, &error),
                  diag_parse_status::ok)
            << error;
        EXPECT_EQ(r.port, "P");
        EXPECT_EQ(r.operation, c.operation);
        EXPECT_EQ(r.loopback_type, c.type);
        EXPECT_EQ(r.loopback_mode, c.mode);
        // Copies: rbs_record is packed, its fields may not be bound to references.
        EXPECT_EQ(std::uint32_t{r.rbs.channel}, c.channel);
        EXPECT_EQ(std::uint8_t{r.rbs.bits}, c.bits);
    }
}

// ---------------------------------------------------------------------------
// The k716-diag binary.

const std::string usage =
    "Usage: k716-diag PORT COMMAND\n"
    "  PORT is a card port such as DRAVIX1_IF0 (the device \\\\.\\PORT).\n"
    "  COMMAND is one of:\n"
    "    alarms                read and print the line alarms (T1, E1 and 56K ports)\n"
    "    stats                 read and print the operational statistics\n"
    "    flush                 clear the operational statistics\n"
    "    loopback TYPE MODE    set line loopback: TYPE 0-255, MODE 1 activates, any other "
    "deactivates\n"
    "    rbs get CH            read the RBS bits of channel CH (0-4294967295)\n"
    "    rbs set CH BITS       set the RBS bits of channel CH: BITS 0-255, A in bit 0 to D in "
    "bit 3\n"
    "  Numbers are decimal, or hexadecimal with 0x.\n";

class DiagTool : public ::testing::Test {
  protected:
    void start(sim::card_config config) {
        card_ = std::make_unique<sim::card>(std::move(config));
        std::string error;
        ASSERT_TRUE(card_->start(&error)) << error;
    }

    test_support::process_result run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{K716_DIAG_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::process_options o;
        o.env["DRAVIX_DEVICE_DIR"] = card_->dir();
        return test_support::run_process(argv, o);
    }

    std::unique_ptr<sim::card> card_;
};

TEST_F(DiagTool, BadArgumentsPrintTheUsageAndSendNothing) {
    struct bad_case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string p = "DRAVIX1_IF0";
    const bad_case cases[] = {
        {{}, "no port named"},
        {{p}, "no command given"},
        {{""}, "the port name is empty"},
        {{std::string(96, 'P'), "alarms"}, "the port name is longer than 95 characters"},
        {{p, "reset"}, "unknown command 'reset'"},
        {{p, "ALARMS"}, "unknown command 'ALARMS'"},
        {{p, "alarms", "1"}, "'alarms' takes no arguments"},
        {{p, "flush", "now"}, "'flush' takes no arguments"},
        {{p, "loopback"}, "'loopback' takes TYPE and MODE"},
        {{p, "loopback", "1"}, "'loopback' takes TYPE and MODE"},
        {{p, "loopback", "1", "1", "1"}, "'loopback' takes TYPE and MODE"},
        {{p, "loopback", "256", "1"}, "TYPE must be a number from 0 to 255, not '256'"},
        {{p, "loopback", "1", "-1"}, "MODE must be a number from 0 to 255, not '-1'"},
        {{p, "loopback", "1", "+1"}, "MODE must be a number from 0 to 255, not '+1'"},
        {{p, "loopback", "x", "1"}, "TYPE must be a number from 0 to 255, not 'x'"},
        {{p, "loopback", "1", "0x100"}, "MODE must be a number from 0 to 255, not '0x100'"},
        {{p, "loopback", "1", "0x"}, "MODE must be a number from 0 to 255, not '0x'"},
        {{p, "loopback", "1 ", "1"}, "TYPE must be a number from 0 to 255, not '1 '"},
        {{p, "loopback", "", "1"}, "TYPE must be a number from 0 to 255, not ''"},
        {{p, "rbs"}, "'rbs' takes 'get CH' or 'set CH BITS'"},
        {{p, "rbs", "get"}, "'rbs' takes 'get CH' or 'set CH BITS'"},
        {{p, "rbs", "get", "3", "5"}, "'rbs' takes 'get CH' or 'set CH BITS'"},
        {{p, "rbs", "set", "3"}, "'rbs' takes 'get CH' or 'set CH BITS'"},
        {{p, "rbs", "put", "3"}, "'rbs' takes 'get CH' or 'set CH BITS'"},
        {{p, "rbs", "get", "4294967296"},
         "CH must be a number from 0 to 4294967295, not '4294967296'"},
        {{p, "rbs", "get", "99999999999999999999999"},
         "CH must be a number from 0 to 4294967295, not '99999999999999999999999'"},
        {{p, "rbs", "set", "3", "0x1FF"}, "BITS must be a number from 0 to 255, not '0x1FF'"},
        {{p, "rbs", "set", "3", "%s%n"}, "BITS must be a number from 0 to 255, not '%s%n'"},
    };
    start(port0(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = run(c.args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.output, "Error:k716-diag: " + c.message + ".\n" + usage);
    }
    EXPECT_EQ(card_->command_count(0), 0u);
}

TEST_F(DiagTool, HelpPrintsTheUsage) {
    start(port0(1));
    for (const char* flag : {"-h", "--help"}) {
        auto r = run({flag});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.output, usage);
    }
}

TEST_F(DiagTool, EachOperationRunsOnTheNamedPort) {
    auto config = port0(3, zept_analog, 0x0900);
    config.ports[1].front_end_type = 1;
    start(std::move(config));
    struct tool_case {
        std::vector<std::string> args;
        std::string expected;
    };
    const tool_case cases[] = {
        {{"DRAVIX1_IF0", "alarms"}, dds_header + "In Service:\t\tGREEN\tData mode idle:\t\tOFF\n"},
        {{"DRAVIX1_IF0", "loopback", "2", "1"}, "Line loopback mode is activated!\n"},
        {{"DRAVIX1_IF0", "rbs", "set", "3", "0x05"},
         "**** WAN_SET_RBS_BITS OK ****\nChannel: 3, TX RBS: A:1 B:0 C:1 D:0\n"},
        {{"DRAVIX1_IF0", "rbs", "get", "3"},
         "**** WAN_GET_RBS_BITS OK ****\nChannel: 3, RX RBS: A:1 B:0 C:1 D:0\n"},
        {{"DRAVIX1_IF0", "stats"}, "**** OPERATIONAL_STATS ****\n\ttx_dropped\t: 0\n"},
        {{"DRAVIX1_IF0", "flush"}, "Command FLUSH_OPERATIONAL_STATS was successful.\n"},
        {{"DRAVIX1_IF1", "alarms"}, "***** \\\\.\\DRAVIX1_IF1: T1 Alarms *****\n\n"},
        // An operation that fails still ran: its message says so.
        {{"DRAVIX1_IF2", "alarms"}, "Error:Command invalid for Adapter Type 8.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto r = run(c.args);
        EXPECT_EQ(r.exit_status, 0);
        // After the port's identification, before its cleanup.
        auto op = r.output.find(c.expected);
        EXPECT_NE(op, std::string::npos) << r.output;
        EXPECT_LT(r.output.find("****************************\n"), op);
        EXPECT_GT(r.output.find("velkor_interface::cleanup()\n"), op);
    }
    auto state = card_->state(0);
    EXPECT_EQ(state.loopback_type, 2);
    EXPECT_EQ(state.loopback_mode, 1);
    EXPECT_EQ(card_->rbs_bits(0, 3), 0x05);
}

TEST_F(DiagTool, AFailingOperationStillExitsZero) {
    start(port0(1));
    sim::fault f;
    f.mgmt_code = FLUSH_OPERATIONAL_STATS;
    card_->add_fault(f);
    auto r = run({"DRAVIX1_IF0", "flush"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.output.find("Error:Error: command FLUSH_OPERATIONAL_STATS failed!\n"),
              std::string::npos)
        << r.output;
}

TEST_F(DiagTool, APortThatCannotBeOpenedOrIdentifiedExitsOne) {
    start(port0(1));
    auto r = run({"DRAVIX1_IF7", "stats"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.output,
              "Using Device Name: \\\\.\\DRAVIX1_IF7\n"
              "Error:Unable to open \\\\.\\DRAVIX1_IF7 for general commands!\n"
              "velkor_interface::cleanup()\n");

    sim::fault f;
    f.port = 0;
    f.mgmt_code = WAN_GET_PROTOCOL;
    card_->add_fault(f);
    r = run({"DRAVIX1_IF0", "stats"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.output.find("Error:Failed to get current protocol!\n"), std::string::npos)
        << r.output;
    for (const auto& cmd : card_->commands(0)) {
        EXPECT_NE(cmd.code, READ_OPERATIONAL_STATS);
    }
}

}  // namespace
