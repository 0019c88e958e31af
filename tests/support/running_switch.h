// The call switch running in this process on the emulated card: the real
// discovery, ports, receive threads, event dispatch, state machine and voice
// bridge, exactly as the program runs them, with the card's phones and lines
// (sim::card) in place of the hardware. The tests, the benchmarks, the soak,
// the fuzz targets and the random explorer all start the switch through it.
//
//   test_support::running_switch sw;              // default card, no pauses
//   std::string error;
//   if (!sw.start(&error)) { ... error ... }
//   sw.lift(test_support::FXS0);                  // a card action, counted
//   sw.settle(10s);                               // every counted event handled
//   ... sw.card().playing(FXS0), switch_state, sw.card().commands(FXS0) ...
//   sw.stop();                                    // as 'q' does; also on destruction
//
// start() does what the program's entry does before its console loop, with
// test settings: creates the three named locks (create_named_locks(); they
// then live until exit), installs the pause hook (the pause after each
// command is options::command_pause_ms, 0 by default), starts the card in a
// fresh device directory and points DRAVIX_DEVICE_DIR at it, names the device
// after the card's base name, resets the switch state, runs init() and
// start_all_ports(), then waits until every port has the events the switch
// enables on it (fxs_events / fxo_events) and every receive thread is in its
// loop (its start line has been written).
//
// stop() ends it as the 'q' key does (stop_all_ports(), then cleanup(),
// which waits for the event handlers still running), then removes the pause
// hook, resets the switch state and stops the card. It works whatever the
// card was made to do (faults, dropped connections, receive threads that
// ended). A switch whose init() failed is cleaned up as the entry does it
// (cleanup() alone).
//
// While it runs, the switch is read where the program keeps it: the state in
// switch_state and the ports in fxs_ports / fxo_ports (app/app.h), the
// output through the console sink (app/console_log.h, support/console_capture.h).
//
// One switch at a time per process: the program's state is global (port
// tables, switch state, named locks, pause hook). Create, start, stop and
// destroy it on one thread; card() and the waits may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/console_log.h"
#include "sim/card/card.h"

namespace test_support {

// Port numbers of the default card (FXS, FXS, FXO, FXO) as discovery files
// them: fxs_ports[0..1] are IF0 and IF1, fxo_ports[0..1] are IF2 and IF3.
inline constexpr int FXS0 = 0;
inline constexpr int FXS1 = 1;
inline constexpr int FXO0 = 2;
inline constexpr int FXO1 = 3;

// The driver events the running switch has enabled on each kind of port:
// the phone's hook, its DTMF digits and the ring trip; the line's events.
inline constexpr unsigned fxs_events =
    sim::events::hook | sim::events::dtmf | sim::events::ring_trip;
inline constexpr unsigned fxo_events = sim::events::line;

class running_switch {
  public:
    struct options {
        // The emulated card. Its base name becomes the device name. start()
        // waits for each receive thread's first record, so the card must
        // produce voice (any voice_interval_ms, 0 included).
        sim::card_config card;
        // The pause after each successful telephony command and after a
        // line-disconnected record; the program takes 1000 ms.
        std::uint32_t command_pause_ms = 0;
        // stop()'s wait between two of its dots; the program takes 500 ms.
        // Short, but real: a receive thread gets its next record meanwhile.
        std::uint32_t stop_wait_ms = 20;
        // Called on the pausing thread with the pause the program asked for
        // (1000 or 500 ms) before the pause taken instead. Null: nothing.
        void (*on_pause)(std::uint32_t asked_ms) = nullptr;
        // Installed as the console sink by start() and removed by stop().
        // Null leaves the output where it goes (a console_capture made
        // before start(), or standard output).
        console_sink console = nullptr;
        // How long start() waits for the event enables and receive threads.
        std::chrono::milliseconds start_limit{10000};
    };

    running_switch();
    explicit running_switch(options o);
    ~running_switch();  // stop()
    running_switch(const running_switch&) = delete;
    running_switch& operator=(const running_switch&) = delete;

    // False, with the reason in *error, when the card did not start, init()
    // returned a status (then cleaned up as the entry does), or the ports did
    // not come up within start_limit (then stopped as by stop()).
    bool start(std::string* error = nullptr);
    // The 'q' key: stop_all_ports() and cleanup(), then the card stops.
    // Idempotent.
    void stop();
    bool running() const { return running_; }

    sim::card& card() { return card_; }
    const sim::card& card() const { return card_; }
    const options& settings() const { return options_; }

    // Card actions that give the switch driver events, counted so that
    // settle() knows how many to wait for. Each returns the card's result
    // (false: refused, no event). They do not wait for the events.
    bool lift(int port);                           // 2 events when ringing (ring trip, hook)
    bool replace(int port);                        // 1 event
    bool dial(int port, std::string_view digits);  // 2 per digit; blocks for the DTMF timing
    bool inject(int port, const sim::event& e);    // 1 event
    bool flood(int port, const sim::event& e, int count);
    // Events caused some other way (a line's ring, line_dial()) that
    // settle() should wait for.
    void expect_events(std::uint64_t n) { events_counted_ += n; }
    std::uint64_t events_counted() const { return events_counted_; }

    // Waits until every counted event has been handled and no handler is
    // waiting or running. False when no event was handled for `limit`: a
    // switch that is stuck, not one that is slow (under a sanitizer on a busy
    // machine a burst of a thousand events may take longer than any limit).
    bool settle(std::chrono::milliseconds limit) const;
    // Waits until everything the card has queued on any port so far has been
    // received and handed on, and no event handler is waiting or running: a
    // silently dropped record (status 9) is queued behind on every port and
    // waited for. Needs no counting (line cadences, raw records); false
    // after `limit` (as when a port's receive thread has ended).
    bool drain(std::chrono::milliseconds limit);

    // Events handled (or lost) since start().
    std::uint64_t events_handled() const;
    // Changes the pause after each command (options::command_pause_ms) while
    // the switch runs: for the commands sent from now on.
    void set_command_pause(std::uint32_t ms);
    // The card-wide command order when start() returned: later commands are
    // the switch's answers to what happened after it started.
    std::uint64_t started_after() const { return started_after_; }

  private:
    options options_;  // written by the constructor
    sim::card card_;
    bool running_ = false;              // start() and stop() only (one thread)
    bool ports_made_ = false;           // init() ran: cleanup() is owed
    bool ports_started_ = false;        // start_all_ports() ran: stop_all_ports() is owed
    std::uint64_t handled_before_ = 0;  // finished handlers when start() began
    std::uint64_t started_after_ = 0;
    std::uint64_t events_counted_ = 0;  // actions' events since start()
};

// A command the card received as a short word: "dial+", "ringback-",
// "ring+", "offhook", "onhook", "tdm26", or the management command's name.
std::string command_word(const sim::command_entry& c);

}  // namespace test_support
