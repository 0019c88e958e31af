// The k716-diag tool: its arguments, and the binary against the card
// emulator over the real device transport.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/diag.h"
#include "diag_support.h"
#include "sim/card/card.h"
#include "support/process.h"

namespace {

using diag_support::dds_header;
using diag_support::port0;
using diag_support::zept_analog;

// ---------------------------------------------------------------------------
// Argument parsing of k716-diag.

TEST(DiagArgs, NumbersAreDecimalOrHexadecimal) {
    // Rows leave out argv[0]; the test puts the tool name in front. Fields that an operation does
    // not use are expected to be 0, so a parser that stored a value in the wrong field would fail.
    struct args_case {
        std::vector<const char*> args;
        diag_operation operation;
        std::uint8_t type, mode;
        std::uint32_t channel;
        std::uint8_t bits;
    };
    // Covers both prefixes, 0x and 0X, leading zeros, and the top of each range: 255 for a byte
    // and 4294967295 for a channel, which a signed 32-bit parse could not hold.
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

// Runs the k716-diag binary as a separate process while the emulated card lives in the test
// process. start() must come before run(), which takes the device directory from card_. Because
// the card outlasts a run, what one run leaves on it can be checked afterwards or read by the
// next.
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
        // The tool finds the emulated devices through this variable, which is passed along with
        // the run.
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
    // Several rows sit just past a limit: a name of 96 characters is one over 95, 256 and 0x100
    // are one over 255, and 4294967296 is one over the 32-bit maximum. The 23-digit number exceeds
    // even 64 bits, so overflow must be detected, not wrapped into range. Signs, a trailing space,
    // an empty string and a bare 0x do not count as numbers, and %s%n must be echoed as plain
    // text.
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
        // The whole output is compared: one error line, then the usage, and no line about opening
        // a device, since bad arguments end the run before that.
        EXPECT_EQ(r.output, "Error:k716-diag: " + c.message + ".\n" + usage);
    }
    // One card served all the rows. Identifying a port sends commands to it, so a count of 0 shows
    // that no row got that far on port 0.
    EXPECT_EQ(card_->command_count(0), 0u);
}

TEST_F(DiagTool, HelpPrintsTheUsage) {
    start(port0(1));
    for (const char* flag : {"-h", "--help"}) {
        auto r = run({flag});
        // Asking for help is a success: exit status 0, and the usage without an error line before
        // it.
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.output, usage);
    }
}

TEST_F(DiagTool, EachOperationRunsOnTheNamedPort) {
    // Gives one card three kinds of port: port 0 is 56K with in-service value 9, port 1 is T1, and
    // port 2 keeps the default front end, which the last row shows to be type 8.
    auto config = port0(3, zept_analog, 0x0900);
    config.ports[1].front_end_type = 1;
    start(std::move(config));
    struct tool_case {
        std::vector<std::string> args;
        std::string expected;
    };
    // The rows run in order on the same card: "rbs get" prints A:1 B:0 C:1 D:0 because the row
    // before it stored 0x05. For alarms and statistics, expected holds just the start of the
    // operation's text, so it is searched for in the output.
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
    // What the finished processes left on the card: type 2 and mode 1 from the loopback row, and
    // 0x05 for channel 3 from the "rbs set" row.
    auto state = card_->state(0);
    EXPECT_EQ(state.loopback_type, 2);
    EXPECT_EQ(state.loopback_mode, 1);
    EXPECT_EQ(card_->rbs_bits(0, 3), 0x05);
}

TEST_F(DiagTool, AFailingOperationStillExitsZero) {
    start(port0(1));
    // The flush fails while identification succeeds. The exit status tells whether the port could
    // be opened and identified; how the operation went is found in the output.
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
    // The emulated card has ports 0 to 3, so this device does not exist. The open for general
    // commands fails, and the output is three lines with no identification in it.
    auto r = run({"DRAVIX1_IF7", "stats"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.output,
              "Using Device Name: \\\\.\\DRAVIX1_IF7\n"
              "Error:Unable to open \\\\.\\DRAVIX1_IF7 for general commands!\n"
              "velkor_interface::cleanup()\n");

    // Now the device opens, but the protocol query made during identification fails.
    sim::fault f;
    f.port = 0;
    f.mgmt_code = WAN_GET_PROTOCOL;
    card_->add_fault(f);
    r = run({"DRAVIX1_IF0", "stats"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.output.find("Error:Failed to get current protocol!\n"), std::string::npos)
        << r.output;
    // Port 0's log must not hold the statistics command: after a failed identification the tool
    // has to stop instead of running the operation.
    for (const auto& cmd : card_->commands(0)) {
        EXPECT_NE(cmd.code, READ_OPERATIONAL_STATS);
    }
}

}  // namespace
