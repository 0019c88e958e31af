/*
 * Brings the whole switch up inside the test process, drives it through the card and takes it down
 * again. start() records in flags how far it got, and stop() reads them to undo just that much, so
 * each failure after the flags are in use ends in stop(). The card actions add to a count of
 * expected events, which settle() compares with the handlers finished since start(). drain() needs
 * no count and sends marker records through the receive threads instead. The pause settings live
 * in atomics because the hook is a plain function called on the ports' threads.
 */
#include "support/running_switch.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "app/lifecycle.h"
#include "base/app.h"
#include "port/records.h"
#include "port/velkor_interface.h"
#include "switch/event_dispatch.h"

namespace test_support {

namespace {

constexpr std::uint32_t program_command_pause_ms = 1000;
constexpr std::uint8_t dropped_record_status = 9;  // the receive thread drops it silently

// The pause settings of the switch that runs: written by start() before any
// port exists, read by the ports' threads through the pause hook.
std::atomic<std::uint32_t> command_pause_ms{0};
std::atomic<std::uint32_t> stop_wait_ms{0};
std::atomic<void (*)(std::uint32_t)> on_pause{nullptr};

// Every port pause arrives here and is told apart by its length alone: 1000 ms takes the command
// pause, any other length the stop wait. With the default options a request for 1000 returns
// without sleeping and one for 500 sleeps 20 ms.
void pause_hook(std::uint32_t asked_ms) {
    if (auto fn = on_pause.load()) {
        fn(asked_ms);
    }
    const std::uint32_t ms =
        asked_ms == program_command_pause_ms ? command_pause_ms.load() : stop_wait_ms.load();
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

// A null error is accepted, so callers need not ask for the reason.
void fail(std::string* error, const std::string& why) {
    if (error != nullptr) {
        *error = why;
    }
}

}  // namespace

running_switch::running_switch() : running_switch(options{}) {}

// The card is built from options_.card, not from the moved-from parameter. This relies on options_
// being declared before card_, as members are initialised in declaration order.
running_switch::running_switch(options o) : options_(std::move(o)), card_(options_.card) {}

running_switch::~running_switch() {
    stop();
}

bool running_switch::start(std::string* error) {
    if (running_) {
        fail(error, "the switch is already running");
        return false;
    }
    if (!create_named_locks()) {
        fail(error, "the named locks could not be created");
        return false;
    }
    command_pause_ms = options_.command_pause_ms;
    stop_wait_ms = options_.stop_wait_ms;
    on_pause = options_.on_pause;
    set_port_sleep_for_testing(pause_hook);
    if (options_.console != nullptr) {
        set_console_sink_for_testing(options_.console);
    }
    // Set before the card starts, as stop() returns at once while this is false and would leave
    // the pause hook and console sink installed after a failed start.
    running_ = true;
    events_counted_ = 0;
    // The count of finished handlers is not reset here, so its present value becomes the zero
    // point for events_handled().
    handled_before_ = finished_event_handlers();

    std::string why;
    if (!card_.start(&why)) {
        fail(error, "the card did not start: " + why);
        stop();
        return false;
    }
    card_.export_env();
    std::snprintf(dravix_name, sizeof(dravix_name), "%s", card_.base().c_str());
    switch_state.store(SW_ST_RESET);

    // Set before the call, so that a failing init() is still followed by cleanup(), but not by
    // stop_all_ports().
    ports_made_ = true;
    if (const int status = init(); status != INIT_OK) {
        fail(error, "init() returned " + std::to_string(status));
        stop();
        return false;
    }
    // Also set before its call: if only some ports start, stop() still stops them.
    ports_started_ = true;
    if (const int status = start_all_ports(); status != 0) {
        fail(error, "start_all_ports() returned " + std::to_string(status));
        stop();
        return false;
    }
    // Each port's wait gets the whole start_limit, and so does the wait for first records below.
    // With the default 10 s the five waits may take about 50 s together.
    for (int port = 0; port < 4; ++port) {
        const bool fxs = card_.state(port).kind == sim::port_kind::fxs;
        if (!card_.wait_for_events_enabled(port, fxs ? fxs_events : fxo_events,
                                           options_.start_limit)) {
            fail(error, "port " + std::to_string(port) + " did not enable its events");
            stop();
            return false;
        }
    }
    // A receive thread writes its start line, then asks for its first
    // record: once the card has handed one out on every port, every receive
    // thread is in its loop and its start line is written.
    if (!card_.wait_until(
            [&] {
                for (int port = 0; port < 4; ++port) {
                    if (card_.state(port).stats.rx_packets == 0) {
                        return false;
                    }
                }
                return true;
            },
            options_.start_limit)) {
        fail(error, "a receive thread did not take its first record");
        stop();
        return false;
    }
    started_after_ = card_.last_command_order();
    return true;
}

// The ports are stopped before cleanup(), and the pause hook stays until both are done, since the
// pauses taken while stopping go through it. The card stops last, so the ports still have a device
// to talk to while they end.
void running_switch::stop() {
    if (!running_) {
        return;
    }
    if (ports_started_) {
        stop_all_ports();
    }
    if (ports_made_) {
        cleanup();
    }
    ports_started_ = false;
    ports_made_ = false;
    set_port_sleep_for_testing(nullptr);
    on_pause = nullptr;
    if (options_.console != nullptr) {
        set_console_sink_for_testing(nullptr);
    }
    switch_state.store(SW_ST_RESET);
    card_.stop();
    running_ = false;
}

bool running_switch::lift(int port) {
    // Read before the lift, because lifting a ringing phone changes the ringing state.
    const std::uint64_t events = card_.ringing(port) ? 2 : 1;
    if (!card_.lift(port)) {
        return false;
    }
    events_counted_ += events;
    return true;
}

bool running_switch::replace(int port) {
    if (!card_.replace(port)) {
        return false;
    }
    ++events_counted_;
    return true;
}

bool running_switch::dial(int port, std::string_view digits) {
    if (!card_.dial(port, digits)) {
        return false;
    }
    // Two events for each digit: dialling "123" adds 6.
    events_counted_ += 2 * digits.size();
    return true;
}

bool running_switch::inject(int port, const sim::event& e) {
    if (!card_.inject_event(port, e)) {
        return false;
    }
    ++events_counted_;
    return true;
}

bool running_switch::flood(int port, const sim::event& e, int count) {
    if (!card_.flood_events(port, e, count)) {
        return false;
    }
    events_counted_ += static_cast<std::uint64_t>(count);
    return true;
}

bool running_switch::settle(std::chrono::milliseconds limit) const {
    const auto settled = [&] {
        // The comparison is not an equality because events nobody counted also raise the handled
        // number.
        return events_handled() >= events_counted_ && outstanding_event_handlers() == 0;
    };
    // The limit restarts whenever there is progress. With 1000 events counted and 400 handled
    // after the first wait, another full wait follows; only a wait in which the number stays the
    // same gives false.
    for (std::uint64_t handled = events_handled();;) {
        if (card_.wait_until(settled, limit)) {
            return true;
        }
        const std::uint64_t now = events_handled();
        if (now == handled) {
            return false;  // nothing handled for a whole limit
        }
        handled = now;
    }
}

bool running_switch::drain(std::chrono::milliseconds limit) {
    for (int port = 0; port < 4; ++port) {
        // The marker matters because an empty queue alone would only show that the last real
        // record was taken. Once the marker is taken too, the receive thread has finished handing
        // on the record before it and come back for more.
        if (!card_.inject_record(port, {dropped_record_status})) {
            return false;
        }
    }
    return card_.wait_until(
        [&] {
            for (int port = 0; port < 4; ++port) {
                if (card_.state(port).pending_records != 0) {
                    return false;
                }
            }
            return outstanding_event_handlers() == 0;
        },
        limit);
}

void running_switch::set_command_pause(std::uint32_t ms) {
    command_pause_ms = ms;
}

std::uint64_t running_switch::events_handled() const {
    return finished_event_handlers() - handled_before_;
}

// A telephony command is looked at first, then a port command with both op and action, and
// anything else gets its management name. Action 1 gives "+" and any other value "-". Ops other
// than ring are named by their tone, with a missing tone read as 0.
std::string command_word(const sim::command_entry& c) {
    if (c.tdm_cmd) {
        if (*c.tdm_cmd == sim::tdm::off_hook) {
            return "offhook";
        }
        if (*c.tdm_cmd == sim::tdm::on_hook) {
            return "onhook";
        }
        return "tdm" + std::to_string(*c.tdm_cmd);
    }
    if (c.op && c.action) {
        const std::string sign = *c.action == 1 ? "+" : "-";
        if (*c.op == sim::port_api::op_ring) {
            return "ring" + sign;
        }
        return std::string(sim::tone_word(c.tone.value_or(0))) + sign;
    }
    return sim::mgmt_name(c.code);
}

}  // namespace test_support
