// Port identification and teardown against the emulator: what init() prints
// and concludes for good ports and for each way the driver can fail it, where
// the port finds reply data for its protocol, and what cleanup() closes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/connect_fault.h"
#include "support/port_fixture.h"

namespace test_support {
namespace {

// Printed when both handles are open, whether or not init() succeeded. The 2 comes from asking the
// driver for its open handle count, so this text also requires that command to work.
const std::string closes_both =
    "velkor_interface::cleanup()\n"
    "There are 2 API Handles to be closed.\n"
    "Closing hGeneralCommands.\n"
    "Closing hRxTx.\n";
// The whole output when no handle is open: nothing is counted and nothing is closed.
const std::string cleanup_line = "velkor_interface::cleanup()\n";

// The name belongs to protocol 132, which the emulator's ports report unless a test configures
// another.
const std::string protocol_line_if0 = "Device \\\\.\\DRAVIX1_IF0 running protocol: ZEPT Analog\n";
// Printed by each step that needs the protocol's data offset. With an unknown protocol it
// therefore appears twice, once for the front-end type and once for the configuration.
const std::string not_compiled_in = "Error:\nProtocol: 'Unknown' support not compiled in!\n\n";

// Builds a fault for one management command on port 0. The number of times it applies is left at
// the default of sim::fault, so no test here may count on a later command of the same code
// succeeding.
sim::fault mgmt_fault(std::uint8_t code, sim::fault::effect what, std::uint8_t return_code = 0) {
    sim::fault f;
    f.port = 0;
    f.mgmt_code = code;
    f.what = what;
    f.return_code = return_code;
    return f;
}

// One row is a full life of a port: configure the card, start it, disturb it, create the port,
// init() and destroy. The exact output is part of each expectation, so a changed message fails its
// row.
struct init_case {
    const char* name;
    int port;
    // Runs before the card starts, because it changes the configuration the card is started with.
    std::function<void(sim::card_config&)> configure;  // may be empty
    // Runs on the started card but before the port object exists, so faults and refusals are in
    // place for its first open.
    std::function<void(sim::card&)> arrange;           // may be empty
    int result;
    std::string output;      // everything init() prints
    // A failed init() does not close what it opened. The count is 0 if the first open failed, 1 if
    // the second did, and 2 if a command failed later.
    int connections;         // open on the device after init()
    std::string on_destroy;  // everything destroying the object prints
};

// Starts no card in its set-up, unlike the fixture for the command tests, since most tests here
// need a configuration of their own first.
class PortInit : public PortTest {};

TEST_F(PortInit, InitOutcomes) {
    using effect = sim::fault::effect;
    const init_case cases[] = {
        {"good FXS port",
         0,
         [](sim::card_config& c) {
             c.ports[0].operational_mode = "Analog FXS loop start";
             // The top bit is set, so the printout must treat the mask as unsigned and show all
             // eight hex digits.
             c.ports[0].active_channels = 0x8000000A;
             c.ports[0].interface_number = 5;
         },
         {},
         0,
         protocol_line_if0 + "Front End Type: Aanalog\n"
                             "**** READ_CONFIGURATION ****\n"
                             "Operational Mode\t: Analog FXS loop start\n"
                             "Active Channels \t: 0x8000000A\n"
                             "Interface Number\t: 5\n"
                             "Media type\t\t: 8\n"
                             "Media sub-type\t\t: FXS\n"
                             "****************************\n",
         2,
         closes_both},
        {"good FXO port",
         2,
         {},
         {},
         0,
         "Device \\\\.\\DRAVIX1_IF2 running protocol: ZEPT Analog\n"
         "Front End Type: Aanalog\n"
         "**** READ_CONFIGURATION ****\n"
         "Operational Mode\t: Analog FXO\n"
         "Active Channels \t: 0x00000001\n"
         "Interface Number\t: 2\n"
         "Media type\t\t: 8\n"
         "Media sub-type\t\t: FXO\n"
         "****************************\n",
         2,
         closes_both},
        {"device missing",
         0,
         {},
         [](sim::card& card) { ASSERT_TRUE(card.set_device(0, sim::device_availability::absent)); },
         1,
         "Error:Unable to open \\\\.\\DRAVIX1_IF0 for general commands!\n",
         0,
         cleanup_line},
        {"device refusing connections",
         0,
         {},
         [](sim::card& card) {
             // Gives the same output as a missing device: the port does not tell the two apart.
             ASSERT_TRUE(card.set_device(0, sim::device_availability::refusing));
         },
         1,
         "Error:Unable to open \\\\.\\DRAVIX1_IF0 for general commands!\n",
         0,
         cleanup_line},
        // The management handle is open; the data handle's open is refused.
        {"second open refused",
         0,
         {},
         [](sim::card&) { test_support::refuse_connect(2); },
         1,
         "Error:\nUnable to open \\\\.\\DRAVIX1_IF0 for reading!\n",
         1,
         "velkor_interface::cleanup()\n"
         "There are 1 API Handles to be closed.\n"
         "Closing hGeneralCommands.\n"},
        // The error text has no line end: the next message continues the line.
        {"protocol read answered with return code 5",
         0,
         {},
         [](sim::card& card) {
             // Both handles are open before the first command goes out, so this failure and the
             // later ones leave two connections for the destructor to close.
             card.add_fault(mgmt_fault(WAN_GET_PROTOCOL, effect::return_code, 5));
         },
         1,
         "Error:Error: Command WAN_GET_PROTOCOL failed! return code: 0x5"
         "Error:Failed to get current protocol!\n",
         2,
         closes_both},
        // The record comes back as sent, so the preset return code is seen.
        {"protocol read failing outright",
         0,
         {},
         [](sim::card& card) {
             card.add_fault(mgmt_fault(WAN_GET_PROTOCOL, effect::fail_request));
         },
         1,
         "Error:Error: Command WAN_GET_PROTOCOL failed! return code: 0xAA"
         "Error:Failed to get current protocol!\n",
         2,
         closes_both},
        {"unknown protocol",
         0,
         [](sim::card_config& c) { c.ports[0].protocol = 200; },
         {},
         1,
         "Device \\\\.\\DRAVIX1_IF0 running protocol: Unknown\n" + not_compiled_in +
             "Front End Type: Serial\n" + not_compiled_in +
             "Error:Failed to get Interface Configuration!\n",
         2,
         closes_both},
        {"front-end type without a name",
         0,
         [](sim::card_config& c) { c.ports[0].front_end_type = 5; },
         {},
         1,
         protocol_line_if0 + "Front End Type: Unknown\n"
                             "Error:Failed to get Front End Type!\n",
         2,
         closes_both},
        {"front-end read answered with a return code",
         0,
         {},
         [](sim::card& card) {
             // The protocol line is still expected, because that step had already succeeded; the
             // front-end step stops init() before the configuration is read.
             card.add_fault(mgmt_fault(WAN_GET_MEDIA_TYPE, effect::return_code, 0x7F));
         },
         1,
         protocol_line_if0 + "Error:Error: Command WAN_GET_MEDIA_TYPE failed! return code: 0x7F"
                             "Error:Failed to get Front End Type!\n",
         2,
         closes_both},
        {"configuration read answered with a return code",
         0,
         {},
         [](sim::card& card) {
             // The 3 does not appear in the expected text: the message for this command carries no
             // return code, unlike those for the protocol and the media type.
             card.add_fault(mgmt_fault(READ_CONFIGURATION, effect::return_code, 3));
         },
         1,
         protocol_line_if0 + "Front End Type: Aanalog\n"
                             "Error:Error: command READ_CONFIGURATION failed!\n"
                             "Error:Failed to get Interface Configuration!\n",
         2,
         closes_both},
        {"media type 1 has no sub-type line",
         0,
         [](sim::card_config& c) { c.ports[0].media_type = 1; },
         {},
         0,
         protocol_line_if0 + "Front End Type: Aanalog\n"
                             "**** READ_CONFIGURATION ****\n"
                             "Operational Mode\t: Analog FXS\n"
                             "Active Channels \t: 0x00000001\n"
                             "Interface Number\t: 0\n"
                             "Media type\t\t: 1\n"
                             "****************************\n",
         2,
         closes_both},
        {"analog port of an unknown sub-type",
         0,
         [](sim::card_config& c) { c.ports[0].media_sub_type = 7; },
         {},
         0,
         protocol_line_if0 + "Front End Type: Aanalog\n"
                             "**** READ_CONFIGURATION ****\n"
                             "Operational Mode\t: Analog FXS\n"
                             "Active Channels \t: 0x00000001\n"
                             "Interface Number\t: 0\n"
                             "Media type\t\t: 8\n"
                             "Media sub-type\t\t: Unknown!!\n"
                             "****************************\n",
         2,
         closes_both},
    };
    for (const init_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::card_config config;
        // Calling an empty std::function throws, so rows that leave a step out are tested for it.
        if (c.configure) {
            c.configure(config);
        }
        start_card(config);
        if (c.arrange) {
            c.arrange(card());
        }
        // Drops whatever has been printed up to here, so that the next check sees the
        // constructor's output and nothing else.
        capture.take();
        // Creating the port opens nothing yet; it just prints the device name. The handles are
        // opened by init().
        velkor_interface& port = make_port(c.port);
        EXPECT_EQ(capture.take(),
                  "Using Device Name: \\\\.\\DRAVIX1_IF" + std::to_string(c.port) + "\n");
        EXPECT_EQ(port.init(deliveries::callbacks()), c.result);
        EXPECT_EQ(capture.take(), c.output);
        // The emulator counts connections on its own side, so the test waits up to five seconds
        // for the number to be reached instead of reading it once.
        EXPECT_TRUE(card().wait_for_connections(c.port, c.connections, 5s));
        // Destroying the port runs cleanup(), which is why the failed rows still expect closing
        // lines for whatever handles were opened.
        destroy_port(port);
        EXPECT_EQ(capture.take(), c.on_destroy);
        EXPECT_TRUE(card().wait_for_connections(c.port, 0, 5s));
        // The refusal was set through a free function and not on the card, so it is cleared by
        // hand before the next row opens its handles.
        test_support::clear_connect_faults();
    }
}

// The emulator puts reply data at the protocol's offset inside the data area,
// as the driver does; reading any other bytes gives a wrong front-end type and
// a shifted configuration.
TEST_F(PortInit, RepliesAreReadAtTheProtocolsDataOffset) {
    struct offset_case {
        std::uint32_t protocol;
        const char* display_name;
        bool found;
    };
    // The offsets 0 and 2 are both covered, so code that used one fixed position would fail at
    // least one row. The last two rows have no offset at all.
    const offset_case cases[] = {
        {132, "ZEPT Analog", true},                         // offset 0: record byte 34
        {104, "Cisco HDLC", true},                          // offset 2: data[2]
        {115, "ATM", true},                                 // offset 2
        {200, "Unknown", false},    {0, "Unknown", false},  // the terminating row is never compared
    };
    for (const offset_case& c : cases) {
        SCOPED_TRACE(c.protocol);
        sim::card_config config;
        config.ports[1].protocol = c.protocol;
        config.ports[1].front_end_type = 2;
        config.ports[1].operational_mode = "offset check";
        // The four bytes all differ, as do those of the interface number below, so a read shifted
        // by two bytes cannot give the expected value by chance.
        config.ports[1].active_channels = 0xA1B2C3D4;
        config.ports[1].interface_number = 0x01020304;
        start_card(config);
        capture.take();
        velkor_interface& port = make_port(1);
        capture.take();

        // Here an unknown protocol is the sole cause of failure, since no fault is added in this
        // test.
        EXPECT_EQ(port.init(deliveries::callbacks()), c.found ? 0 : 1);
        std::string out = capture.take();
        // The raw number is kept even when it has no name, so 200 and 0 are still reported as they
        // came.
        EXPECT_EQ(port.protocol(), c.protocol);
        EXPECT_NE(out.find(std::string("running protocol: ") + c.display_name + "\n"),
                  std::string::npos)
            << out;
        if (c.found) {
            EXPECT_EQ(port.front_end(), 2);
            EXPECT_NE(out.find("Front End Type: E1\n"), std::string::npos) << out;
            const if_config& cfg = port.configuration();
            EXPECT_STREQ(cfg.operational_mode, "offset check");
            EXPECT_EQ(cfg.active_channels, 0xA1B2C3D4u);
            // The test does not set the media type or the sub-type; these are the emulator's
            // defaults. The fields are still worth reading, as a shifted record would spoil them
            // too.
            EXPECT_EQ(cfg.media_type, 8);
            EXPECT_EQ(cfg.interface_number, 0x01020304u);
            EXPECT_EQ(cfg.media_sub_type, 1u);
        } else {
            // Neither the front-end type nor the configuration is found: the
            // type reads as 0, the configuration is refused after its command.
            EXPECT_EQ(port.front_end(), 0);
            EXPECT_EQ(out, "Device \\\\.\\DRAVIX1_IF1 running protocol: Unknown\n" +
                               not_compiled_in + "Front End Type: Serial\n" + not_compiled_in +
                               "Error:Failed to get Interface Configuration!\n");
            // The card was started in this pass, so its log is the full sequence for the port:
            // protocol, media type, configuration. The third entry shows that the configuration
            // was requested even though its reply could not be located.
            std::vector<sim::command_entry> cmds = card().commands(1);
            ASSERT_EQ(cmds.size(), 3u);
            EXPECT_EQ(cmds[2].code, READ_CONFIGURATION);
        }
    }
}

TEST_F(PortInit, IdentificationCommandsAsTheDriverReceivesThem) {
    start_card();
    // ready_port() runs init(), which is what sends the commands examined below.
    ASSERT_NE(ready_port(0), nullptr);
    struct expected_command {
        std::uint8_t code;
        std::uint16_t data_len;
    };
    // The order is fixed: the protocol comes first because it decides where the data of the two
    // later replies is found. Only the configuration request announces data, 144 bytes, although
    // it is a read.
    const expected_command expected[] = {
        {WAN_GET_PROTOCOL, 0},
        {WAN_GET_MEDIA_TYPE, 0},
        {READ_CONFIGURATION, 144},
    };
    std::vector<sim::command_entry> cmds = card().commands(0);
    // Equal sizes are asserted so that the loop can index both lists with the same i.
    ASSERT_EQ(cmds.size(), std::size(expected));
    for (std::size_t i = 0; i < cmds.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<unsigned char>& b = cmds[i].bytes;
        ASSERT_EQ(b.size(), sizeof(mgmt_cmd));
        EXPECT_EQ(cmds[i].code, expected[i].code);
        EXPECT_EQ(cmds[i].data_len, expected[i].data_len);
        EXPECT_EQ(b[offsetof(mgmt_cmd, is_request)], 1);
        EXPECT_EQ(b[offsetof(mgmt_cmd, id)], 0);
        EXPECT_EQ(b[offsetof(mgmt_cmd, return_code)], 0xAA);
        // Both identification commands that carry no data go out on the
        // management handle, not on the data handle.
        EXPECT_EQ(cmds[i].connection, cmds[0].connection);
    }
    // The front-end request clears data[0] though the protocol reply left 132 there.
    EXPECT_EQ(cmds[1].bytes[offsetof(mgmt_cmd, data)], 0);
}

// The driver may fill all 128 bytes of the operational mode; the printout
// stops there instead of running into the fields after it.
TEST_F(PortInit, OperationalModeWithoutNulIsPrintedAs128Characters) {
    // Exactly as many characters as the field holds, which leaves no room for a terminating NUL.
    const std::string mode(128, 'M');
    sim::card_config config;
    config.ports[0].operational_mode = mode;
    config.ports[0].active_channels = 0x44434241;  // "ABCD" right after the text
    start_card(config);
    velkor_interface& port = make_port(0);
    capture.take();
    ASSERT_EQ(port.init(deliveries::callbacks()), 0);
    // If the last byte is a NUL, the text ends by itself and the limit of the printout is not
    // exercised, so the test is skipped instead of passing without proof.
    if (port.configuration().operational_mode[127] == '\0') {
        GTEST_SKIP() << "the emulator ends every operational mode with a NUL within 128 bytes";
    }
    std::string out = capture.take();
    // The line end must follow the 128th M directly. A printout that ran on would put the letters
    // ABCD from the next field before it.
    EXPECT_NE(out.find("Operational Mode\t: " + mode + "\nActive Channels \t: 0x44434241\n"),
              std::string::npos)
        << out;
}

// ---------------------------------------------------------------------------
// cleanup()

TEST_F(PortInit, CleanupClosesBothHandlesOnceAndThenOnlyLogsItsFirstLine) {
    start_card();
    velkor_interface* port = ready_port(0);
    ASSERT_NE(port, nullptr);
    // Three at this point, one for each identification command.
    std::size_t before = card().command_count(0);

    port->cleanup();
    EXPECT_EQ(capture.take(), closes_both);
    EXPECT_TRUE(card().wait_for_connections(0, 0, 5s));
    std::vector<sim::command_entry> cmds = commands_since(0, before);
    // Cleaning up sends one command, the handle count; closing the handles sends none.
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].code, GET_OPEN_HANDLES_COUNTER);
    EXPECT_EQ(cmds[0].data_len, 0);

    // With both handles gone the second call asks for no count and closes nothing, so calling
    // cleanup() by hand and then destroying the port is allowed.
    port->cleanup();
    EXPECT_EQ(capture.take(), cleanup_line);
    // The destructor calls cleanup() once more, which gives the same single line.
    destroy_port(*port);
    EXPECT_EQ(capture.take(), cleanup_line);
    // Three identification commands plus one handle count make 4; the two later cleanups added
    // none.
    EXPECT_EQ(card().command_count(0), before + 1);
}

TEST_F(PortInit, CleanupWithAFailingHandleCountStillClosesBothHandles) {
    using effect = sim::fault::effect;
    // One fault answers with a return code, the other fails the request itself; cleanup() must
    // print the same text for both.
    const sim::fault faults[] = {
        mgmt_fault(GET_OPEN_HANDLES_COUNTER, effect::return_code, 0x7F),
        mgmt_fault(GET_OPEN_HANDLES_COUNTER, effect::fail_request),
    };
    for (const sim::fault& f : faults) {
        SCOPED_TRACE(f.what == effect::fail_request ? "failed outright" : "return code");
        start_card();
        velkor_interface* port = ready_port(0);
        ASSERT_NE(port, nullptr);
        // Added once the port is ready, so the fault is there for the count that cleanup() asks
        // for.
        card().add_fault(f);
        port->cleanup();
        // The error takes the place of the line with the number of handles. The closing lines
        // follow all the same, so what gets closed does not depend on the count.
        EXPECT_EQ(capture.take(),
                  "velkor_interface::cleanup()\n"
                  "Error:Error: command GET_OPEN_HANDLES_COUNTER failed!\n"
                  "Closing hGeneralCommands.\n"
                  "Closing hRxTx.\n");
        // The emulator confirms that both handles were really closed, beyond what the printed
        // lines say.
        EXPECT_TRUE(card().wait_for_connections(0, 0, 5s));
    }
}

}  // namespace
}  // namespace test_support
