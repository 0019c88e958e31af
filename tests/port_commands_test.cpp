// The two command senders and the telephony operations built on them, as the
// emulator receives them: the bytes of every request, what the caller gets
// back, what is printed, and which sends are followed by the port's pause.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/port_fixture.h"

namespace test_support {
namespace {

using effect = sim::fault::effect;

// Record offsets in these tests count from the start of the data area, so byte n of a caller's
// record is byte data_at + n of a logged request.
constexpr std::size_t data_at = offsetof(mgmt_cmd, data);

// Reads a 16-bit field as little-endian, low byte first: bytes 0xFC 0x07 give 0x07FC, which is
// 2044. The shift binds tighter than the OR and works on a promoted int, so no bits are lost
// before the cast. There is no bounds check, so the caller must know that at + 1 lies inside the
// vector.
std::uint16_t u16_at(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// The bytes of a command the emulator logged, checked against what every
// TDM or port API request carries.
void expect_sender_header(const sim::command_entry& c, std::uint8_t command,
                          std::uint16_t data_len) {
    // The size is asserted first because the checks below index the vector by field offset. A
    // failed ASSERT returns from this helper alone; the calling test carries on.
    ASSERT_EQ(c.bytes.size(), sizeof(mgmt_cmd));
    EXPECT_EQ(c.bytes[offsetof(mgmt_cmd, is_request)], 1);
    EXPECT_EQ(c.bytes[offsetof(mgmt_cmd, id)], 0);
    EXPECT_EQ(c.bytes[offsetof(mgmt_cmd, command)], command);
    EXPECT_EQ(u16_at(c.bytes, offsetof(mgmt_cmd, data_len)), data_len);
    // The log holds the request as it was sent, so this is the value the sender presets, not the
    // outcome of the command.
    EXPECT_EQ(c.bytes[offsetof(mgmt_cmd, return_code)], 0xAA);
}

// Builds a fault for port 0 that hits one send of the given command and is then used up, so the
// next send succeeds unless another fault is added. Tests on port 2 cannot use it, because the
// port is fixed here.
sim::fault sender_fault(std::uint8_t mgmt_code, effect what, std::uint8_t return_code = 0) {
    sim::fault f;
    f.port = 0;
    f.mgmt_code = mgmt_code;
    f.what = what;
    f.return_code = return_code;
    f.times = 1;
    return f;
}

// The fill goes in with memset, so padding bytes are set too and two records can be compared whole
// with memcmp.
tdm_api_cmd patterned_tdm(unsigned char fill) {
    tdm_api_cmd r;
    std::memset(&r, fill, sizeof(r));
    return r;
}

// A tone start the emulator accepts, with every other byte patterned.
port_api_cmd patterned_port_api(unsigned char fill) {
    port_api_cmd r;
    std::memset(&r, fill, sizeof(r));
    // These three fields are bytes 10, 11 and 12 of the record. The values are the ones
    // start_busy_tone() sends: operation 4, action 1, tone 2.
    r.operation = 4;
    r.action = 1;
    r.tone = 2;
    return r;
}

// Starts a card with the default configuration for each test. The tests then take port 0 as the
// FXS port and port 2 as the FXO port, and get either through ready_port(), whose null result
// means the port did not come up.
class PortCommands : public PortTest {
  protected:
    void SetUp() override {
        // The override replaces the base version, so the base set-up has to be called explicitly,
        // and before the card is started.
        PortTest::SetUp();
        start_card();
    }
};

// ---------------------------------------------------------------------------
// The senders

struct sender_case {
    const char* name;
    bool fault;
    // Read only when fault is true; the success row fills it just to complete the initializer.
    effect what;
    int result;
    const char* tdm_output;
    const char* port_api_output;
};

const sender_case sender_cases[] = {
    {"success", false, effect::return_code, 0, "", ""},
    // Written straight to standard output: no "Error:" prefix added.
    {"request failed outright", true, effect::fail_request, 1,
     "Error: tdmv_api_ioctl(): DeviceIoControl failed!!\n",
     "Error: dravix_api_ioctl(): DeviceIoControl failed!!\n"},
    {"return code 5", true, effect::return_code, 2,
     "Error: tdmv_api_ioctl(): command failed! Return code: 0x5.\n",
     "Error: dravix_api_ioctl(): command failed! Return code: 0x5.\n"},
};

TEST_F(PortCommands, TdmSenderResultsBytesAndPause) {
    velkor_interface* port = ready_port(0);
    ASSERT_NE(port, nullptr);
    for (const sender_case& c : sender_cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) {
            // The 5 is passed for both fault rows, but it shows only in the return code row, as
            // the 0x5 at the end of the expected message.
            card().add_fault(sender_fault(TDM_API_COMMAND, c.what, 5));
        }
        // The log already holds the three identification commands ready_port() caused, so the
        // first pass starts from 3. Counting from here leaves just the command sent by this pass.
        std::size_t before = card().command_count(0);
        pauses::clear();
        // Rebuilt on each pass, since the sender writes into the record it is given.
        tdm_api_cmd record = patterned_tdm(0x5C);

        EXPECT_EQ(port->tdmv_api_ioctl(record, 26), c.result);
        EXPECT_EQ(capture.take(), c.tdm_output);
        // The pause follows a success only.
        EXPECT_EQ(pauses::lengths(), (c.result == 0 ? std::vector<std::uint32_t>{1000}
                                                    : std::vector<std::uint32_t>{}));

        std::vector<sim::command_entry> cmds = commands_since(0, before);
        // A send that fails is logged as well, so each of the three rows must show exactly one
        // command.
        ASSERT_EQ(cmds.size(), 1u);
        expect_sender_header(cmds[0], TDM_API_COMMAND, 144);
        // Dereferencing an empty optional is undefined, so the test stops here if the emulator
        // decoded no TDM code.
        ASSERT_TRUE(cmds[0].tdm_cmd.has_value());
        EXPECT_EQ(*cmds[0].tdm_cmd, 26u);
        // The code is stored into the caller's record, which travels whole in
        // data[0..143]; the caller keeps it after any outcome.
        tdm_api_cmd expected = patterned_tdm(0x5C);
        // The code takes up the first four bytes of the record; the other 140 must still be 0x5C.
        // One expected record serves both comparisons below: what was sent, and what the caller is
        // left with.
        expected.cmd = 26;
        EXPECT_EQ(std::memcmp(cmds[0].bytes.data() + data_at, &expected, sizeof(expected)), 0);
        EXPECT_EQ(std::memcmp(&record, &expected, sizeof(expected)), 0);
    }
}

TEST_F(PortCommands, PortApiSenderResultsBytesAndPause) {
    velkor_interface* port = ready_port(0);
    ASSERT_NE(port, nullptr);
    for (const sender_case& c : sender_cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) {
            // Faults are matched on the command code, so this one has to name PORT_API_COMMAND to
            // reach the other sender.
            card().add_fault(sender_fault(PORT_API_COMMAND, c.what, 5));
        }
        std::size_t before = card().command_count(0);
        pauses::clear();
        port_api_cmd record = patterned_port_api(0x3E);

        EXPECT_EQ(port->dravix_api_ioctl(record), c.result);
        EXPECT_EQ(capture.take(), c.port_api_output);
        // The same rule as for the TDM sender: one pause of 1000 after a success, none after
        // either failure.
        EXPECT_EQ(pauses::lengths(), (c.result == 0 ? std::vector<std::uint32_t>{1000}
                                                    : std::vector<std::uint32_t>{}));

        std::vector<sim::command_entry> cmds = commands_since(0, before);
        ASSERT_EQ(cmds.size(), 1u);
        // The length field names the whole record though only 2032 bytes fit.
        expect_sender_header(cmds[0], PORT_API_COMMAND, 2044);
        // The emulator decoded these three from the request, so they confirm the field positions
        // as well as the raw bytes compared below.
        EXPECT_EQ(cmds[0].op, 4);
        EXPECT_EQ(cmds[0].action, 1);
        EXPECT_EQ(cmds[0].tone, 2);
        // Built by the same call as the record and not adjusted afterwards, because this sender
        // takes no separate code to store, unlike the TDM one.
        const port_api_cmd expected = patterned_port_api(0x3E);
        // The comparison stops at mgmt_data_size, 2032 bytes; the record is 2044 long, and its
        // last 12 bytes are not in the request.
        EXPECT_EQ(std::memcmp(cmds[0].bytes.data() + data_at, &expected, mgmt_data_size), 0);
        // Nothing is stored into the record, and the 12 bytes that did not fit
        // are not overwritten by the reply either.
        EXPECT_EQ(std::memcmp(&record, &expected, sizeof(expected)), 0);
    }
}

// The reply is copied back into the caller's record after a success: a record
// the emulator answers is the request with its return code, so the caller's
// own bytes must survive, while 12 bytes past the data area never come back.
TEST_F(PortCommands, PortApiRecordTailIsNeitherSentNorOverwritten) {
    velkor_interface* port = ready_port(0);
    ASSERT_NE(port, nullptr);
    port_api_cmd record = patterned_port_api(0x11);
    // Gives the 12 tail bytes values of their own. The loop runs from 2032 to 2043, and 2032 is a
    // multiple of 16, so they become 0xE0 to 0xEB. None equals the 0x11 fill, so an overwritten
    // tail would show.
    for (std::size_t i = mgmt_data_size; i < sizeof(record); ++i) {
        reinterpret_cast<unsigned char*>(&record)[i] = static_cast<unsigned char>(0xE0 + i % 16);
    }
    // The copy has to be taken before the send, because the sender receives the record itself and
    // may write to it.
    const port_api_cmd sent = record;
    std::size_t before = card().command_count(0);
    // Success is required here, since the reply is copied back into the record on that path.
    ASSERT_EQ(port->dravix_api_ioctl(record), 0);
    std::vector<sim::command_entry> cmds = commands_since(0, before);
    ASSERT_EQ(cmds.size(), 1u);
    // The request ends where the data area ends, so there is no room in it for the tail.
    EXPECT_EQ(cmds[0].bytes.size(), data_at + mgmt_data_size);
    EXPECT_EQ(std::memcmp(cmds[0].bytes.data() + data_at, &sent, mgmt_data_size), 0);
    // Covers all 2044 bytes: the part that went out and came back, and the tail that did neither.
    EXPECT_EQ(std::memcmp(&record, &sent, sizeof(sent)), 0);
}

TEST_F(PortCommands, PauseFollowsEachSuccessAndNeverAFailure) {
    velkor_interface* port = ready_port(0);
    ASSERT_NE(port, nullptr);
    // success, outright failure, return code, success, on both senders.
    card().add_fault(sender_fault(TDM_API_COMMAND, effect::fail_request));
    // Both faults can wait at the same time because each matches its own command code. Each is
    // used up by the first send of its kind, which leaves the third and fourth sends to succeed.
    card().add_fault(sender_fault(PORT_API_COMMAND, effect::return_code, 2));
    tdm_api_cmd tdm = patterned_tdm(0);
    port_api_cmd api = patterned_port_api(0);
    std::vector<int> results;
    std::vector<std::size_t> pauses_after;
    // Stores each result with the number of pauses so far. The send is the argument, so it has
    // finished, pause included, before the count is taken.
    auto note = [&](int r) {
        results.push_back(r);
        pauses_after.push_back(pauses::taken().size());
    };
    note(port->tdmv_api_ioctl(tdm, 24));
    note(port->dravix_api_ioctl(api));
    note(port->tdmv_api_ioctl(tdm, 24));
    note(port->dravix_api_ioctl(api));
    EXPECT_EQ(results, (std::vector<int>{1, 2, 0, 0}));
    // The counts are cumulative: two failures add nothing, then each success adds one. The leading
    // zeros also require that ready_port() left no pause recorded, since this test does not call
    // clear().
    EXPECT_EQ(pauses_after, (std::vector<std::size_t>{0, 0, 1, 2}));
    EXPECT_EQ(pauses::lengths(), (std::vector<std::uint32_t>{1000, 1000}));
    // Every pause was taken by the thread that sent.
    for (const pause_entry& p : pauses::taken()) {
        EXPECT_EQ(p.thread, std::this_thread::get_id());
    }
}

// ---------------------------------------------------------------------------
// The per-port send exclusion

// Four threads share one FXO port: TDM commands and port API commands on the
// callers' own records, handle counts (a generic send whose reply is read
// after the request), and hook and tone operations on the port's own records.
// Each request the emulator logs must be exactly one caller's record, and
// each caller must get its own reply back.
TEST_F(PortCommands, ConcurrentSendersNeverInterleaveOnOnePort) {
    velkor_interface* port = ready_port(2);
    ASSERT_NE(port, nullptr);
    // A multiple of 4, so the four telephony operations run 50 times each and the totals checked
    // at the end are exact.
    constexpr int rounds = 200;
    // The two fills differ from each other and from the zeros of the port's own records, so a
    // request mixed from two senders shows up as a wrong byte.
    constexpr unsigned char tdm_fill = 0xA1;
    constexpr unsigned char api_fill = 0xB2;

    // Each vector is written by its own thread only, read after the joins.
    std::vector<int> tdm_failures, api_failures, count_failures, telephony_failures;
    std::thread tdm_thread([&] {
        for (int i = 0; i < rounds; ++i) {
            tdm_api_cmd r = patterned_tdm(tdm_fill);
            // Codes 28 and 29 alternate and are not the 34 and 35 of the hook operations, so the
            // check of the log can tell a caller's command from one of the port's own.
            std::uint32_t code = i % 2 == 0 ? 28 : 29;
            tdm_api_cmd expected = r;
            expected.cmd = code;
            if (port->tdmv_api_ioctl(r, code) != 0 || std::memcmp(&r, &expected, sizeof(r)) != 0) {
                // The threads note failing rounds instead of asserting, which leaves the reporting
                // to the test's own thread once they have finished.
                tdm_failures.push_back(i);
            }
        }
    });
    std::thread api_thread([&] {
        for (int i = 0; i < rounds; ++i) {
            port_api_cmd r = patterned_port_api(api_fill);
            // Cycles through tones 1 to 4: round 0 sends 1, round 3 sends 4, round 4 sends 1
            // again. Neighbouring rounds differ, so a reply left over from the previous send would
            // fail the comparison.
            r.tone = static_cast<std::uint8_t>(1 + i % 4);
            const port_api_cmd expected = r;
            if (port->dravix_api_ioctl(r) != 0 || std::memcmp(&r, &expected, sizeof(r)) != 0) {
                api_failures.push_back(i);
            }
        }
    });
    std::thread count_thread([&] {
        for (int i = 0; i < rounds; ++i) {
            // A ready port holds two handles, one for general commands and one for data. Another
            // sender's reply read in place of this one would be unlikely to give 2.
            if (port->get_open_handles_counter() != 2) {
                count_failures.push_back(i);
            }
        }
    });
    std::thread telephony_thread([&] {
        // The order alternates between the two senders: hook operations go out as TDM commands,
        // tone operations as port API commands. Both use records owned by the port, which the
        // callers' threads never touch directly.
        int (velkor_interface::*const operations[])() = {
            &velkor_interface::fxo_go_off_hook, &velkor_interface::start_busy_tone,
            &velkor_interface::fxo_go_on_hook, &velkor_interface::stop_busy_tone};
        for (int i = 0; i < rounds; ++i) {
            // The inner parentheses are required, because a function call binds tighter than ->*.
            if ((port->*operations[i % 4])() != 0) {
                telephony_failures.push_back(i);
            }
        }
    });
    // The vectors have no lock; joining all four threads is what makes reading them below well
    // defined.
    tdm_thread.join();
    api_thread.join();
    count_thread.join();
    telephony_thread.join();
    EXPECT_TRUE(tdm_failures.empty()) << tdm_failures.size() << " TDM sends went wrong";
    EXPECT_TRUE(api_failures.empty()) << api_failures.size() << " port API sends went wrong";
    EXPECT_TRUE(count_failures.empty()) << count_failures.size() << " counts went wrong";
    EXPECT_TRUE(telephony_failures.empty())
        << telephony_failures.size() << " telephony operations went wrong";
    EXPECT_EQ(capture.take(), "");

    // Checks the half-open range from..to, so the byte at index to is not looked at.
    auto all = [](const std::vector<unsigned char>& b, std::size_t from, std::size_t to,
                  unsigned char v) {
        for (std::size_t i = from; i < to; ++i) {
            if (b[i] != v) {
                return false;
            }
        }
        return true;
    };
    std::size_t tdm_sends = 0, api_sends = 0, counts = 0;
    for (const sim::command_entry& c : card().commands(2)) {
        const std::vector<unsigned char>& b = c.bytes;
        ASSERT_EQ(b.size(), sizeof(mgmt_cmd));
        // A reply written into a request before it was logged would have replaced the preset
        // return code.
        EXPECT_EQ(b[offsetof(mgmt_cmd, return_code)], 0xAA) << c.text();
        switch (c.code) {
            case TDM_API_COMMAND: {
                ++tdm_sends;
                EXPECT_EQ(c.data_len, 144) << c.text();
                // The callers' records are patterned, the port's own is zero.
                bool callers = c.tdm_cmd == 28u || c.tdm_cmd == 29u;
                // An empty optional compares unequal to any value, so a TDM request without a
                // decoded code fails here too.
                EXPECT_TRUE(callers || c.tdm_cmd == 34u || c.tdm_cmd == 35u) << c.text();
                // Bytes 0 to 3 hold the code and are skipped. The remaining 140 must all come from
                // one record: 0xA1 for a caller's, zero for the port's own.
                EXPECT_TRUE(all(b, data_at + 4, data_at + 144, callers ? tdm_fill : 0)) << c.text();
                break;
            }
            case PORT_API_COMMAND: {
                ++api_sends;
                EXPECT_EQ(c.data_len, 2044) << c.text();
                EXPECT_EQ(c.op, 4);
                // The first byte decides whose record this is, and the two range checks then hold
                // the rest of the request to that same fill.
                unsigned char fill = b[data_at];
                EXPECT_TRUE(fill == api_fill || fill == 0) << c.text();
                EXPECT_TRUE(all(b, data_at, data_at + 10, fill)) << c.text();
                // Bytes 10 to 12 lie between the two ranges and are left out, since they hold the
                // operation, the action and the tone. This range runs from byte 13 to the end of
                // the data area.
                EXPECT_TRUE(all(b, data_at + 13, data_at + mgmt_data_size, fill)) << c.text();
                if (fill == 0) {
                    // The telephony thread starts and stops just the busy tone, so the port's own
                    // record can carry no other value.
                    EXPECT_EQ(c.tone, 2) << c.text();
                }
                break;
            }
            case GET_OPEN_HANDLES_COUNTER:
                ++counts;
                EXPECT_EQ(c.data_len, 0) << c.text();
                break;
            default:
                break;  // identification, before the threads
        }
    }
    // 200 from the TDM thread and 100 from the hook operations, which are half of the telephony
    // rounds: 300.
    EXPECT_EQ(tdm_sends, static_cast<std::size_t>(rounds + rounds / 2));
    // Likewise 200 from the API thread and 100 busy tone starts and stops.
    EXPECT_EQ(api_sends, static_cast<std::size_t>(rounds + rounds / 2));
    EXPECT_EQ(counts, static_cast<std::size_t>(rounds));
}

// ---------------------------------------------------------------------------
// Telephony

struct telephony_case {
    const char* name;
    int (velkor_interface::*operation)();
    std::uint8_t op;
    std::uint8_t action;
    int tone;  // -1: byte 12 is not written
};

// The order of the rows matters. The port keeps one record between commands, so a ringing row
// sends the tone of the row before it. Each start is also followed by its stop, which leaves the
// card silent at the end.
const telephony_case telephony_cases[] = {
    {"start_dial_tone", &velkor_interface::start_dial_tone, 4, 1, 1},
    {"stop_dial_tone", &velkor_interface::stop_dial_tone, 4, 2, 1},
    {"start_busy_tone", &velkor_interface::start_busy_tone, 4, 1, 2},
    {"stop_busy_tone", &velkor_interface::stop_busy_tone, 4, 2, 2},
    {"start_ring_tone", &velkor_interface::start_ring_tone, 4, 1, 3},
    {"stop_ring_tone", &velkor_interface::stop_ring_tone, 4, 2, 3},
    {"start_congestion_tone", &velkor_interface::start_congestion_tone, 4, 1, 4},
    {"stop_congestion_tone", &velkor_interface::stop_congestion_tone, 4, 2, 4},
    {"start_ringing_phone", &velkor_interface::start_ringing_phone, 3, 1, -1},
    {"stop_ringing_phone", &velkor_interface::stop_ringing_phone, 3, 2, -1},
};

TEST_F(PortCommands, EachToneAndRingOperationAsTheEmulatorReceivesIt) {
    velkor_interface* port = ready_port(0);
    ASSERT_NE(port, nullptr);
    std::uint8_t last_tone = 0;  // the port's record starts zero-filled
    for (const telephony_case& c : telephony_cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = card().command_count(0);
        pauses::clear();
        EXPECT_EQ((port->*c.operation)(), 0);
        EXPECT_EQ(capture.take(), "");  // the trace line is discarded
        EXPECT_EQ(pauses::lengths(), std::vector<std::uint32_t>{1000});
        std::vector<sim::command_entry> cmds = commands_since(0, before);
        ASSERT_EQ(cmds.size(), 1u);
        expect_sender_header(cmds[0], PORT_API_COMMAND, 2044);
        EXPECT_EQ(cmds[0].op, c.op);
        EXPECT_EQ(cmds[0].action, c.action);
        // The rows with -1 keep the remembered value. Both ringing rows follow
        // stop_congestion_tone, so both must send tone 4.
        if (c.tone >= 0) {
            last_tone = static_cast<std::uint8_t>(c.tone);
        }
        EXPECT_EQ(cmds[0].tone, last_tone);
    }
    // The card acted on them: the phone rang and stopped, no tone is left.
    EXPECT_FALSE(card().ringing(0));
    EXPECT_EQ(card().playing(0), sim::tone::none);
}

// Ringing writes only bytes 10 and 11: byte 12 goes out as the previous
// command left it, whether that command succeeded (the reply was copied back)
// or failed (the value it wrote stays).
TEST_F(PortCommands, RingingLeavesTheToneByteAsThePreviousCommandLeftIt) {
    struct ring_case {
        const char* name;
        int (velkor_interface::*before)();
        bool before_fails;
        int (velkor_interface::*ring)();
        std::uint8_t tone_sent;
    };
    // The expected tones are 2, 4, 1 and 3, different in each row, so a byte left over from an
    // earlier row cannot pass for the right one.
    const ring_case cases[] = {
        {"after a busy tone start", &velkor_interface::start_busy_tone, false,
         &velkor_interface::start_ringing_phone, 2},
        {"after a failed congestion tone start", &velkor_interface::start_congestion_tone, true,
         &velkor_interface::start_ringing_phone, 4},
        {"after a dial tone stop", &velkor_interface::stop_dial_tone, false,
         &velkor_interface::stop_ringing_phone, 1},
        {"after a failed ring-back stop", &velkor_interface::stop_ring_tone, true,
         &velkor_interface::stop_ringing_phone, 3},
    };
    velkor_interface* port = ready_port(0);
    ASSERT_NE(port, nullptr);
    for (const ring_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before_fails) {
            card().add_fault(sender_fault(PORT_API_COMMAND, effect::return_code, 5));
        }
        // Return code 5 from the card reaches the caller as result 2, not as 5.
        EXPECT_EQ((port->*c.before)(), c.before_fails ? 2 : 0);
        // Counted after the preparing command, so just the ringing command is examined.
        std::size_t before = card().command_count(0);
        EXPECT_EQ((port->*c.ring)(), 0);
        std::vector<sim::command_entry> cmds = commands_since(0, before);
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].op, 3);
        EXPECT_EQ(cmds[0].tone, c.tone_sent);
        // Drops the error line a failing preparing command printed; its text is not the subject
        // here.
        capture.take();
    }
}

// Tone operations have no front-end check, unlike the hook operations, so the FXO port sends the
// same request as the FXS port.
TEST_F(PortCommands, ToneOperationsAreSentOnAnFxoPortAlike) {
    velkor_interface* port = ready_port(2);
    ASSERT_NE(port, nullptr);
    std::size_t before = card().command_count(2);
    EXPECT_EQ(port->start_busy_tone(), 0);
    std::vector<sim::command_entry> cmds = commands_since(2, before);
    ASSERT_EQ(cmds.size(), 1u);
    expect_sender_header(cmds[0], PORT_API_COMMAND, 2044);
    EXPECT_EQ(cmds[0].op, 4);
    EXPECT_EQ(cmds[0].action, 1);
    EXPECT_EQ(cmds[0].tone, 2);
    EXPECT_EQ(card().playing(2), sim::tone::busy);
}

struct hook_case {
    const char* name;
    int (velkor_interface::*operation)();
    std::uint32_t tdm_cmd;
    const char* refusal;  // on a port that is not FXO
};

// The refusals name IF0, so they fit port 0 alone. Off hook comes first, so that the on-hook row
// has a line to put back.
const hook_case hook_cases[] = {
    {"fxo_go_off_hook", &velkor_interface::fxo_go_off_hook, 34,
     "Error:\\\\.\\DRAVIX1_IF0: The 'Go Off Hook' command valid only for FXO!\n"},
    {"fxo_go_on_hook", &velkor_interface::fxo_go_on_hook, 35,
     "Error:\\\\.\\DRAVIX1_IF0: The 'Go On Hook' command valid only for FXO!\n"},
};

TEST_F(PortCommands, HookOperationsOnAnFxoPortSendTheirTdmCommand) {
    velkor_interface* port = ready_port(2);
    ASSERT_NE(port, nullptr);
    for (const hook_case& c : hook_cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = card().command_count(2);
        pauses::clear();
        EXPECT_EQ((port->*c.operation)(), 0);
        EXPECT_EQ(capture.take(), "");
        EXPECT_EQ(pauses::lengths(), std::vector<std::uint32_t>{1000});
        std::vector<sim::command_entry> cmds = commands_since(2, before);
        ASSERT_EQ(cmds.size(), 1u);
        expect_sender_header(cmds[0], TDM_API_COMMAND, 144);
        EXPECT_EQ(cmds[0].tdm_cmd, c.tdm_cmd);
        // True after command 34 and false after 35, so the second pass sees a real change of
        // state.
        EXPECT_EQ(card().off_hook(2), c.tdm_cmd == 34);
    }
}

TEST_F(PortCommands, HookOperationsOnAnFxsPortAreRefusedAndSendNothing) {
    velkor_interface* port = ready_port(0);
    ASSERT_NE(port, nullptr);
    for (const hook_case& c : hook_cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = card().command_count(0);
        pauses::clear();
        // The same value as a request that failed outright; the unchanged command count below is
        // what proves that nothing was sent.
        EXPECT_EQ((port->*c.operation)(), 1);
        EXPECT_EQ(capture.take(), c.refusal);
        EXPECT_TRUE(pauses::taken().empty());
        EXPECT_EQ(card().command_count(0), before);
    }
}

TEST_F(PortCommands, ResetOnAnFxsPortStopsEverythingInOrderWhateverEachReturns) {
    struct expected_command {
        std::uint8_t op, action, tone;
    };
    // stop ring-back, stop congestion, stop busy, stop dial, stop ringing;
    // ringing sends the dial tone byte the command before it left.
    const expected_command expected[] = {{4, 2, 3}, {4, 2, 4}, {4, 2, 2}, {4, 2, 1}, {3, 2, 1}};
    for (bool first_fails : {false, true}) {
        SCOPED_TRACE(first_fails ? "first command failing" : "all succeeding");
        // Each pass gets its own card and port, so the second does not start from the tone byte or
        // the log of the first.
        start_card();
        velkor_interface* port = ready_port(0);
        ASSERT_NE(port, nullptr);
        if (first_fails) {
            // Hits the first command of the sequence, the ring-back stop, and is then used up, so
            // the other four succeed.
            card().add_fault(sender_fault(PORT_API_COMMAND, effect::fail_request));
        }
        std::size_t before = card().command_count(0);
        // The result is 0 in both passes: a failed stop neither ends the sequence nor reaches the
        // caller.
        EXPECT_EQ(port->reset_interface_state(), 0);
        EXPECT_EQ(capture.take(),
                  first_fails ? "Error: dravix_api_ioctl(): DeviceIoControl failed!!\n" : "");
        // One pause for each command that succeeded. Pauses are not cleared by hand in this test,
        // so the second pass's 4 also requires that the first pass's 5 are gone by then.
        EXPECT_EQ(pauses::lengths().size(), first_fails ? 4u : 5u);
        std::vector<sim::command_entry> cmds = commands_since(0, before);
        // The failed command is logged too, so both passes show five.
        ASSERT_EQ(cmds.size(), std::size(expected));
        for (std::size_t i = 0; i < cmds.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(cmds[i].code, PORT_API_COMMAND);
            EXPECT_EQ(cmds[i].op, expected[i].op);
            EXPECT_EQ(cmds[i].action, expected[i].action);
            EXPECT_EQ(cmds[i].tone, expected[i].tone);
        }
    }
}

TEST_F(PortCommands, ResetOnAnFxoPortPutsTheLineOnHook) {
    velkor_interface* port = ready_port(2);
    ASSERT_NE(port, nullptr);
    // The line is taken off hook first; otherwise the final check would hold without the reset
    // doing anything.
    ASSERT_EQ(port->fxo_go_off_hook(), 0);
    ASSERT_TRUE(card().off_hook(2));
    std::size_t before = card().command_count(2);
    EXPECT_EQ(port->reset_interface_state(), 0);
    EXPECT_EQ(capture.take(), "");
    std::vector<sim::command_entry> cmds = commands_since(2, before);
    // Here the reset is a single on-hook command, with none of the five stop commands an FXS port
    // gets.
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].code, TDM_API_COMMAND);
    EXPECT_EQ(cmds[0].tdm_cmd, 35u);
    EXPECT_FALSE(card().off_hook(2));
}

}  // namespace
}  // namespace test_support
