// The real switch, running in this process on the emulated card (the tests'
// running_switch: the program's own discovery, ports, receive threads, event
// dispatch and voice bridge), with the pause after each command shortened.
// Everything the explorer needs from the running program goes through this
// one class.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/card/card.h"

namespace test_support {
class running_switch;
}

namespace explore {

class switch_host {
  public:
    // The card's ring cadence is an hour long, so that every ring event comes
    // from an action of the explorer; `pause_ms` replaces the one-second pause
    // after each command.
    explicit switch_host(std::uint32_t pause_ms);
    ~switch_host();  // stop() if still running
    switch_host(const switch_host&) = delete;
    switch_host& operator=(const switch_host&) = delete;

    // Starts the card and the switch; false with a reason when it can't.
    bool start(std::string* why);
    // 'q': stops every port and cleans up, within `limit`. False with a reason
    // when that hangs or leaves a thread, a handler or a port behind. After a
    // hang the process can't go on (the switch's globals are still in use):
    // it ends with status 3.
    bool stop(std::chrono::milliseconds limit, std::string* why);

    sim::card& card();
    // The card's device directory (removed when the card stops).
    std::string device_dir() const;

    // Events the switch has finished handling since start().
    std::uint64_t handled() const;
    int outstanding() const;
    // Waits until `events` have been handled since start() and no handler
    // waits or runs.
    bool wait_quiet(std::uint64_t events, std::chrono::milliseconds limit) const;

    int state() const;
    // The console key 's' as the console loop takes it, on a thread of its own
    // (a console lock never released shows as no answer): the state line it
    // printed, or "" after `limit`.
    std::string press_s(std::chrono::milliseconds limit);

    // Telephony commands (TDM API and port API) and handle counts the card
    // received since the switch started, in the order it received them:
    // (port, word) with words as the model's ("dial+", "ring-", "offhook",
    // "tdm27", "mgmt11"; a failing answer appends " rc", a failed request
    // " fail").
    std::vector<std::pair<int, std::string>> commands() const;

    // Whether the port's receive thread has logged its end.
    bool receive_ended(int port) const;
    // Console output since start(), and the part of it not yet taken.
    std::string output() const;
    std::string take_output();

  private:
    struct impl;
    std::unique_ptr<impl> m_;
    std::unique_ptr<test_support::running_switch> sw_;
};

}  // namespace explore
