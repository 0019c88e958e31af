// The receive thread on the emulator: run() and stop() with their event
// commands, where each received record goes, and how stop() waits for the
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/port_fixture.h"

namespace test_support {
namespace {

// The newline in front belongs to the text, since the tests compare captured output character for
// character.
std::string start_line(int n) {
    return "\n" + device_name(n) + ": RxThreadFunc() - start\n";
}

std::string end_line(int n) {
    return "\n" + device_name(n) + ": RxThreadFunc() - end\n";
}

// A command without a TDM command number becomes 0xFFFFFFFF instead of being dropped, so an
// unexpected command still shows up as a difference in the compared list.
std::vector<std::uint32_t> tdm_commands(const std::vector<sim::command_entry>& cmds) {
    std::vector<std::uint32_t> out;
    for (const sim::command_entry& c : cmds) {
        out.push_back(c.tdm_cmd.value_or(0xFFFFFFFF));
    }
    return out;
}

// The marker is looked for at byte 21 of the record. The size test comes first, so the iterators
// never pass the end, and it is strict: "LAST" needs a record of at least 26 bytes (21 + 4 + 1).
bool has_marker(const delivery& d, const std::string& marker) {
    return d.record.size() > 21 + marker.size() &&
           std::string(d.record.begin() + 21, d.record.begin() + 21 + marker.size()) == marker;
}

class PortReceive : public PortTest {};

// Runs the same sequence for port 0 (FXS) and port 2 (FXO). The lists are compared as a whole, so
// an extra, missing or swapped command fails the test.
TEST_F(PortReceive, RunAndStopSendTheEventCommandsOfThePortKindInOrder) {
    struct kind_case {
        const char* name;
        int port;
        std::vector<std::uint32_t> enable;
        unsigned enabled_mask;
        std::vector<std::uint32_t> disable;
    };
    const kind_case cases[] = {
        {"FXS",
         0,
         {26, 24, 30},
         sim::events::hook | sim::events::dtmf | sim::events::ring_trip,
         {27, 25, 31}},
        {"FXO", 2, {28}, sim::events::line, {29}},
    };
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.name);
        start_card();
        velkor_interface* port = ready_port(c.port);
        ASSERT_NE(port, nullptr);
        // Counted before run(), so that commands_since() returns only what run() sent.
        std::size_t before = card().command_count(c.port);

        EXPECT_EQ(port->run(), 0);
        std::vector<sim::command_entry> enabled = commands_since(c.port, before);
        EXPECT_EQ(tdm_commands(enabled), c.enable);
        // One pause of 1000 ms for each enable command: three for FXS, one for FXO.
        EXPECT_EQ(pauses::lengths(), std::vector<std::uint32_t>(c.enable.size(), 1000));
        EXPECT_EQ(card().events_enabled(c.port), c.enabled_mask);
        // The thread prints its start line on its own time, so the line may come after run() has
        // returned.
        EXPECT_TRUE(capture.wait_for(start_line(c.port), 5000));
        // The thread receives the emulator's voice records.
        EXPECT_TRUE(deliveries::wait_for(
            [&](const delivery& d) { return d.what == delivery::kind::data; }, 5s));

        std::size_t before_stop = card().command_count(c.port);
        std::string out = stop_port(*port, c.port);
        EXPECT_NE(out.find(end_line(c.port)), std::string::npos) << out;
        EXPECT_EQ(tdm_commands(commands_since(c.port, before_stop)), c.disable);
        // The disable commands must clear every bit the enable commands set.
        EXPECT_EQ(card().events_enabled(c.port), 0u);
    }
}

// The thread is held inside a callback while stop() asks it to end, so that
// stop() sees it running; the thread is let go at the chosen 500 ms wait.
TEST_F(PortReceive, StopOnALiveFxsPortPrintsDotsUntilTheThreadEnds) {
    for (int dots : {1, 3}) {
        SCOPED_TRACE(dots);
        start_card();
        velkor_interface* port = ready_port(0);
        ASSERT_NE(port, nullptr);
        // Shared with the receive thread, which may outlive this iteration
        // when an assertion fails.
        auto held = std::make_shared<gate>();
        auto holding = std::make_shared<std::atomic<bool>>(false);
        // The exchange returns the old value, so only the first delivery finds false and is held;
        // later ones pass. The hook owns shares of the gate and the flag, which keeps both alive
        // while the thread can still call it.
        deliveries::set_hook([held, holding](const delivery&) {
            if (!holding->exchange(true)) {
                held->arrive_and_wait();
            }
        });
        ASSERT_EQ(port->run(), 0);
        // From here on the thread is known to be inside the callback. The output and pauses of
        // run() are then dropped, so the exact comparisons below cover stop() alone.
        ASSERT_TRUE(held->wait_arrived(5s));
        capture.take();
        pauses::clear();
        std::size_t before = card().command_count(0);

        int waits = 0;
        std::vector<std::string> output_at_commands;
        // Only 500 ms pauses are counted, because the left side of the && is tested first. With
        // dots = 3 the first two leave the gate shut and the third opens it. The hook then waits
        // for the end line before it returns, since the expected text leaves no room for another
        // dot. The 1000 ms pauses belong to the disable commands, and the output so far is kept at
        // each.
        pauses::set_hook([&](std::uint32_t ms) {
            if (ms == 500 && ++waits == dots) {
                held->open();
                ASSERT_TRUE(capture.wait_for(end_line(0), 5000));
            } else if (ms == 1000) {
                output_at_commands.push_back(capture.text());
            }
        });
        EXPECT_EQ(port->stop(), 0);
        // The first dot is part of "Stopping." itself, so dots = 3 gives four dots in a row before
        // the end line.
        const std::string expected = "Stopping." + std::string(dots, '.') + end_line(0) + "\n";
        EXPECT_EQ(capture.take(), expected);
        EXPECT_EQ(tdm_commands(commands_since(0, before)),
                  (std::vector<std::uint32_t>{27, 25, 31}));
        // For dots = 3 this is 500, 500, 500, 1000, 1000, 1000.
        std::vector<std::uint32_t> expected_pauses(dots, 500);
        expected_pauses.insert(expected_pauses.end(), {1000, 1000, 1000});
        EXPECT_EQ(pauses::lengths(), expected_pauses);
        // The disable commands went out after the line end.
        ASSERT_EQ(output_at_commands.size(), 3u);
        EXPECT_EQ(output_at_commands[0], expected);
        // Both hooks go before the iteration ends: the pause hook refers to this iteration's waits
        // and output_at_commands.
        deliveries::set_hook(nullptr);
        pauses::set_hook(nullptr);
    }
}

// The thread ends by itself here. stop() must then print no dots and make no 500 ms waits, yet
// still send all three disable commands.
TEST_F(PortReceive, StopAfterTheThreadEndedOnAReceiveFailureDoesNotWait) {
    start_card();
    // With the emulator's own voice records paused, the injected record is the only delivery,
    // which the count of one below relies on.
    ASSERT_TRUE(card().set_voice_paused(0, true));
    velkor_interface* port = ready_port(0);
    ASSERT_NE(port, nullptr);
    // The receive after this record fails: the fault is put in place while
    // the thread is still busy with the record.
    sim::card* emulator = &card();
    deliveries::set_hook([emulator](const delivery& d) {
        if (has_marker(d, "LAST")) {
            sim::fault f;
            f.port = 0;
            f.request = ioctl_receive;
            f.what = sim::fault::effect::fail_request;
            // One failed receive is enough to end the thread: the expected output goes from the
            // error straight to the end line.
            f.times = 1;
            emulator->add_fault(f);
        }
    });
    ASSERT_EQ(port->run(), 0);
    ASSERT_TRUE(card().inject_record(0, make_record(10, "LAST")));
    // Waiting for the end line makes the captured text complete and ensures that stop() below
    // meets a thread that has finished.
    ASSERT_TRUE(capture.wait_for(end_line(0), 5000));
    EXPECT_EQ(capture.take(),
              start_line(0) + "Error:receive() failed!! Check messages log.\n" + end_line(0));
    ASSERT_EQ(deliveries::taken().size(), 1u);
    EXPECT_TRUE(has_marker(deliveries::taken()[0], "LAST"));

    pauses::clear();
    std::size_t before = card().command_count(0);
    EXPECT_EQ(port->stop(), 0);
    EXPECT_EQ(capture.take(), "Stopping.\n");
    EXPECT_EQ(pauses::lengths(), (std::vector<std::uint32_t>{1000, 1000, 1000}));
    EXPECT_EQ(tdm_commands(commands_since(0, before)), (std::vector<std::uint32_t>{27, 25, 31}));
}

// One running thread handles every row in turn. Deliveries and pauses are cleared and the output
// is taken for each row, so a row sees only its own effects.
TEST_F(PortReceive, EachOperationStatusReachesItsCallbackOrMessage) {
    struct status_case {
        std::uint8_t status;
        const char* output;
        bool data_callback;
        bool event_callback;
        bool pauses;
    };
    const std::string dev = device_name(0);
    const status_case cases[] = {
        {2, "Error:Received data longer than buffer passed to API.\n", false, false, false},
        {9, "", false, false, false},
        {10, "", true, false, false},
        {15, "\\\\.\\DRAVIX1_IF0: VELKOR_STATUS_LINE_DISCONNECTED\n", false, false, true},
        {27, "", false, true, false},
        {3, "Error:\\\\.\\DRAVIX1_IF0: Rx: Unknown Operation Status: 3\n", false, false, false},
        {200, "Error:\\\\.\\DRAVIX1_IF0: Rx: Unknown Operation Status: 200\n", false, false, false},
    };
    start_card();
    ASSERT_TRUE(card().set_voice_paused(0, true));
    velkor_interface* port = ready_port(0);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(port->run(), 0);
    ASSERT_TRUE(capture.wait_for(start_line(0), 5000));
    capture.take();

    int n = 0;
    for (const status_case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        deliveries::clear();
        pauses::clear();
        // An event record carries its event from byte 21; the others a marker.
        std::vector<unsigned char> record = c.status == 27
                                                ? sim::make_event_record(sim::event{3, 1, 1, 0, 0})
                                                : make_record(c.status, "CASE");
        // Byte 0 holds the operation status. It is set here for both kinds of record, whichever
        // helper built them.
        record[0] = c.status;
        // A voice record behind it tells when the thread has dealt with it.
        const std::string sentinel = "SENTINEL" + std::to_string(n++);
        ASSERT_TRUE(card().inject_record(0, record));
        ASSERT_TRUE(card().inject_record(0, make_record(10, sentinel)));
        ASSERT_TRUE(
            deliveries::wait_for([&](const delivery& d) { return has_marker(d, sentinel); }, 5s));

        EXPECT_EQ(capture.take(), c.output);
        std::vector<delivery> got = deliveries::taken();
        ASSERT_FALSE(got.empty());
        // Records are handled in order and voice is paused, so the sentinel is the last delivery
        // and whatever remains came from the record under test.
        got.pop_back();  // the sentinel
        // One delivery is expected for statuses 10 and 27, none for the others.
        ASSERT_EQ(got.size(), c.data_callback || c.event_callback ? 1u : 0u);
        if (!got.empty()) {
            const delivery& d = got[0];
            EXPECT_EQ(d.what, c.data_callback ? delivery::kind::data : delivery::kind::event);
            EXPECT_EQ(d.port, port);
            // Callbacks run on the receive thread, not on the thread that called run().
            EXPECT_NE(d.thread, std::this_thread::get_id());
            EXPECT_EQ(d.record, record);
        }
        std::vector<pause_entry> paused = pauses::taken();
        ASSERT_EQ(paused.size(), c.pauses ? 1u : 0u);
        if (c.pauses) {
            EXPECT_EQ(paused[0].ms, 1000u);
            EXPECT_NE(paused[0].thread, std::this_thread::get_id());
        }
    }
    stop_port(*port, 0);
}

// The thread is held inside its pause after a line-disconnected record: the
// record queued behind it stays unreceived until the pause is over.
TEST_F(PortReceive, LineDisconnectedPausesTheThreadBeforeItsNextReceive) {
    start_card();
    ASSERT_TRUE(card().set_voice_paused(0, true));
    velkor_interface* port = ready_port(0);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(port->run(), 0);
    ASSERT_TRUE(capture.wait_for(start_line(0), 5000));
    capture.take();
    // run() has made 1000 ms pauses of its own for the enable commands; they must not count in the
    // comparison below.
    pauses::clear();

    auto in_pause = std::make_shared<gate>();
    const std::thread::id test_thread = std::this_thread::get_id();
    // Only the receive thread is held; a pause on the test thread passes straight through.
    pauses::set_hook([in_pause, test_thread](std::uint32_t ms) {
        if (ms == 1000 && std::this_thread::get_id() != test_thread) {
            in_pause->arrive_and_wait();
        }
    });
    ASSERT_TRUE(card().inject_record(0, make_record(15)));
    // Status 3 is used because handling it prints a message, so the output shows whether this
    // record has been received.
    ASSERT_TRUE(card().inject_record(0, make_record(3)));
    ASSERT_TRUE(in_pause->wait_arrived(5s));
    EXPECT_EQ(capture.text(), "\\\\.\\DRAVIX1_IF0: VELKOR_STATUS_LINE_DISCONNECTED\n");
    // Two records were injected and one has been taken.
    EXPECT_EQ(card().state(0).pending_records, 1u);
    EXPECT_EQ(pauses::lengths(), std::vector<std::uint32_t>{1000});

    in_pause->open();
    EXPECT_TRUE(capture.wait_for("Rx: Unknown Operation Status: 3\n", 5000));
    EXPECT_EQ(card().state(0).pending_records, 0u);
    pauses::set_hook(nullptr);
    stop_port(*port, 0);
}

// Stands in for the call that raises the thread's priority and reports failure each time.
bool refuse_priority(const platform::thread_handle&) {
    return false;
}

// run() returns 1, but the thread has already been started and keeps receiving, so the port still
// has to be stopped.
TEST_F(PortReceive, FailingToRaiseThePriorityFailsRunWhileTheThreadReceives) {
    start_card();
    ASSERT_TRUE(card().set_voice_paused(0, true));
    velkor_interface* port = ready_port(0);
    ASSERT_NE(port, nullptr);
    set_rx_priority_for_testing(refuse_priority);

    EXPECT_EQ(port->run(), 1);
    ASSERT_TRUE(capture.wait_for(start_line(0), 5000));
    // The message and the thread's start line, in either order.
    std::string out = capture.take();
    const std::string message = "Error:Failed to set Rx thread priority!!\n";
    std::size_t at = out.find(message);
    ASSERT_NE(at, std::string::npos) << out;
    // Two threads print here, so the message is cut out wherever it stands and the rest must be
    // exactly the start line.
    EXPECT_EQ(out.erase(at, message.size()), start_line(0));

    ASSERT_TRUE(card().inject_record(0, make_record(10, "STILL RECEIVING")));
    EXPECT_TRUE(deliveries::wait_for(
        [](const delivery& d) { return has_marker(d, "STILL RECEIVING"); }, 5s));
    std::string stopped = stop_port(*port, 0);
    EXPECT_NE(stopped.find(end_line(0)), std::string::npos) << stopped;
}

}  // namespace
}  // namespace test_support
