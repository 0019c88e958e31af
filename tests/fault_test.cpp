// A misbehaving driver during calls, on the running switch in this process:
// telephony commands answered with failure codes, records of other statuses
// mixed into the voice, and a flood of events. The switch must carry on as
// the failures leave it: every failure printed once, no pause after a failed
// command, no crash, no lost or reordered event, voice still bridged.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/app.h"
#include "port/velkor_interface.h"
#include "support/switch_fixture.h"
#include "switch/event_dispatch.h"

namespace {

using namespace test_support;
using namespace std::chrono_literals;
using words = std::vector<std::string>;

// Pauses taken by the ports while a test runs (the fixture skips the
// one-second command pause; this counts it).
std::atomic<int> command_pauses{0};

void count_pause(std::uint32_t asked_ms) {
    if (asked_ms == 1000) {
        ++command_pauses;
    }
}

running_switch::options counting_pauses() {
    running_switch::options o;
    o.on_pause = count_pause;
    return o;
}

using test_support::count_of;

std::string device(int port) {
    return "\\\\.\\DRAVIX1_IF" + std::to_string(port);
}

// The threads of this process now.
int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

class SwitchFaults : public switch_fixture {
  protected:
    SwitchFaults() : switch_fixture(counting_pauses()) {}

    void SetUp() override {
        switch_fixture::SetUp();
        command_pauses = 0;
    }

    // The card-wide order of the last record transmitted so far.
    std::uint64_t last_transmit() const { return card.last_transmit_order(); }

    std::uint64_t last_command() const { return card.last_command_order(); }

    // Telephony commands `port` received after card-wide order `after`.
    words commands_after(int port, std::uint64_t after) const {
        words w;
        for (const auto& c : card.commands(port)) {
            if (c.order > after && (c.code == sim::cmd::tdm_api || c.code == sim::cmd::port_api)) {
                w.push_back(command_word(c));
            }
        }
        return w;
    }

    // Sets up a call of the given kind, FXS0 calling or called; returns its
    // two ports. The answers come from the card's phones, which ring only
    // when the ring command succeeded: a phone lifted without ringing gives
    // no ring trip, so the incoming call's ring trip is sent as an event.
    std::pair<int, int> call(const std::string& kind) {
        if (kind == "internal") {
            lift(FXS0);
            dial(FXS0, "3");
            lift(FXS1);
            return {FXS0, FXS1};
        }
        if (kind == "outgoing") {
            lift(FXS0);
            dial(FXS0, "9");
            return {FXS0, FXO0};
        }
        inject(FXO0, sim::event(6, 1));  // ring present on the line
        const bool rung = card.ringing(FXS0);
        lift(FXS0);
        if (!rung) {
            inject(FXS0, sim::event(7, 1));
        }
        return {FXS0, FXO0};
    }
};

// Every telephony command of each kind of call answered with a failure: by
// return code, or by the request failing outright. Each failure is printed
// once by its sender, no pause follows it, the switch goes through the same
// states and sends the same commands as when they succeed, and the call's
// voice is bridged. Once the driver answers again, hanging up resets the
// switch as usual.
TEST_F(SwitchFaults, CommandsAnsweredWithFailuresDuringEveryKindOfCall) {
    struct call_case {
        const char* kind;
        int state;
        words fxs0 = {}, fxs1 = {}, fxo0 = {};  // commands during the call's set-up
    };
    const call_case calls[] = {
        // The called phone does not ring: its lifting answers by the hook
        // event alone, without the ring trip's stops.
        {.kind = "internal",
         .state = SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED,
         .fxs0 = {"dial+", "dial-", "ringback+"},
         .fxs1 = {"ring+"}},
        {.kind = "outgoing",
         .state = SW_ST_FXS_PORT0_TO_FXO_PORT0,
         .fxs0 = {"dial+", "dial-"},
         .fxo0 = {"offhook"}},
        {.kind = "incoming",
         .state = SW_ST_FXS_PORT0_TO_FXO_PORT0,
         .fxs0 = {"ring+", "ring-"},
         .fxo0 = {"offhook"}},
    };
    struct effect_case {
        const char* what;
        sim::fault::effect effect;
        std::string tdm_error, port_api_error;
    };
    const effect_case effects[] = {
        {"return code 0x7F", sim::fault::effect::return_code,
         "Error: tdmv_api_ioctl(): command failed! Return code: 0x7F.\n",
         "Error: dravix_api_ioctl(): command failed! Return code: 0x7F.\n"},
        {"request failed", sim::fault::effect::fail_request,
         "Error: tdmv_api_ioctl(): DeviceIoControl failed!!\n",
         "Error: dravix_api_ioctl(): DeviceIoControl failed!!\n"},
    };
    for (const auto& c : calls) {
        for (const auto& e : effects) {
            SCOPED_TRACE(std::string(c.kind) + " call, " + e.what);
            const std::uint64_t commands_before = last_command();
            for (std::uint8_t code : {9, 10}) {
                sim::fault f;
                f.mgmt_code = code;
                f.what = e.effect;
                card.add_fault(f);
            }
            capture.take();
            command_pauses = 0;

            const auto [a, b] = call(c.kind);
            EXPECT_EQ(state(), c.state);
            EXPECT_EQ(commands_after(FXS0, commands_before), c.fxs0);
            EXPECT_EQ(commands_after(FXS1, commands_before), c.fxs1);
            EXPECT_EQ(commands_after(FXO0, commands_before), c.fxo0);
            EXPECT_EQ(command_pauses.load(), 0);
            // One error line per command sent, by its sender.
            std::size_t tdm = 0;
            std::size_t port_api = 0;
            for (const auto& cmd : card.all_commands()) {
                if (cmd.order > commands_before) {
                    tdm += cmd.code == 9;
                    port_api += cmd.code == 10;
                }
            }
            const std::string out = capture.text();
            EXPECT_EQ(count_of(out, e.tdm_error), tdm) << out;
            EXPECT_EQ(count_of(out, e.port_api_error), port_api) << out;
            EXPECT_EQ(count_of(out, "Error: "), tdm + port_api) << out;

            const std::uint64_t mark = last_transmit();
            EXPECT_TRUE(card.wait_for_voice(a, b, 20, 10s, mark));
            EXPECT_TRUE(card.wait_for_voice(b, a, 20, 10s, mark));

            card.clear_faults();
            command_pauses = 0;
            replace(FXS0);
            if (card.off_hook(FXS1)) {
                replace(FXS1);
            }
            EXPECT_EQ(state(), SW_ST_RESET);
            EXPECT_GT(command_pauses.load(), 0);  // the commands succeed again
            EXPECT_EQ(card.off_hook(FXO0), false);
        }
    }
}

// Records of status 2 (too long for the buffer), 15 (line disconnected), 9
// (not used) and of statuses the program does not know arrive on a port of a
// call, between its voice records. Each is reported as its status says and
// none is bridged; the voice goes on across the bridge without a gap.
TEST_F(SwitchFaults, OtherStatusesMixedIntoTheVoiceOfACall) {
    struct call_case {
        const char* kind;
        int from, to;  // the port the records arrive on, and the other party
    };
    const call_case calls[] = {{.kind = "internal", .from = FXS0, .to = FXS1},
                               {.kind = "outgoing", .from = FXO0, .to = FXS0}};
    for (const auto& c : calls) {
        SCOPED_TRACE(c.kind);
        call(c.kind);
        const std::string dev = device(c.from);
        const struct {
            std::uint8_t status;
            std::string line;
        } records[] = {
            {2, "Error:Received data longer than buffer passed to API.\n"},
            {15, dev + ": VELKOR_STATUS_LINE_DISCONNECTED\n"},
            {9, ""},
            {200, "Error:" + dev + ": Rx: Unknown Operation Status: 200\n"},
            {0, "Error:" + dev + ": Rx: Unknown Operation Status: 0\n"},
            {15, dev + ": VELKOR_STATUS_LINE_DISCONNECTED\n"},
        };
        ASSERT_TRUE(card.wait_for_voice(c.from, c.to, 5, 10s, last_transmit()));
        const std::uint64_t mark = last_transmit();
        capture.take();
        command_pauses = 0;
        std::string expected;
        for (const auto& r : records) {
            std::vector<unsigned char> rec(21, 0);
            rec[0] = r.status;
            ASSERT_TRUE(card.inject_record(c.from, rec));
            expected += r.line;
        }
        ASSERT_TRUE(card.wait_for_voice(c.from, c.to, 50, 10s, mark));
        EXPECT_EQ(capture.take(), expected);
        EXPECT_EQ(command_pauses.load(), 2);  // one second after each status 15

        // Only voice crossed, and the records from the port follow each other
        // without a gap.
        std::uint64_t last = 0;
        for (int p = 0; p < 4; ++p) {
            for (const auto& t : card.transmits(p)) {
                if (t.order <= mark) {
                    continue;
                }
                ASSERT_TRUE(t.voice.has_value()) << "status " << int{t.status} << " on port " << p;
                EXPECT_TRUE(t.voice->intact);
                if (p == c.to && t.voice->port == c.from) {
                    if (last != 0) {
                        EXPECT_EQ(t.voice->sequence, last + 1);
                    }
                    last = t.voice->sequence;
                }
            }
        }
        replace(FXS0);
        if (card.off_hook(FXS1)) {
            replace(FXS1);
        }
        ASSERT_EQ(state(), SW_ST_RESET);
    }
}

// Thousands of events on two ports during a call: each is handled once, in
// the order it arrived on its port; the handler threads stay bounded; the call
// and its voice go on.
TEST_F(SwitchFaults, EventFloodDuringACall) {
    call("internal");
    ASSERT_EQ(state(), SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED);
    const int per_port = 1000;
    const int flooded[] = {FXS0, FXO1};
    capture.take();
    const int threads_before = thread_count();
    std::atomic<bool> flooding{true};
    std::atomic<int> most_threads{threads_before};
    std::thread sampler([&] {
        while (flooding) {
            most_threads = std::max(most_threads.load(), thread_count());
            std::this_thread::sleep_for(1ms);
        }
    });
    // Digits change nothing outside the idle state; each carries its number
    // in the channel field, which the handler prints.
    for (int i = 1; i <= per_port; ++i) {
        for (int port : flooded) {
            EXPECT_TRUE(sw.inject(port, sim::event(1, '5', static_cast<std::uint16_t>(i), 0, 1)));
        }
    }
    settle();
    flooding = false;
    sampler.join();

    // The event lines of each port, in the order they were handled.
    std::vector<int> seen[4];
    std::istringstream lines(capture.take());
    std::string line;
    int port = -1;
    const std::string ifname = "main::TdmApiEventThreadFunc:: ifname: \\\\.\\DRAVIX1_IF";
    const std::string dtmf = "main::DTMF Event: Channel: ";
    while (std::getline(lines, line)) {
        if (line.rfind(ifname, 0) == 0) {
            port = std::stoi(line.substr(ifname.size()));
        } else if (line.rfind(dtmf, 0) == 0) {
            ASSERT_GE(port, 0);
            seen[port].push_back(std::stoi(line.substr(dtmf.size())));
            port = -1;
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    for (int p : flooded) {
        ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(per_port)) << "port " << p;
        for (int i = 0; i < per_port; ++i) {
            ASSERT_EQ(seen[p][static_cast<std::size_t>(i)], i + 1) << "port " << p;
        }
    }
    // At most max_outstanding_event_handlers handler threads at once, and
    // some that have given their place back and are on their way out.
    EXPECT_LE(most_threads.load(), threads_before + 2 * max_outstanding_event_handlers);
    EXPECT_EQ(state(), SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED);
    const std::uint64_t mark = last_transmit();
    EXPECT_TRUE(card.wait_for_voice(FXS0, FXS1, 20, 10s, mark));
    EXPECT_TRUE(card.wait_for_voice(FXS1, FXS0, 20, 10s, mark));
}

}  // namespace
