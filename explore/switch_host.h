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
    // when that hangs or leaves a thread behind. After a hang the process can't
    // go on (the switch's globals are still in use).
    bool stop(std::chrono::milliseconds limit, std::string* why);

    sim::card& card();

    // Events the switch has finished handling since start().
    std::uint64_t handled() const;
    int outstanding() const;
    // Waits until `events` have been handled since start() and no handler
    // waits or runs.
    bool wait_quiet(std::uint64_t events, std::chrono::milliseconds limit) const;

    int state() const;
    // The console path of 's': the state line printed through the console log
    // within `limit`.
    bool console_answers(std::chrono::milliseconds limit, std::string* why);

    // Telephony commands (TDM API and port API) `port` received since the
    // switch started, as words ("dial+", "ring-", "offhook"; a failing answer
    // appends " rc", a failed request " fail" or " drop").
    std::vector<std::string> commands(int port) const;

    // The events the switch logged as handled, in order: (port, type, value).
    struct handled_event {
        int port;
        int type;
        int value;
    };
    std::vector<handled_event> handled_events() const;
    // Whether the port's receive thread has logged its end.
    bool receive_ended(int port) const;
    // Console output since start().
    std::string output() const;

  private:
    struct impl;
    std::unique_ptr<impl> m_;
    std::unique_ptr<test_support::running_switch> sw_;
};

}  // namespace explore
