// The statements the pages send, run one at a time, in the order they came,
// on a thread of the runner's own: a statement may take a while (a dial
// sounds its keys, an expectation waits), and the panel's server thread
// never waits for the card. The scenario language's one-line parser and
// runner do the work, as `dravix-sim --interactive` uses them, with these
// differences for a page:
//   - `speak IFn FILE` and `record DIR` are refused: a page does not name
//     files of the emulator's machine (the microphone talks instead; the
//     record switch records where dravix-sim was told to);
//   - `record on|off` is the record switch;
//   - `quit` is refused: a page does not stop the emulator.
// Each statement's timeline goes to the emulator's output and to every
// page; its result, and an error, to the page that sent it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "sim/card/card.h"
#include "sim/panel/hub.h"
#include "sim/scenario/scenario.h"

namespace sim::panel {

// Statements waiting at most; more are refused until some have run.
inline constexpr std::size_t max_queued_statements = 32;
// What the record switch may make: recordings (takes) at most, and bytes in
// them all (recording writes about 128 KB a second: 256 MiB is about half
// an hour). Past either, `record on` is refused; a recording that reaches
// the bytes is stopped. A recording --record started is dravix-sim's, not
// the switch's, and counts in neither.
struct record_limits {
    std::size_t takes = 20;
    std::uint64_t bytes = 256ull * 1024 * 1024;
};

class runner {
  public:
    using print_fn = std::function<void(const std::string&)>;
    // `record_dir`: where the record switch records (the directory of
    // --record); empty: a fresh private directory, made at the first switch.
    runner(card& c, hub& h, print_fn print, std::string record_dir, record_limits limits = {});
    ~runner();  // stop()
    runner(const runner&) = delete;
    runner& operator=(const runner&) = delete;

    void start();
    // Cancels the statement running, forgets those waiting, ends the thread.
    void stop();

    // Queues `text` from page `client`; its result names `id`. False, with
    // *why, when max_queued_statements already wait.
    bool submit(int client, double id, std::string text, std::string* why);
    // Cancels the statement running now (a wait or an expectation); those
    // waiting still run.
    void cancel();

    struct status {
        std::string running;  // the statement running ("" when none)
        std::size_t queued = 0;
        std::uint64_t recorded_bytes = 0;  // in the recordings the switch made
        std::uint64_t max_recorded_bytes = 0;
    };
    status now() const;

  private:
    struct job {
        int client = 0;
        double id = 0;
        std::string text;
    };
    void loop();
    void perform(const job& j);
    // The record switch; "" when done, else why not.
    std::string record(bool on);
    // While the switch records: the bytes of its recordings, measured (about
    // once a second) and told; the recording stopped at its limit.
    void watch_space();
    void reply(const job& j, bool ok, const std::string& text);

    card& card_;
    hub& hub_;
    const print_fn print_;
    const record_limits limits_;
    std::string record_base_;  // the runner thread's alone once it runs
    int takes_ = 0;            // the runner thread's: recordings made in record_base_
    // The runner thread's: the directories the record switch recorded into,
    // and whether the card records into the last one now.
    std::vector<std::string> takes_made_;
    bool watching_ = false;
    std::thread thread_;  // started by start(), joined by stop()

    mutable platform::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<job> queue_ GUARDED_BY(mu_);
    std::string running_ GUARDED_BY(mu_);
    std::uint64_t recorded_bytes_ GUARDED_BY(mu_) = 0;
    bool stopping_ GUARDED_BY(mu_) = false;
    // Read by the scenario runner while a statement runs; set by cancel()
    // and stop() under mu_, cleared under mu_ before each statement.
    std::atomic<bool> cancel_{false};
    scenario::cursors cursors_;  // the runner thread's alone
    int line_ = 0;               // the runner thread's alone: statements run
};

}  // namespace sim::panel
